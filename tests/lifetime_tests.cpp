// Lifetimes through the host boundary: modules opened and closed ten thousand
// times with work still pending leave nothing behind, and a running filter
// renders the same bits while other instances open and close around it.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "probe2_actions.h"
#include "support/modules.h"
#include "support/plugs.h"
#include "v1_host.h"
#include "v2_host.h"

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <malloc.h>
#define LIFETIME_COUNTS_HEAP 1
#endif

using namespace modhost;
using namespace modhost::test_modules;

namespace {

// Ten thousand cycles natively; under wine every open costs a good deal more,
// and a tenth of them still shows a leak of one event per cycle.
#if defined(_WIN32)
constexpr int32_t CYCLES = 1000;
#else
constexpr int32_t CYCLES = 10000;
#endif

// Bytes the heap holds for the program; 0 where it cannot be read cheaply
// (under the sanitizers LeakSanitizer watches instead).
size_t HeapInUse()
{
#if defined(LIFETIME_COUNTS_HEAP)
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#else
    return 0;
#endif
}

// What the heap may grow by over all cycles without a leak: far less than one
// event record per cycle.
constexpr size_t HEAP_SLACK = 16 * 1024;

// Runs `cycle` CYCLES times after a few warm-up rounds and checks that the
// heap did not grow.
template <class Cycle>
void ExpectNoGrowth(Cycle cycle)
{
    for (int32_t i = 0; i < 16; ++i)
        cycle(i);
    const size_t before = HeapInUse();
    for (int32_t i = 0; i < CYCLES; ++i)
        cycle(i);
    const size_t after = HeapInUse();
    if (after > before) {
        EXPECT_LE(after - before, HEAP_SLACK) << "over " << CYCLES << " open and close cycles";
    }
}

// ---- The filter ----

using namespace filter_plugs;

std::unique_ptr<V1Instance> OpenFilter(float rate, int32_t block, int32_t filter_type, int32_t mode,
                                       int32_t quality)
{
    return test_modules::OpenFilter({rate, block, filter_type, mode, quality});
}

void SE1_CALL NothingToDo(intptr_t) {}

TEST(Lifetime, FilterOpenedAndClosedWithEventsPendingLeavesNothing)
{
    const float rates[] = {44100.0f, 8000.0f, 96000.0f, 22050.0f};
    ExpectNoGrowth([&](int32_t i) {
        auto filter = OpenFilter(rates[i % 4], 32, i % 8, i % 2, (i / 2) % 2);
        ASSERT_NE(filter, nullptr);
        filter->FillInput(INPUT, 0.25f);
        // Due inside the first block: carried out and released by the loop.
        filter->QueueStatus(CENTER_FREQ, se1::PIN_STATE_STREAMING, 0, 5);
        // Still pending at close: status, data and a deferred call with its record.
        const uint32_t later = 1000 + static_cast<uint32_t>(i);
        filter->QueueStatus(GAIN, se1::PIN_STATE_ONE_CHANGE, 0, later);
        filter->QueueStatus(FILTER_TYPE, se1::PIN_STATE_ONE_CHANGE, 3, later);
        filter->QueueEvent(V1Event(later + 1, se1::EVENT_DATA, 1, 2, 0));
        auto *call = static_cast<se1::SE1DeferredCall *>(std::malloc(sizeof(se1::SE1DeferredCall)));
        call->argument = i;
        call->function = &NothingToDo;
        filter->QueueEvent(V1Event(later + 2, se1::EVENT_DEFERRED_CALL, 0, 0,
                                   reinterpret_cast<intptr_t>(call)));
        filter->Process(32);
        ASSERT_FALSE(filter->IsEventListEmpty());
        ASSERT_EQ(filter->Close(), 1);
    });
}

// Every rate an instance opens at needs its own tables; once the last
// instance is closed, only the set in force is kept, so a host that opens at
// ever new rates, one instance at a time, holds one set and not one per rate.
TEST(Lifetime, FilterOpenedAtEverNewRatesKeepsOneTableSet)
{
    ExpectNoGrowth([&](int32_t i) {
        const float rate = 8000.0f + static_cast<float>(i % 512);
        auto filter = OpenFilter(rate, 32, i % 7, i % 2, (i / 2) % 2);
        ASSERT_NE(filter, nullptr);
        filter->FillInput(INPUT, 0.25f);
        filter->FillInput(CENTER_FREQ, 0.3f);
        filter->Process(32);
        ASSERT_EQ(filter->Close(), 1);
    });
}

// ---- The LFO and the version-2 framework ----

TEST(Lifetime, LfoOpenedReopenedAndClosedLeavesNothing)
{
    // Low rates keep the ten-entries-per-unit sine tables small; every
    // hundredth cycle builds a full-size one.
    const float rates[] = {1000.0f, 800.0f, 0.0f, 1200.0f};
    ExpectNoGrowth([&](int32_t i) {
        auto lfo = OpenLfo({i % 100 == 0 ? 44100.0f : rates[i % 4], 16});
        ASSERT_NE(lfo, nullptr);
        lfo->FillInput(lfo_plugs::FREQ, 4.41f); // 44.1 cycles per second
        lfo->Process(16);
        // Opened again: the first table and pins are replaced, not kept.
        if (i % 3 == 0) {
            lfo->Dispatch(se2::MODOP_OPEN, 0, 0, 0, 0.0f);
            lfo->Process(16);
        }
        ASSERT_EQ(lfo->Close(), 1);
    });
}

TEST(Lifetime, Version2ModuleClosedWithEventsPendingInTheHostLeavesNothing)
{
    static const std::unique_ptr<V2Library> library = LoadV2("probe2.sep");
    ExpectNoGrowth([&](int32_t i) {
        std::string error;
        V2Options options;
        options.index = i % probe2::PROBE_VARIANT_COUNT;
        auto module = V2Instance::Create(*library, options, &error);
        ASSERT_NE(module, nullptr) << error;
        module->SetBlockSize(8);
        module->SetPinCount(10);
        module->Open();
        // The module schedules a member call and a status event beyond the
        // block; the host still holds both when the module closes.
        probe2::ScheduleMemberCall(*module, 4);
        probe2::ScheduleMemberCall(*module, 100);
        probe2::ScheduleHostEvent(*module, 200, se2::EVENT_PIN_STATUS, se2::PIN_STATE_STREAMING);
        module->Process(8);
        ASSERT_EQ(module->PendingEvents().size(), 2u);
        ASSERT_EQ(module->Close(), 1);
    });
}

// ---- The filter's shared tables ----

// A reproducible signal in -1 .. 1.
class Noise {
public:
    float Next()
    {
        m_state = m_state * 1664525u + 1013904223u;
        return static_cast<float>(static_cast<int32_t>(m_state)) / 2147483648.0f;
    }

private:
    uint32_t m_state = 12345;
};

struct Setting {
    const char *name;
    int32_t filter_type;
    int32_t mode;
    // "Center Freq" samples swing around this centre by `swing`.
    float freq_centre;
    float freq_swing;
    float bandwidth;
    float gain;
};

constexpr int32_t BLOCK = 128;
constexpr int32_t BLOCKS = 48;

// Renders BLOCKS blocks of a Fast Modulation instance at 44100 whose centre
// frequency moves at every sample, so every sample runs a design through the
// shared tables. Between blocks `around(block)` runs.
template <class Around>
std::vector<float> Render(const Setting &s, Around around)
{
    auto filter = OpenFilter(44100.0f, BLOCK, s.filter_type, s.mode, FAST);
    if (!filter)
        return {};
    filter->QueueStatus(CENTER_FREQ, se1::PIN_STATE_STREAMING, 0, filter->Clock());
    filter->FillInput(BANDWIDTH, s.bandwidth);
    filter->FillInput(GAIN, s.gain);
    Noise noise;
    std::vector<float> rendered;
    for (int32_t block = 0; block < BLOCKS; ++block) {
        float *input = filter->Buffer(INPUT);
        float *freq = filter->Buffer(CENTER_FREQ);
        for (int32_t n = 0; n < BLOCK; ++n) {
            input[n] = noise.Next();
            freq[n] = s.freq_centre + s.freq_swing * noise.Next();
        }
        filter->Process(BLOCK);
        const float *output = filter->Buffer(OUTPUT);
        rendered.insert(rendered.end(), output, output + BLOCK);
        around(block);
    }
    return rendered;
}

// Other instances open (rewriting the shared tables from their own rates),
// filter a block and close.
void OpenAndCloseOthers(const std::vector<float> &rates, int32_t block)
{
    for (float rate : rates) {
        auto other = OpenFilter(rate, 64, block % 7, block % 2, block % 2);
        ASSERT_NE(other, nullptr);
        other->FillInput(INPUT, 0.5f);
        other->FillInput(CENTER_FREQ, 0.3f);
        other->Process(64);
        other->Close();
    }
}

TEST(SharedTables, ARunningFilterRendersTheSameBitsWhileOthersOpenAndClose)
{
    // Hz mode reads only tables that no rate changes; volts mode also reads
    // the frequency table, whose upper limit follows the opening instance's
    // rate: at other rates it keeps below the lowest limit (0.99 x 4000 Hz,
    // about 8.2 V), at the same rate it may reach the top of the table.
    const std::vector<float> other_rates = {8000.0f, 96000.0f, 22050.0f, 192000.0f, 11025.0f};
    const std::vector<float> same_rate = {44100.0f, 44100.0f};
    struct Case {
        Setting setting;
        const std::vector<float> *others;
    };
    const Case cases[] = {
        {{"Hz, low-pass near the top of the range", 0, 0, 1000.0f, 950.0f, 0.1f, 0.0f}, &other_rates},
        {{"Hz, EQ peak", EQ_PEAK, 0, 300.0f, 250.0f, 0.2f, 1.2f}, &other_rates},
        {{"volts, EQ peak up to 7 V", EQ_PEAK, VOLTS_MODE, 0.3f, 0.4f, 0.2f, 0.7f}, &other_rates},
        {{"volts, low-pass over the whole table", 0, VOLTS_MODE, 0.2f, 1.2f, 0.05f, 0.5f}, &same_rate},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting.name);
        const std::vector<float> alone = Render(c.setting, [](int32_t) {});
        ASSERT_EQ(alone.size(), size_t{BLOCK * BLOCKS});
        const std::vector<float> among_others =
            Render(c.setting, [&](int32_t block) { OpenAndCloseOthers(*c.others, block); });
        ASSERT_EQ(among_others.size(), alone.size());
        EXPECT_EQ(std::memcmp(alone.data(), among_others.data(), alone.size() * sizeof(float)), 0);
        // The rendering filtered something: not silence, not a non-number.
        double energy = 0.0;
        for (float sample : alone)
            energy += static_cast<double>(sample) * sample;
        EXPECT_TRUE(std::isfinite(energy) && energy > 0.0) << energy;
    }
}

// A Fast Modulation EQ peak in Hz mode at `rate`, opened, rendered over four
// blocks of noise with a centre frequency that moves at every sample, and
// closed. Hz mode reads only tables that no rate changes.
std::vector<float> RenderShortLived(float rate)
{
    constexpr int32_t SHORT_BLOCK = 64;
    auto filter = OpenFilter(rate, SHORT_BLOCK, EQ_PEAK, 0, FAST);
    if (!filter)
        return {};
    filter->QueueStatus(CENTER_FREQ, se1::PIN_STATE_STREAMING, 0, filter->Clock());
    filter->FillInput(BANDWIDTH, 0.2f);
    filter->FillInput(GAIN, 1.2f);
    Noise noise;
    std::vector<float> rendered;
    for (int32_t block = 0; block < 4; ++block) {
        float *input = filter->Buffer(INPUT);
        float *freq = filter->Buffer(CENTER_FREQ);
        for (int32_t n = 0; n < SHORT_BLOCK; ++n) {
            input[n] = noise.Next();
            freq[n] = 300.0f + 250.0f * noise.Next();
        }
        filter->Process(SHORT_BLOCK);
        const float *output = filter->Buffer(OUTPUT);
        rendered.insert(rendered.end(), output, output + SHORT_BLOCK);
    }
    filter->Close();
    return rendered;
}

bool SameBits(const std::vector<float> &a, const std::vector<float> &b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Instances that come and go on two threads at once, each thread at its own
// rate: whenever the last one closes, the sets no longer in force are freed
// while the other thread may be about to open or be processing. Every
// instance renders what it renders alone, and under AddressSanitizer no set
// is read after it was freed.
TEST(SharedTables, ShortLivedFiltersOnTwoThreadsRenderAsAlone)
{
    constexpr int32_t CYCLES_PER_THREAD = 1000;
    const float rates[] = {44100.0f, 48000.0f};
    std::vector<float> alone[2];
    for (int t = 0; t < 2; ++t) {
        alone[t] = RenderShortLived(rates[t]);
        ASSERT_EQ(alone[t].size(), size_t{256});
    }
    std::atomic<int32_t> differing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int32_t cycle = 0; cycle < CYCLES_PER_THREAD; ++cycle)
                if (!SameBits(RenderShortLived(rates[t]), alone[t]))
                    differing.fetch_add(1);
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(differing.load(), 0) << "of " << 2 * CYCLES_PER_THREAD << " renderings";
}

} // namespace
