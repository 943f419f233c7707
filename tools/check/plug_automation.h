// Random values for a module's plugs, and the automation that feeds them
// before each process call: what every check of the battery drives with.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "check_subject.h"

namespace modhost::tools::battery {

using Random = std::mt19937_64;

double Uniform(Random &random, double low, double high);
int32_t Between(Random &random, int32_t low, int32_t high);
bool Chance(Random &random, double probability);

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

PlugDomain DomainOf(const PlugInfo &plug);
bool IsSettable(const PlugInfo &plug);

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
    Automation(CheckedInstance &instance, uint64_t seed, bool hostile);

    // Fills the inputs for a call of `count` samples and hands over the
    // changes, at random positions within it.
    void Step(int32_t count);

    // Every input back within its range and every choice back on its list,
    // from the next call's first sample on; those already there stay as they
    // are. Tame from now on, until made hostile again.
    void Tame();
    void MakeHostile() { m_hostile = true; }

private:
    // Within the range and of normal size (or zero): what a tame host sends.
    static bool IsTame(float value, const PlugDomain &domain);

    void Set(const PlugInfo &plug, int32_t value, int32_t offset);
    void Change(InputFeed &input, int32_t offset);
    void Fill(InputFeed &input);
    int32_t ValueFor(const PlugInfo &plug);

    CheckedInstance &m_instance;
    Random m_random;
    bool m_hostile;
    std::vector<InputFeed> m_inputs;
    std::vector<const PlugInfo *> m_settables;
    std::map<const PlugInfo *, int32_t> m_set_values; // the last value set, by plug
};

} // namespace modhost::tools::battery
