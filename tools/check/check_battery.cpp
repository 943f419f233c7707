#include "check_battery.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <thread>
#include <utility>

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
                Set(*plug, ValueFor(*plug), Between(m_random, 0, count - 1));
    }

    // Every input back within its range and every choice back on its list,
    // from the next call's first sample on; those already there stay as they
    // are. Tame from now on, until made hostile again.
    void Tame()
    {
        m_hostile = false;
        for (InputFeed &input : m_inputs)
            if (!IsTame(input.value, input.domain))
                Change(input, 0);
        for (const auto &[plug, value] : m_set_values) {
            const std::vector<int32_t> &choices = DomainOf(*plug).choices;
            if (std::find(choices.begin(), choices.end(), value) == choices.end())
                Set(*plug, Pick(m_random, choices), 0);
        }
    }
    void MakeHostile() { m_hostile = true; }

private:
    // Within the range and of normal size (or zero): what a tame host sends.
    static bool IsTame(float value, const PlugDomain &domain)
    {
        return value >= domain.low && value <= domain.high &&
               (value == 0.0f || std::isnormal(value));
    }

    void Set(const PlugInfo &plug, int32_t value, int32_t offset)
    {
        m_instance.SetValue(plug, value, offset);
        m_set_values[&plug] = value;
    }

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
    std::map<const PlugInfo *, int32_t> m_set_values; // the last value set, by plug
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

// Hostile stretches per episode of hostile_automation, each followed by a
// recovery: calls with every input back within its range.
constexpr int HOSTILE_STRETCHES = 2;
constexpr int CALLS_AFTER_RECOVERY = 3;

// Once every input is back within its range, each output must be finite
// again by the end of the next call (a NaN kept in a module's state, the
// classic fault of recursive filters, would silence it for good), and keep
// to every rule from then on.
std::string Recover(CheckedInstance &instance, Automation &automation)
{
    automation.Tame();
    instance.ForgetRunaways(); // what ran away on hostile input may not hide a stuck NaN
    automation.Step(PLAIN_CALL);
    std::string fault = instance.Run(PLAIN_CALL, WRITTEN_ONLY);
    if (fault.empty())
        fault = instance.NotFiniteAtEnd();
    if (!fault.empty())
        return "the first call with every input back in range: " + fault;
    if (fault = Drive(instance, automation, CALLS_AFTER_RECOVERY, PLAIN_CALL, FULL_RULES);
        !fault.empty())
        return "after every input came back in range, " + fault;
    return "";
}

std::string CheckAutomation(CheckContext &context, bool hostile)
{
    const int episodes = 2 * context.level;
    const int stretches = hostile ? HOSTILE_STRETCHES : 1;
    for (int episode = 0; episode < episodes; ++episode) {
        auto instance = context.NewInstance();
        const float rate = Chance(context.random, 0.5) ? 44100.0f : 48000.0f;
        instance->Open(rate, PLAIN_CALL);
        Automation automation(*instance, context.Seed(), hostile);
        const std::string where = "episode " + std::to_string(episode + 1) + ", ";
        for (int stretch = 0; stretch < stretches; ++stretch) {
            if (std::string fault = Drive(*instance, automation, context.Calls(40) / stretches,
                                          PLAIN_CALL, hostile ? WRITTEN_ONLY : FULL_RULES);
                !fault.empty())
                return where + fault;
            if (!hostile)
                continue;
            if (std::string fault = Recover(*instance, automation); !fault.empty())
                return where + "recovery " + std::to_string(stretch + 1) + ": " + fault;
            automation.MakeHostile();
        }
    }
    context.details["episodes"] = episodes;
    if (hostile)
        context.details["recoveries"] = episodes * stretches;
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

using Outputs = std::vector<std::vector<float>>; // samples by output

// The first sample where two sets of outputs differ, bit for bit, named by
// where each comes from.
std::string CompareOutputs(const Outputs &left, const Outputs &right, const char *left_name,
                           const char *right_name)
{
    for (size_t output = 0; output < left.size() && output < right.size(); ++output)
        for (size_t i = 0; i < left[output].size() && i < right[output].size(); ++i)
            if (std::memcmp(&left[output][i], &right[output][i], sizeof(float)) != 0) {
                char text[200];
                std::snprintf(text, sizeof text, "output %zu sample %zu is %.9g in %s and %.9g in %s",
                              output, i, left[output][i], left_name, right[output][i], right_name);
                return text;
            }
    return "";
}

std::string CompareOutputs(const CheckedInstance &a, const CheckedInstance &b)
{
    return CompareOutputs(a.LastOutputs(), b.LastOutputs(), "one instance", "the other");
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

// ---- Many instances at once ----

constexpr int MANY_INSTANCES = 64;
// The most calls an instance of many_instances gets: one per instance opened
// from its own on, one per close but its own.
constexpr int MOST_CALLS_OF_MANY = 2 * MANY_INSTANCES - 1;

// An instance fed as every other of its kind is, with its calls so far.
struct Voice {
    std::unique_ptr<CheckedInstance> instance;
    std::unique_ptr<Automation> feed;
    int calls = 0;
};

// One instance alone, fed from `seed`: its outputs call by call.
std::vector<Outputs> RenderAlone(CheckContext &context, float rate, uint64_t seed, int calls,
                                 std::string *fault)
{
    auto alone = context.NewInstance();
    alone->Open(rate, PLAIN_CALL);
    Automation feed(*alone, seed, false);
    std::vector<Outputs> outputs;
    for (int call = 0; call < calls && fault->empty(); ++call) {
        feed.Step(PLAIN_CALL);
        *fault = alone->Run(PLAIN_CALL, FULL_RULES);
        if (!fault->empty())
            *fault = "one instance alone, call " + std::to_string(call + 1) + ": " + *fault;
        outputs.push_back(alone->LastOutputs());
    }
    alone->Close();
    return outputs;
}

// One call of every open voice, in turn, each against the instance alone.
std::string ProcessVoices(std::vector<Voice> &voices, const std::vector<Outputs> &alone)
{
    for (size_t v = 0; v < voices.size(); ++v) {
        Voice &voice = voices[v];
        if (!voice.instance)
            continue;
        const std::string where = "instance " + std::to_string(v + 1) + ", call " +
                                  std::to_string(voice.calls + 1) + ": ";
        voice.feed->Step(PLAIN_CALL);
        if (std::string fault = voice.instance->Run(PLAIN_CALL, FULL_RULES); !fault.empty())
            return where + fault;
        const Outputs &expected = alone[static_cast<size_t>(voice.calls++)];
        if (std::string fault = CompareOutputs(voice.instance->LastOutputs(), expected,
                                               "this instance", "one instance alone");
            !fault.empty())
            return where + fault;
    }
    return "";
}

// A host that clones a module once per voice: MANY_INSTANCES at one rate,
// opened one after another with those already open processed between the
// opens, then closed one by one in a random order with those still open
// processed between the closes. Each is fed what one instance alone is fed,
// and must give what it gives.
std::string CheckManyInstances(CheckContext &context)
{
    const int episodes = context.level;
    for (int episode = 0; episode < episodes; ++episode) {
        const float rate = episode == 0 ? DEFAULT_RATE : Pick(context.random, PLAIN_RATES);
        const uint64_t seed = context.Seed();
        std::vector<int> close_order(MANY_INSTANCES);
        std::iota(close_order.begin(), close_order.end(), 0);
        std::shuffle(close_order.begin(), close_order.end(), context.random);
        const std::string where = "episode " + std::to_string(episode + 1) + " at rate " +
                                  RateText(rate) + ", ";
        std::string fault;
        const std::vector<Outputs> alone =
            RenderAlone(context, rate, seed, MOST_CALLS_OF_MANY, &fault);
        if (!fault.empty())
            return where + fault;
        std::vector<Voice> voices(MANY_INSTANCES);
        for (int v = 0; v < MANY_INSTANCES; ++v) {
            voices[v].instance = context.NewInstance();
            voices[v].instance->Open(rate, PLAIN_CALL);
            voices[v].feed = std::make_unique<Automation>(*voices[v].instance, seed, false);
            if (fault = ProcessVoices(voices, alone); !fault.empty())
                return where + std::to_string(v + 1) + " open, " + fault;
        }
        for (int closed = 0; closed < MANY_INSTANCES; ++closed) {
            Voice &voice = voices[static_cast<size_t>(close_order[closed])];
            voice.feed.reset();
            voice.instance->Close();
            voice.instance.reset();
            if (fault = ProcessVoices(voices, alone); !fault.empty())
                return where + std::to_string(closed + 1) + " closed (the last instance " +
                       std::to_string(close_order[closed] + 1) + "), " + fault;
        }
    }
    context.details["episodes"] = episodes;
    context.details["instances"] = MANY_INSTANCES;
    return "";
}

// ---- Opens and closes on one thread while another processes ----

constexpr int LONG_LIVED = 2;
constexpr int MOST_OPEN_AT_ONCE = 3;

// The outputs of the last call, bit for bit, as one number.
uint64_t OutputsHash(const CheckedInstance &instance)
{
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (const auto &output : instance.LastOutputs())
        for (float sample : output) {
            uint32_t bits;
            std::memcpy(&bits, &sample, sizeof bits);
            for (int byte = 0; byte < 4; ++byte)
                hash = (hash ^ ((bits >> (8 * byte)) & 0xFFu)) * 1099511628211ull;
        }
    return hash;
}

// The host's loader thread: opens one to MOST_OPEN_AT_ONCE instances at
// `rate`, closes them in a random order, and again, until told to stop.
class Loader {
public:
    Loader(CheckContext &context, float rate, uint64_t seed)
        : m_context(context), m_rate(rate), m_random(seed), m_thread([this] { Run(); })
    {
    }
    ~Loader() { Join(); }

    int Cycles() const { return m_cycles.load(); }
    // Joins the thread; rethrows what stopped it early.
    void Stop()
    {
        Join();
        if (m_error)
            std::rethrow_exception(std::exchange(m_error, nullptr));
    }

private:
    void Join()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }

    void Run()
    {
        try {
            while (!m_stop.load()) {
                std::vector<std::unique_ptr<CheckedInstance>> open;
                for (int i = Between(m_random, 1, MOST_OPEN_AT_ONCE); i > 0; --i) {
                    open.push_back(m_context.NewInstance());
                    open.back()->Open(m_rate, PLAIN_CALL);
                }
                while (!open.empty()) {
                    const auto last = static_cast<int32_t>(open.size()) - 1;
                    const auto which = open.begin() + Between(m_random, 0, last);
                    (*which)->Close();
                    open.erase(which);
                    m_cycles.fetch_add(1);
                }
            }
        } catch (...) {
            m_error = std::current_exception();
        }
    }

    CheckContext &m_context;
    const float m_rate;
    Random m_random;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_cycles{0};
    std::exception_ptr m_error;
    std::thread m_thread; // last: starts once the rest is in place
};

// A host opens and closes instances on its loader thread while its audio
// thread processes the others: long-lived instances are processed here
// while a loader opens and closes others at the same rate, and must give
// what they give on one thread. At least so many calls, so many opens and
// so long: on a machine whose threads take turns on one core, a race shows
// only where the loader is stopped in the middle of an open, and that takes
// some turns.
std::string CheckThreads(CheckContext &context)
{
    const int episodes = context.level;
    const int least_calls = context.Calls(20);
    const int least_cycles = 16 * context.level;
    const auto least_time = std::chrono::milliseconds(25 * context.level);
    const int most_calls = 1000 * least_calls; // a loader that cannot open at all
    int total_calls = 0;
    int total_cycles = 0;
    for (int episode = 0; episode < episodes; ++episode) {
        const float rate = episode == 0 ? DEFAULT_RATE : Pick(context.random, PLAIN_RATES);
        const std::string where = "episode " + std::to_string(episode + 1) + " at rate " +
                                  RateText(rate) + ", ";
        std::vector<Voice> lived(LONG_LIVED);
        std::vector<uint64_t> seeds;
        for (Voice &voice : lived) {
            seeds.push_back(context.Seed());
            voice.instance = context.NewInstance();
            voice.instance->Open(rate, PLAIN_CALL);
            voice.feed = std::make_unique<Automation>(*voice.instance, seeds.back(), false);
        }
        std::vector<std::vector<uint64_t>> hashes(LONG_LIVED);
        int calls = 0;
        int cycles = 0;
        std::string fault;
        {
            Loader loader(context, rate, context.Seed());
            const auto start = std::chrono::steady_clock::now();
            auto enough = [&] {
                return calls >= least_calls && loader.Cycles() >= least_cycles &&
                       std::chrono::steady_clock::now() - start >= least_time;
            };
            while (fault.empty() && calls < most_calls && !enough()) {
                for (size_t v = 0; v < lived.size() && fault.empty(); ++v) {
                    lived[v].feed->Step(PLAIN_CALL);
                    fault = lived[v].instance->Run(PLAIN_CALL, FULL_RULES);
                    if (!fault.empty())
                        fault = "instance " + std::to_string(v + 1) + ", call " +
                                std::to_string(calls + 1) + ": " + fault;
                    hashes[v].push_back(OutputsHash(*lived[v].instance));
                }
                ++calls;
            }
            loader.Stop();
            cycles = loader.Cycles();
        }
        total_calls += calls;
        total_cycles += cycles;
        const std::string meanwhile = " while another thread opened and closed " +
                                      std::to_string(cycles) + " instances";
        if (!fault.empty())
            return where + fault + meanwhile;
        for (size_t v = 0; v < lived.size(); ++v) {
            auto alone = context.NewInstance();
            alone->Open(rate, PLAIN_CALL);
            Automation feed(*alone, seeds[v], false);
            for (int call = 0; call < calls; ++call) {
                feed.Step(PLAIN_CALL);
                if (fault = alone->Run(PLAIN_CALL, FULL_RULES); !fault.empty())
                    return where + "on one thread, call " + std::to_string(call + 1) + ": " + fault;
                if (OutputsHash(*alone) != hashes[v][static_cast<size_t>(call)])
                    return where + "instance " + std::to_string(v + 1) + ", call " +
                           std::to_string(call + 1) + ": the outputs differ from those of the "
                           "same calls on one thread," + meanwhile;
            }
        }
    }
    context.details["episodes"] = episodes;
    context.details["long_lived_instances"] = LONG_LIVED;
    context.timing["calls"] = total_calls;
    context.timing["opens_meanwhile"] = total_cycles;
    return "";
}

// ---- One run cut into blocks in different ways ----

// Constant controls and one signal: the first sample input without a range
// carries noise, every other input holds a constant from its range.
struct PartitionScene {
    float rate = DEFAULT_RATE;
    int32_t buffer = 0;  // samples per host buffer
    int32_t samples = 0; // in the whole run
    std::vector<std::pair<const PlugInfo *, float>> constants;
    std::vector<std::pair<const PlugInfo *, int32_t>> choices;
    const PlugInfo *signal_plug = nullptr;
    std::vector<float> signal; // its samples over the whole run
};

const int32_t PARTITION_BUFFERS[] = {64, 256, 1000, 1024};

PartitionScene DrawScene(CheckContext &context, bool first, int32_t samples)
{
    PartitionScene scene;
    scene.samples = samples;
    scene.rate = first ? DEFAULT_RATE : Pick(context.random, PLAIN_RATES);
    scene.buffer = PARTITION_BUFFERS[Between(context.random, 0, std::size(PARTITION_BUFFERS) - 1)];
    for (const PlugInfo &plug : context.library.Plugs()) {
        const PlugDomain domain = DomainOf(plug);
        if (IsSampleInput(plug) && !plug.range_text && scene.signal_plug == nullptr) {
            scene.signal_plug = &plug;
            for (int32_t i = 0; i < samples; ++i)
                scene.signal.push_back(static_cast<float>(Uniform(context.random, -0.5, 0.5)));
        } else if (IsSampleInput(plug)) {
            scene.constants.emplace_back(
                &plug, static_cast<float>(Uniform(context.random, domain.low, domain.high)));
        } else if (IsSettable(plug)) {
            scene.choices.emplace_back(&plug, Pick(context.random, domain.choices));
        }
    }
    return scene;
}

void SetScene(CheckedInstance &instance, const PartitionScene &scene)
{
    instance.Open(scene.rate, scene.buffer);
    for (const auto &[plug, value] : scene.constants) {
        if (float *buffer = instance.Buffer(plug->index))
            std::fill(buffer, buffer + instance.Length(), value);
        instance.Announce(*plug, false);
    }
    for (const auto &[plug, value] : scene.choices)
        instance.SetValue(*plug, value);
    if (scene.signal_plug != nullptr)
        instance.Announce(*scene.signal_plug, true);
}

// `count` samples of the signal from sample `from` of the run on, into the
// start of the buffer.
void FeedSceneSignal(CheckedInstance &instance, const PartitionScene &scene, int32_t from,
                     int32_t count)
{
    if (scene.signal_plug == nullptr)
        return;
    if (float *buffer = instance.Buffer(scene.signal_plug->index))
        std::copy_n(scene.signal.begin() + from, count, buffer);
}

void Append(Outputs &run, const Outputs &call)
{
    run.resize(call.size());
    for (size_t output = 0; output < call.size(); ++output)
        run[output].insert(run[output].end(), call[output].begin(), call[output].end());
}

enum class Cut { WHOLE_BUFFERS, RANDOM_LENGTHS, PIECES_OF_BUFFERS };
const char *CutName(Cut cut)
{
    switch (cut) {
    case Cut::WHOLE_BUFFERS: return "one call per buffer";
    case Cut::RANDOM_LENGTHS: return "calls of random lengths";
    case Cut::PIECES_OF_BUFFERS: return "pieces of buffers";
    }
    return "?";
}

// Where one buffer is cut, as events falling inside it cut a host's block:
// up to three cuts, at random positions.
std::vector<int32_t> PieceStarts(Random &random, int32_t length)
{
    std::vector<int32_t> starts = {0};
    for (int cut = Between(random, 1, 3); cut > 0 && length > 1; --cut)
        starts.push_back(Between(random, 1, length - 1));
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    return starts;
}

// The whole run of a scene, cut one way; the first fault, or its outputs.
std::string RunCut(CheckContext &context, const PartitionScene &scene, Cut cut, Outputs *run)
{
    auto instance = context.NewInstance();
    SetScene(*instance, scene);
    for (int32_t done = 0; done < scene.samples;) {
        const int32_t left = scene.samples - done;
        const int32_t length = cut == Cut::RANDOM_LENGTHS
                                   ? std::min(Between(context.random, 1, scene.buffer), left)
                                   : std::min(scene.buffer, left);
        FeedSceneSignal(*instance, scene, done, length);
        const std::string where = std::string(CutName(cut)) +
                                  (cut == Cut::PIECES_OF_BUFFERS ? ", the buffer" : ", the call") +
                                  " from sample " + std::to_string(done) + " of the run: ";
        if (cut != Cut::PIECES_OF_BUFFERS) {
            if (std::string fault = instance->Run(length, FULL_RULES); !fault.empty())
                return where + fault;
            Append(*run, instance->LastOutputs());
            done += length;
            continue;
        }
        instance->MarkOutputsUnwritten();
        std::vector<int32_t> starts = PieceStarts(context.random, length);
        starts.push_back(length);
        for (size_t piece = 0; piece + 1 < starts.size(); ++piece) {
            const int32_t count = starts[piece + 1] - starts[piece];
            if (std::string fault = instance->RunFrom(starts[piece], count, FULL_RULES);
                !fault.empty())
                return where + fault;
            Append(*run, instance->LastOutputs());
        }
        done += length;
    }
    return "";
}

// Bit for bit up to where an output runs away (grows past RUNAWAY_LEVEL, or
// overflows): from there the cut may decide how unstable settings overflow.
void CutAtRunaway(Outputs &run)
{
    for (auto &output : run) {
        const auto away = std::find_if(output.begin(), output.end(), [](float y) {
            return !std::isfinite(y) || std::fabs(y) > RUNAWAY_LEVEL;
        });
        output.erase(away, output.end());
    }
}

// With every control constant, the same signal cut into different blocks
// gives the same output, bit for bit: one call per buffer, calls of random
// lengths, and calls for pieces of a buffer from offsets within it, as a
// host makes when events cut a block. Each call is watched as always, and
// may change no sample outside its range.
std::string CheckBlockPartition(CheckContext &context)
{
    const int episodes = 1 + context.level;
    const int32_t samples = PLAIN_CALL * context.Calls(8);
    for (int episode = 0; episode < episodes; ++episode) {
        const PartitionScene scene = DrawScene(context, episode == 0, samples);
        const std::string where = "episode " + std::to_string(episode + 1) + " at rate " +
                                  RateText(scene.rate) + ", buffers of " +
                                  std::to_string(scene.buffer) + ", ";
        std::vector<Outputs> runs;
        for (Cut cut : {Cut::WHOLE_BUFFERS, Cut::RANDOM_LENGTHS, Cut::PIECES_OF_BUFFERS}) {
            Outputs run;
            if (std::string fault = RunCut(context, scene, cut, &run); !fault.empty())
                return where + fault;
            CutAtRunaway(run);
            if (!runs.empty()) {
                const std::string name = CutName(cut);
                if (std::string fault =
                        CompareOutputs(run, runs.front(), name.c_str(), CutName(Cut::WHOLE_BUFFERS));
                    !fault.empty())
                    return where + fault;
            }
            runs.push_back(std::move(run));
        }
    }
    context.details["episodes"] = episodes;
    context.details["samples"] = samples;
    return "";
}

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
        {"block_partition", CheckBlockPartition},
        {"pin_counts", CheckPinCounts},
        {"automation", [](CheckContext &c) { return CheckAutomation(c, false); }},
        {"hostile_automation", [](CheckContext &c) { return CheckAutomation(c, true); }},
        {"events", CheckEvents},
        {"resume", CheckResume},
        {"two_instances", CheckTwoInstances},
        {"same_input_same_output", CheckSameInputSameOutput},
        {"many_instances", CheckManyInstances},
        {"threads", CheckThreads},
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
