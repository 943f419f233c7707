/*
 * Runs a checked patch block by block and works out the order its modules run in. OrderModules
 * fills patch.order with every module after those it reads, and RunBlock depends on that: a module
 * copies its upstream buffers and state changes in the same block they are produced. Open comes
 * first, then RunBlock for consecutive frame ranges, then Finish. A signal carries a state settled
 * at the block's start plus the changes made during the block, which are folded in only once every
 * module has run. A module that asks to sleep is skipped, its outputs held, until an event reaches
 * one of its inputs.
 */
#include "patch_graph.h"

#include <algorithm>

namespace modhost::tools {

namespace {

// Takes outputs of any datatype; callers that touch a sample buffer check the datatype as well.
bool IsOutput(const PlugInfo &plug) { return plug.direction == se2::DIR_OUT; }

} // namespace

// Sizes every per-module table by plug index, so a pin number indexes m_feeds, m_output_states and
// held directly. The patch is kept by reference and must outlive the graph.
PatchGraph::PatchGraph(Patch &patch) : m_patch(patch)
{
    const size_t modules = patch.modules.size();
    m_modules.resize(modules);
    m_stats.resize(modules);
    m_output_states.resize(modules);
    m_feeds.resize(modules);
    for (size_t m = 0; m < modules; ++m) {
        const size_t pins = patch.modules[m]->module.Plugs().size();
        m_output_states[m].resize(pins);
        // -1 marks an input that no connection feeds. Each input holds one connection index, so a
        // second connection to the same input would replace the first.
        m_feeds[m].assign(pins, -1);
        m_modules[m].held.assign(pins, 0.0f);
    }
    for (size_t c = 0; c < patch.connections.size(); ++c)
        for (const PlugRef &input : patch.connections[c].to)
            m_feeds[input.module][static_cast<size_t>(input.pin)] = static_cast<int64_t>(c);
    m_source_buffers.assign(patch.sources.size(),
                            std::vector<float>(static_cast<size_t>(patch.block_size), 0.0f));
    m_source_states.resize(patch.sources.size());
    for (size_t s = 0; s < patch.sources.size(); ++s) {
        const PatchSource &source = patch.sources[s];
        // A source that plays from frame 0 begins in the streaming state, because RunSources
        // announces a start only for start_frame above 0. One that stops at frame 0 never streams.
        if (source.Streams() && source.start_frame == 0 && source.stop_frame != 0)
            m_source_states[s].state = se2::PIN_STATE_STREAMING;
    }
}

void PatchGraph::Open()
{
    for (size_t m = 0; m < m_patch.modules.size(); ++m) {
        PatchModule &module = *m_patch.modules[m];
        // The module is opened before its values are set, and its requests are read last, so that
        // announcements made during either step are collected.
        module.module.Open(m_patch.sample_rate, m_patch.block_size);
        for (const auto &[index, value] : module.values)
            module.module.Set(module.module.Plugs()[static_cast<size_t>(index)], value);
        // What the module announced while opening is its outputs' first state.
        ReadRequests(m, 0, 1);
        // Nothing has run yet, so there is no block for these changes to fall in. The last one
        // becomes the starting state and the list is emptied, or the first block would deliver
        // them as events.
        for (SignalState &output : m_output_states[m]) {
            if (!output.changes.empty())
                output.state = output.changes.back().state;
            output.changes.clear();
        }
    }
}

PatchGraph::SignalState &PatchGraph::StateOf(const SignalRef &signal)
{
    if (signal.from_source)
        return m_source_states[signal.node];
    return m_output_states[signal.node][static_cast<size_t>(signal.pin)];
}

// The pointer refers to the producer's own buffer, which holds the current block only after that
// source or module has run.
const float *PatchGraph::Samples(const SignalRef &signal)
{
    if (signal.from_source)
        return m_source_buffers[signal.node].data();
    return m_patch.modules[signal.node]->module.Buffer(signal.pin);
}

// Ranges must follow one another without gaps, since m_next_change only moves forward and sleeping
// modules rely on seeing each change in its block.
void PatchGraph::RunBlock(int64_t first_frame, int32_t count)
{
    RunSources(first_frame, count);
    for (size_t module : m_patch.order)
        RunModule(module, first_frame, count);
    // Comes after the last module, because readers need this block's changes both as events and
    // when deciding whether they may sleep.
    CommitStates();
    // Every module scans from m_next_change for its own changes, so the index moves past this
    // block's changes only once all have run. The scans stop at the first later frame, which needs
    // the changes in time order.
    while (m_next_change < m_patch.changes.size() &&
           m_patch.changes[m_next_change].frame < first_frame + count)
        ++m_next_change;
}

// A source is silent and static outside its span; it streams inside it and
// changes once more when it stops.
void PatchGraph::RunSources(int64_t first_frame, int32_t count)
{
    const int64_t end_frame = first_frame + count;
    for (size_t s = 0; s < m_patch.sources.size(); ++s) {
        PatchSource &source = m_patch.sources[s];
        std::vector<float> &buffer = m_source_buffers[s];
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        const int64_t stop = source.stop_frame >= 0 ? source.stop_frame : INT64_MAX;
        // The part of the block inside the source's span. With a block of 1024 frames from 1024, a
        // start at 1500 and a stop at 3000, from is 1500 and to is 2048: 548 samples go to buffer
        // index 476, beginning at the source's own position 0.
        const int64_t from = std::max(first_frame, source.start_frame);
        const int64_t to = std::min(end_frame, stop);
        if (source.Streams() && from < to)
            source.signal->Fill(buffer.data() + (from - first_frame), from - source.start_frame,
                                static_cast<int32_t>(to - from));
        if (!source.Streams())
            continue;
        std::vector<StateChange> &changes = m_source_states[s].changes;
        if (source.start_frame > 0 && source.start_frame >= first_frame &&
            source.start_frame < end_frame && source.start_frame < stop)
            changes.push_back({source.start_frame, se2::PIN_STATE_STREAMING});
        // A stop on the block's first frame belongs to this block, one on its end frame to the
        // next, so it is announced once. A source without a stop has INT64_MAX here and never
        // matches.
        if (stop >= first_frame && stop < end_frame && stop > 0)
            changes.push_back({stop, se2::PIN_STATE_ONE_CHANGE});
    }
}

// Gathers events first, since they decide whether a sleeping module runs at all. Buffers are
// filled before Start and events queued after it, so the module sees its first states, then the
// changes, then the block.
void PatchGraph::RunModule(size_t m, int64_t first_frame, int32_t count)
{
    ModuleState &state = m_modules[m];
    ModuleRunStats &stats = m_stats[m];
    LoadedModule &module = m_patch.modules[m]->module;
    const std::vector<InputEvent> events = InputEvents(m, first_frame, count);
    if (state.asleep) {
        // Each value change and ramp start yields an event, so a block skipped here has none whose
        // buffer writes would be lost when m_next_change moves on.
        if (events.empty()) {
            HoldOutputs(m, count);
            ++stats.calls_saved;
            return;
        }
        // Woken by the change: it runs this whole block from its first frame.
        state.asleep = false;
        ++stats.wakes;
        // Sleep pushed this entry with an open end when it set asleep, so the list cannot be empty
        // here.
        stats.sleeps.back().to_frame = first_frame;
        module.Instance().Resume(static_cast<uint32_t>(first_frame));
    }
    FeedInputs(m, first_frame, count);
    if (!state.started) {
        Start(m);
        state.started = true;
    }
    HandOver(m, events);
    ProcessCutAtSettings(m, first_frame, count);
    ++stats.process_calls;
    ReadRequests(m, first_frame, count);
}

// Collects what reaches the module's inputs in this block: upstream state changes, then fixed
// value changes, then ramp starts, sorted by frame. Upstream changes are complete because those
// modules have already run.
std::vector<PatchGraph::InputEvent> PatchGraph::InputEvents(size_t m, int64_t first_frame,
                                                            int32_t count)
{
    std::vector<InputEvent> events;
    const std::vector<int64_t> &feeds = m_feeds[m];
    for (size_t pin = 0; pin < feeds.size(); ++pin) {
        if (feeds[pin] < 0)
            continue;
        const SignalRef &from = m_patch.connections[static_cast<size_t>(feeds[pin])].from;
        for (const StateChange &change : StateOf(from).changes)
            events.push_back({change.frame, static_cast<int32_t>(pin), change.state, 0});
    }
    const std::vector<PlugInfo> &plugs = m_patch.modules[m]->module.Plugs();
    for (size_t c = m_next_change; c < m_patch.changes.size(); ++c) {
        const ValueChange &change = m_patch.changes[c];
        if (change.frame >= first_frame + count)
            break;
        if (change.plug.module != m)
            continue;
        const PlugInfo &plug = plugs[static_cast<size_t>(change.plug.pin)];
        // A sample input gets its new value through its buffer, so its event carries 0; other
        // plugs carry the value as an integer.
        const int32_t value = plug.datatype == se2::DT_FSAMPLE ? 0 : change.value.integer;
        events.push_back({change.frame, change.plug.pin, se2::PIN_STATE_ONE_CHANGE, value});
    }
    AddRampEvents(m, first_frame, count, &events);
    // The sort must be stable: when one ramp ends on the frame where the next begins on the same
    // input, the end's "one change" stays ahead of the new "streaming", and the input is left
    // streaming.
    std::stable_sort(events.begin(), events.end(),
                     [](const InputEvent &a, const InputEvent &b) { return a.frame < b.frame; });
    return events;
}

// Connected inputs get their connection's block; fixed inputs that change
// get their old value up to the change and the new one from it on.
void PatchGraph::FeedInputs(size_t m, int64_t first_frame, int32_t count)
{
    LoadedModule &module = m_patch.modules[m]->module;
    const std::vector<int64_t> &feeds = m_feeds[m];
    for (size_t pin = 0; pin < feeds.size(); ++pin) {
        if (feeds[pin] < 0)
            continue;
        const float *samples = Samples(m_patch.connections[static_cast<size_t>(feeds[pin])].from);
        std::copy(samples, samples + count, module.Buffer(static_cast<int32_t>(pin)));
    }
    // Must come before the writes below. Run after them, it would spread the new value over the
    // frames ahead of the change.
    SettleFixedInputs(m);
    for (size_t c = m_next_change; c < m_patch.changes.size(); ++c) {
        const ValueChange &change = m_patch.changes[c];
        if (change.frame >= first_frame + count)
            break;
        if (change.plug.module != m || change.value.datatype != se2::DT_FSAMPLE)
            continue;
        float *buffer = module.Buffer(change.plug.pin);
        const int64_t length = module.Instance().BufferLength();
        // Fills to the buffer's end rather than to count, because SettleFixedInputs takes the last
        // sample as the value to carry on. A change at frame 1100 in a block from 1024 leaves
        // indexes 0 to 75 on the old value and fills from 76.
        std::fill(buffer + (change.frame - first_frame), buffer + length, change.value.sample);
    }
    // Ramps go last so that they overwrite the settled value on the frames they cover.
    FeedRamps(m, first_frame, count);
}

// A change fills its buffer from its frame to the end, and a ramp writes the
// frames it covers; from the next block on every sample holds the value they
// left, the buffer's last sample (up to which every fixed value fills).
void PatchGraph::SettleFixedInputs(size_t m)
{
    LoadedModule &module = m_patch.modules[m]->module;
    const int64_t length = module.Instance().BufferLength();
    const std::vector<int64_t> &feeds = m_feeds[m];
    for (const PlugInfo &plug : module.Plugs()) {
        if (!IsSampleInput(plug) || feeds[static_cast<size_t>(plug.index)] >= 0 || length < 1)
            continue;
        float *buffer = module.Buffer(plug.index);
        std::fill(buffer, buffer + length - 1, buffer[length - 1]);
    }
}

// A ramping input streams while it glides; the change at its end makes it
// static again.
void PatchGraph::AddRampEvents(size_t m, int64_t first_frame, int32_t count,
                               std::vector<InputEvent> *events) const
{
    // Only the block that holds the ramp's start gets an event; later blocks of the same ramp add
    // none.
    for (const ValueRamp &ramp : m_patch.ramps)
        if (ramp.plug.module == m && ramp.start_frame >= first_frame &&
            ramp.start_frame < first_frame + count)
            events->push_back({ramp.start_frame, ramp.plug.pin, se2::PIN_STATE_STREAMING, 0});
}

// The block's samples of every ramp under way, over the fixed values.
void PatchGraph::FeedRamps(size_t m, int64_t first_frame, int32_t count)
{
    LoadedModule &module = m_patch.modules[m]->module;
    const int64_t end_frame = first_frame + count;
    for (const ValueRamp &ramp : m_patch.ramps) {
        if (ramp.plug.module != m || ramp.start_frame >= end_frame ||
            ramp.end_frame <= static_cast<double>(first_frame))
            continue;
        float *buffer = module.Buffer(ramp.plug.pin);
        // For a ramp from 1000 to 1500 and a block of 1024 frames from 1024, frames 1024 to 1499
        // fill indexes 0 to 475, and the change at 1500 has already filled from 476. Frames are
        // compared as doubles, so an end far past the run is never converted to an integer.
        for (int64_t frame = std::max(first_frame, ramp.start_frame);
             frame < end_frame && static_cast<double>(frame) < ramp.end_frame; ++frame)
            buffer[frame - first_frame] = ramp.At(frame);
    }
}

// The block with the list, word and flag changes that fall in it, each
// where the host's version puts it (ModuleInstance::ProcessWithValues).
void PatchGraph::ProcessCutAtSettings(size_t m, int64_t first_frame, int32_t count)
{
    LoadedModule &module = m_patch.modules[m]->module;
    std::vector<TimedValue> values;
    for (size_t c = m_next_change; c < m_patch.changes.size(); ++c) {
        const ValueChange &change = m_patch.changes[c];
        if (change.frame >= first_frame + count)
            break;
        if (change.plug.module != m || change.value.datatype == se2::DT_FSAMPLE)
            continue;
        // Offsets count from the block's first frame. The entries point into the patch's changes
        // and the module's plug list, neither of which is altered here before the call returns.
        values.push_back({static_cast<int32_t>(change.frame - first_frame),
                          &module.Plugs()[static_cast<size_t>(change.plug.pin)], &change.value});
    }
    module.Instance().ProcessWithValues(count, values);
}

// The first states, at the first block's first frame: version 1 gets a
// status event for every input (values of list plugs included), version 2
// one for each streaming input.
void PatchGraph::Start(size_t m)
{
    LoadedModule &module = m_patch.modules[m]->module;
    const std::vector<PlugInfo> &plugs = module.Plugs();
    const std::vector<int64_t> &feeds = m_feeds[m];
    for (const PlugInfo &plug : plugs) {
        const int64_t feed = feeds[static_cast<size_t>(plug.index)];
        if (!IsSampleInput(plug) || feed < 0)
            continue;
        // Reads the state from before this block's changes; those follow as events through
        // HandOver, so a source that starts in the middle of the first block is not marked
        // streaming here.
        if (StateOf(m_patch.connections[static_cast<size_t>(feed)].from).state ==
            se2::PIN_STATE_STREAMING)
            module.Stream(plug);
    }
    module.Start();
}

void PatchGraph::HandOver(size_t m, const std::vector<InputEvent> &events)
{
    LoadedModule &module = m_patch.modules[m]->module;
    for (const InputEvent &event : events) {
        // The module's clock has 32 bits, so the frame is cut to its low 32 bits and wraps after
        // 4294967295.
        module.Instance().QueueStatus(event.pin, event.state, event.value,
                                      static_cast<uint32_t>(event.frame));
    }
}

// What the module asked during the block: output states for the modules
// that read them, and sleep.
void PatchGraph::ReadRequests(size_t m, int64_t first_frame, int32_t count)
{
    LoadedModule &module = m_patch.modules[m]->module;
    const std::vector<HostRequestRecord> &requests = module.Instance().Requests();
    const std::vector<PlugInfo> &plugs = module.Plugs();
    bool asked_to_sleep = false;
    for (const HostRequestRecord &request : requests) {
        if (module.Instance().AsksToSleep(request)) {
            asked_to_sleep = true;
            ++m_stats[m].sleep_requests;
            continue;
        }
        if (request.opcode != se2::HOSTOP_SET_PIN_STATUS || request.index < 0 ||
            request.index >= static_cast<int32_t>(plugs.size()) ||
            !IsOutput(plugs[static_cast<size_t>(request.index)]))
            continue;
        // The clock the state holds from, kept inside the block.
        const auto offset = static_cast<int64_t>(static_cast<uint32_t>(request.ptr) -
                                                 static_cast<uint32_t>(first_frame));
        const int64_t frame = first_frame + std::min<int64_t>(offset, count - 1);
        SignalState &output = m_output_states[m][static_cast<size_t>(request.index)];
        const int32_t current = output.changes.empty() ? output.state : output.changes.back().state;
        // A repeated "streaming" tells the reader nothing new.
        if (request.value == current && request.value != se2::PIN_STATE_ONE_CHANGE)
            continue;
        output.changes.push_back({frame, static_cast<int32_t>(request.value)});
    }
    // The loop reads the list by reference, so it is cleared only afterwards; left in place, the
    // same requests would be taken again next block.
    module.Instance().ClearRequests();
    // The current block is already processed, so sleep begins at the frame after it.
    if (asked_to_sleep && !ReadsStream(m))
        Sleep(m, first_frame + count, count);
}

// Saves the last sample of each sample output as the level to hold, and opens a sleep record whose
// end of -1 means it has not woken.
void PatchGraph::Sleep(size_t m, int64_t frame, int32_t count)
{
    LoadedModule &module = m_patch.modules[m]->module;
    ModuleState &state = m_modules[m];
    for (const PlugInfo &plug : module.Plugs())
        if (IsSampleOutput(plug))
            state.held[static_cast<size_t>(plug.index)] = module.Buffer(plug.index)[count - 1];
    state.asleep = true;
    m_stats[m].sleeps.push_back({frame, -1});
}

// Readers copy from these buffers whether or not the module ran. Without the fill they would get
// the last processed block over again.
void PatchGraph::HoldOutputs(size_t m, int32_t count)
{
    LoadedModule &module = m_patch.modules[m]->module;
    for (const PlugInfo &plug : module.Plugs())
        if (IsOutput(plug) && plug.datatype == se2::DT_FSAMPLE)
            std::fill_n(module.Buffer(plug.index), count,
                        m_modules[m].held[static_cast<size_t>(plug.index)]);
}

// A module whose input streams would change under it: it is not let sleep.
bool PatchGraph::ReadsStream(size_t m) const
{
    for (int64_t feed : m_feeds[m]) {
        if (feed < 0)
            continue;
        const SignalRef &from = m_patch.connections[static_cast<size_t>(feed)].from;
        const SignalState &state = from.from_source
                                       ? m_source_states[from.node]
                                       : m_output_states[from.node][static_cast<size_t>(from.pin)];
        // Takes the newest change of this block over the settled state. A source that stops during
        // the block therefore counts as no longer streaming, and its reader may sleep at once.
        const int32_t now = state.changes.empty() ? state.state : state.changes.back().state;
        if (now == se2::PIN_STATE_STREAMING)
            return true;
    }
    return false;
}

// A state "changed once" is static from the next block on.
void PatchGraph::CommitStates()
{
    auto commit = [](SignalState &signal) {
        if (signal.changes.empty())
            return;
        // Only the last change matters afterwards: streaming at 1100 followed by one change at
        // 1500 leaves the signal static. Signals without changes keep their state.
        const int32_t last = signal.changes.back().state;
        signal.state = last == se2::PIN_STATE_ONE_CHANGE ? se2::PIN_STATE_STATIC : last;
        signal.changes.clear();
    };
    for (SignalState &source : m_source_states)
        commit(source);
    for (std::vector<SignalState> &outputs : m_output_states)
        for (SignalState &output : outputs)
            commit(output);
}

// Closes sleeps still open when the run ends, so that every record has an end frame. Only a
// module's last record can be open.
void PatchGraph::Finish(int64_t end_frame)
{
    for (ModuleRunStats &stats : m_stats)
        if (!stats.sleeps.empty() && stats.sleeps.back().to_frame < 0)
            stats.sleeps.back().to_frame = end_frame;
}

// ---- the order, and the cycles that forbid one ----

namespace {

// A module's inputs, as the modules and connections they read.
struct Upstream {
    size_t module;
    size_t connection;
};

// A module reached again while it is still being visited closes a cycle.
class ModuleOrdering {
public:
    explicit ModuleOrdering(const Patch &patch) : m_patch(patch)
    {
        const size_t count = patch.modules.size();
        m_readers.assign(count, {});
        for (size_t c = 0; c < patch.connections.size(); ++c) {
            const Connection &connection = patch.connections[c];
            if (connection.from.from_source)
                continue;
            // The list is indexed by the reading module and holds the modules it reads. Sources
            // are left out, as they run before all modules and cannot be part of a cycle.
            for (const PlugRef &input : connection.to)
                m_readers[input.module].push_back({connection.from.node, c});
        }
        m_mark.assign(count, NEW);
    }

    // Starts from every module, so unconnected ones are ordered too. On a cycle it returns false
    // with the pointer and message set, and the order is incomplete.
    bool Order(std::vector<size_t> *order, std::string *pointer, std::string *message)
    {
        for (size_t m = 0; m < m_mark.size(); ++m)
            if (!Visit(m, order)) {
                const Upstream &closing = *m_closing;
                *pointer = m_patch.connections[closing.connection].pointer;
                *message = "the connections make a cycle: " + CycleNames(closing) +
                           "; a module cannot read its own output";
                return false;
            }
        return true;
    }

private:
    enum Mark { NEW, VISITING, DONE };

    // The recursion goes as deep as the longest chain of connected modules. When it fails, m_path
    // is left as it stands, because CycleNames reads the cycle from it.
    bool Visit(size_t module, std::vector<size_t> *order)
    {
        if (m_mark[module] == DONE)
            return true;
        m_path.push_back(module);
        m_mark[module] = VISITING;
        for (const Upstream &upstream : m_readers[module]) {
            // Also catches a module that reads itself, since it is marked before its inputs are
            // looked at. The stored pointer stays valid because m_readers does not change after
            // construction.
            if (m_mark[upstream.module] == VISITING) {
                m_closing = &upstream;
                return false;
            }
            if (!Visit(upstream.module, order))
                return false;
        }
        m_mark[module] = DONE;
        m_path.pop_back();
        order->push_back(module);
        return true;
    }

    // "a -> b -> a": the path runs reader -> the module it reads; the cycle
    // starts where it meets the closing module, and signals flow the other way.
    std::string CycleNames(const Upstream &closing) const
    {
        // Modules ahead of the closing one only led to the cycle and are dropped. If x reads a, a
        // reads b and b reads a, the path is x, a, b; cut and reversed it is b, a, and the text is
        // "b -> a -> b".
        auto first = std::find(m_path.begin(), m_path.end(), closing.module);
        std::vector<size_t> cycle(first, m_path.end());
        std::reverse(cycle.begin(), cycle.end());
        std::string names;
        for (size_t module : cycle)
            names += m_patch.modules[module]->name + " -> ";
        return names + m_patch.modules[cycle.front()]->name;
    }

    const Patch &m_patch;
    std::vector<std::vector<Upstream>> m_readers;
    std::vector<Mark> m_mark;
    std::vector<size_t> m_path;
    const Upstream *m_closing = nullptr;
};

} // namespace

// Stores the order only when it is complete; on a cycle patch.order keeps its earlier content, and
// *pointer and *message describe the connection that closes it.
bool OrderModules(Patch &patch, std::string *pointer, std::string *message)
{
    std::vector<size_t> order;
    if (!ModuleOrdering(patch).Order(&order, pointer, message))
        return false;
    patch.order = std::move(order);
    return true;
}

} // namespace modhost::tools
