/*
 * Loads a module library, drives instances of it and judges process calls by what they leave in
 * the buffers. Loading makes a trial instance to learn the plugs. An instance is then opened,
 * given values and events, and run: the sample outputs are filled with a marker, the buffers
 * copied, the call made and the result compared with the copies. Steps, inputs and outputs also go
 * to a history when one is kept, and allocations are summed over process calls and events
 * delivered on the spot. Open has to come before a run, because it sizes the per-plug flags the
 * output check reads.
 */
#include "check_subject.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "alloc_counter.h"
#include "loaded_module.h"

namespace modhost::tools {

namespace {

// Samples are compared as bits because a NaN is unequal even to itself, while 0.0 and -0.0 compare
// equal though their bits differ. Copying with memcpy reads the bits without breaking the aliasing
// rules.
uint32_t Bits(float sample)
{
    uint32_t bits;
    std::memcpy(&bits, &sample, sizeof bits);
    return bits;
}

float UnwrittenSample()
{
    float sample;
    std::memcpy(&sample, &UNWRITTEN_SAMPLE_BITS, sizeof sample);
    return sample;
}

// Nine significant digits are enough to tell any two different floats apart.
std::string Number(double value)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

std::string Quoted(const PlugInfo &plug) { return "\"" + plug.name + "\""; }

} // namespace

// ---- CheckedLibrary ----

std::unique_ptr<CheckedLibrary> CheckedLibrary::Load(const std::string &path, std::string *error)
{
    std::unique_ptr<CheckedLibrary> library(new CheckedLibrary);
    std::string why;
    int32_t version = 0;
    // The version this call finds is what LoadModuleLibrary is given next, so the order is fixed.
    if (!OpenModuleLibrary(path, &version, error))
        return nullptr;
    library->m_library = LoadModuleLibrary(path, version, &why);
    if (!library->m_library) {
        *error = why;
        return nullptr;
    }
    // Set up before the trial instance below is made, so the watch is in place when Create first
    // calls on the module.
    WatchAllocationsOf(library->m_library->EntryPoint());
    // This instance lives only until the function returns; the plug list and the pin count trait
    // are copied from it. A library that cannot make an instance therefore does not load at all.
    auto instance = CheckedInstance::Create(*library, error);
    if (!instance)
        return nullptr;
    library->m_plugs = instance->Plugs();
    library->m_reports_negative_pin_counts = instance->Instance().ReportsNegativePinCounts();
    return library;
}

// ---- CheckedInstance ----

std::unique_ptr<CheckedInstance> CheckedInstance::Create(const CheckedLibrary &library,
                                                         std::string *error)
{
    auto module = LoadedModule::Instantiate(library.Library(), error);
    if (!module)
        return nullptr;
    std::unique_ptr<CheckedInstance> instance(new CheckedInstance(std::move(*module)));
    instance->m_plugs = instance->m_module.Plugs();
    // The history may be null, which the methods that use it directly test for.
    instance->m_history = StartHistory(instance->m_plugs);
    return instance;
}

// Ordered by plug index, not by place in m_plugs, so each index has to lie between 0 and the plug
// count less one. The other per-plug vectors rely on the same. Entries can be null.
std::vector<float *> CheckedInstance::Buffers()
{
    std::vector<float *> buffers(m_plugs.size(), nullptr);
    for (const PlugInfo &plug : m_plugs)
        buffers[static_cast<size_t>(plug.index)] = Buffer(plug.index);
    return buffers;
}

void CheckedInstance::Open(float sample_rate, int32_t block_size,
                           std::optional<int32_t> pin_count)
{
    // Noted before the module is called, so the step is on record even if opening crashes.
    NoteOpen(m_history.get(), sample_rate, block_size, pin_count);
    ModuleInstance &instance = Instance();
    instance.SetSampleRate(sample_rate);
    instance.SetBlockSize(block_size);
    // Without a pin count the instance keeps the one it has.
    if (pin_count)
        instance.SetPinCount(*pin_count);
    instance.Open();
    instance.SendInitialStatus();
    // Opening again forgets which outputs had run away and holds them to the full rules once more.
    m_ran_away.assign(m_plugs.size(), false);
}

void CheckedInstance::Close()
{
    // Noted even when the instance is closed already; the module itself is closed only once.
    NoteStep(m_history.get(), {{"close", true}});
    if (!Instance().IsClosed())
        Instance().Close();
}

int32_t CheckedInstance::Length() { return Instance().BufferLength(); }

float *CheckedInstance::Buffer(int32_t pin) { return Instance().Buffer(pin); }

void CheckedInstance::SetValue(const PlugInfo &plug, int32_t value, int32_t offset)
{
    NoteStep(m_history.get(), {{"set", plug.name}, {"value", value}, {"offset", offset}});
    // The value is written before the event that announces it, so the module finds it in place. A
    // pin that takes no events is not written either, though the step is already noted.
    if (!Instance().TakesEventsFor(plug.index) || !Instance().WriteValue(plug, value))
        return;
    Deliver(se2::EVENT_PIN_STATUS, plug.index, se2::PIN_STATE_ONE_CHANGE, value,
            Instance().StampFor(offset));
}

// Unlike SetValue this writes no value: it sends only the change of state, with 0 in the value's
// place.
void CheckedInstance::Announce(const PlugInfo &plug, bool streaming, int32_t offset)
{
    NoteStep(m_history.get(), {{"announce", plug.name}, {"streaming", streaming}, {"offset", offset}});
    const int32_t state = streaming ? se2::PIN_STATE_STREAMING : se2::PIN_STATE_ONE_CHANGE;
    if (Instance().TakesEventsFor(plug.index))
        Deliver(se2::EVENT_PIN_STATUS, plug.index, state, 0, Instance().StampFor(offset));
}

void CheckedInstance::QueueEvent(int32_t kind, int32_t pin, int32_t param1, int32_t param2,
                                 uint32_t stamp)
{
    NoteStep(m_history.get(), {{"event", {{"kind", kind}, {"pin", pin}, {"param1", param1},
                                          {"param2", param2}, {"stamp", stamp}}}});
    // Delivered as given, without asking TakesEventsFor, so unknown kinds and missing pins do
    // reach the module. The stamp is a clock time, not an offset into the block.
    Deliver(kind, pin, param1, param2, stamp);
}

void CheckedInstance::Deliver(int32_t kind, int32_t pin, int32_t param1, int32_t param2,
                              uint32_t stamp)
{
    // The fields are filled by position, and their order is not that of the parameters: stamp
    // first, pin last.
    const HostEvent event{stamp, kind, param1, param2, pin};
    // A module handed an event ahead only files it: it acts on it, and is
    // counted, in the process call where it falls due.
    if (Instance().HandsEventsAhead()) {
        Instance().SendNow(event);
        return;
    }
    AllocationWindow window;
    Instance().SendNow(event);
    m_allocations += window.Stop();
}

void CheckedInstance::Resume(uint32_t new_clock)
{
    NoteStep(m_history.get(), {{"resume", new_clock}});
    Instance().Resume(new_clock);
}

uint32_t CheckedInstance::Clock() const { return Instance().Clock(); }

int32_t CheckedInstance::SleepRequests() const { return Instance().SleepRequests(); }

// Does no marking, copying, checking or counting, so it adds next to nothing to the cost of the
// call; the count is passed on unclamped.
void CheckedInstance::RunBare(int32_t count) { Instance().Process(count); }

void CheckedInstance::MarkOutputsUnwritten()
{
    if (m_history)
        m_history->fresh_buffer = true;
    for (const PlugInfo &plug : m_plugs)
        if (float *buffer = Buffer(plug.index); buffer != nullptr && IsSampleOutput(plug))
            std::fill(buffer, buffer + Length(), UnwrittenSample());
}

// RunFrom does not mark the outputs itself, so that a buffer can be filled by several calls.
// Whoever cuts it up that way has to mark it once beforehand, or stale samples would pass for
// written ones.
std::string CheckedInstance::Run(int32_t count, const CallRules &rules)
{
    MarkOutputsUnwritten();
    return RunFrom(0, count, rules);
}

std::string CheckedInstance::RunFrom(int32_t start, int32_t count, const CallRules &rules)
{
    const int32_t length = Length();
    // With a length of 256, start 200 and count 100 become 200 and 56, and start 300 becomes 255
    // with a count of 1. The length has to be at least 1, as clamp needs its bounds in order.
    start = std::clamp(start, 0, length - 1);
    count = std::clamp(count, 1, length - start);
    if (m_history)
        NoteCallInputs(m_history, start, count, rules, Buffers().data());
    // Whole buffers are copied, not just the call's part, so that stray writes show too. Plugs
    // without a buffer keep an empty copy, which the input comparison skips.
    std::vector<std::vector<float>> inputs_before(m_plugs.size());
    m_outputs_before.assign(m_plugs.size(), {});
    for (const PlugInfo &plug : m_plugs) {
        const float *buffer = Buffer(plug.index);
        if (buffer == nullptr)
            continue;
        if (IsSampleOutput(plug))
            m_outputs_before[static_cast<size_t>(plug.index)].assign(buffer, buffer + length);
        else if (IsSampleInput(plug))
            inputs_before[static_cast<size_t>(plug.index)].assign(buffer, buffer + length);
    }
    {
        // The window spans the process call alone; the copies above allocate memory of their own
        // and must not be counted.
        AllocationWindow window;
        Instance().ProcessFrom(start, count);
        m_allocations += window.Stop();
    }
    Instance().ClearRequests(); // the record of requests would grow for ever
    for (const PlugInfo &plug : m_plugs) {
        const auto &before = inputs_before[static_cast<size_t>(plug.index)];
        if (!before.empty() &&
            std::memcmp(before.data(), Buffer(plug.index), before.size() * sizeof(float)) != 0)
            return Noted(start, count, "the process call changed the buffer of input " + Quoted(plug));
    }
    return Noted(start, count, CheckOutputs(start, count, rules));
}

// Hands the fault back unchanged, so that each way out of RunFrom records the outputs, fault or
// not.
std::string CheckedInstance::Noted(int32_t start, int32_t count, const std::string &fault)
{
    if (m_history)
        NoteCallOutputs(m_history, start, count, Buffers().data(), fault);
    return fault;
}

namespace {

// "a 256-sample call", or "a 100-sample call from sample 20" for one that
// does not begin the buffer.
std::string CallText(int32_t start, int32_t count)
{
    std::string text = "a " + std::to_string(count) + "-sample call";
    if (start > 0)
        text += " from sample " + std::to_string(start);
    return text;
}

} // namespace

std::string CheckedInstance::CheckOutputs(int32_t start, int32_t count, const CallRules &rules)
{
    const int32_t length = Length();
    const int32_t end = start + count;
    m_last_outputs.clear();
    m_last_output_plugs.clear();
    for (const PlugInfo &plug : m_plugs) {
        const float *buffer = Buffer(plug.index);
        if (!IsSampleOutput(plug) || buffer == nullptr)
            continue;
        // Kept before any rule is applied, so the faulty output is among them; the outputs after
        // it are not.
        m_last_outputs.emplace_back(buffer + start, buffer + end);
        m_last_output_plugs.push_back(plug.index);
        const std::string call = CallText(start, count);
        const float *before = m_outputs_before[static_cast<size_t>(plug.index)].data();
        auto outside = [&](int32_t from, int32_t to, const char *where) -> std::string {
            for (int32_t i = from; i < to; ++i)
                if (Bits(buffer[i]) != Bits(before[i]))
                    return "output " + Quoted(plug) + " written at sample " + std::to_string(i) +
                           where + call;
            return "";
        };
        // These two hold whatever the rules say. With a length of 256, start 20 and count 100,
        // samples 0 to 19 and 120 to 255 must keep their bits.
        if (std::string fault = outside(0, start, ", before the start of "); !fault.empty())
            return fault;
        if (std::string fault = outside(end, length, ", past the end of "); !fault.empty())
            return fault;
        for (int32_t i = start; i < end && rules.written; ++i)
            if (Bits(buffer[i]) == UNWRITTEN_SAMPLE_BITS)
                return "sample " + std::to_string(i - start) + " of " + call + " of output " +
                       Quoted(plug) + " left unwritten";
        // Once an output has run away, the finite and normal rules no longer apply to it until the
        // next Open; the checks for stray and unwritten samples still do.
        auto ran_away = m_ran_away[static_cast<size_t>(plug.index)];
        for (int32_t i = start; i < end && !ran_away; ++i) {
            const float y = buffer[i];
            // Only a finite value counts as running away. An infinity or NaN from an output that
            // never passed the level is still a fault under the finite rule.
            if (std::fabs(y) > RUNAWAY_LEVEL && std::isfinite(y)) {
                ran_away = true;
                break;
            }
            if (rules.finite && !std::isfinite(y))
                return "output " + Quoted(plug) + " is " + Number(y) + " at sample " +
                       std::to_string(i - start) + " of " + call + " with finite inputs";
            if (rules.normal && std::fpclassify(y) == FP_SUBNORMAL)
                return "output " + Quoted(plug) + " is subnormal (" + Number(y) + ") at sample " +
                       std::to_string(i - start) + " of " + call;
        }
        m_ran_away[static_cast<size_t>(plug.index)] = ran_away;
    }
    return "";
}

std::string CheckedInstance::NotFiniteAtEnd() const
{
    for (size_t output = 0; output < m_last_outputs.size(); ++output) {
        const auto plug = static_cast<size_t>(m_last_output_plugs[output]);
        // back() is valid because RunFrom clamps the count to at least 1. Only the last sample is
        // looked at, so an output that recovered within the call passes.
        const float y = m_last_outputs[output].back();
        if (!std::isfinite(y) && !m_ran_away[plug])
            return "output " + Quoted(m_plugs[plug]) + " is still " + Number(y) +
                   " at the end of the call";
    }
    return "";
}

} // namespace modhost::tools
