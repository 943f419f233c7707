// The oscillator's sine tables, linked directly: every entry the quick fill
// makes is the float of the plain expression, and the shared tables: who
// builds one, who frees it, what a failed allocation leaves, and threads
// asking at once. Each registry test has a registry of its own, whose memory
// it counts and can refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "lfo_kernels.h"
#include "shared_sine_table.h"
#include "sine_table_fill.h"

using lfo::SineTableHold;
using lfo::SineTableRegistry;

namespace {

uint32_t Bits(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Entry i of a table of that length, as the table is documented.
double PlainSine(int32_t i, int32_t length)
{
    return std::sin((static_cast<double>(i) / length) * 3.1415926 * 2);
}

std::vector<float> PlainTable(int32_t length)
{
    std::vector<float> table(static_cast<size_t>(length));
    for (int32_t i = 0; i < length; ++i)
        table[static_cast<size_t>(i)] = static_cast<float>(PlainSine(i, length));
    return table;
}

// Entries that differ from a table of the holder's own; every one is
// compared.
int64_t EntriesDifferingFromOwnTable(const float *table, int32_t length)
{
    const std::vector<float> own = PlainTable(length);
    int64_t differing = 0;
    for (int32_t i = 0; i < length; ++i)
        differing += Bits(table[i]) != Bits(own[static_cast<size_t>(i)]) ? 1 : 0;
    return differing;
}

// The registry's memory, counted; `refuse` makes every allocation fail.
struct CountedMemory {
    std::atomic<int32_t> allocations{0};
    std::atomic<int32_t> releases{0};
    std::atomic<bool> refuse{false};
};

CountedMemory *g_memory = nullptr;

void *CountedAllocate(size_t bytes)
{
    if (g_memory->refuse.load())
        return nullptr;
    ++g_memory->allocations;
    return std::malloc(bytes);
}

void CountedRelease(void *block)
{
    ++g_memory->releases;
    std::free(block);
}

// ---- The quick fill ----

// How far a double lies from the nearest boundary between two floats (a
// midpoint, where rounding to nearest changes), relative to the double.
double DistanceToRoundingBoundary(double v)
{
    const float f = static_cast<float>(v);
    const float toward = std::nextafter(f, static_cast<double>(v) > f ? INFINITY : -INFINITY);
    const double midpoint = (static_cast<double>(f) + static_cast<double>(toward)) / 2;
    return v == 0.0 ? INFINITY : std::fabs(v - midpoint) / std::fabs(v);
}

// Every entry of the tables at the usual rates, against the plain
// expression: the filled entry is the same float; the quick sine is far
// closer to the C library's than the margin its check allows; and each entry
// whose sine lies near a rounding boundary is left to the C library (such
// entries exist at these rates, so the check is not idle).
TEST(QuickSineFill, EveryEntryAtTheUsualRatesIsThePlainExpression)
{
    int64_t near_boundary = 0;
    for (int32_t rate : {8000, 44100, 48000, 96000, 192000}) {
        SCOPED_TRACE(rate);
        const int32_t length = 10 * rate;
        std::vector<float> table(static_cast<size_t>(length));
        lfo::FillSineTable(table.data(), length);
        int64_t differing = 0, declined_wrongly = 0;
        double worst = 0.0;
        for (int32_t i = 0; i < length; ++i) {
            const double plain = PlainSine(i, length);
            differing += Bits(table[static_cast<size_t>(i)]) != Bits(static_cast<float>(plain)) ? 1 : 0;
            const double x = lfo::TableAngle(i, length);
            if (plain != 0.0)
                worst = std::max(worst, std::fabs(lfo::QuickSine(x) - plain) / std::fabs(plain));
            if (DistanceToRoundingBoundary(plain) < lfo::QUICK_SINE_MARGIN / 4) {
                ++near_boundary;
                float entry;
                declined_wrongly += lfo::QuickTableEntry(x, &entry) ? 1 : 0;
            }
        }
        EXPECT_EQ(differing, 0) << "of " << length << " entries";
        EXPECT_LT(worst, lfo::QUICK_SINE_MARGIN / 64);
        EXPECT_EQ(declined_wrongly, 0);
    }
    EXPECT_GT(near_boundary, 0);
}

// The plain expression rounds in whatever rounding the opening thread has
// in force, and so does the quick fill.
TEST(QuickSineFill, EveryRoundingModeGivesThePlainExpression)
{
    constexpr int32_t LENGTH = 441000;
    const int previous = std::fegetround();
    for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(std::fesetround(mode), 0);
        std::vector<float> table(LENGTH);
        lfo::FillSineTable(table.data(), LENGTH);
        const std::vector<float> plain = PlainTable(LENGTH);
        std::fesetround(previous);
        int64_t differing = 0;
        for (size_t i = 0; i < plain.size(); ++i)
            differing += Bits(table[i]) != Bits(plain[i]) ? 1 : 0;
        EXPECT_EQ(differing, 0);
    }
}

// ---- The shared tables ----

class SharedSineTable : public ::testing::Test {
protected:
    SharedSineTable() { g_memory = &memory; }
    ~SharedSineTable() override
    {
        EXPECT_EQ(registry.TableCount(), 0) << "a table outlived its holders";
        EXPECT_EQ(memory.allocations.load(), memory.releases.load());
        g_memory = nullptr;
    }

    CountedMemory memory;
    SineTableRegistry registry{{&CountedAllocate, &CountedRelease}};
};

TEST_F(SharedSineTable, HoldersOfOneLengthShareOneTableTheLastFreesIt)
{
    constexpr int32_t LENGTH = 80000; // 8000 samples per second
    const float *first = registry.Acquire(LENGTH);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(EntriesDifferingFromOwnTable(first, LENGTH), 0);
    const float *second = registry.Acquire(LENGTH);
    const float *third = registry.Acquire(LENGTH);
    EXPECT_EQ(second, first);
    EXPECT_EQ(third, first);
    EXPECT_EQ(memory.allocations.load(), 1);
    EXPECT_EQ(registry.Holders(LENGTH), 3);

    // The first holder leaving frees nothing; the table stays whole for the others.
    registry.Release(first);
    registry.Release(second);
    EXPECT_EQ(memory.releases.load(), 0);
    EXPECT_EQ(EntriesDifferingFromOwnTable(third, LENGTH), 0);
    registry.Release(third);
    EXPECT_EQ(memory.releases.load(), 1);
    EXPECT_EQ(registry.TableCount(), 0);

    // Asked again once no one holds it: built anew.
    const float *again = registry.Acquire(LENGTH);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(memory.allocations.load(), 2);
    EXPECT_EQ(EntriesDifferingFromOwnTable(again, LENGTH), 0);
    registry.Release(again);
}

TEST_F(SharedSineTable, EachLengthHasItsOwnTable)
{
    const int32_t lengths[] = {10, 11, 441000, 480000};
    std::vector<const float *> tables;
    for (int32_t length : lengths)
        tables.push_back(registry.Acquire(length));
    EXPECT_EQ(registry.TableCount(), 4);
    for (size_t i = 0; i < tables.size(); ++i) {
        SCOPED_TRACE(lengths[i]);
        ASSERT_NE(tables[i], nullptr);
        EXPECT_EQ(registry.Holders(lengths[i]), 1);
        EXPECT_EQ(EntriesDifferingFromOwnTable(tables[i], lengths[i]), 0);
    }
    // Releasing one length leaves the others as they were.
    registry.Release(tables[2]);
    EXPECT_EQ(registry.TableCount(), 3);
    EXPECT_EQ(EntriesDifferingFromOwnTable(tables[3], lengths[3]), 0);
    for (size_t i : {0u, 1u, 3u})
        registry.Release(tables[i]);
}

TEST_F(SharedSineTable, ATableThatCannotBeMadeLeavesTheRegistryAsItWas)
{
    const float *held = registry.Acquire(4410);
    ASSERT_NE(held, nullptr);

    // Lengths outside the tables' range allocate nothing.
    for (int32_t length : {0, -1, INT32_MIN, lfo::MAX_TABLE_LENGTH + 1, INT32_MAX}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(registry.Acquire(length), nullptr);
    }
    EXPECT_EQ(memory.allocations.load(), 1);

    // No memory for a new length: null, and the table held is untouched.
    memory.refuse = true;
    EXPECT_EQ(registry.Acquire(9600), nullptr);
    EXPECT_EQ(registry.TableCount(), 1);
    EXPECT_EQ(registry.Holders(9600), 0);
    // A length already held needs no memory and is still shared.
    EXPECT_EQ(registry.Acquire(4410), held);
    EXPECT_EQ(registry.Holders(4410), 2);
    memory.refuse = false;

    // Once memory is there again the failed length is built as usual.
    const float *later = registry.Acquire(9600);
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(EntriesDifferingFromOwnTable(later, 9600), 0);
    EXPECT_EQ(EntriesDifferingFromOwnTable(held, 4410), 0);
    registry.Release(later);
    registry.Release(held);
    registry.Release(held);
}

TEST_F(SharedSineTable, ReleasingWhatIsNotHeldReleasesNothing)
{
    const float *held = registry.Acquire(1000);
    const float own[4] = {};
    registry.Release(nullptr);
    registry.Release(own);
    registry.Release(held + 1);
    EXPECT_EQ(registry.Holders(1000), 1);
    EXPECT_EQ(memory.releases.load(), 0);
    registry.Release(held);
}

// A hold is what an instance keeps: a reopen swaps tables without a leak or a
// second release, and asking again for the same length keeps the table.
TEST_F(SharedSineTable, AHoldSwapsAndDropsOnce)
{
    SineTableHold other(registry);
    other.Share(441000);
    {
        SineTableHold hold(registry);
        EXPECT_EQ(hold.Entries(), nullptr);
        hold.Drop(); // never shared: nothing to release
        EXPECT_EQ(memory.releases.load(), 0);

        hold.Share(441000);
        EXPECT_EQ(hold.Entries(), other.Entries());
        EXPECT_EQ(registry.Holders(441000), 2);

        // Alone on a length, asking for it again keeps it rather than
        // freeing and rebuilding it.
        hold.Share(10);
        const float *ten = hold.Entries();
        EXPECT_EQ(registry.Holders(441000), 1);
        hold.Share(10);
        EXPECT_EQ(hold.Entries(), ten);
        EXPECT_EQ(registry.Holders(10), 1);
        EXPECT_EQ(memory.allocations.load(), 2);

        // A length that cannot be made: no table, and the old one let go.
        hold.Share(0);
        EXPECT_EQ(hold.Entries(), nullptr);
        EXPECT_EQ(registry.Holders(10), 0);

        hold.Share(441000);
        hold.Drop();
        hold.Drop();
        EXPECT_EQ(registry.Holders(441000), 1);
        hold.Share(441000);
    } // the destructor lets go of what is still held
    EXPECT_EQ(registry.Holders(441000), 1);
    EXPECT_EQ(EntriesDifferingFromOwnTable(other.Entries(), 441000), 0);
}

// Threads that ask for one length at the same moment get one table, built
// once, and none of them reads it before it is whole. A long table keeps the
// first thread filling while the others arrive.
TEST_F(SharedSineTable, ThreadsAskingAtOnceBuildOneTable)
{
    constexpr int32_t THREADS = 4;
    struct Case {
        int32_t length;
        int32_t rounds;
    };
    for (const Case &c : {Case{1920000, 3}, Case{800, 200}}) {
        SCOPED_TRACE(c.length);
        for (int32_t round = 0; round < c.rounds; ++round) {
            const int32_t allocations_before = memory.allocations.load();
            std::atomic<int32_t> waiting{THREADS};
            std::vector<const float *> tables(THREADS, nullptr);
            std::vector<float> read(THREADS, 0.0f);
            std::vector<std::thread> threads;
            for (int32_t t = 0; t < THREADS; ++t)
                threads.emplace_back([&, t] {
                    --waiting;
                    while (waiting.load() > 0)
                        std::this_thread::yield();
                    tables[static_cast<size_t>(t)] = registry.Acquire(c.length);
                    // The last entry is written last: seen whole, it shows the table whole.
                    read[static_cast<size_t>(t)] = tables[static_cast<size_t>(t)][c.length - 1];
                });
            for (std::thread &thread : threads)
                thread.join();
            EXPECT_EQ(memory.allocations.load() - allocations_before, 1);
            const std::vector<float> own = PlainTable(c.length);
            for (int32_t t = 0; t < THREADS; ++t) {
                EXPECT_EQ(tables[static_cast<size_t>(t)], tables[0]);
                EXPECT_EQ(Bits(read[static_cast<size_t>(t)]), Bits(own.back()));
            }
            EXPECT_EQ(EntriesDifferingFromOwnTable(tables[0], c.length), 0);
            // Released at once from every thread: freed exactly once.
            threads.clear();
            for (int32_t t = 0; t < THREADS; ++t)
                threads.emplace_back([&, t] { registry.Release(tables[static_cast<size_t>(t)]); });
            for (std::thread &thread : threads)
                thread.join();
            ASSERT_EQ(registry.TableCount(), 0);
        }
    }
}

// Holders coming and going on two threads at several lengths while a third
// thread keeps one table and reads it: its table never changes or goes.
TEST_F(SharedSineTable, OpensAndClosesElsewhereLeaveAHeldTableWhole)
{
    constexpr int32_t KEPT = 4410;
    SineTableHold kept(registry);
    kept.Share(KEPT);
    const std::vector<float> own = PlainTable(KEPT);

    std::atomic<bool> done{false};
    auto churn = [&](int32_t seed) {
        SineTableHold hold(registry);
        for (int32_t i = 0; i < 2000; ++i)
            hold.Share((i * 7 + seed) % 3 == 0 ? KEPT : 80 + (i + seed) % 5);
    };
    std::thread reader([&] {
        int64_t differing = 0;
        while (!done.load())
            for (int32_t i = 0; i < KEPT; i += 97)
                differing += Bits(kept.Entries()[i]) != Bits(own[static_cast<size_t>(i)]) ? 1 : 0;
        EXPECT_EQ(differing, 0);
    });
    std::thread first(churn, 1), second(churn, 2);
    first.join();
    second.join();
    done = true;
    reader.join();
    EXPECT_EQ(registry.TableCount(), 1);
    EXPECT_EQ(registry.Holders(KEPT), 1);
}

} // namespace
