// The checks of what process calls cost (heap allocations, denormal input)
// and of how a module sleeps.
#include "check_context.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "alloc_counter.h"

namespace modhost::tools::battery {

namespace {

constexpr double DENORMAL_COST_LIMIT = 2.0;

} // namespace

std::string CheckAllocation(CheckContext &context)
{
    if (!AllocationCountingAvailable()) {
        context.not_measured = true;
        return "not measured: this build keeps the sanitizer's allocator";
    }
    int64_t allocations = 0;
    for (int episode = 0; episode < 2 * context.level; ++episode) {
        auto instance = context.NewInstance();
        instance->Open(DEFAULT_RATE, LARGEST_BLOCK);
        Automation automation(*instance, context.Seed(), episode % 2 == 1);
        for (int call = 0; call < context.Calls(30); ++call) {
            automation.Step(PLAIN_CALL);
            if (Chance(context.random, 0.3))
                QueueBurst(*instance, context.random, PLAIN_CALL, false);
            instance->Run(PLAIN_CALL * Between(context.random, 1, 4), NO_OUTPUT_RULES);
        }
        allocations += instance->Allocations();
    }
    context.details["allocations"] = allocations;
    if (allocations > 0)
        return std::to_string(allocations) + " heap allocations during process calls";
    return "";
}

namespace {

// Sample inputs without a range carry the signal: noise of normal size or
// at the size of the smallest normal float.
void FeedSignal(CheckedInstance &instance, Random &random, bool tiny)
{
    for (const PlugInfo &plug : instance.Plugs()) {
        if (!IsSampleInput(plug) || plug.range_text)
            continue;
        float *buffer = instance.Buffer(plug.index);
        if (buffer == nullptr)
            continue;
        for (int32_t i = 0; i < instance.Length(); ++i) {
            const float sign = Chance(random, 0.5) ? 1.0f : -1.0f;
            buffer[i] = tiny ? sign * FLT_MIN * static_cast<float>(Uniform(random, 1.0, 2.0))
                             : static_cast<float>(Uniform(random, -0.5, 0.5));
        }
        instance.Announce(plug, true);
    }
}

double SecondsFor(CheckedInstance &instance, int calls, int32_t count)
{
    const auto start = std::chrono::steady_clock::now();
    for (int call = 0; call < calls; ++call)
        instance.RunBare(count);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct CostMeasure {
    double normal_ns = 0.0;
    double tiny_ns = 0.0;
    double Ratio() const { return normal_ns > 0 ? tiny_ns / normal_ns : 1.0; }
};

// Interleaved repeats, the fastest of each kept: a busy machine slows some
// repeats, not all of them, and slows both kinds of input alike.
CostMeasure MeasureCost(CheckedInstance &normal, CheckedInstance &tiny, int calls, int repeats,
                        int32_t count)
{
    double best_normal = 1e30;
    double best_tiny = 1e30;
    for (int repeat = 0; repeat < repeats; ++repeat) {
        best_normal = std::min(best_normal, SecondsFor(normal, calls, count));
        best_tiny = std::min(best_tiny, SecondsFor(tiny, calls, count));
    }
    const double samples = static_cast<double>(calls) * count;
    return {best_normal / samples * 1e9, best_tiny / samples * 1e9};
}

// Calls per repeat so that one repeat lasts long enough to be measured well
// above the clock's grain and a stray interrupt's cost.
int CallsPerRepeat(CheckedInstance &normal, int32_t count)
{
    constexpr double REPEAT_SECONDS = 0.004;
    constexpr int PROBE_CALLS = 8;
    constexpr int MAX_CALLS = 4096;
    const double per_call = SecondsFor(normal, PROBE_CALLS, count) / PROBE_CALLS;
    if (per_call <= 0)
        return MAX_CALLS;
    return std::clamp(static_cast<int>(std::ceil(REPEAT_SECONDS / per_call)), 32, MAX_CALLS);
}

} // namespace

std::string CheckTiming(CheckContext &context)
{
    constexpr int32_t COUNT = 1024;
    const int repeats = 7 + 2 * context.level;
    auto normal = context.NewInstance();
    auto tiny = context.NewInstance();
    normal->Open(DEFAULT_RATE, COUNT);
    tiny->Open(DEFAULT_RATE, COUNT);
    FeedSignal(*normal, context.random, false);
    FeedSignal(*tiny, context.random, true);
    SecondsFor(*normal, 4, COUNT); // warm up
    SecondsFor(*tiny, 4, COUNT);
    const int calls = CallsPerRepeat(*normal, COUNT);
    CostMeasure cost = MeasureCost(*normal, *tiny, calls, repeats, COUNT);
    int attempts = 1;
    // A limit passed by chance is rare; one failed by chance (a neighbour
    // busy through every repeat) is retried once, with twice the repeats.
    if (cost.Ratio() > DENORMAL_COST_LIMIT) {
        cost = MeasureCost(*normal, *tiny, calls, 2 * repeats, COUNT);
        attempts = 2;
    }
    const double ratio = cost.Ratio();
    context.timing["ns_per_sample"] = cost.normal_ns;
    context.timing["denormal_ns_per_sample"] = cost.tiny_ns;
    context.timing["denormal_cost_ratio"] = ratio;
    context.timing["calls_per_repeat"] = calls;
    context.timing["attempts"] = attempts;
    context.details["repeats"] = repeats;
    if (ratio > DENORMAL_COST_LIMIT) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "denormal-size input costs %.1f times normal input (%.2f ns against %.2f ns "
                      "per sample; at most %.0f times allowed; measured twice)",
                      ratio, cost.tiny_ns, cost.normal_ns, DENORMAL_COST_LIMIT);
        return text;
    }
    return "";
}

namespace {

// The first sample of a call where an output differs from the value it
// held when the module asked to sleep.
bool StaysAt(const CheckedInstance &instance, const std::vector<float> &held, std::string *fault)
{
    const auto &outputs = instance.LastOutputs();
    for (size_t output = 0; output < outputs.size() && output < held.size(); ++output)
        for (size_t i = 0; i < outputs[output].size(); ++i) {
            const float y = outputs[output][i];
            const float was = held[output];
            const bool same = y == was || (std::isnan(y) && std::isnan(was));
            if (!same) {
                char text[160];
                std::snprintf(text, sizeof text,
                              "output %zu moved from %.9g to %.9g at sample %zu", output, was, y,
                              i);
                *fault = text;
                return false;
            }
        }
    return true;
}

// Static inputs, as a host leaves them when a module may sleep: the
// defaults; a constant on the signal inputs; random settings over silence.
void SetStaticScene(CheckedInstance &instance, Random &random, int scene)
{
    for (const PlugInfo &plug : instance.Plugs()) {
        if (scene == 0)
            break;
        if (IsSampleInput(plug)) {
            const PlugDomain domain = DomainOf(plug);
            float value = domain.default_sample;
            if (!plug.range_text)
                value = scene == 1 ? 0.5f : 0.0f;
            else if (scene == 2)
                value = static_cast<float>(Uniform(random, domain.low, domain.high));
            if (float *buffer = instance.Buffer(plug.index))
                std::fill(buffer, buffer + instance.Length(), value);
            instance.Announce(plug, false);
        } else if (IsSettable(plug) && scene == 2) {
            instance.SetValue(plug, Pick(random, DomainOf(plug).choices));
        }
    }
}

// A version-1 module that asks to sleep holds its pending events back for
// good: the host calls it no more, so they never fall due. With its inputs
// static and an event handed over that falls due a call and a half ahead
// (the state an input already has, told once more), a call must pass with
// no request to sleep; the calls after it may sleep again.
std::string SleepWithEventPending(CheckedInstance &instance)
{
    const auto &plugs = instance.Plugs();
    const auto input = std::find_if(plugs.begin(), plugs.end(), IsSampleInput);
    if (input == plugs.end())
        return "";
    const int32_t ahead = PLAIN_CALL + PLAIN_CALL / 2;
    instance.Announce(*input, false, ahead);
    const int32_t sleeps = instance.SleepRequests();
    if (std::string fault = instance.Run(PLAIN_CALL, FULL_RULES); !fault.empty())
        return fault;
    if (instance.SleepRequests() > sleeps)
        return "asked to sleep while an event it was handed was still pending (due " +
               std::to_string(ahead - PLAIN_CALL) + " samples into the next call)";
    for (int call = 0; call < 2; ++call)
        if (std::string fault = instance.Run(PLAIN_CALL, FULL_RULES); !fault.empty())
            return "once the event was due, " + fault;
    return "";
}

} // namespace

std::string CheckSleep(CheckContext &context)
{
    int sleeps_seen = 0;
    int probes = 0;
    const int scenes = 2 + context.level;
    for (int scene = 0; scene < scenes; ++scene) {
        auto instance = context.NewInstance();
        instance->Open(DEFAULT_RATE, PLAIN_CALL);
        SetStaticScene(*instance, context.random, std::min(scene, 2));
        const std::string where = "scene " + std::to_string(scene + 1);
        int call = 0;
        for (; call < 64 && instance->SleepRequests() == 0; ++call)
            if (std::string fault = instance->Run(PLAIN_CALL, FULL_RULES); !fault.empty())
                return where + ": " + fault;
        if (instance->SleepRequests() == 0)
            continue;
        ++sleeps_seen;
        std::vector<float> held; // each output's last sample (a call has one at least)
        for (const auto &output : instance->LastOutputs())
            held.push_back(output.back());
        if (held.empty())
            continue;
        for (int after = 0; after < context.Calls(8); ++after) {
            if (std::string fault = instance->Run(PLAIN_CALL, FULL_RULES); !fault.empty())
                return where + ": " + fault;
            std::string fault;
            if (!StaysAt(*instance, held, &fault))
                return where + ": asked to sleep after call " + std::to_string(call) +
                       ", then " + fault + " of call " + std::to_string(call + after + 1);
        }
        if (std::string fault = SleepWithEventPending(*instance); !fault.empty())
            return where + ": " + fault;
        ++probes;
    }
    context.details["scenes"] = scenes;
    context.details["scenes_that_slept"] = sleeps_seen;
    context.details["pending_event_probes"] = probes;
    return "";
}

} // namespace modhost::tools::battery
