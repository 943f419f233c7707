// Runs a checked patch block by block the way the host does: modules in
// dependency order, one buffer per connection, pin-status events where a
// plug's state changes (version 2 through the host's queue, version 1 handed
// over ahead of the block they fall in), and sleeping modules left uncalled
// until something they read changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "patch.h"

namespace modhost::tools {

// A stretch of frames during which a module slept.
struct SleepSpan {
    int64_t from_frame = 0;
    int64_t to_frame = 0; // the frame it was woken at, or the end of the run
};

struct ModuleRunStats {
    int64_t process_calls = 0; // blocks the module was called for
    int64_t calls_saved = 0;   // blocks it slept through
    int64_t sleep_requests = 0;
    int64_t wakes = 0;
    std::vector<SleepSpan> sleeps;
};

class PatchGraph {
public:
    explicit PatchGraph(Patch &patch);

    // Opens every module with its values; before the first block.
    void Open();
    // Runs frames [first_frame, first_frame + count), count at most the block size.
    void RunBlock(int64_t first_frame, int32_t count);
    // Closes the sleep spans still open at `end_frame`.
    void Finish(int64_t end_frame);

    // The current block's samples of a signal.
    const float *Samples(const SignalRef &signal);
    const std::vector<ModuleRunStats> &Stats() const { return m_stats; }

private:
    // A state change of a signal inside the current block.
    struct StateChange {
        int64_t frame;
        int32_t state;
    };
    struct SignalState {
        int32_t state = se2::PIN_STATE_STATIC;
        std::vector<StateChange> changes; // of the current block, in time order
    };
    // A pin-status event for one of a module's inputs.
    struct InputEvent {
        int64_t frame;
        int32_t pin;
        int32_t state;
        int32_t value;
    };
    struct ModuleState {
        bool started = false;
        bool asleep = false;
        std::vector<float> held; // per pin: the output sample held while asleep
    };

    SignalState &StateOf(const SignalRef &signal);
    void RunSources(int64_t first_frame, int32_t count);
    void RunModule(size_t module, int64_t first_frame, int32_t count);
    std::vector<InputEvent> InputEvents(size_t module, int64_t first_frame, int32_t count);
    void FeedInputs(size_t module, int64_t first_frame, int32_t count);
    void AddRampEvents(size_t module, int64_t first_frame, int32_t count,
                       std::vector<InputEvent> *events) const;
    void FeedRamps(size_t module, int64_t first_frame, int32_t count);
    void SettleFixedInputs(size_t module);
    void ProcessCutAtSettings(size_t module, int64_t first_frame, int32_t count);
    void Start(size_t module);
    void HandOver(size_t module, const std::vector<InputEvent> &events);
    void ReadRequests(size_t module, int64_t first_frame, int32_t count);
    void Sleep(size_t module, int64_t frame, int32_t count);
    void HoldOutputs(size_t module, int32_t count);
    bool ReadsStream(size_t module) const;
    void CommitStates();

    Patch &m_patch;
    std::vector<std::vector<float>> m_source_buffers;
    std::vector<SignalState> m_source_states;
    std::vector<std::vector<SignalState>> m_output_states; // per module, per pin
    std::vector<ModuleState> m_modules;
    std::vector<ModuleRunStats> m_stats;
    // Per module, per pin: the connection feeding it, or -1.
    std::vector<std::vector<int64_t>> m_feeds;
    size_t m_next_change = 0;
};

// Puts the modules in dependency order into patch.order, every one after
// those it reads: depth first, in the order they are written. False when the
// connections make a cycle, with *pointer the place of the connection that
// closes it and *message naming the modules round it.
bool OrderModules(Patch &patch, std::string *pointer, std::string *message);

} // namespace modhost::tools
