// The carried positions of the oscillator's stretches under frequency
// modulation, against the per-sample steps they replace (the counter, the
// rescale to the new cycle length, the remainder): every position of every
// pair of short cycles, where exact halves abound, and pairs of long cycles
// up to the longest a stretch takes, where the rounding errors are largest.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "freq_modulated_run.h"
#include "lfo_kernels.h"

namespace {

using lfo::MAX_STRETCH_CYCLE;

// The per-sample steps: position + 1, rescaled when the length changes,
// then the remainder.
int32_t StepByStep(int32_t position, int32_t old_length, int32_t length)
{
    int32_t next = position + 1;
    if (old_length != length)
        next = lfo::RescalePosition(next, old_length, length);
    return static_cast<int32_t>(lfo::Remainder(next, length));
}

// One step of the chain from `position` in a cycle of `old_length` samples,
// with the ratio of the lengths as the stretches make it: the new length
// times the old one's rounded reciprocal.
int32_t ChainStep(int32_t position, int32_t old_length, int32_t length)
{
    lfo::PositionChain chain(position);
    double next = -1.0;
    const double ratio = static_cast<double>(length) * (1.0 / old_length);
    const int32_t lengths[2] = {old_length, length};
    chain.Step(ratio, length, lengths, &next);
    return static_cast<int32_t>(next);
}

TEST(PositionChain, EveryPositionOfShortCyclesStepsAsTheSamplesDo)
{
    for (int32_t old_length = 1; old_length <= 96; ++old_length)
        for (int32_t length = 1; length <= 96; ++length)
            for (int32_t position = 0; position < old_length; ++position)
                ASSERT_EQ(ChainStep(position, old_length, length), StepByStep(position, old_length, length))
                    << "position " << position << " of " << old_length << " to " << length;
}

TEST(PositionChain, LongCyclesStepAsTheSamplesDo)
{
    struct Pair {
        int32_t old_length, length;
    };
    const Pair pairs[] = {
        {MAX_STRETCH_CYCLE, MAX_STRETCH_CYCLE - 1}, {MAX_STRETCH_CYCLE - 1, MAX_STRETCH_CYCLE},
        {MAX_STRETCH_CYCLE, 2},                     {2, MAX_STRETCH_CYCLE},
        {MAX_STRETCH_CYCLE, MAX_STRETCH_CYCLE / 2}, {441000, 440999},
        {441000, 220500},                           {3, MAX_STRETCH_CYCLE - 1},
    };
    std::mt19937 random(13);
    for (const Pair &p : pairs) {
        // The ends of the cycle, its halfway point (an exact half when the
        // length halves), and positions at random.
        const int32_t fixed[] = {0, 1, p.old_length / 2 - 1, p.old_length / 2, p.old_length - 2,
                                 p.old_length - 1};
        for (int32_t position : fixed) {
            if (position < 0)
                continue;
            ASSERT_EQ(ChainStep(position, p.old_length, p.length), StepByStep(position, p.old_length, p.length))
                << "position " << position << " of " << p.old_length << " to " << p.length;
        }
        std::uniform_int_distribution<int32_t> any(0, p.old_length - 1);
        for (int i = 0; i < 20000; ++i) {
            const int32_t position = any(random);
            ASSERT_EQ(ChainStep(position, p.old_length, p.length),
                      StepByStep(position, p.old_length, p.length))
                << "position " << position << " of " << p.old_length << " to " << p.length;
        }
    }
    // Random pairs of lengths anywhere in the range, odd and even.
    std::uniform_int_distribution<int32_t> length(1, MAX_STRETCH_CYCLE);
    for (int i = 0; i < 200000; ++i) {
        const int32_t old_length = length(random), new_length = length(random);
        const int32_t position = std::uniform_int_distribution<int32_t>(0, old_length - 1)(random);
        ASSERT_EQ(ChainStep(position, old_length, new_length), StepByStep(position, old_length, new_length))
            << "position " << position << " of " << old_length << " to " << new_length;
    }
}

} // namespace
