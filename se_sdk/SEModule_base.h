// Base of every version-1 module: owns the host-visible record, turns
// dispatcher opcodes into overridable operations, builds the pins at open,
// keeps the events the host hands over ahead in a time-ordered list, and cuts
// every block at their time stamps so each is carried out at its own sample.
//
// Threads (see se1_abi.h): each operation runs on the thread the host entered
// through, tagged [loader-thread], [audio-thread] or [any-thread]; never on
// two threads at once for one instance, so the pins, the event list and the
// clock are plain members. The base itself shares nothing between instances:
// a failed check writes a line to the process's stderr, and that is all it
// touches outside the instance.
#pragma once

#include <cstdint>
#include <memory>

#include "SEPin.h"
#include "se1_abi.h"

namespace se1 {

class SEModule_base {
public:
    // A process function: produces `count` samples from buffer index `start`.
    using ProcessFunction = void (SEModule_base::*)(int32_t start, int32_t count);

    explicit SEModule_base(SE1HostCallback callback);
    SEModule_base(const SEModule_base &) = delete;
    SEModule_base &operator=(const SEModule_base &) = delete;

    // ---- Overridable operations, in the order the framework defines them ----
    // [audio-thread] A due status event stored its value in the pin (from
    // CarryOutEvent, inside a process call). The instance's own state; may
    // request the host.
    virtual void PinStateChanged(SEPin *pin);
    // [loader-thread] Inside MODOP_CLOSE, after Close: releases the pins and
    // every event still pending (a deferred call's record with free()).
    virtual ~SEModule_base();
    // [audio-thread] The process entry: cuts the block at the pending events,
    // carries each out at its sample and runs the process function between.
    // The instance's own list and clock (each carried-out copy is freed
    // here); the pieces read what the module shares.
    virtual void ProcessBlock(int32_t start, int32_t sampleFrames);
    // [any-thread] The dispatcher entry: on the thread of the opcode
    // (se1_abi.h).
    virtual int32_t Dispatch(int32_t opcode, int32_t index, int32_t value, intptr_t ptr,
                             float opt);
    // [loader-thread] Reads the host's clock and pin count, builds the pins
    // (a second open replaces them). An override takes or publishes what it
    // shares with other instances here, never in a process call.
    virtual void Open();
    // [loader-thread] Right before the instance is destroyed.
    virtual void Close();
    // [loader-thread] Before open; the instance's own member.
    virtual void SetSampleRate(float rate);
    // [loader-thread] Before open; the instance's own member.
    virtual void SetBlockSize(int32_t size);
    // [any-thread] The instance's own member, as the host last set it.
    virtual float SampleRate();
    // [any-thread] The instance's own member, as the host last set it.
    virtual int32_t BlockSize();
    // [audio-thread] One due event, inside ProcessBlock at its sample: a
    // status into its pin, data to OnDataEvent, a deferred call made and its
    // record freed. The instance's own state.
    virtual void CarryOutEvent(SeEvent *e);
    // [loader-thread] Writes only the host's record, with static texts.
    virtual bool GetModuleProperties(ModuleInfo *info);
    // [loader-thread] From MODOP_GET_PIN_PROPERTIES and from open. Writes only
    // the host's record; texts must be static, variables the instance's own.
    virtual bool GetPinProperties(int32_t index, PlugDescription *properties);
    // [any-thread] Touches nothing in the base.
    virtual bool QueryFive(intptr_t ptr);
    // [any-thread] Touches nothing in the base.
    virtual bool QueryFour(intptr_t ptr);
    // [audio-thread] The host's clock jumped: re-reads it and brings overdue
    // events up to it; the instance's own list and clock.
    virtual void Resume();
    // [audio-thread] A due EVENT_DATA, inside ProcessBlock; the instance's own
    // state.
    virtual void OnDataEvent(uint32_t time_stamp, int32_t word, int16_t half);

    // ---- Services for the module ----
    // Each on the thread of the host's call it is made from; they touch the
    // instance and ask the host about it, nothing shared. QueueEvent
    // allocates, so it belongs to MODOP_ADD_EVENT, not to a process function.
    int32_t HostRequest(int32_t opcode, int32_t index, int32_t value, intptr_t ptr, float opt);
    uint32_t SampleClock() const { return m_sample_clock; }
    // The pin with that index, or null (with a failed check) before open or
    // for an index outside the pin array.
    SEPin *PinAt(int32_t index);
    int32_t PinCount() const { return m_pin_count; }
    // Inserts a copy after every pending event with the same or an earlier
    // time stamp. One stamped before the clock is reported and falls due at
    // the clock.
    void QueueEvent(const SeEvent *p_event);
    bool IsEventListEmpty() const { return m_event_list == nullptr; }
    void ProcessNothing(int32_t start, int32_t count);

    HostModuleRecord *Record() { return &m_record; }

protected:
    SE1HostCallback seaudioMaster;
    HostModuleRecord m_record;
    float m_host_sample_rate = 44100.0f;
    int32_t m_block_size = 1024;
    std::unique_ptr<SEPin[]> m_pins;
    int32_t m_pin_count = 0;
    uint32_t m_sample_clock = 0;
    ProcessFunction m_process_function;
    SeEvent *m_event_list = nullptr; // pending copies, owned, in time order

private:
    SE1_HOST_ENTRY static int32_t SE1_CALL DispatcherEntry(HostModuleRecord *record,
                                                           int32_t opcode, int32_t index,
                                                           int32_t value, intptr_t ptr, float opt);
    SE1_HOST_ENTRY static void SE1_CALL ProcessEntry(HostModuleRecord *record, int32_t start,
                                                     int32_t sampleFrames);
    static SEModule_base *FromRecord(HostModuleRecord *record);

    int32_t CountPlugs();
    void BuildPins(int32_t plug_count);
    void RunPiece(int32_t start, int32_t count);
    void ApplyPinStatus(const SeEvent &e);
    static void RunDeferredCall(SeEvent *e);
    void ReleaseEvents();
};

// Creates a module of type T for the `main` export: its record, or null when
// the object cannot be allocated.
template <class T>
HostModuleRecord *MakeModuleRecord(SE1HostCallback callback);

} // namespace se1

#include <new>

template <class T>
se1::HostModuleRecord *se1::MakeModuleRecord(SE1HostCallback callback)
{
    T *module = new (std::nothrow) T(callback);
    return module ? module->Record() : nullptr;
}

// Defines the library's `main` export for module type T. C++ reserves the
// name, so the function gets it through its assembler name. On Windows the
// export is declared to the linker directly: dllexport would export the
// assembler name with its underscore.
#if defined(_WIN32)
#define SE1_EXPORT_MAIN_DIRECTIVE __asm__(".section .drectve\n\t.ascii \" -export:main\"\n\t.text");
#define SE1_MAIN_VISIBILITY
#else
#define SE1_EXPORT_MAIN_DIRECTIVE
#define SE1_MAIN_VISIBILITY SE1_EXPORT
#endif

#define SE1_DEFINE_MAIN(T)                                                                   \
    extern "C" SE1_MAIN_VISIBILITY se1::HostModuleRecord *SE1_CALL se1_module_main(         \
        se1::SE1HostCallback callback) __asm__(SE1_ASM_NAME("main"));                       \
    extern "C" SE1_HOST_ENTRY se1::HostModuleRecord *SE1_CALL se1_module_main(              \
        se1::SE1HostCallback callback)                                                      \
    {                                                                                        \
        return se1::MakeModuleRecord<T>(callback);                                           \
    }                                                                                        \
    SE1_EXPORT_MAIN_DIRECTIVE
