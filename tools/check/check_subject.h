// One module instance as the validator drives it, over either interface
// version: plug values, announcements and events the way each version's host
// gives them, and every process call watched (outputs pre-filled with a
// marked NaN, inputs compared before and after, allocations counted).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "failure_record.h"
#include "loaded_module.h"

namespace modhost::tools {

// The quiet NaN every output sample holds before a process call: a sample
// that still holds it afterwards was never written.
constexpr uint32_t UNWRITTEN_SAMPLE_BITS = 0x7FC0DEADu;
// An output that grows past this has run away on its own settings (an
// unstable recursion): from then on its samples need not be finite.
constexpr float RUNAWAY_LEVEL = 1e20f;

// What each process call is held to.
struct CallRules {
    bool written = true; // every output sample of the call written
    bool finite = true; // every output sample finite, unless the output ran away
    bool normal = true; // no subnormal output sample, unless the output ran away
};

// The library, loaded once per child; instances are made from it.
class CheckedLibrary {
public:
    // Null with *error set when the file is no module library or makes no module.
    static std::unique_ptr<CheckedLibrary> Load(const std::string &path, std::string *error);
    int32_t Version() const { return m_library->Version(); }
    const std::vector<PlugInfo> &Plugs() const { return m_plugs; }
    const std::shared_ptr<const ModuleLibrary> &Library() const { return m_library; }
    // Whether the host reports a negative pin count to the module as it stands.
    bool ReportsNegativePinCounts() const { return m_reports_negative_pin_counts; }

private:
    std::shared_ptr<const ModuleLibrary> m_library;
    std::vector<PlugInfo> m_plugs;
    bool m_reports_negative_pin_counts = false;
};

// A LoadedModule as the validator watches it.
class CheckedInstance {
public:
    // Null with *error set when the module makes no instance.
    static std::unique_ptr<CheckedInstance> Create(const CheckedLibrary &library,
                                                   std::string *error);

    const std::vector<PlugInfo> &Plugs() const { return m_plugs; }
    // Whether events are handed over ahead of their time (version 1) rather
    // than when due (version 2).
    bool HandsEventsAhead() const { return Instance().HandsEventsAhead(); }

    // Rate, block size and host pin count (none: one per plug), then open; a
    // version-1 module is then told every input's state and value. A version-2
    // host cannot report a negative count: it holds one pin per plug then.
    void Open(float sample_rate, int32_t block_size, std::optional<int32_t> pin_count = {});
    void Close();

    // Samples per host buffer; a pin's buffer, null where the host holds none.
    int32_t Length();
    float *Buffer(int32_t pin);

    // A new value for a list, word or flag plug, `offset` samples into the
    // next block (version 2: written at the block's start).
    void SetValue(const PlugInfo &plug, int32_t value, int32_t offset = 0);
    // Tells the module whether a sample input streams, `offset` samples into
    // the next block (version 2: delivered now).
    void Announce(const PlugInfo &plug, bool streaming, int32_t offset = 0);
    // Version 1: a raw event handed over now; version 2: delivered now.
    void QueueEvent(int32_t kind, int32_t pin, int32_t param1, int32_t param2, uint32_t stamp);
    // The host's clock jumps and the module resumes.
    void Resume(uint32_t new_clock);
    uint32_t Clock() const;
    int32_t SleepRequests() const;

    // One watched process call of `count` samples (at most Length()) into
    // outputs marked unwritten. Answers the first broken rule, empty when none.
    std::string Run(int32_t count, const CallRules &rules);
    // A fresh buffer for the calls that follow: every output sample marked unwritten.
    void MarkOutputsUnwritten();
    // One watched call from buffer index `start` on, as a host makes for the
    // rest of a buffer an earlier call began: what the earlier calls wrote
    // stays, and no sample outside the call's range may change.
    std::string RunFrom(int32_t start, int32_t count, const CallRules &rules);
    // Outputs that ran away are held to the rules again from here on.
    void ForgetRunaways()
    {
        NoteStep(m_history.get(), {{"forget_runaways", true}});
        m_ran_away.assign(m_plugs.size(), false);
    }
    // Process calls only, with no watching: for timing.
    void RunBare(int32_t count);
    // Allocations counted during the process calls so far.
    int64_t Allocations() const { return m_allocations; }
    // Copies of the outputs of the last Run, for comparing instances.
    const std::vector<std::vector<float>> &LastOutputs() const { return m_last_outputs; }
    // The first output whose last sample in the last call is not finite,
    // though it has not run away; empty when none.
    std::string NotFiniteAtEnd() const;

private:
    friend class CheckedLibrary; // asks its first instance what the host reports
    explicit CheckedInstance(LoadedModule module) : m_module(std::move(module)) {}
    ModuleInstance &Instance() { return m_module.Instance(); }
    const ModuleInstance &Instance() const { return m_module.Instance(); }
    std::string CheckOutputs(int32_t start, int32_t count, const CallRules &rules);
    void Deliver(int32_t kind, int32_t pin, int32_t param1, int32_t param2, uint32_t stamp);
    std::vector<float *> Buffers(); // by pin, for the history
    // The call's outputs and fault into the history; answers the fault.
    std::string Noted(int32_t start, int32_t count, const std::string &fault);

    std::shared_ptr<CallHistory> m_history; // --save-failures only

    LoadedModule m_module;
    std::vector<PlugInfo> m_plugs;
    std::vector<bool> m_ran_away;
    std::vector<std::vector<float>> m_last_outputs;
    std::vector<int32_t> m_last_output_plugs; // the plug of each of m_last_outputs
    std::vector<std::vector<float>> m_outputs_before; // each output's buffer before the call
    int64_t m_allocations = 0;
};

} // namespace modhost::tools
