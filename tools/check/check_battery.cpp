#include "check_battery.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>

#include "alloc_counter.h"
#include "check_child.h"
#include "check_subject.h"
#include "plug_values.h"

namespace modhost::tools {

namespace {

using Random = std::mt19937_64;
using nlohmann::json;

// Plain rates a host runs at, and rates no module can work at.
const float GOOD_RATES[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400,
                            192000};
// Rates for checks that are not about the rate.
const std::vector<float> PLAIN_RATES = {8000, 22050, 32000, 44100, 48000};
constexpr float LOWEST_GOOD_RATE = 8000;
constexpr float HIGHEST_GOOD_RATE = 192000;
const float BAD_RATES[] = {0.0f, -44100.0f, std::numeric_limits<float>::quiet_NaN(), 1e9f,
                           std::numeric_limits<float>::infinity()};
const int32_t FIXED_BLOCK_SIZES[] = {1, 2, 3, 64, 1000, 4096};
const int32_t BAD_BLOCK_SIZES[] = {0, -64, INT32_MIN};
constexpr int32_t LARGEST_BLOCK = 4096;
// Every check but block_sizes calls with whole multiples of this.
constexpr int32_t PLAIN_CALL = 256;
constexpr double DENORMAL_COST_LIMIT = 2.0;
constexpr float DEFAULT_RATE = 44100.0f;
constexpr int CALL_SCALE[MAX_CHECK_LEVEL] = {3, 8, 16, 32, 64};

// ---- Random values for plugs ----

double Uniform(Random &random, double low, double high)
{
    return std::uniform_real_distribution<double>(low, high)(random);
}

int32_t Between(Random &random, int32_t low, int32_t high)
{
    return std::uniform_int_distribution<int32_t>(low, high)(random);
}

bool Chance(Random &random, double probability) { return Uniform(random, 0.0, 1.0) < probability; }

template <class T>
const T &Pick(Random &random, const std::vector<T> &items)
{
    return items[static_cast<size_t>(Between(random, 0, static_cast<int32_t>(items.size()) - 1))];
}

// What a plug may carry: the sample span its range text gives (audio-like
// -1 .. 1 without one), the values of its choice list.
struct PlugDomain {
    float low = -1.0f;
    float high = 1.0f;
    float default_sample = 0.0f;
    std::vector<int32_t> choices;
};

PlugDomain DomainOf(const PlugInfo &plug)
{
    PlugDomain domain;
    if (plug.datatype == se2::DT_FSAMPLE) {
        if (plug.default_value)
            domain.default_sample = DisplayedToSample(*plug.default_value).value_or(0.0f);
        if (plug.range_text) {
            const std::string &text = *plug.range_text;
            const size_t comma = text.find(',');
            const size_t second = comma == std::string::npos ? comma : text.find(',', comma + 1);
            if (comma != std::string::npos) {
                auto high = DisplayedToSample(text.substr(0, comma));
                auto low = DisplayedToSample(text.substr(comma + 1, second - comma - 1));
                if (high && low) {
                    domain.low = std::min(*low, *high);
                    domain.high = std::max(*low, *high);
                }
            }
        }
    } else if (plug.datatype == se2::DT_LIST && plug.range_text) {
        if (auto choices = ParseChoiceList(*plug.range_text, nullptr))
            for (const Choice &choice : *choices)
                domain.choices.push_back(choice.value);
    } else if (plug.datatype == se2::DT_FLAG) {
        domain.choices = {0, 1};
    }
    if (domain.choices.empty())
        domain.choices = {0};
    return domain;
}

bool IsSettable(const PlugInfo &plug)
{
    return plug.direction != se2::DIR_OUT &&
           (plug.datatype == se2::DT_LIST || plug.datatype == se2::DT_WORD ||
            plug.datatype == se2::DT_FLAG);
}

// Values no host should send, but some will.
const float HOSTILE_SAMPLES[] = {std::numeric_limits<float>::quiet_NaN(),
                                 -std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),
                                 1e30f,
                                 -1e30f,
                                 FLT_TRUE_MIN,
                                 -FLT_TRUE_MIN,
                                 FLT_MIN / 3.0f,
                                 -FLT_MIN / 7.0f,
                                 FLT_MAX,
                                 0.0f,
                                 -0.0f};

float HostileSample(Random &random)
{
    return HOSTILE_SAMPLES[Between(random, 0, std::size(HOSTILE_SAMPLES) - 1)];
}

int32_t HostileChoice(Random &random, const PlugDomain &domain)
{
    const int32_t largest = *std::max_element(domain.choices.begin(), domain.choices.end());
    const int32_t smallest = *std::min_element(domain.choices.begin(), domain.choices.end());
    const int32_t values[] = {smallest - 1, largest + 1,  largest + 1000, 32767,
                              -32768,       65535,        INT32_MAX,      INT32_MIN,
                              -1,           Between(random, INT32_MIN, INT32_MAX)};
    return values[Between(random, 0, std::size(values) - 1)];
}

// How one sample input is fed: a constant, noise or a ramp within its domain.
enum class Feed { CONSTANT, NOISE, RAMP };

struct InputFeed {
    const PlugInfo *plug = nullptr;
    PlugDomain domain;
    Feed feed = Feed::CONSTANT;
    float value = 0.0f;
    float step = 0.0f;
};

// Random plug changes before each call, tame (values within their domains)
// or hostile (non-finite, huge and subnormal samples, values off the lists).
class Automation {
public:
    Automation(CheckedInstance &instance, uint64_t seed, bool hostile)
        : m_instance(instance), m_random(seed), m_hostile(hostile)
    {
        for (const PlugInfo &plug : instance.Plugs()) {
            if (IsSampleInput(plug)) {
                InputFeed feed;
                feed.plug = &plug;
                feed.domain = DomainOf(plug);
                feed.value = feed.domain.default_sample;
                m_inputs.push_back(feed);
            } else if (IsSettable(plug)) {
                m_settables.push_back(&plug);
            }
        }
    }

    // Fills the inputs for a call of `count` samples and hands over the
    // changes, at random positions within it.
    void Step(int32_t count)
    {
        for (InputFeed &input : m_inputs) {
            if (Chance(m_random, 0.25))
                Change(input, Between(m_random, 0, count - 1));
            Fill(input);
        }
        for (const PlugInfo *plug : m_settables)
            if (Chance(m_random, 0.1))
                m_instance.SetValue(*plug, ValueFor(*plug), Between(m_random, 0, count - 1));
    }

private:
    void Change(InputFeed &input, int32_t offset)
    {
        const PlugDomain &d = input.domain;
        input.feed = static_cast<Feed>(Between(m_random, 0, 2));
        input.value = static_cast<float>(Uniform(m_random, d.low, d.high));
        if (m_hostile && Chance(m_random, 0.3))
            input.value = HostileSample(m_random); // held, or where a ramp starts
        input.step = static_cast<float>((d.high - d.low) / Uniform(m_random, 100.0, 100000.0));
        m_instance.Announce(*input.plug, input.feed != Feed::CONSTANT, offset);
    }

    void Fill(InputFeed &input)
    {
        float *buffer = m_instance.Buffer(input.plug->index);
        if (buffer == nullptr)
            return;
        const PlugDomain &d = input.domain;
        const int32_t length = m_instance.Length();
        for (int32_t i = 0; i < length; ++i) {
            float sample = input.value;
            if (input.feed == Feed::NOISE)
                sample = static_cast<float>(Uniform(m_random, d.low, d.high));
            else if (input.feed == Feed::RAMP)
                sample = input.value = std::clamp(input.value + input.step, d.low, d.high);
            if (m_hostile && Chance(m_random, 0.02))
                sample = HostileSample(m_random);
            buffer[i] = sample;
        }
    }

    int32_t ValueFor(const PlugInfo &plug)
    {
        const PlugDomain domain = DomainOf(plug);
        if (m_hostile && Chance(m_random, 0.5))
            return HostileChoice(m_random, domain);
        return Pick(m_random, domain.choices);
    }

    CheckedInstance &m_instance;
    Random m_random;
    bool m_hostile;
    std::vector<InputFeed> m_inputs;
    std::vector<const PlugInfo *> m_settables;
};

// ---- The context of one check, inside its child ----

struct CheckContext {
    const CheckedLibrary &library;
    int level;
    Random random;
    json details = json::object();
    json timing = json::object();
    bool not_measured = false;

    // Calls per episode grow faster with the level than episodes do.
    int Calls(int base) const { return base * CALL_SCALE[level - 1]; }

    std::unique_ptr<CheckedInstance> NewInstance()
    {
        std::string error;
        auto instance = CheckedInstance::Create(library, &error);
        if (!instance)
            throw std::runtime_error("the module made no instance: " + error);
        return instance;
    }
    uint64_t Seed() { return random(); }
};

const CallRules FULL_RULES = {};
const CallRules WRITTEN_ONLY = {true, false, false};
const CallRules NO_OUTPUT_RULES = {false, false, false};

std::string RateText(float rate)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", rate);
    return text;
}

// Runs `calls` calls of `count` samples with automation; the first fault.
std::string Drive(CheckedInstance &instance, Automation &automation, int calls, int32_t count,
                  const CallRules &rules)
{
    for (int call = 0; call < calls; ++call) {
        automation.Step(count);
        if (std::string fault = instance.Run(count, rules); !fault.empty())
            return "call " + std::to_string(call + 1) + ": " + fault;
    }
    return "";
}

// ---- The checks ----

std::string CheckOpenClose(CheckContext &context)
{
    for (int i = 0; i < 3; ++i)
        context.NewInstance()->Close(); // never opened
    const int cycles = context.Calls(5);
    for (int cycle = 0; cycle < cycles; ++cycle) {
        auto instance = context.NewInstance();
        instance->Open(DEFAULT_RATE, PLAIN_CALL);
        for (int call = 0; call < 2; ++call)
            if (std::string fault = instance->Run(PLAIN_CALL, FULL_RULES); !fault.empty())
                return "cycle " + std::to_string(cycle + 1) + ": " + fault;
        instance->Close();
    }
    // Closed in the reverse order of opening.
    auto first = context.NewInstance();
    auto second = context.NewInstance();
    first->Open(DEFAULT_RATE, PLAIN_CALL);
    second->Open(DEFAULT_RATE, PLAIN_CALL);
    second->Close();
    first->Close();
    context.details["cycles"] = cycles;
    return "";
}

std::string CheckSampleRates(CheckContext &context)
{
    std::vector<float> rates(std::begin(GOOD_RATES), std::end(GOOD_RATES));
    for (int i = 1; i < context.level; ++i)
        rates.push_back(std::round(
            static_cast<float>(Uniform(context.random, LOWEST_GOOD_RATE, HIGHEST_GOOD_RATE))));
    for (float rate : rates) {
        auto instance = context.NewInstance();
        instance->Open(rate, 1024);
        Automation automation(*instance, context.Seed(), false);
        const std::string fault = Drive(*instance, automation, context.Calls(4), 1024, FULL_RULES);
        if (!fault.empty())
            return "rate " + RateText(rate) + ", " + fault;
    }
    context.details["rates"] = rates.size();
    return "";
}

std::string CheckBadRates(CheckContext &context)
{
    for (float rate : BAD_RATES) {
        auto instance = context.NewInstance();
        instance->Open(rate, PLAIN_CALL);
        Automation automation(*instance, context.Seed(), false);
        const std::string fault =
            Drive(*instance, automation, context.Calls(4), PLAIN_CALL, WRITTEN_ONLY);
        if (!fault.empty())
            return "rate " + RateText(rate) + ", " + fault;
    }
    return "";
}

std::string CheckBlockSizes(CheckContext &context)
{
    for (int32_t size : FIXED_BLOCK_SIZES) {
        auto instance = context.NewInstance();
        instance->Open(DEFAULT_RATE, size);
        Automation automation(*instance, context.Seed(), false);
        const int calls = context.Calls(std::clamp(8192 / size, 4, 64));
        if (std::string fault = Drive(*instance, automation, calls, size, FULL_RULES);
            !fault.empty())
            return "block size " + std::to_string(size) + ", " + fault;
    }
    // Block sizes no host should announce: the host's buffers still hold one sample.
    for (int32_t size : BAD_BLOCK_SIZES) {
        auto instance = context.NewInstance();
        instance->Open(DEFAULT_RATE, size);
        Automation automation(*instance, context.Seed(), false);
        if (std::string fault = Drive(*instance, automation, context.Calls(8), 1, FULL_RULES);
            !fault.empty())
            return "announced block size " + std::to_string(size) + ", " + fault;
    }
    // The count changes from call to call within the block size set.
    auto instance = context.NewInstance();
    instance->Open(DEFAULT_RATE, LARGEST_BLOCK);
    Automation automation(*instance, context.Seed(), false);
    const int calls = context.Calls(50);
    for (int call = 0; call < calls; ++call) {
        const int32_t count = Chance(context.random, 0.5)
                                  ? Between(context.random, 1, 8)
                                  : Between(context.random, 1, LARGEST_BLOCK);
        automation.Step(count);
        if (std::string fault = instance->Run(count, FULL_RULES); !fault.empty())
            return "changing block sizes, call " + std::to_string(call + 1) + ": " + fault;
    }
    context.details["changing_calls"] = calls;
    return "";
}

std::string CheckPinCounts(CheckContext &context)
{
    const int32_t plugs = static_cast<int32_t>(context.library.Plugs().size());
    std::vector<int32_t> counts = {0, 1, plugs / 2, plugs - 1, plugs, plugs + 1, plugs + 4};
    if (context.library.Version() == 1) // only a version-1 host can report a negative count
        counts.insert(counts.end(), {-1, INT32_MIN});
    for (int i = 1; i < context.level; ++i)
        counts.push_back(Between(context.random, 0, plugs + 16));
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    for (int32_t pins : counts) {
        auto instance = context.NewInstance();
        instance->Open(DEFAULT_RATE, PLAIN_CALL, pins);
        Automation automation(*instance, context.Seed(), false);
        // With fewer pins than plugs a module may lack what it needs to
        // produce anything: it must only survive.
        const CallRules &rules = pins < plugs ? NO_OUTPUT_RULES : FULL_RULES;
        if (std::string fault = Drive(*instance, automation, context.Calls(8), PLAIN_CALL, rules);
            !fault.empty())
            return std::to_string(pins) + " host pins for " + std::to_string(plugs) +
                   " plugs, " + fault;
    }
    context.details["pin_counts"] = counts;
    return "";
}

std::string CheckAutomation(CheckContext &context, bool hostile)
{
    const int episodes = 2 * context.level;
    for (int episode = 0; episode < episodes; ++episode) {
        auto instance = context.NewInstance();
        const float rate = Chance(context.random, 0.5) ? 44100.0f : 48000.0f;
        instance->Open(rate, PLAIN_CALL);
        Automation automation(*instance, context.Seed(), hostile);
        if (std::string fault = Drive(*instance, automation, context.Calls(40), PLAIN_CALL,
                                      hostile ? WRITTEN_ONLY : FULL_RULES);
            !fault.empty())
            return "episode " + std::to_string(episode + 1) + ", " + fault;
    }
    context.details["episodes"] = episodes;
    return "";
}

// A burst of events for one call of `count` samples: several at one time
// stamp, at the call's first and last samples and just past it, in the past,
// of kinds the module does not know and, when `missing_pins`, for pins it
// does not have (the events check's own matter).
void QueueBurst(CheckedInstance &instance, Random &random, int32_t count, bool missing_pins)
{
    const auto &plugs = instance.Plugs();
    const uint32_t now = instance.Clock();
    const bool ahead = instance.Version() == 1; // version 2 gets events when due
    auto stamp = [&]() -> uint32_t {
        if (!ahead)
            return now;
        switch (Between(random, 0, 5)) {
        case 0: return now;
        case 1: return now + static_cast<uint32_t>(count - 1);
        case 2: return now + static_cast<uint32_t>(count);
        case 3: return now - static_cast<uint32_t>(Between(random, 1, 500)); // in the past
        default: return now + static_cast<uint32_t>(Between(random, 0, 2 * count));
        }
    };
    // 1 << 29 four-byte words lie 2 GiB away: past the user half of a 32-bit
    // address space, where INT32_MAX and INT32_MIN wrap back near the start.
    const int32_t absent_pins[] = {static_cast<int32_t>(plugs.size()) + 8, 1000, -1, INT32_MAX,
                                    INT32_MIN, int32_t{1} << 29};
    const int events = Between(random, 1, 12);
    const uint32_t shared_stamp = stamp();
    for (int i = 0; i < events; ++i) {
        const uint32_t when = Chance(random, 0.4) ? shared_stamp : stamp();
        const int32_t state = Between(random, 0, 2);
        int kind = Between(random, 0, 3);
        if (kind == 1 && !missing_pins)
            kind = 0;
        switch (kind) {
        case 0: { // a real plug, a value from its domain
            const PlugInfo &plug = Pick(random, plugs);
            if (plug.direction == se2::DIR_OUT)
                break;
            const int32_t value = Pick(random, DomainOf(plug).choices);
            instance.QueueEvent(se2::EVENT_PIN_STATUS, plug.index, state, value, when);
            break;
        }
        case 1: // a pin the module does not have
            instance.QueueEvent(se2::EVENT_PIN_STATUS,
                                absent_pins[Between(random, 0, std::size(absent_pins) - 1)],
                                state, Between(random, 0, 7), when);
            break;
        case 2: // data
            instance.QueueEvent(se2::EVENT_DATA, 0, Between(random, INT32_MIN, INT32_MAX),
                                Between(random, INT32_MIN, INT32_MAX), when);
            break;
        default: // a kind nobody knows
            instance.QueueEvent(99 + Between(random, 0, 1000), 0, 0, 0, when);
            break;
        }
    }
}

std::string CheckEvents(CheckContext &context)
{
    const int episodes = 2 * context.level;
    for (int episode = 0; episode < episodes; ++episode) {
        auto instance = context.NewInstance();
        instance->Open(DEFAULT_RATE, PLAIN_CALL);
        Automation automation(*instance, context.Seed(), false);
        for (int call = 0; call < context.Calls(30); ++call) {
            automation.Step(PLAIN_CALL);
            if (Chance(context.random, 0.5))
                QueueBurst(*instance, context.random, PLAIN_CALL, true);
            if (std::string fault = instance->Run(PLAIN_CALL, FULL_RULES); !fault.empty())
                return "episode " + std::to_string(episode + 1) + ", call " +
                       std::to_string(call + 1) + ": " + fault;
        }
    }
    context.details["episodes"] = episodes;
    return "";
}

std::string CheckResume(CheckContext &context)
{
    const int episodes = 2 * context.level;
    for (int episode = 0; episode < episodes; ++episode) {
        auto instance = context.NewInstance();
        instance->Open(DEFAULT_RATE, PLAIN_CALL);
        Automation automation(*instance, context.Seed(), false);
        for (int call = 0; call < context.Calls(20); ++call) {
            automation.Step(PLAIN_CALL);
            if (Chance(context.random, 0.3)) {
                // Events ahead, then the clock jumps past them (or back).
                if (instance->Version() == 1)
                    QueueBurst(*instance, context.random, PLAIN_CALL * 8, false);
                const int32_t jump = Chance(context.random, 0.8) ? Between(context.random, 0, 5000)
                                                                 : -Between(context.random, 1, 300);
                instance->Resume(instance->Clock() + static_cast<uint32_t>(jump));
            }
            if (std::string fault = instance->Run(PLAIN_CALL, FULL_RULES); !fault.empty())
                return "episode " + std::to_string(episode + 1) + ", call " +
                       std::to_string(call + 1) + ": " + fault;
        }
    }
    context.details["episodes"] = episodes;
    return "";
}

std::string CheckTwoInstances(CheckContext &context)
{
    std::vector<std::pair<float, float>> pairs = {{44100.0f, 48000.0f}, {22050.0f, 32000.0f}};
    for (int i = 1; i < context.level; ++i)
        pairs.emplace_back(std::round(static_cast<float>(Uniform(context.random, 8000, 48000))),
                           std::round(static_cast<float>(Uniform(context.random, 8000, 48000))));
    for (const auto &[rate_a, rate_b] : pairs) {
        auto a = context.NewInstance();
        auto b = context.NewInstance();
        a->Open(rate_a, PLAIN_CALL);
        b->Open(rate_b, PLAIN_CALL);
        Automation feed_a(*a, context.Seed(), false);
        Automation feed_b(*b, context.Seed(), false);
        const std::string where = "rates " + RateText(rate_a) + " and " + RateText(rate_b);
        for (int call = 0; call < context.Calls(20); ++call) {
            feed_a.Step(PLAIN_CALL);
            feed_b.Step(PLAIN_CALL);
            if (std::string fault = a->Run(PLAIN_CALL, FULL_RULES); !fault.empty())
                return where + ", first instance: " + fault;
            if (std::string fault = b->Run(PLAIN_CALL, FULL_RULES); !fault.empty())
                return where + ", second instance: " + fault;
        }
    }
    context.details["pairs"] = pairs.size();
    return "";
}

// The first sample where two instances' outputs differ, bit for bit.
std::string CompareOutputs(const CheckedInstance &a, const CheckedInstance &b)
{
    const auto &left = a.LastOutputs();
    const auto &right = b.LastOutputs();
    for (size_t output = 0; output < left.size() && output < right.size(); ++output)
        for (size_t i = 0; i < left[output].size() && i < right[output].size(); ++i)
            if (std::memcmp(&left[output][i], &right[output][i], sizeof(float)) != 0) {
                char text[160];
                std::snprintf(text, sizeof text,
                              "output %zu sample %zu is %.9g in one instance and %.9g in the other",
                              output, i, left[output][i], right[output][i]);
                return text;
            }
    return "";
}

std::string CheckSameInputSameOutput(CheckContext &context)
{
    const int episodes = 2 * context.level;
    for (int episode = 0; episode < episodes; ++episode) {
        const float rate = episode == 0 ? DEFAULT_RATE : Pick(context.random, PLAIN_RATES);
        auto a = context.NewInstance();
        auto b = context.NewInstance();
        a->Open(rate, PLAIN_CALL);
        b->Open(rate, PLAIN_CALL);
        const uint64_t seed = context.Seed();
        const bool hostile = episode % 2 == 1;
        Automation feed_a(*a, seed, hostile);
        Automation feed_b(*b, seed, hostile);
        const CallRules &rules = hostile ? NO_OUTPUT_RULES : FULL_RULES;
        for (int call = 0; call < context.Calls(30); ++call) {
            feed_a.Step(PLAIN_CALL);
            feed_b.Step(PLAIN_CALL);
            const std::string where = "episode " + std::to_string(episode + 1) + " at rate " +
                                      RateText(rate) + ", call " + std::to_string(call + 1);
            if (std::string fault = a->Run(PLAIN_CALL, rules); !fault.empty())
                return where + ": " + fault;
            if (std::string fault = b->Run(PLAIN_CALL, rules); !fault.empty())
                return where + ": " + fault;
            if (std::string fault = CompareOutputs(*a, *b); !fault.empty())
                return where + ": " + fault;
        }
    }
    context.details["episodes"] = episodes;
    return "";
}

std::string CheckAllocation(CheckContext &context)
{
    if (!AllocationCountingAvailable()) {
        context.not_measured = true;
        return std::string("not measured: ") + WhyAllocationsAreNotCounted();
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

std::string CheckSleep(CheckContext &context)
{
    int sleeps_seen = 0;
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
    }
    context.details["scenes"] = scenes;
    context.details["scenes_that_slept"] = sleeps_seen;
    return "";
}

// ---- The battery ----

struct CheckEntry {
    const char *name;
    std::function<std::string(CheckContext &)> body;
};

const std::vector<CheckEntry> &Checks()
{
    static const std::vector<CheckEntry> checks = {
        {"open_close", CheckOpenClose},
        {"sample_rates", CheckSampleRates},
        {"bad_rates", CheckBadRates},
        {"block_sizes", CheckBlockSizes},
        {"pin_counts", CheckPinCounts},
        {"automation", [](CheckContext &c) { return CheckAutomation(c, false); }},
        {"hostile_automation", [](CheckContext &c) { return CheckAutomation(c, true); }},
        {"events", CheckEvents},
        {"resume", CheckResume},
        {"two_instances", CheckTwoInstances},
        {"same_input_same_output", CheckSameInputSameOutput},
        {"no_allocation", CheckAllocation},
        {"timing", CheckTiming},
        {"sleep", CheckSleep},
    };
    return checks;
}

uint64_t CheckSeed(uint64_t seed, const std::string &name)
{
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (char c : name)
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return hash ^ (seed * 0x9E3779B97F4A7C15ull);
}

// In the child: loads the library anew, runs the check, answers its JSON.
std::string RunCheckInChild(const BatteryRequest &request, const CheckEntry &entry)
{
    std::string error;
    auto library = CheckedLibrary::Load(request.library_path, &error);
    if (!library)
        return json{{"fault", "the library did not load: " + error}}.dump();
    CheckContext context{*library, request.level, Random(CheckSeed(request.seed, entry.name))};
    std::string fault;
    try {
        fault = entry.body(context);
    } catch (const std::exception &e) {
        fault = e.what();
    }
    return json{{"fault", fault},
                {"not_measured", context.not_measured},
                {"details", context.details},
                {"timing", context.timing}}
        .dump();
}

// In the child: the library's version and plug names.
std::string ProbeInChild(const std::string &path)
{
    std::string error;
    auto library = CheckedLibrary::Load(path, &error);
    if (!library)
        return json{{"error", error}}.dump();
    json names = json::array();
    for (const PlugInfo &plug : library->Plugs())
        names.push_back(plug.name);
    return json{{"version", library->Version()}, {"plugs", names}}.dump();
}

// The words a child gets: "probe PATH", or "check PATH LEVEL SEED NAME".
const char *const PROBE_REQUEST = "probe";
const char *const CHECK_REQUEST = "check";

std::vector<std::string> CheckRequestWords(const BatteryRequest &request, const CheckEntry &entry)
{
    return {CHECK_REQUEST, request.library_path, std::to_string(request.level),
            std::to_string(request.seed), entry.name};
}

CheckResult RunOne(const BatteryRequest &request, const CheckEntry &entry)
{
    CheckResult result;
    result.name = entry.name;
    const auto start = std::chrono::steady_clock::now();
    const double timeout = request.timeout_seconds > 0 ? request.timeout_seconds
                                                       : DefaultCheckTimeout(request.level);
    const ChildOutcome outcome = RunInChild(CheckRequestWords(request, entry), timeout);
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.diagnostic_lines = outcome.diagnostic_lines;
    result.diagnostics = outcome.diagnostics;
    if (!outcome.completed) {
        result.status = CheckStatus::FAIL;
        result.reason = outcome.failure;
        return result;
    }
    const json answer = json::parse(outcome.answer, nullptr, false);
    if (answer.is_discarded()) {
        result.status = CheckStatus::FAIL;
        result.reason = "the check's child answered no readable result";
        return result;
    }
    result.reason = answer.value("fault", "");
    result.details = answer.value("details", json::object());
    result.timing = answer.value("timing", json::object());
    if (answer.value("not_measured", false))
        result.status = CheckStatus::NOT_MEASURED;
    else
        result.status = result.reason.empty() ? CheckStatus::PASS : CheckStatus::FAIL;
    return result;
}

} // namespace

const char *StatusName(CheckStatus status)
{
    switch (status) {
    case CheckStatus::PASS: return "PASS";
    case CheckStatus::FAIL: return "FAIL";
    case CheckStatus::NOT_MEASURED: return "NOT MEASURED";
    case CheckStatus::SKIPPED: return "SKIPPED";
    }
    return "?";
}

double DefaultCheckTimeout(int level) { return 20.0 + 20.0 * level; }

LibraryReport ProbeLibrary(const std::string &path, double timeout_seconds)
{
    LibraryReport report;
    const ChildOutcome outcome = RunInChild({PROBE_REQUEST, path}, timeout_seconds);
    if (!outcome.completed) {
        report.crashed = true;
        report.error = outcome.failure;
        return report;
    }
    const json answer = json::parse(outcome.answer, nullptr, false);
    if (answer.is_discarded() || answer.contains("error")) {
        report.error = answer.is_discarded() ? "no readable answer" : answer.value("error", "");
        return report;
    }
    report.loaded = true;
    report.version = answer.value("version", 0);
    for (const auto &name : answer["plugs"])
        report.plug_names.push_back(name.get<std::string>());
    return report;
}

std::vector<CheckResult> RunBattery(const BatteryRequest &request)
{
    std::vector<CheckResult> results;
    bool opens = true;
    for (const CheckEntry &entry : Checks()) {
        if (!opens) {
            CheckResult skipped;
            skipped.name = entry.name;
            skipped.status = CheckStatus::SKIPPED;
            skipped.reason = "needs a module that passes open_close";
            results.push_back(skipped);
            continue;
        }
        results.push_back(RunOne(request, entry));
        if (results.front().status == CheckStatus::FAIL)
            opens = false;
    }
    return results;
}

std::string AnswerChildRequest(const std::vector<std::string> &request)
{
    if (request.size() == 2 && request[0] == PROBE_REQUEST)
        return ProbeInChild(request[1]);
    if (request.size() == 5 && request[0] == CHECK_REQUEST) {
        const BatteryRequest battery{request[1], std::stoi(request[2]), std::stoull(request[3])};
        for (const CheckEntry &entry : Checks())
            if (entry.name == request[4])
                return RunCheckInChild(battery, entry);
    }
    return ""; // no answer: the parent reports a child that ended early
}

} // namespace modhost::tools
