// The checks of automation, events and clock jumps, and of instances fed alike.
#include "check_context.h"

#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace modhost::tools::battery {

namespace {

// Hostile stretches per episode of hostile_automation, each followed by a
// recovery: calls with every input back within its range.
constexpr int HOSTILE_STRETCHES = 2;
// These calls come after the first recovered one, which is judged more leniently, so a full
// recovery takes 1 + 3 = 4 calls.
constexpr int CALLS_AFTER_RECOVERY = 3;

// Once every input is back within its range, each output must be finite
// again by the end of the next call (a NaN kept in a module's state, the
// classic fault of recursive filters, would silence it for good), and keep
// to every rule from then on.
std::string Recover(CheckedInstance &instance, Automation &automation)
{
    // The order matters: the inputs go back in range first, and only then does the step below feed
    // the next call, so that call no longer gets hostile values.
    automation.Tame();
    instance.ForgetRunaways(); // what ran away on hostile input may not hide a stuck NaN
    automation.Step(PLAIN_CALL);
    // Samples early in this call may still be non-finite while the module settles, so the finite
    // rule is left out here and the call's last sample is judged instead.
    std::string fault = instance.Run(PLAIN_CALL, WRITTEN_ONLY);
    // This reads the outputs of the latest call, so it has to follow that Run directly, before
    // Drive makes further calls.
    if (fault.empty())
        fault = instance.NotFiniteAtEnd();
    if (!fault.empty())
        return "the first call with every input back in range: " + fault;
    if (fault = Drive(instance, automation, CALLS_AFTER_RECOVERY, PLAIN_CALL, FULL_RULES);
        !fault.empty())
        return "after every input came back in range, " + fault;
    return "";
}

} // namespace

// Plain episodes are one stretch under the full rules. Hostile ones only require written outputs
// during a stretch and leave the stricter judgement to Recover. The first fault ends the check,
// and an empty string means none was found.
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
            // The episode's calls are shared out among its stretches by integer division: were
            // Calls(40) to give 40, a hostile episode would drive 20 calls per stretch, and a
            // plain one all 40.
            if (std::string fault = Drive(*instance, automation, context.Calls(40) / stretches,
                                          PLAIN_CALL, hostile ? WRITTEN_ONLY : FULL_RULES);
                !fault.empty())
                return where + fault;
            if (!hostile)
                continue;
            if (std::string fault = Recover(*instance, automation); !fault.empty())
                return where + "recovery " + std::to_string(stretch + 1) + ": " + fault;
            // Recover leaves the automation tame. Without this the second stretch would run on
            // in-range input and test nothing hostile.
            automation.MakeHostile();
        }
    }
    context.details["episodes"] = episodes;
    // This line is reached only when no episode returned early, so the product is the true count:
    // at level 1, 2 episodes of 2 stretches make 4 recoveries.
    if (hostile)
        context.details["recoveries"] = episodes * stretches;
    return "";
}

// Hands over up to 12 random events before a process call of about `count` samples. `missing_pins`
// allows status events for pins outside the module's plugs; callers that pass false still get data
// events and unknown kinds.
void QueueBurst(CheckedInstance &instance, Random &random, int32_t count, bool missing_pins)
{
    const auto &plugs = instance.Plugs();
    const uint32_t now = instance.Clock();
    const bool ahead = instance.HandsEventsAhead(); // else the events go when due
    // Stamps crowd the block's edges. With a count of 64, they are now, now + 63 (the block's last
    // sample), now + 64 (the first sample of the next block, so the event must stay pending), a
    // past time, or anything up to now + 128. The arithmetic is unsigned, so a clock near its wrap
    // point or near zero wraps round instead of overflowing.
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
    // About four events in ten reuse this one stamp, so that several can fall due on the same
    // sample; the others draw their own.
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
            // An output plug uses up its turn without queuing anything, so a burst can hold fewer
            // than `events` events, or even none.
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
            // The burst is queued after the automation's step and just before Run, so its stamps
            // are relative to the call about to be made.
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
                if (instance->HandsEventsAhead())
                    QueueBurst(*instance, context.random, PLAIN_CALL * 8, false);
                // Four jumps in five go forward by 0 to 5000 samples, where 0 resumes with the
                // clock unmoved; the rest go back by 1 to 300.
                const int32_t jump = Chance(context.random, 0.8) ? Between(context.random, 0, 5000)
                                                                 : -Between(context.random, 1, 300);
                // A negative jump works through unsigned wrap-around: -5 becomes 4294967291, and
                // adding that modulo 2^32 moves the clock back by 5.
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

// Both instances live at once at different rates and their calls alternate, so state shared
// between them by mistake can show up as a broken rule. Their outputs are not compared, since
// rates and seeds differ.
std::string CheckTwoInstances(CheckContext &context)
{
    std::vector<std::pair<float, float>> pairs = {{44100.0f, 48000.0f}, {22050.0f, 32000.0f}};
    // The two fixed pairs always run, and each level above 1 adds a random one: level 3 gives 4
    // pairs.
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

std::string CheckSameInputSameOutput(CheckContext &context)
{
    const int episodes = 2 * context.level;
    for (int episode = 0; episode < episodes; ++episode) {
        const float rate = episode == 0 ? DEFAULT_RATE : Pick(context.random, PLAIN_RATES);
        auto a = context.NewInstance();
        auto b = context.NewInstance();
        a->Open(rate, PLAIN_CALL);
        b->Open(rate, PLAIN_CALL);
        // Drawn once and given to both feeds; a separate draw for each could feed them different
        // input and make the comparison meaningless.
        const uint64_t seed = context.Seed();
        // Odd episodes are hostile, so even level 1, with its two episodes, covers both kinds of
        // input.
        const bool hostile = episode % 2 == 1;
        Automation feed_a(*a, seed, hostile);
        Automation feed_b(*b, seed, hostile);
        // Hostile input may rightly drive outputs out of bounds, so there only the agreement
        // between the two instances is judged.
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
            // Both instances must have finished this same call first, since each keeps only the
            // outputs of its last Run.
            if (std::string fault = CompareOutputs(*a, *b); !fault.empty())
                return where + ": " + fault;
        }
    }
    context.details["episodes"] = episodes;
    return "";
}

} // namespace modhost::tools::battery
