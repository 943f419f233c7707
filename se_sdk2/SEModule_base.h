// Base of every version-2 module: owns the host-visible record, turns
// dispatcher opcodes into overridable operations, builds the pins at open and
// offers the module the host's clock, its pins and timed events.
//
// Threads (see se2_abi.h): each operation runs on the thread the host entered
// through, tagged [loader-thread], [audio-thread] or [any-thread]; never on
// two threads at once for one instance, so members need no lock. The base
// itself shares nothing between instances: a failed check writes a line to
// the process's stderr, and that is all it touches outside the instance.
#pragma once

#include <cstdint>
#include <memory>

#include "SEPin.h"
#include "se2_abi.h"

namespace se2 {

class SEModule_base {
public:
    SEModule_base(SE2HostCallback callback, void *host_handle);
    // [loader-thread] Inside MODOP_CLOSE, after Close: releases the pins.
    virtual ~SEModule_base();
    SEModule_base(const SEModule_base &) = delete;
    SEModule_base &operator=(const SEModule_base &) = delete;

    // ---- Overridable operations, called by the framework ----
    // [audio-thread] A due EVENT_PIN_STATUS set the pin's state (from
    // CarryOutEvent). The instance's own state; may request the host.
    virtual void PinStateChanged(SEPin *pin);
    // [audio-thread] The event entry: one due event, between process calls.
    // The instance's own pins; a member call runs the module's operation.
    virtual void CarryOutEvent(SeEvent *e);
    // [any-thread] The dispatcher entry: on the thread of the opcode
    // (se2_abi.h); MODOP_CLOSE ends by destroying the instance.
    virtual int32_t Dispatch(int32_t opcode, int32_t index, int32_t value, intptr_t ptr,
                             float opt);
    // [loader-thread] Asks the host's pin count and builds the pins (a second
    // open replaces them). An override takes what it shares with other
    // instances here, never in a process call.
    virtual void Open();
    // [loader-thread] Right before the instance is destroyed: an override lets
    // go of what it shares.
    virtual void Close();
    // [loader-thread] Before open; the instance's own member.
    virtual void SetSampleRate(float rate);
    // [loader-thread] Before open; the instance's own member.
    virtual void SetBlockSize(int32_t size);
    // [any-thread] The instance's own member, as the host last set it.
    virtual float SampleRate();
    // [any-thread] The instance's own member, as the host last set it.
    virtual int32_t BlockSize();
    // [loader-thread] From MODOP_GET_PIN_PROPERTIES and from open. Writes only
    // the host's record; texts must be static, variables the instance's own.
    virtual bool GetPinProperties(int32_t index, PlugDescription *properties);
    // [audio-thread] The host's clock jumped; the instance's own state.
    virtual void Resume();
    // [audio-thread] A due EVENT_DATA; the instance's own state.
    virtual void OnDataEvent(uint32_t time_stamp, int32_t word, int16_t half);
    // [audio-thread] MODOP_INDEXED_NOTIFY, between process calls; the
    // instance's own state.
    virtual void OnIndexedNotify(int32_t index, intptr_t ptr);

    // ---- Services for the module ----
    // Each on the thread of the host's call it is made from; they touch the
    // instance and ask the host about it, nothing shared.
    intptr_t HostRequest(int32_t opcode, int32_t index, int32_t value, intptr_t ptr, float opt);
    // Asked anew from the host at every call.
    uint32_t SampleClock();
    // The pin with that index, or null (with a failed check) before open or
    // for an index outside the pin array.
    SEPin *PinAt(int32_t index);
    int32_t PinCount() const { return m_pin_count; }
    void SetProcessFunction(SE2ProcessFn function);
    SE2ProcessFn CurrentProcessFunction() const { return m_process_function; }
    bool QueryPlugDescription(int32_t index, PlugDescription *properties);
    int32_t ScheduleEvent(uint32_t p_time_stamp, int32_t event_kind, int32_t param1,
                          int32_t param2, intptr_t ptr_param);
    int32_t ScheduleCall(uint32_t time_stamp, SE2MemberCall operation);

    HostModuleRecord *Record() { return &m_record; }

    // The module object behind a record's object field.
    static SEModule_base *FromObject(void *object) { return static_cast<SEModule_base *>(object); }

private:
    SE2_HOST_ENTRY static int32_t SE2_CALL DispatcherEntry(HostModuleRecord *record,
                                                           int32_t opcode, int32_t index,
                                                           int32_t value, intptr_t ptr, float opt);
    SE2_HOST_ENTRY static void SE2_CALL EventEntry(void *object, SeEvent *event);
    SE2_HOST_ENTRY static void SE2_CALL ProcessNothing(void *object, int32_t start,
                                                       int32_t count);

    SE2HostCallback seaudioMaster;
    HostModuleRecord m_record;
    float m_host_sample_rate = 44100.0f;
    int32_t m_block_size = 1024;
    std::unique_ptr<SEPin[]> m_pins;
    int32_t m_pin_count = 0;
    SE2ProcessFn m_process_function;
};

// Creates a module of type T for the makeModule export: its record, or null
// when the object cannot be allocated.
template <class T>
HostModuleRecord *MakeModuleRecord(SE2HostCallback callback, void *host_handle);

} // namespace se2

#include <new>

template <class T>
se2::HostModuleRecord *se2::MakeModuleRecord(SE2HostCallback callback, void *host_handle)
{
    T *module = new (std::nothrow) T(callback, host_handle);
    return module ? module->Record() : nullptr;
}
