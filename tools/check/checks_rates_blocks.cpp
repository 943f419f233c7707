// The checks of rates, block sizes and host pin counts.
#include "check_context.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace modhost::tools::battery {

namespace {

// Plain rates a host runs at, and rates no module can work at.
const float GOOD_RATES[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400,
                            192000};
// The span for the random rates CheckSampleRates adds; both ends are also the first and last of
// GOOD_RATES.
constexpr float LOWEST_GOOD_RATE = 8000;
constexpr float HIGHEST_GOOD_RATE = 192000;
const float BAD_RATES[] = {0.0f, -44100.0f, std::numeric_limits<float>::quiet_NaN(), 1e9f,
                           std::numeric_limits<float>::infinity()};
// 3 and 1000 are not powers of two, so a module that counts on one meets an exception here.
const int32_t FIXED_BLOCK_SIZES[] = {1, 2, 3, 64, 1000, 4096};
const int32_t BAD_BLOCK_SIZES[] = {0, -64, INT32_MIN};

} // namespace

// Like the other checks here, returns an empty string when nothing went wrong, else a text that
// says where the fault showed.
std::string CheckOpenClose(CheckContext &context)
{
    for (int i = 0; i < 3; ++i)
        context.NewInstance()->Close(); // never opened
    const int cycles = context.Calls(5);
    for (int cycle = 0; cycle < cycles; ++cycle) {
        auto instance = context.NewInstance();
        instance->Open(DEFAULT_RATE, PLAIN_CALL);
        // The second call works on whatever state the first one left behind.
        for (int call = 0; call < 2; ++call)
            if (std::string fault = instance->Run(PLAIN_CALL, FULL_RULES); !fault.empty())
                return "cycle " + std::to_string(cycle + 1) + ": " + fault;
        instance->Close();
    }
    // Closed in the reverse order of opening.
    auto first = context.NewInstance();
    // Both instances are open at once, so closing one happens while the other still holds whatever
    // the two share.
    auto second = context.NewInstance();
    first->Open(DEFAULT_RATE, PLAIN_CALL);
    second->Open(DEFAULT_RATE, PLAIN_CALL);
    second->Close();
    first->Close();
    // Reached only when no cycle failed: a fault returns earlier and leaves this detail unset.
    context.details["cycles"] = cycles;
    return "";
}

std::string CheckSampleRates(CheckContext &context)
{
    // The eleven plain rates always run. Each level above 1 adds one random rate: level 3 gives
    // 13, level 1 just the 11.
    std::vector<float> rates(std::begin(GOOD_RATES), std::end(GOOD_RATES));
    // Rounded to whole numbers, such as 44321.7 to 44322. The bounds are whole themselves, so
    // rounding cannot leave the span.
    for (int i = 1; i < context.level; ++i)
        rates.push_back(std::round(
            static_cast<float>(Uniform(context.random, LOWEST_GOOD_RATE, HIGHEST_GOOD_RATE))));
    for (float rate : rates) {
        auto instance = context.NewInstance();
        instance->Open(rate, 1024);
        // Holds a reference to the instance, so it is declared after it and destroyed before it.
        // The false keeps the input within the plugs' own ranges, which leaves the rate as the
        // only unusual thing.
        Automation automation(*instance, context.Seed(), false);
        const std::string fault = Drive(*instance, automation, context.Calls(4), 1024, FULL_RULES);
        if (!fault.empty())
            return "rate " + RateText(rate) + ", " + fault;
    }
    context.details["rates"] = rates.size();
    return "";
}

// Same course as CheckSampleRates, but judged by WRITTEN_ONLY instead of FULL_RULES, since a rate
// such as NaN or zero gives no basis for a meaningful signal.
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

// Three stages: a fixed size that matches the calls, a bad announced size with calls of one
// sample, and one large announced size with calls of varying length.
std::string CheckBlockSizes(CheckContext &context)
{
    for (int32_t size : FIXED_BLOCK_SIZES) {
        auto instance = context.NewInstance();
        instance->Open(DEFAULT_RATE, size);
        Automation automation(*instance, context.Seed(), false);
        // About 8192 samples per size, kept between 4 and 64 calls: size 1 gives 64, size 1000
        // gives 8, and size 4096 gives 4 instead of 2. The division needs a size other than zero,
        // so BAD_BLOCK_SIZES must not come through here.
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
    // Opened with the largest size, so that no count drawn below exceeds what was announced.
    instance->Open(DEFAULT_RATE, LARGEST_BLOCK);
    Automation automation(*instance, context.Seed(), false);
    const int calls = context.Calls(50);
    for (int call = 0; call < calls; ++call) {
        // Half the draws are 1 to 8, because a draw over the whole range would seldom give such
        // short calls. Neither range may start below 1: Step picks offsets from 0 to count - 1.
        const int32_t count = Chance(context.random, 0.5)
                                  ? Between(context.random, 1, 8)
                                  : Between(context.random, 1, LARGEST_BLOCK);
        // Must come before Run, as it fills the input buffers and sends the changes for that call.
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
    if (context.library.ReportsNegativePinCounts())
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

} // namespace modhost::tools::battery
