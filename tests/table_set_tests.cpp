// The filter's shared table sets: which set an open publishes, and that a set
// in force is left alone. Each test counts as one instance alive, as a
// module would; sets may outlive a test, so every test here uses half rates
// that no other test in this program uses.
#include "filter_tables.h"
#include "float_environment.h"
#include "table_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cfenv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#if defined(__i386__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace {

using namespace calvex;

uint32_t BitsOf(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

bool SameTables(const FilterTables &a, const FilterTables &b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// One reader alive for the test, as an instance is from construction on.
class TableSets : public ::testing::Test {
protected:
    void SetUp() override { AddTableSetReader(); }
    void TearDown() override
    {
        std::fesetround(FE_TONEAREST);
        RemoveTableSetReader();
    }
};

// What an open does with the tables, on this thread in `rounding`: capture the
// environments, publish, and also fill a set of our own as the open would.
struct Opened {
    const TableSet *set;
    FloatEnvironments environments;
    FilterTables expected;
};

Opened OpenUnder(int rounding, float half_sample_rate, FilterTables *expected)
{
    std::fesetround(rounding);
    Opened opened;
    opened.environments = CaptureFloatEnvironments();
    opened.set = &PublishTableSet(half_sample_rate, opened.environments);
    FillTables(half_sample_rate, expected);
    std::fesetround(FE_TONEAREST);
    return opened;
}

struct Step {
    const char *what;
    float half_sample_rate;
    int rounding;
    int same_set_as; // index of an earlier step, or -1 for a new set
};

// Steps that must answer one set share a group: the first step's index.
size_t GroupOf(const Step *steps, size_t i)
{
    return steps[i].same_set_as < 0 ? i : static_cast<size_t>(steps[i].same_set_as);
}

// A sequence of opens: each one either finds the set it asks for in force
// (the same set, nothing written), gets a kept set back, or a new one. Every
// answered set is the one in force afterwards and holds exactly what a fill
// at its rate in its rounding gives.
TEST_F(TableSets, AnOpenGetsTheSetItsRateAndControlWordsCallFor)
{
    const float NaN = std::numeric_limits<float>::quiet_NaN();
    const Step steps[] = {
        {"a first rate", 24000.0f, FE_TONEAREST, -1},
        {"the same rate again", 24000.0f, FE_TONEAREST, 0},
        {"another rate", 48000.0f, FE_TONEAREST, -1},
        {"back to the first rate", 24000.0f, FE_TONEAREST, 0},
        {"the first rate, another control word", 24000.0f, FE_UPWARD, -1},
        {"that word again", 24000.0f, FE_UPWARD, 4},
        {"the first rate and word", 24000.0f, FE_TONEAREST, 0},
        {"a NaN rate", NaN, FE_TONEAREST, -1},
        {"the same NaN", NaN, FE_TONEAREST, 7},
        {"zero", 0.0f, FE_TONEAREST, -1},
        {"minus zero, whose limit is -0.0", -0.0f, FE_TONEAREST, -1},
    };
    constexpr size_t STEPS = sizeof steps / sizeof steps[0];
    std::vector<FilterTables> expected(STEPS);
    std::vector<const TableSet *> answered(STEPS);
    for (size_t i = 0; i < STEPS; ++i) {
        const Step &step = steps[i];
        SCOPED_TRACE(step.what);
        const Opened opened = OpenUnder(step.rounding, step.half_sample_rate, &expected[i]);
        answered[i] = opened.set;
        EXPECT_EQ(&TableSetInForce(), opened.set);
        EXPECT_EQ(BitsOf(opened.set->half_sample_rate), BitsOf(step.half_sample_rate));
        EXPECT_TRUE(SameEnvironments(opened.set->environments, opened.environments));
        EXPECT_TRUE(SameTables(opened.set->tables, expected[i]));
        for (size_t j = 0; j < i; ++j)
            EXPECT_EQ(answered[j] == opened.set, GroupOf(steps, j) == GroupOf(steps, i))
                << "against step " << j << ", " << steps[j].what;
    }
    // What the key tells apart the tables tell apart too.
    EXPECT_FALSE(SameTables(expected[0], expected[2]));
    EXPECT_FALSE(SameTables(expected[0], expected[4]));
    EXPECT_FALSE(SameTables(expected[9], expected[10]));
    EXPECT_FALSE(SameEnvironments(answered[0]->environments, answered[4]->environments));
}

#if defined(__i386__) || defined(__x86_64__)
uint16_t X87Control()
{
    uint16_t word;
    __asm__ __volatile__("fnstcw %0" : "=m"(word));
    return word;
}

void SetX87Control(uint16_t word) { __asm__ __volatile__("fnclex\n\tfldcw %0" : : "m"(word)); }

constexpr uint32_t SSE_ROUNDING = 0x6000u, SSE_TOWARD_ZERO = 0x6000u;
constexpr uint16_t X87_ROUNDING = 0x0C00u, X87_UPWARD = 0x0800u, X87_DOWNWARD = 0x0400u;

// `word` rounding otherwise than it does, neither toward zero.
uint16_t RoundingOtherwise(uint16_t word)
{
    const uint16_t other = (word & X87_ROUNDING) == X87_UPWARD ? X87_DOWNWARD : X87_UPWARD;
    return static_cast<uint16_t>((word & ~X87_ROUNDING) | other);
}

// The words of a set are the opening thread's: the saved one with every
// exception masked, the design one rounding toward zero besides. The design
// window rounds toward zero on the SSE unit, where the module computes; the
// x87 unit, which computes nothing there, keeps the saved word while that is
// in force. After the switch back the saved words are in force on both.
TEST_F(TableSets, ASetHoldsTheOpeningThreadsWords)
{
    FilterTables expected;
    for (int rounding : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD}) {
        const Opened opened = OpenUnder(rounding, 12345.0f, &expected);
        const FloatEnvironments &words = opened.set->environments;
        RestoreSavedEnvironment(words);
        EXPECT_EQ(std::fegetround(), rounding);
        EXPECT_EQ(_mm_getcsr(), words.saved.mxcsr);
        EXPECT_EQ(X87Control(), words.saved.x87_control);
        EnterDesignRounding(words);
        EXPECT_EQ(_mm_getcsr() & SSE_ROUNDING, SSE_TOWARD_ZERO);
        EXPECT_EQ(_mm_getcsr(), words.design.mxcsr);
        EXPECT_EQ(X87Control(), words.saved.x87_control);
        RestoreSavedEnvironment(words);
        // A host that changed the x87 word meanwhile: in the 32-bit build,
        // whose x87 unit moves float values in the window, the design window
        // loads the design word there too; natively the module runs no x87
        // instruction and leaves it. The switch back loads the saved one.
        const uint16_t changed = RoundingOtherwise(words.saved.x87_control);
        SetX87Control(changed);
        EnterDesignRounding(words);
#if defined(__i386__)
        constexpr uint16_t X87_TOWARD_ZERO = 0x0C00u;
        EXPECT_EQ(X87Control() & X87_ROUNDING, X87_TOWARD_ZERO);
        EXPECT_EQ(X87Control(), words.design.x87_control);
#else
        EXPECT_EQ(X87Control(), changed);
#endif
        RestoreSavedEnvironment(words);
        EXPECT_EQ(X87Control(), words.saved.x87_control);
        EXPECT_EQ(_mm_getcsr(), words.saved.mxcsr);
        SetX87Control(RoundingOtherwise(words.saved.x87_control));
        RestoreSavedEnvironment(words);
        EXPECT_EQ(X87Control(), words.saved.x87_control);
        std::fesetround(FE_TONEAREST);
    }
}
#else
TEST_F(TableSets, ASetHoldsTheOpeningThreadsWords)
{
    FilterTables expected;
    for (int rounding : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD}) {
        const Opened opened = OpenUnder(rounding, 12345.0f, &expected);
        RestoreSavedEnvironment(opened.set->environments);
        EXPECT_EQ(std::fegetround(), rounding);
        EnterDesignRounding(opened.set->environments);
        EXPECT_EQ(std::fegetround(), FE_TOWARDZERO);
        std::fesetround(FE_TONEAREST);
    }
}
#endif

// Opens at once on several threads that ask for one new set build it at
// most once each and all end with one and the same kept set.
TEST_F(TableSets, OpensAtOnceOnSeveralThreadsShareOneSet)
{
    constexpr int THREADS = 6;
    constexpr int ROUNDS = 20;
    std::fesetround(FE_TONEAREST);
    const FloatEnvironments environments = CaptureFloatEnvironments();
    for (int round = 0; round < ROUNDS; ++round) {
        const float half_sample_rate = 30000.0f + static_cast<float>(round);
        std::atomic<int> waiting{THREADS};
        std::vector<const TableSet *> answered(THREADS, nullptr);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                // Each thread opens with the same words (a new thread's own
                // may differ by platform), all as near together as can be.
                RestoreSavedEnvironment(environments);
                waiting.fetch_sub(1);
                while (waiting.load() > 0)
                    std::this_thread::yield();
                answered[t] = &PublishTableSet(half_sample_rate, environments);
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        FilterTables expected;
        FillTables(half_sample_rate, &expected);
        for (int t = 0; t < THREADS; ++t) {
            ASSERT_EQ(answered[t], answered[0]) << "round " << round << " thread " << t;
        }
        EXPECT_TRUE(SameTables(answered[0]->tables, expected));
        // Later opens with that key get the same set back.
        EXPECT_EQ(&PublishTableSet(half_sample_rate, environments), answered[0]);
    }
}

// When the last reader goes, the sets no longer in force go with it; the set
// in force stays and is found again by the next open at its rate.
TEST_F(TableSets, TheLastReaderToGoKeepsTheSetInForce)
{
    FilterTables expected;
    OpenUnder(FE_TONEAREST, 21000.0f, &expected);
    const Opened in_force = OpenUnder(FE_TONEAREST, 21500.0f, &expected);
    RemoveTableSetReader();
    AddTableSetReader();
    EXPECT_EQ(&TableSetInForce(), in_force.set);
    EXPECT_EQ(&PublishTableSet(21500.0f, in_force.environments), in_force.set);
    EXPECT_TRUE(SameTables(in_force.set->tables, expected));
    const Opened again = OpenUnder(FE_TONEAREST, 21000.0f, &expected);
    EXPECT_TRUE(SameTables(again.set->tables, expected));
}

} // namespace
