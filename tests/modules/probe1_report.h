/*
 * What the probe1 test library lets a test see inside a module built on the
 * version-1 framework. Plain C records, shared by the library and the tests
 * that load it.
 *
 * The export probe1Report(record) answers a snapshot of the module behind the
 * record (pins, variables, logs), valid until the next call for that module or
 * until it closes.
 */
#ifndef PROBE1_REPORT_H
#define PROBE1_REPORT_H

#include <stdint.h>

#include "se1_abi.h"

#ifdef __cplusplus
namespace probe1 {
extern "C" {
#define PROBE1_SE1 se1::
#else
#define PROBE1_SE1
#endif

/* The probe's plugs, by index. */
enum {
    PROBE1_IN = 0,         /* DT_FSAMPLE input; its state changes are announced for the output */
    PROBE1_OUT = 1,        /* DT_FSAMPLE output: SendStatus(clock, the input's new state) */
    PROBE1_LIST = 2,       /* DT_LIST, a 32-bit variable filled through the 16-bit store */
    PROBE1_FLAG = 3,       /* DT_FLAG, a 32-bit variable of which the pin writes one byte */
    PROBE1_WORD = 4,       /* DT_WORD */
    PROBE1_HOST_VALUE = 5, /* DT_HOST_VALUE: the pin never writes its variable */
    PROBE1_LAST = 6,       /* DT_WORD; host pins beyond the plugs copy it */
    PROBE1_PLUG_COUNT = 7
};

enum { PROBE1_MAX_PINS = 32, PROBE1_MAX_LOG = 64 };

/* Before the host or a pin writes anything, plug variable i holds PROBE1_SENTINEL + i. */
#define PROBE1_SENTINEL 0x5EED0000u

typedef struct Probe1Pin {
    int32_t bound; /* the pin has an owning module */
    int32_t plug_index;
    int32_t datatype;
    int32_t state;
    void *variable;
} Probe1Pin;

typedef struct Probe1StateChange {
    int32_t pin;
    int32_t state_seen;     /* the pin's state during PinStateChanged */
    uint32_t variable_seen; /* the pin's variable's 32-bit word then (0 if none) */
    uint32_t clock;         /* SampleClock() then */
    int32_t in_list;        /* the event being carried out was still in the list */
} Probe1StateChange;

typedef struct Probe1DataEvent {
    uint32_t time_stamp;
    int32_t word;
    int32_t half; /* the 16-bit argument, widened */
} Probe1DataEvent;

typedef struct Probe1ProcessCall {
    int32_t start;
    int32_t count;
    uint32_t clock; /* SampleClock() during the call */
} Probe1ProcessCall;

typedef struct Probe1Report {
    void *object; /* the module object, as the record should name it */
    float sample_rate;
    int32_t block_size;
    int32_t open_calls;
    int32_t close_calls;
    int32_t resume_calls;
    uint32_t sample_clock;
    int32_t pending_events; /* copies in the event list */
    int32_t pin_count;
    Probe1Pin pins[PROBE1_MAX_PINS];
    void *variable_addresses[PROBE1_PLUG_COUNT];
    uint32_t variables[PROBE1_PLUG_COUNT]; /* the words at those addresses (sample plugs: low word) */

    /* Logs: the count is the number of calls; at most PROBE1_MAX_LOG are kept. */
    int32_t asked_count; /* GetPinProperties calls */
    int32_t state_change_count;
    Probe1StateChange state_changes[PROBE1_MAX_LOG];
    int32_t data_event_count;
    Probe1DataEvent data_events[PROBE1_MAX_LOG];
    int32_t process_count;
    Probe1ProcessCall process_calls[PROBE1_MAX_LOG];
} Probe1Report;

typedef const Probe1Report *(SE1_CALL *Probe1ReportFn)(PROBE1_SE1 HostModuleRecord *record);

#ifdef __cplusplus
} /* extern "C" */
} /* namespace probe1 */
#endif

#endif /* PROBE1_REPORT_H */
