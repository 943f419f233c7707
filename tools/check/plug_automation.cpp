/*
 * Feeds a module instance random input signals and settings that the seed drives, either within
 * the plugs' declared ranges or, in hostile mode, with extreme values mixed in. The constructor
 * sorts the plugs into sample inputs and settable ones. Step then changes some of them and refills
 * the input buffers. Tame ends hostile mode and replaces the values left outside their domain, so
 * that what follows gets ordinary input.
 */
#include "plug_automation.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>

#include "plug_range.h"
#include "plug_values.h"

namespace modhost::tools::battery {

double Uniform(Random &random, double low, double high)
{
    return std::uniform_real_distribution<double>(low, high)(random);
}

// Both ends can be drawn, so an array index must stop at size - 1. Low must not exceed high.
int32_t Between(Random &random, int32_t low, int32_t high)
{
    return std::uniform_int_distribution<int32_t>(low, high)(random);
}

bool Chance(Random &random, double probability) { return Uniform(random, 0.0, 1.0) < probability; }

// Works out which values a plug may take. A default that cannot be parsed counts as 0, and a range
// that cannot be parsed leaves the bounds PlugDomain starts with.
PlugDomain DomainOf(const PlugInfo &plug)
{
    PlugDomain domain;
    if (plug.datatype == se2::DT_FSAMPLE) {
        if (plug.default_value)
            domain.default_sample = DisplayedToSample(*plug.default_value).value_or(0.0f);
        if (plug.range_text)
            if (auto range = ParsePlugRange(*plug.range_text)) {
                domain.low = range->low_sample;
                domain.high = range->high_sample;
            }
    } else if (plug.datatype == se2::DT_LIST && plug.range_text) {
        if (auto choices = ParseChoiceList(*plug.range_text, nullptr))
            for (const Choice &choice : *choices)
                domain.choices.push_back(choice.value);
    } else if (plug.datatype == se2::DT_FLAG) {
        domain.choices = {0, 1};
    }
    // The list must not be empty: HostileChoice dereferences its largest and smallest element, and
    // Pick draws from it. A DT_WORD plug always ends up here, with 0 as its only choice.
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

namespace {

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

// Aims just outside the list and at the limits of 16 and 32 bits. For choices 0, 1 and 2 the first
// three values are -1, 3 and 1002.
int32_t HostileChoice(Random &random, const PlugDomain &domain)
{
    const int32_t largest = *std::max_element(domain.choices.begin(), domain.choices.end());
    const int32_t smallest = *std::min_element(domain.choices.begin(), domain.choices.end());
    const int32_t values[] = {smallest - 1, largest + 1,  largest + 1000, 32767,
                              -32768,       65535,        INT32_MAX,      INT32_MIN,
                              -1,           Between(random, INT32_MIN, INT32_MAX)};
    return values[Between(random, 0, std::size(values) - 1)];
}

} // namespace

Automation::Automation(CheckedInstance &instance, uint64_t seed, bool hostile)
    : m_instance(instance), m_random(seed), m_hostile(hostile)
{
    for (const PlugInfo &plug : instance.Plugs()) {
        if (IsSampleInput(plug)) {
            InputFeed feed;
            // Only the pointer is kept, here and in m_settables, so the PlugInfo objects must
            // outlive this Automation.
            feed.plug = &plug;
            feed.domain = DomainOf(plug);
            feed.value = feed.domain.default_sample;
            m_inputs.push_back(feed);
        } else if (IsSettable(plug)) {
            m_settables.push_back(&plug);
        }
    }
}

// Count must be at least 1, as offsets are drawn from 0 to count - 1. An input is changed before
// it is filled, so the buffer already carries the new feed.
void Automation::Step(int32_t count)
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

void Automation::Tame()
{
    // Cleared first, because Change would otherwise be free to draw another hostile value.
    m_hostile = false;
    for (InputFeed &input : m_inputs)
        if (!IsTame(input.value, input.domain))
            Change(input, 0);
    for (const auto &[plug, value] : m_set_values) {
        // Binding the reference to a member of the returned PlugDomain keeps that whole temporary
        // alive for the loop body.
        const std::vector<int32_t> &choices = DomainOf(*plug).choices;
        if (std::find(choices.begin(), choices.end(), value) == choices.end())
            Set(*plug, Pick(m_random, choices), 0);
    }
}

bool Automation::IsTame(float value, const PlugDomain &domain)
{
    // NaN fails both comparisons. Zero is let through by name because isnormal is false for it, as
    // it is for the subnormals this turns away.
    return value >= domain.low && value <= domain.high &&
           (value == 0.0f || std::isnormal(value));
}

void Automation::Set(const PlugInfo &plug, int32_t value, int32_t offset)
{
    m_instance.SetValue(plug, value, offset);
    m_set_values[&plug] = value;
}

void Automation::Change(InputFeed &input, int32_t offset)
{
    const PlugDomain &d = input.domain;
    // The cast relies on the values of Feed being 0 to 2.
    input.feed = static_cast<Feed>(Between(m_random, 0, 2));
    input.value = static_cast<float>(Uniform(m_random, d.low, d.high));
    if (m_hostile && Chance(m_random, 0.3))
        input.value = HostileSample(m_random); // held, or where a ramp starts
    // A ramp would cross the whole range in 100 to 100000 samples: from -1 to 1 with a divisor of
    // 1000 it climbs 0.002 per sample.
    input.step = static_cast<float>((d.high - d.low) / Uniform(m_random, 100.0, 100000.0));
    m_instance.Announce(*input.plug, input.feed != Feed::CONSTANT, offset);
}

void Automation::Fill(InputFeed &input)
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

int32_t Automation::ValueFor(const PlugInfo &plug)
{
    const PlugDomain domain = DomainOf(plug);
    if (m_hostile && Chance(m_random, 0.5))
        return HostileChoice(m_random, domain);
    return Pick(m_random, domain.choices);
}

} // namespace modhost::tools::battery
