// probe1: a test module on the version-1 framework. It describes plugs of
// every datatype the version-1 pins store, records what the framework does to
// it, and shows it through its probe1Report export, so tests can watch the
// framework through the host boundary.
#include <cstdint>
#include <cstring>

#include "SEModule_base.h"
#include "probe1_report.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace probe1 {
namespace {

using namespace se1;

// Logging happens inside overrides of the framework's virtual methods, which write to one report
// struct held in the module; Report() adds the pins, variables and clock from live state when the
// export asks. GetPinProperties hands the framework addresses inside m_variables, so what arrives
// at a plug can be read back beside the pin's own view of it. Open installs LogProcess as the
// process function before the base class opens. The logs keep their first PROBE1_MAX_LOG entries
// while their counts go on rising.
struct PlugEntry {
    const char *name;
    int32_t direction;
    int32_t datatype;
};

// Rows must stay in the order of the PROBE1_* indexes: GetPinProperties looks plugs up by
// position, and PinStateChanged compares the pin's index with PROBE1_IN.
const PlugEntry PLUGS[PROBE1_PLUG_COUNT] = {
    {"In", DIR_IN, DT_FSAMPLE},       {"Out", DIR_OUT, DT_FSAMPLE},
    {"List", DIR_SETTING, DT_LIST},   {"Flag", DIR_IN, DT_FLAG},
    {"Word", DIR_IN, DT_WORD},        {"Host value", DIR_IN, DT_HOST_VALUE},
    {"Last", DIR_IN, DT_WORD},
};

class ProbeModule : public SEModule_base {
public:
    explicit ProbeModule(SE1HostCallback callback) : SEModule_base(callback)
    {
        std::memset(&m_report, 0, sizeof m_report);
        for (int32_t i = 0; i < PROBE1_PLUG_COUNT; ++i)
            m_variables[i].word = PROBE1_SENTINEL + static_cast<uint32_t>(i);
    }

    void Open() override
    {
        ++m_report.open_calls;
        // The cast to the base's member pointer type is valid because the object it is called on
        // is a ProbeModule.
        m_process_function = static_cast<ProcessFunction>(&ProbeModule::LogProcess);
        SEModule_base::Open();
    }
    void Close() override { ++m_report.close_calls; }
    void Resume() override
    {
        ++m_report.resume_calls;
        SEModule_base::Resume();
    }

    bool GetPinProperties(int32_t index, PlugDescription *d) override
    {
        ++m_report.asked_count;
        if (index < 0 || index >= PROBE1_PLUG_COUNT || d == nullptr)
            return false;
        d->variable = &m_variables[index];
        d->direction = PLUGS[index].direction;
        d->datatype = PLUGS[index].datatype;
        d->name = PLUGS[index].name;
        d->default_value = "0";
        return true;
    }

    void PinStateChanged(SEPin *pin) override
    {
        const int32_t n = m_report.state_change_count++;
        if (n >= PROBE1_MAX_LOG)
            return;
        Probe1StateChange &change = m_report.state_changes[n];
        change.pin = pin->PlugIndex();
        change.state_seen = pin->State();
        // Without a variable, variable_seen stays 0 from the constructor's memset, since a log
        // slot is written only once.
        if (pin->Variable() != nullptr)
            std::memcpy(&change.variable_seen, pin->Variable(), sizeof change.variable_seen);
        change.clock = SampleClock();
        change.in_list = EventListHolds(SampleClock());
        // As a real module does: the output follows the input's state.
        if (pin->PlugIndex() == PROBE1_IN)
            PinAt(PROBE1_OUT)->SendStatus(SampleClock(), pin->State());
    }

    void OnDataEvent(uint32_t time_stamp, int32_t word, int16_t half) override
    {
        const int32_t n = m_report.data_event_count++;
        if (n < PROBE1_MAX_LOG)
            m_report.data_events[n] = {time_stamp, word, half};
    }

    void LogProcess(int32_t start, int32_t count)
    {
        const int32_t n = m_report.process_count++;
        // The count before the increment is the slot: call 64 fills slot 63, and call 65 is
        // counted but not stored.
        if (n < PROBE1_MAX_LOG)
            m_report.process_calls[n] = {start, count, SampleClock()};
    }

    const Probe1Report *Report()
    {
        // Converted to the base before it becomes a void pointer, because a base and a derived
        // address may differ and a test compares this one with the record's.
        m_report.object = static_cast<SEModule_base *>(this);
        m_report.sample_rate = SampleRate();
        m_report.block_size = BlockSize();
        m_report.sample_clock = SampleClock();
        m_report.pending_events = 0;
        for (const SeEvent *e = m_event_list; e != nullptr; e = e->next)
            ++m_report.pending_events;
        m_report.pin_count = PinCount();
        // With 40 pins, pin_count says 40 but only the first 32 are described.
        for (int32_t i = 0; i < PinCount() && i < PROBE1_MAX_PINS; ++i) {
            const SEPin &pin = m_pins[i];
            m_report.pins[i] = {pin.Module() != nullptr, pin.PlugIndex(), pin.Datatype(),
                                pin.State(), pin.Variable()};
        }
        for (int32_t i = 0; i < PROBE1_PLUG_COUNT; ++i) {
            m_report.variable_addresses[i] = &m_variables[i];
            m_report.variables[i] = m_variables[i].word;
        }
        return &m_report;
    }

private:
    // A pending event due at `clock`: the one being carried out must already
    // have left the list.
    bool EventListHolds(uint32_t clock) const
    {
        // Matches by time alone, so another event due at the same clock also answers true.
        for (const SeEvent *e = m_event_list; e != nullptr; e = e->next)
            if (e->time_stamp == clock)
                return true;
        return false;
    }

    // Wide enough for a sample plug's buffer address.
    union Variable {
        uint32_t word;
        void *address;
    };
    Variable m_variables[PROBE1_PLUG_COUNT];
    Probe1Report m_report;
};

} // namespace
} // namespace probe1

SE1_DEFINE_MAIN(probe1::ProbeModule)

extern "C" {

SE1_EXPORT SE1_HOST_ENTRY const probe1::Probe1Report *SE1_CALL
probe1Report(se1::HostModuleRecord *record)
{
    if (record == nullptr || record->object == nullptr)
        return nullptr;
    // A void pointer must go back to the type it was made from, here the base, before the step
    // down to ProbeModule.
    auto *base = static_cast<se1::SEModule_base *>(record->object);
    return static_cast<probe1::ProbeModule *>(base)->Report();
}

#if defined(_WIN32)
// FALSE on process attach would make Windows refuse to load the library.
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif

} // extern "C"
