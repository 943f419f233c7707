// What the battery's checks share, inside the child that runs one: its
// context, the rules calls are held to, and the helpers more than one check
// drives with. Each check answers its first fault, or "" when it passes.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "check_battery.h"
#include "check_subject.h"
#include "plug_automation.h"

namespace modhost::tools::battery {

using nlohmann::json;

// Rates for checks that are not about the rate.
inline const std::vector<float> PLAIN_RATES = {8000, 22050, 32000, 44100, 48000};
constexpr int32_t LARGEST_BLOCK = 4096;
// Every check but block_sizes calls with whole multiples of this.
constexpr int32_t PLAIN_CALL = 256;
constexpr float DEFAULT_RATE = 44100.0f;
constexpr int CALL_SCALE[MAX_CHECK_LEVEL] = {3, 8, 16, 32, 64};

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

inline const CallRules FULL_RULES = {};
inline const CallRules WRITTEN_ONLY = {true, false, false};
inline const CallRules NO_OUTPUT_RULES = {false, false, false};

std::string RateText(float rate);

// Runs `calls` calls of `count` samples with automation; the first fault.
std::string Drive(CheckedInstance &instance, Automation &automation, int calls, int32_t count,
                  const CallRules &rules);

using Outputs = std::vector<std::vector<float>>; // samples by output

// The first sample where two sets of outputs differ, bit for bit, named by
// where each comes from.
std::string CompareOutputs(const Outputs &left, const Outputs &right, const char *left_name,
                           const char *right_name);
std::string CompareOutputs(const CheckedInstance &a, const CheckedInstance &b);

// A burst of events for one call of `count` samples: several at one time
// stamp, at the call's first and last samples and just past it, in the past,
// of kinds the module does not know and, when `missing_pins`, for pins it
// does not have (the events check's own matter).
void QueueBurst(CheckedInstance &instance, Random &random, int32_t count, bool missing_pins);

// ---- The checks ----

// Rates, block sizes and pins.
std::string CheckOpenClose(CheckContext &context);
std::string CheckSampleRates(CheckContext &context);
std::string CheckBadRates(CheckContext &context);
std::string CheckBlockSizes(CheckContext &context);
std::string CheckPinCounts(CheckContext &context);
// Automation and events.
std::string CheckAutomation(CheckContext &context, bool hostile);
std::string CheckEvents(CheckContext &context);
std::string CheckResume(CheckContext &context);
std::string CheckTwoInstances(CheckContext &context);
std::string CheckSameInputSameOutput(CheckContext &context);
// Many instances and threads.
std::string CheckManyInstances(CheckContext &context);
std::string CheckThreads(CheckContext &context);
// One run cut into blocks in different ways.
std::string CheckBlockPartition(CheckContext &context);
// Allocation, the cost of denormal input, sleep.
std::string CheckAllocation(CheckContext &context);
std::string CheckTiming(CheckContext &context);
std::string CheckSleep(CheckContext &context);

} // namespace modhost::tools::battery
