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
/* Compared as unsigned: anything else answers 0 and does nothing. */
enum {
    MODOP_OPEN = 0,                  /* answer 0 */
    MODOP_CLOSE = 1,                 /* destroys the module; answer 1; the record is gone afterwards */
    MODOP_SET_SAMPLE_RATE = 2,       /* opt: samples per second; answer 0 */
    MODOP_SET_BLOCK_SIZE = 3,        /* value: samples per block; answer 0 */
    MODOP_QUERY_4 = 4,               /* ptr; answer 1 for yes, 0 for no */
    MODOP_QUERY_5 = 5,               /* ptr; answer 1 for yes, 0 for no */
    MODOP_GET_PIN_PROPERTIES = 6,    /* index: plug, ptr: PlugDescription*; answer 1 if the plug exists */
    MODOP_ADD_EVENT = 7,             /* ptr: SeEvent*, copied; the host keeps its record; answer 0 */
    MODOP_RESUME = 8,                /* re-read the clock; overdue events fall due at once; answer 0 */
    MODOP_GET_MODULE_PROPERTIES = 9, /* ptr: ModuleInfo*; answer 1 if filled */
    MODOP_IS_EVENT_LIST_EMPTY = 10   /* answer 1 when no event is pending */
};

/* ---- Host-callback opcodes: module -> host ------------------------------- */
/* Words: (index, value, ptr). opt is always 0. */
enum {
    HOSTOP_SET_PIN_STATUS = 0,    /* pin, new state, clock from which it holds (a number in ptr) */
    HOSTOP_DELIVER_PIN_VALUE = 2, /* pin, the status event's value word, 0 */
    HOSTOP_GET_SAMPLE_CLOCK = 3,  /* -> the host's current sample clock */
    HOSTOP_SLEEP = 10,            /* the module's output has settled; it may be left uncalled */
    HOSTOP_GET_PIN_COUNT = 14     /* -> how many pins the host holds for the module */
};

/* HostModuleRecord.magic: the bytes 7B 50 45 53 in memory. */
#define SE1_RECORD_MAGIC 0x5345507Bu

typedef struct HostModuleRecord HostModuleRecord;

/* The host callback, given to `main`. The module passes its own record first. */
typedef int32_t (SE1_CALL *SE1HostCallback)(HostModuleRecord *record, int32_t opcode,
                                            int32_t index, int32_t value, intptr_t ptr,
                                            float opt);

/* Record entries, called by the host. */
typedef int32_t (SE1_CALL *SE1DispatcherFn)(HostModuleRecord *record, int32_t opcode,
                                            int32_t index, int32_t value, intptr_t ptr,
                                            float opt);
/* start: first sample within the plug buffers; sampleFrames: samples to
 * produce, at least 1. */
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
 * event is due, then releases the record with free(). */
typedef struct SE1DeferredCall {
    intptr_t argument;
    void (SE1_CALL *function)(intptr_t argument);
} SE1DeferredCall;

/* ---- Library export ------------------------------------------------------- */

/* `main`: creates one instance and answers its record, or null when the
 * object cannot be allocated. Makes no host call. */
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
