/*
 * Version-2 host interface: every record, code and entry signature that crosses
 * the boundary between the host and a version-2 module library.
 *
 * Plain C so that hosts written in any language can include it. Records are
 * plain structs of their fields in wire order with no packing: address fields
 * are pointer-sized, every other word is 32 bits. On a 32-bit target this gives
 * the byte offsets the host expects; the static_asserts below prove it there.
 * On 64-bit development builds the same structs take their natural alignment.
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
 * instance's own members need no lock, and a host may well make every call of
 * an instance on one thread (open, a first block and close on its loader
 * thread, say). Different instances do run at once on different threads: each
 * entry says what it may touch beyond its own instance. A module calls the host
 * back only from inside a call the host made, on that call's thread.
 */
#ifndef SE2_ABI_H
#define SE2_ABI_H

#include <stdint.h>

/* C++ users get everything in namespace se2, so a host can include the
 * version-1 header beside this one. */
#ifdef __cplusplus
namespace se2 {
extern "C" {
#endif

/* Every function that crosses the boundary uses the plain C convention: the
 * caller removes the arguments. */
#if defined(_WIN32) && !defined(_WIN64)
#define SE2_CALL __cdecl
#else
#define SE2_CALL
#endif

/* Entries the host calls. 32-bit Windows callers guarantee only 4-byte stack
 * alignment while the compiler assumes 16, so these realign on entry. */
#if defined(__i386__) && (defined(__GNUC__) || defined(__clang__))
#define SE2_HOST_ENTRY __attribute__((force_align_arg_pointer))
#else
#define SE2_HOST_ENTRY
#endif

/* Marks the library's exports: undecorated names, visible outside. */
#if defined(_WIN32)
#define SE2_EXPORT __declspec(dllexport)
#else
#define SE2_EXPORT __attribute__((visibility("default")))
#endif

/* ---- Codes shared with the version-1 interface --------------------------- */

/* PlugDescription.direction: written by the module, read only by the host. */
enum {
    DIR_IN = 0,
    DIR_OUT = 1,
    DIR_SETTING = 3
};

/* PlugDescription.datatype: decides what a pin stores when its plug names no
 * variable (see SEPin::Bind). */
enum {
    DT_LIST = 0,       /* a choice from the plug's list; 16-bit store */
    DT_HOST_VALUE = 1, /* no store */
    DT_FLAG = 4,       /* one byte */
    DT_FSAMPLE = 5,    /* address of a buffer of 32-bit float samples */
    DT_WORD = 6        /* a 32-bit word */
};

/* Pin states: HOSTOP_SET_PIN_STATUS value, EVENT_PIN_STATUS param1. */
enum {
    PIN_STATE_STATIC = 0,     /* the value is constant */
    PIN_STATE_ONE_CHANGE = 1, /* the value changed once; seen only during PinStateChanged */
    PIN_STATE_STREAMING = 2   /* the value changes at audio rate */
};

/* PlugDescription.flags */
enum {
    PLUG_REPEATS = 8 /* on the last plug: every further host pin is another copy of it */
};

/* SeEvent.event_kind; other kinds are ignored by the module. */
enum {
    EVENT_PIN_STATUS = 0,  /* param1 new state, ptr_param pin index */
    EVENT_DATA = 2,        /* param1 a word, param2 its low 16 bits (signed) */
    EVENT_MEMBER_CALL = 21 /* ptr_param an SE2MemberCall of the module */
};

/* ---- Dispatcher opcodes: host -> module ---------------------------------- */
/* Through HostModuleRecord.dispatcher. A failed check (an opcode of the other
 * version, a pin index off the array) writes one line to the process's stderr,
 * whatever the thread. */
enum {
    /* [loader-thread] Builds the pins from HOSTOP_GET_PIN_COUNT and the plug
     * descriptions; the module's own open takes what it shares with other
     * instances (the LFO its sine table, from the library's registry under a
     * short spin lock) and installs its process function. */
    MODOP_OPEN = 0,                 /* answer 0 */
    /* [loader-thread] The module lets go of what it shares (the LFO's last
     * holder of a sine table frees it) and is destroyed. */
    MODOP_CLOSE = 1,                /* destroys the module; answer 1; the record is gone afterwards */
    /* [loader-thread] Before open; the instance's own member only. */
    MODOP_SET_SAMPLE_RATE = 2,      /* opt: samples per second; answer 0 */
    /* [loader-thread] Before open; the instance's own member only. */
    MODOP_SET_BLOCK_SIZE = 3,       /* value: samples per block; answer 0 */
    /* [loader-thread] Before and during open; writes only the host's record,
     * pointing it at static texts and the instance's own variables. */
    MODOP_GET_PIN_PROPERTIES = 6,   /* index: plug, ptr: PlugDescription*; answer 1 if the plug exists */
    /* [any-thread] Not of this version: touches nothing. */
    MODOP_ADD_EVENT = 7,            /* version 1 only: a failed check here, answer 0 */
    /* [audio-thread] After the host's clock jumped; the instance's own state. */
    MODOP_RESUME = 8,               /* answer 0 */
    /* [any-thread] Not of this version: touches nothing. */
    MODOP_IS_EVENT_LIST_EMPTY = 10, /* version 1 only: a failed check here, answer 0 */
    /* [audio-thread] Between process calls; what the module's OnIndexedNotify
     * touches (our modules: nothing). */
    MODOP_INDEXED_NOTIFY = 12       /* index, ptr passed to OnIndexedNotify; answer 0 */
};

/* ---- Host-callback opcodes: module -> host ------------------------------- */
/* Words: (index, value, ptr). opt is always 0. Each comes on the thread of the
 * host's call it is made from; the tag says which calls make it. The host's
 * answer concerns the calling instance alone. */
enum {
    /* [any-thread] From open (the LFO announces "Out" streaming) and from a
     * status event's PinStateChanged. */
    HOSTOP_SET_PIN_STATUS = 0,         /* pin, new state, clock from which it holds */
    /* [any-thread] Whenever the module asks (SEPin::IsConnected). */
    HOSTOP_IS_PIN_CONNECTED = 1,       /* pin, 0, 0 -> non-zero when connected */
    /* [any-thread] Asked anew at every SampleClock(): open, events, process. */
    HOSTOP_GET_SAMPLE_CLOCK = 3,       /* -> the current sample clock */
    /* [audio-thread] From a process call or an event (SEPin::SendAt). */
    HOSTOP_TIMED_PIN_SEND = 4,         /* pin, a word, clock at which it applies */
    /* [loader-thread] From open, for a sample pin bound to no variable. */
    HOSTOP_GET_PIN_BUFFER = 7,         /* pin -> address of the pin's sample buffer */
    /* [audio-thread] From a process call or an event (SEPin::CurrentSample). */
    HOSTOP_GET_BLOCK_START_CLOCK = 8,  /* pin -> clock of element 0 of the pin's buffer */
    /* [loader-thread] From open, before the pins are built. */
    HOSTOP_GET_PIN_COUNT = 14,         /* -> how many pins the host holds for the module */
    /* [any-thread] From ScheduleEvent/ScheduleCall: open, events or process. */
    HOSTOP_ADD_EVENT = 19,             /* ptr: SeEvent*, valid only during the call */
    /* [any-thread] From SetProcessFunction: open (the LFO's), or later to
     * change loops; the host reads the record's process field at its next
     * process call, on its audio thread. */
    HOSTOP_SET_PROCESS_FUNCTION = 22   /* re-read the record's process field from now on */
};

enum {
    /* what getModuleProperties writes into ModuleInfo.interface_version */
    SE2_INTERFACE_VERSION = 2050
};
/* HostModuleRecord.magic: the bytes 7B 50 45 53 in memory. */
#define SE_RECORD_MAGIC 0x5345507Bu

typedef struct HostModuleRecord HostModuleRecord;

/* The host callback. The module passes its own record first. The answer is
 * 32 bits on the shipped target; it is pointer-sized so that the buffer
 * address of HOSTOP_GET_PIN_BUFFER survives on 64-bit development builds. */
typedef intptr_t (SE2_CALL *SE2HostCallback)(HostModuleRecord *record, int32_t opcode,
                                            int32_t index, int32_t value, intptr_t ptr,
                                            float opt);

/* Record entries, called by the host. The dispatcher's thread is its
 * opcode's (above). */
typedef int32_t (SE2_CALL *SE2DispatcherFn)(HostModuleRecord *record, int32_t opcode,
                                            int32_t index, int32_t value, intptr_t ptr,
                                            float opt);
/* [audio-thread] object: the record's object field; start: first sample
 * within the plug buffers; count: samples to produce. Reads the instance's
 * plug buffers and state and what it shares read-only (the LFO's sine table,
 * never changed while held); allocates nothing and takes no lock. */
typedef void (SE2_CALL *SE2ProcessFn)(void *object, int32_t start, int32_t count);
typedef struct SeEvent SeEvent;
/* [audio-thread] object: the record's object field; event: due now, valid
 * during the call. Between two process calls, or between two pieces of a
 * block the host cut at the event; the instance's own state only. */
typedef void (SE2_CALL *SE2EventHandlerFn)(void *object, SeEvent *event);

/* An EVENT_MEMBER_CALL target: an operation of the module that takes no
 * arguments, as a plain function of the module object so it fits one word.
 * [audio-thread] Called from the event entry when the event falls due. */
typedef void (SE2_CALL *SE2MemberCall)(void *object);

/* Written by the library in getModuleProperties; owned by the host. */
typedef struct ModuleInfo {
    const char *name;          /* module name text, static */
    const char *unique_id;     /* unique id text, static */
    const char *about_text;    /* about text, static */
    int32_t unused_12;         /* never written */
    int32_t unused_16;         /* never written */
    int32_t interface_version; /* SE2_INTERFACE_VERSION, written on every call */
} ModuleInfo;

/* Lives inside every module object; its address is the host's handle for the
 * instance. Set up by the module's constructor; afterwards the module changes
 * only `process`, and tells the host with HOSTOP_SET_PROCESS_FUNCTION. */
struct HostModuleRecord {
    uint32_t magic;                  /* SE_RECORD_MAGIC */
    int32_t one;                     /* always 1 */
    void *host_handle;               /* makeModule's host handle; the module never reads it */
    void *object;                    /* the module object: first argument of process and event_handler */
    int32_t reserved_16;             /* 0 */
    /* dispatcher: on its opcode's thread; process, event_handler: [audio-thread] */
    SE2DispatcherFn dispatcher;      /* the dispatcher entry */
    SE2ProcessFn process;            /* the current process function; read by the host at each call */
    SE2EventHandlerFn event_handler; /* the event entry */
    int32_t reserved_32[4];          /* 0 */
};

/* One plug, filled by the module for MODOP_GET_PIN_PROPERTIES. The module
 * writes only the fields it needs; the others keep what the caller put there. */
typedef struct PlugDescription {
    void *variable;             /* module variable bound to the plug, or 0; written by the host */
    int32_t direction;          /* DIR_*; for the host only */
    int32_t datatype;           /* DT_* */
    const char *name;           /* plug name text */
    const char *default_value;  /* default value text, or 0 */
    const char *range_text;     /* range or choice list text, or 0 */
    int32_t flags;              /* PLUG_REPEATS */
    int32_t reserved_28;        /* 0 */
} PlugDescription;

/* A timed event. Built by the module for HOSTOP_ADD_EVENT (living only during
 * that call); the host keeps a copy and passes it to event_handler when its
 * sample clock reaches time_stamp. */
struct SeEvent {
    uint32_t time_stamp; /* sample clock at which the event falls due */
    int32_t event_kind;  /* EVENT_* */
    int32_t param1;
    int32_t param2;
    intptr_t ptr_param;  /* a pin index or an SE2MemberCall, by kind */
    void *next;          /* 0 when handed over; never read by the module */
};

/* ---- Library exports ------------------------------------------------------ */

/* [any-thread] Stores SE2_INTERFACE_VERSION first; for index 0 fills the
 * texts and answers 1, for any other index answers 0. Writes only the host's
 * record, with static texts: safe on several threads at once. */
typedef int32_t (SE2_CALL *SE2GetModulePropertiesFn)(int32_t index, ModuleInfo *info);
/* [loader-thread] index 0 and type 1 create a module and answer its record;
 * anything else, or a failed allocation, answers 0. Allocates the object and
 * touches nothing shared; may run beside other instances' calls. */
typedef HostModuleRecord *(SE2_CALL *SE2MakeModuleFn)(int32_t index, int32_t type,
                                                        SE2HostCallback callback,
                                                        void *host_handle);

#ifdef __cplusplus
} /* extern "C" */
} /* namespace se2 */
#endif

#if defined(__cplusplus)
#define SE2_STATIC_ASSERT static_assert
#else
#define SE2_STATIC_ASSERT _Static_assert
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
#include <stddef.h>
#ifdef __cplusplus
#define SE2_NS se2::
#else
#define SE2_NS
#endif
SE2_STATIC_ASSERT(sizeof(SE2_NS ModuleInfo) == 24, "ModuleInfo is 24 bytes");
SE2_STATIC_ASSERT(offsetof(SE2_NS ModuleInfo, interface_version) == 20, "interface_version at 20");
SE2_STATIC_ASSERT(sizeof(SE2_NS HostModuleRecord) == 48, "version-2 record is 48 bytes");
SE2_STATIC_ASSERT(offsetof(SE2_NS HostModuleRecord, host_handle) == 8, "host_handle at 8");
SE2_STATIC_ASSERT(offsetof(SE2_NS HostModuleRecord, object) == 12, "object at 12");
SE2_STATIC_ASSERT(offsetof(SE2_NS HostModuleRecord, dispatcher) == 20, "dispatcher at 20");
SE2_STATIC_ASSERT(offsetof(SE2_NS HostModuleRecord, process) == 24, "process at 24");
SE2_STATIC_ASSERT(offsetof(SE2_NS HostModuleRecord, event_handler) == 28, "event_handler at 28");
SE2_STATIC_ASSERT(sizeof(SE2_NS PlugDescription) == 32, "PlugDescription is 32 bytes");
SE2_STATIC_ASSERT(offsetof(SE2_NS PlugDescription, flags) == 24, "flags at 24");
SE2_STATIC_ASSERT(sizeof(SE2_NS SeEvent) == 24, "SeEvent is 24 bytes");
SE2_STATIC_ASSERT(offsetof(SE2_NS SeEvent, ptr_param) == 16, "ptr_param at 16");
#endif

#endif /* SE2_ABI_H */
