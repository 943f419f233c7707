/*
 * What the probe2 test library lets a test see and do inside a module built
 * on the version-2 framework. Plain C records, shared by the library and the
 * tests that load it.
 *
 * Seeing: the export probeReport(record) answers a snapshot of the module
 * behind the record (pins, logs, alignment counts), valid until the next call
 * for that module or until it closes. probeReport(0) answers a snapshot that
 * holds only the library-wide counts.
 *
 * Doing: MODOP_INDEXED_NOTIFY with index = a PROBE_ACT_* code and ptr = the
 * address of a ProbeAction makes the module call one framework service and
 * write what it answered back into the action. Every notify is logged too.
 */
#ifndef PROBE2_REPORT_H
#define PROBE2_REPORT_H

#include <stdint.h>

#include "se2_abi.h"

#ifdef __cplusplus
namespace probe2 {
extern "C" {
#define PROBE2_SE2 se2::
#else
#define PROBE2_SE2
#endif

/* makeModule(index, 1, ...): the index picks the plug list. */
enum {
    PROBE_EIGHT = 0,            /* 8 plugs of mixed datatypes, last without PLUG_REPEATS */
    PROBE_EIGHT_REPEAT_SAMPLES, /* the same, last (DT_FSAMPLE, no variable) repeats */
    PROBE_EIGHT_REPEAT_LIST,    /* the same, last a DT_LIST with a variable that repeats */
    PROBE_OWN_STORES,           /* DT_LIST, DT_FLAG, DT_FSAMPLE, DT_WORD, DT_HOST_VALUE, 2, 3, 99; no variables */
    PROBE_VARIABLES,            /* the same datatypes, each with a variable */
    PROBE_NO_PLUGS,             /* describes no plug at all */
    PROBE_VARIANT_COUNT
};

enum { PROBE_PLUG_SLOTS = 8, PROBE_MAX_PINS = 16, PROBE_MAX_LOG = 64 };

/* Before the host writes anything, plug variable i holds PROBE_SENTINEL + i. */
#define PROBE_SENTINEL ((uintptr_t)0x5EED0000u)

typedef struct ProbePin {
    int32_t bound;          /* the pin has an owning module */
    int32_t plug_index;
    int32_t datatype;
    int32_t state;
    int32_t uses_own_store; /* the pin's variable is its own store */
    void *variable;         /* the variable the pin refers to, or 0 */
    uintptr_t held;         /* the word at that variable (the own value for own stores), or 0 */
} ProbePin;

typedef struct ProbeStateChange {
    int32_t pin;
    int32_t state_seen;     /* the pin's state during PinStateChanged */
    int32_t pin_at_matches; /* PinAt(pin) is the pin passed in */
    uint32_t clock;
} ProbeStateChange;

typedef struct ProbeDataEvent {
    uint32_t time_stamp;
    int32_t word;
    int32_t half; /* the 16-bit argument, widened */
} ProbeDataEvent;

typedef struct ProbeMemberCall {
    int32_t which;  /* 0: probeCallA, 1: probeCallB */
    uint32_t clock;
    float sample0;  /* pin 0's CurrentSample when pin 0 is a bound DT_FSAMPLE pin, else 0 */
} ProbeMemberCall;

typedef struct ProbeNotify {
    int32_t index;
    intptr_t ptr;
} ProbeNotify;

typedef struct ProbeProcessCall {
    int32_t start;
    int32_t count;
    uint32_t clock;
} ProbeProcessCall;

typedef struct ProbeReport {
    int32_t variant;
    void *object;             /* the module object, as the record should name it */
    float sample_rate;        /* SampleRate() */
    int32_t block_size;       /* BlockSize() */
    uintptr_t current_process; /* CurrentProcessFunction() */
    uintptr_t probe_process;  /* the probe's own process function */
    uintptr_t member_call_a;  /* SE2MemberCall targets for EVENT_MEMBER_CALL */
    uintptr_t member_call_b;

    int32_t open_calls;
    int32_t resume_calls;
    int32_t pin_count;        /* PinCount() */
    ProbePin pins[PROBE_MAX_PINS];
    uintptr_t variables[PROBE_PLUG_SLOTS]; /* the module's plug variables */

    /* Logs: the count is the number of calls; at most PROBE_MAX_LOG are kept. */
    int32_t asked_count;      /* GetPinProperties calls, by index asked */
    int32_t asked[PROBE_MAX_LOG];
    int32_t state_change_count;
    ProbeStateChange state_changes[PROBE_MAX_LOG];
    int32_t data_event_count;
    ProbeDataEvent data_events[PROBE_MAX_LOG];
    int32_t member_call_count;
    ProbeMemberCall member_calls[PROBE_MAX_LOG];
    int32_t notify_count;
    ProbeNotify notifies[PROBE_MAX_LOG];
    int32_t process_count;
    ProbeProcessCall process_calls[PROBE_MAX_LOG];

    /* A 16-byte-aligned local checked inside every entry into this module
     * (construction, dispatcher, event entry, process function). */
    int32_t alignment_checks;
    int32_t misaligned;
    /* The same, library-wide, for the exports getModuleProperties and makeModule. */
    int32_t library_alignment_checks;
    int32_t library_misaligned;
} ProbeReport;

/* MODOP_INDEXED_NOTIFY index codes. */
enum {
    PROBE_ACT_NONE = 0,
    PROBE_ACT_SCHEDULE_EVENT,  /* ScheduleEvent(clock, event_kind, param1, param2, ptr_param) -> result */
    PROBE_ACT_SCHEDULE_CALL,   /* ScheduleCall(clock, value ? probeCallB : probeCallA) -> result */
    PROBE_ACT_SEND_AT,         /* PinAt(pin)->SendAt(clock, value) */
    PROBE_ACT_SEND_STATUS,     /* PinAt(pin)->SendStatus(clock, value) */
    PROBE_ACT_IS_CONNECTED,    /* PinAt(pin)->IsConnected() -> result */
    PROBE_ACT_CURRENT_SAMPLE,  /* PinAt(pin)->CurrentSample() -> sample */
    PROBE_ACT_PIN_AT,          /* PinAt(pin) != 0 -> result */
    PROBE_ACT_QUERY_PLUG,      /* QueryPlugDescription(pin, &description) -> result, description */
    PROBE_ACT_SAMPLE_CLOCK,    /* SampleClock() -> result */
    PROBE_ACT_HOST_REQUEST,    /* HostRequest(value, pin, param1, ptr_param, 0) -> result */
    PROBE_ACT_CLEAR_LOGS       /* empties every log */
};

typedef struct ProbeAction {
    int32_t pin;      /* a pin or plug index */
    uint32_t clock;
    int32_t value;
    int32_t event_kind;
    int32_t param1;
    int32_t param2;
    intptr_t ptr_param;
    PROBE2_SE2 PlugDescription description;
    intptr_t result;  /* written by the module */
    float sample;     /* written by the module */
} ProbeAction;

typedef const ProbeReport *(SE2_CALL *ProbeReportFn)(PROBE2_SE2 HostModuleRecord *record);

#ifdef __cplusplus
} /* extern "C" */
} /* namespace probe2 */
#endif

#endif /* PROBE2_REPORT_H */
