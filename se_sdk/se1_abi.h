/*
 * Version-1 host interface: every record, code and entry signature that crosses
 * the boundary between the host and a version-1 module library.
 *
 * Plain C so that hosts written in any language can include it. Records are
 * plain structs of their fields in wire order with no packing: address fields
 * are pointer-sized, every other word is 32 bits. On a 32-bit target this gives
 * the byte offsets the host expects; the static_asserts below prove it there.
 * On 64-bit development builds the same structs take their natural alignment.
 *
 * Differences from version 2 that matter to a host: the library has one export,
 * `main`; the record is 108 bytes with the process entry at offset 44; the
 * process entry receives the record, not the object; and events are handed to
 * the module ahead of time (MODOP_ADD_EVENT), which keeps and cuts them itself.
 *
 * Threads. A host calls a module library on two threads: its loader thread
 * creates, describes, opens and closes instances, and its audio thread
 * processes them and hands them their events. Each entry below is tagged with
 * the thread that calls it, CLAP-style:
 *   [loader-thread]  the host's loader thread;
 *   [audio-thread]   the host's audio thread;
 *   [any-thread]     either of them.
 * Whatever the tag, the host never calls into one instance from two threads at
 * once, and it moves an instance from one thread to the other only between two
 * calls (its own hand-over then publishes the instance's memory). So an
 * instance's own members (its pins, event list and clock) need no lock, and a
 * host may well make every call of an instance on one thread. Different
 * instances do run at once on different threads: each entry says what it may
 * touch beyond its own instance. A module calls the host back only from inside
 * a call the host made, on that call's thread.
 */
#ifndef SE1_ABI_H
#define SE1_ABI_H

#include <stdint.h>

/* C++ users get everything in namespace se1, so a host can include the
 * version-2 header beside this one. */
#ifdef __cplusplus
namespace se1 {
extern "C" {
#endif

/* Every function that crosses the boundary uses the plain C convention: the
 * caller removes the arguments. */
#if defined(_WIN32) && !defined(_WIN64)
#define SE1_CALL __cdecl
#else
#define SE1_CALL
#endif

/* Entries the host calls. 32-bit Windows callers guarantee only 4-byte stack
 * alignment while the compiler assumes 16, so these realign on entry. */
#if defined(__i386__) && (defined(__GNUC__) || defined(__clang__))
#define SE1_HOST_ENTRY __attribute__((force_align_arg_pointer))
#else
#define SE1_HOST_ENTRY
#endif

/* Marks the library's export: undecorated name, visible outside. */
#if defined(_WIN32)
#define SE1_EXPORT __declspec(dllexport)
#else
#define SE1_EXPORT __attribute__((visibility("default")))
#endif

/* The assembler name of a C symbol: 32-bit Windows prefixes an underscore.
 * Used to give the export the name `main`, which C++ reserves. */
#if defined(_WIN32) && !defined(_WIN64)
#define SE1_ASM_NAME(name) "_" name
#else
#define SE1_ASM_NAME(name) name
#endif

/* ---- Codes shared with the version-2 interface --------------------------- */
/* In C both headers may be included; the first one defines these. */
#if defined(__cplusplus) || !defined(SE_SHARED_CODES)
#ifndef __cplusplus
#define SE_SHARED_CODES
#endif

/* PlugDescription.direction: written by the module, read only by the host. */
enum {
    DIR_IN = 0,
    DIR_OUT = 1,
    DIR_SETTING = 3
};

/* PlugDescription.datatype: decides what a pin stores when a status event
 * brings a value (SEPin::ApplyStatus). */
enum {
    DT_LIST = 0,       /* 16-bit choice index: the low 16 bits are stored */
    DT_HOST_VALUE = 1, /* nothing stored; the value goes back with HOSTOP_DELIVER_PIN_VALUE */
    DT_FLAG = 4,       /* one byte: 1 if the value is non-zero */
    DT_FSAMPLE = 5,    /* address of a buffer of 32-bit float samples, written by the host */
    DT_WORD = 6        /* a 32-bit word */
};

/* Pin states: HOSTOP_SET_PIN_STATUS value, EVENT_PIN_STATUS param1. */
enum {
    PIN_STATE_STATIC = 0,     /* the value is constant */
    PIN_STATE_ONE_CHANGE = 1, /* the value changed once; seen only during PinStateChanged */
    PIN_STATE_STREAMING = 2   /* the value changes at audio rate */
};
#endif

/* SeEvent.event_kind; other kinds are dropped by the module. */
enum {
    EVENT_PIN_STATUS = 0,   /* param1 new state, param2 value, ptr_param pin index */
    EVENT_DATA = 2,         /* param1 a word, low 16 bits of param2 a half word */
    EVENT_DEFERRED_CALL = 3 /* ptr_param: an SE1DeferredCall, released with free() once called */
};

/* ---- Dispatcher opcodes: host -> module ---------------------------------- */
/* Compared as unsigned: anything else answers 0 and does nothing. Through
 * HostModuleRecord.dispatcher. A failed check (a null record, a pin index off
 * the array, an event stamped in the past) writes one line to the process's
 * stderr, whatever the thread. */
enum {
    /* [loader-thread] Reads the clock, builds the pins from the plug
     * descriptions and HOSTOP_GET_PIN_COUNT; the filter then masks every
     * floating-point exception on this thread for good and publishes the
     * process-wide table set for its rate and this thread's control words
     * (see filter/table_set.h: filled aside, made the one in force in one
     * atomic step, so other instances' process calls see the old set or the
     * new one, whole). */
    MODOP_OPEN = 0,                  /* answer 0 */
    /* [loader-thread] Destroys the instance with its pending events; the
     * filter's last instance frees the table sets no longer in force. */
    MODOP_CLOSE = 1,                 /* destroys the module; answer 1; the record is gone afterwards */
    /* [loader-thread] Before open; the instance's own member only. */
    MODOP_SET_SAMPLE_RATE = 2,       /* opt: samples per second; answer 0 */
    /* [loader-thread] Before open; the instance's own member only. */
    MODOP_SET_BLOCK_SIZE = 3,        /* value: samples per block; answer 0 */
    /* [any-thread] Touches nothing: the base answers no. */
    MODOP_QUERY_4 = 4,               /* ptr; answer 1 for yes, 0 for no */
    /* [any-thread] Touches nothing: the base answers no. */
    MODOP_QUERY_5 = 5,               /* ptr; answer 1 for yes, 0 for no */
    /* [loader-thread] Before and during open; writes only the host's record,
     * pointing it at static texts and the instance's own variables. */
    MODOP_GET_PIN_PROPERTIES = 6,    /* index: plug, ptr: PlugDescription*; answer 1 if the plug exists */
    /* [any-thread] The loader thread hands over the first statuses right after
     * open, the audio thread the later events between process calls. Copies
     * the event into the instance's own list (one allocation, outside the
     * process call). */
    MODOP_ADD_EVENT = 7,             /* ptr: SeEvent*, copied; the host keeps its record; answer 0 */
    /* [audio-thread] After the host's clock jumped; the instance's own clock
     * and list. */
    MODOP_RESUME = 8,                /* re-read the clock; overdue events fall due at once; answer 0 */
    /* [loader-thread] Writes only the host's record, with static texts. */
    MODOP_GET_MODULE_PROPERTIES = 9, /* ptr: ModuleInfo*; answer 1 if filled */
    /* [any-thread] Reads the instance's own list. */
    MODOP_IS_EVENT_LIST_EMPTY = 10   /* answer 1 when no event is pending */
};

/* ---- Host-callback opcodes: module -> host ------------------------------- */
/* Words: (index, value, ptr). opt is always 0. Each comes on the thread of the
 * host's call it is made from; the tag says which calls make it. The host's
 * answer concerns the calling instance alone. */
enum {
    /* [any-thread] From a status event carried out inside a process call (the
     * filter announces "  Output" there, on the audio thread), or from a
     * module's open. */
    HOSTOP_SET_PIN_STATUS = 0,    /* pin, new state, clock from which it holds (a number in ptr) */
    /* [audio-thread] From a status event of a DT_HOST_VALUE pin, carried out
     * inside a process call. */
    HOSTOP_DELIVER_PIN_VALUE = 2, /* pin, the status event's value word, 0 */
    /* [any-thread] From open, MODOP_RESUME and each carried-out event. */
    HOSTOP_GET_SAMPLE_CLOCK = 3,  /* -> the host's current sample clock */
    /* [audio-thread] From the filter's idle loop, inside a process call. */
    HOSTOP_SLEEP = 10,            /* the module's output has settled; it may be left uncalled */
    /* [loader-thread] From open, before the pins are built. */
    HOSTOP_GET_PIN_COUNT = 14     /* -> how many pins the host holds for the module */
};

/* HostModuleRecord.magic: the bytes 7B 50 45 53 in memory. */
#define SE1_RECORD_MAGIC 0x5345507Bu

typedef struct HostModuleRecord HostModuleRecord;

/* The host callback, given to `main`. The module passes its own record first. */
typedef int32_t (SE1_CALL *SE1HostCallback)(HostModuleRecord *record, int32_t opcode,
                                            int32_t index, int32_t value, intptr_t ptr,
                                            float opt);

/* Record entries, called by the host. The dispatcher's thread is its
 * opcode's (above). */
typedef int32_t (SE1_CALL *SE1DispatcherFn)(HostModuleRecord *record, int32_t opcode,
                                            int32_t index, int32_t value, intptr_t ptr,
                                            float opt);
/* [audio-thread] start: first sample within the plug buffers; sampleFrames:
 * samples to produce, at least 1. Cuts the block at the instance's pending
 * events, carries each out at its sample and frees its copy (the one heap
 * call of this entry: a release, never an allocation). Beyond the instance,
 * the filter reads the table set in force (taken once per call or piece,
 * never changed while published) and loads that set's floating-point control
 * words into this thread's registers, leaving its saved words in force; it
 * takes no lock. */
typedef void (SE1_CALL *SE1ProcessFn)(HostModuleRecord *record, int32_t start,
                                      int32_t sampleFrames);

/* Written by the module for MODOP_GET_MODULE_PROPERTIES; owned by the host.
 * Only these three words are written. */
typedef struct ModuleInfo {
    const char *name;       /* module name text, static */
    const char *unique_id;  /* unique id text, static */
    const char *about_text; /* about text, static */
} ModuleInfo;

/* Lives inside every module object; its address is the host's handle for the
 * instance. Filled once by the module's constructor and never changed. */
struct HostModuleRecord {
    uint32_t magic;             /* SE1_RECORD_MAGIC */
    /* dispatcher: on its opcode's thread; process: [audio-thread] */
    SE1DispatcherFn dispatcher; /* the dispatcher entry */
    int32_t reserved_8[6];      /* 0 */
    void *object;               /* the module object; both entries find it here */
    int32_t reserved_36;        /* 0 */
    int32_t one;                /* always 1 */
    SE1ProcessFn process;       /* the process entry */
    int32_t reserved_48[15];    /* 0 */
};

/* One plug, filled by the module for MODOP_GET_PIN_PROPERTIES. The module
 * writes these six words; a word it has nothing for keeps the caller's value. */
typedef struct PlugDescription {
    void *variable;            /* module variable carrying the plug's value; for DT_FSAMPLE
                                  the host writes the buffer address there */
    int32_t direction;         /* DIR_*; for the host only */
    int32_t datatype;          /* DT_* */
    const char *name;          /* plug name text */
    const char *default_value; /* default value text */
    const char *range_text;    /* range or choice list text; not always written */
} PlugDescription;

/* A timed event. The host hands one over with MODOP_ADD_EVENT; the module keeps
 * a copy in its list (through `next`) and carries it out at time_stamp. */
typedef struct SeEvent {
    uint32_t time_stamp; /* sample clock at which the event falls due */
    int32_t event_kind;  /* EVENT_* */
    int32_t param1;
    int32_t param2;
    intptr_t ptr_param;     /* a pin index or an SE1DeferredCall*, by kind */
    struct SeEvent *next;   /* the module's list link; ignored in the host's record */
} SeEvent;

/* EVENT_DEFERRED_CALL's record: the module calls function(argument) when the
 * event is due, then releases the record with free(). [audio-thread] The call
 * and the free() run inside the process call the event falls due in (or in
 * MODOP_CLOSE's, for a call never made). */
typedef struct SE1DeferredCall {
    intptr_t argument;
    void (SE1_CALL *function)(intptr_t argument);
} SE1DeferredCall;

/* ---- Library export ------------------------------------------------------- */

/* [loader-thread] `main`: creates one instance and answers its record, or
 * null when the object cannot be allocated. Makes no host call. The filter's
 * instance counts itself a reader of the shared table sets (an atomic count;
 * it waits while the last instance before it frees the unused sets). */
typedef HostModuleRecord *(SE1_CALL *SE1MainFn)(SE1HostCallback callback);

#ifdef __cplusplus
} /* extern "C" */
} /* namespace se1 */
#endif

#if defined(__cplusplus)
#define SE1_STATIC_ASSERT static_assert
#else
#define SE1_STATIC_ASSERT _Static_assert
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
#include <stddef.h>
#ifdef __cplusplus
#define SE1_NS se1::
#else
#define SE1_NS
#endif
SE1_STATIC_ASSERT(sizeof(SE1_NS ModuleInfo) == 12, "ModuleInfo is three words");
SE1_STATIC_ASSERT(sizeof(SE1_NS HostModuleRecord) == 108, "version-1 record is 108 bytes");
SE1_STATIC_ASSERT(offsetof(SE1_NS HostModuleRecord, dispatcher) == 4, "dispatcher at 4");
SE1_STATIC_ASSERT(offsetof(SE1_NS HostModuleRecord, object) == 32, "object at 32");
SE1_STATIC_ASSERT(offsetof(SE1_NS HostModuleRecord, one) == 40, "the word holding 1 at 40");
SE1_STATIC_ASSERT(offsetof(SE1_NS HostModuleRecord, process) == 44, "process at 44");
SE1_STATIC_ASSERT(sizeof(SE1_NS PlugDescription) == 24, "PlugDescription is 24 bytes");
SE1_STATIC_ASSERT(offsetof(SE1_NS PlugDescription, range_text) == 20, "range_text at 20");
SE1_STATIC_ASSERT(sizeof(SE1_NS SeEvent) == 24, "SeEvent is 24 bytes");
SE1_STATIC_ASSERT(offsetof(SE1_NS SeEvent, ptr_param) == 16, "ptr_param at 16");
SE1_STATIC_ASSERT(offsetof(SE1_NS SeEvent, next) == 20, "next at 20");
SE1_STATIC_ASSERT(sizeof(SE1_NS SE1DeferredCall) == 8, "deferred call record is two words");
#endif

#endif /* SE1_ABI_H */
