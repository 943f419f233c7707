// A host opens and closes instances on its loader thread while its audio
// thread processes the others. Here, through the host boundary, one thread
// opens, runs a block of and closes LFO and filter instances over and over
// while another processes long-lived instances of both modules through their
// static and Fast loops: each long-lived instance must render the very bits it
// renders alone, and (in the ThreadSanitizer build) no race may be reported.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "probe1_report.h"
#include "probe2_actions.h"
#include "support/modules.h"
#include "support/plugs.h"
#include "test_signals.h"
#include "v1_host.h"
#include "v2_host.h"

#if defined(__SANITIZE_THREAD__)
#define THREADS_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define THREADS_UNDER_TSAN 1
#endif
#endif

using namespace modhost;
using namespace modhost::test_modules;
using test_signals::Bits;
using test_signals::Noise;
using test_signals::Triangle;

#if defined(THREADS_UNDER_TSAN)
namespace {
std::atomic<int32_t> g_race_reports{0};
}
// ThreadSanitizer calls this once for every report it prints, so that each
// test can fail on the reports made while it ran (the printed report says
// where).
extern "C" void __tsan_on_report(const void *) { g_race_reports.fetch_add(1); }
#endif

namespace {

int32_t RaceReports()
{
#if defined(THREADS_UNDER_TSAN)
    return g_race_reports.load();
#else
    return 0;
#endif
}

// Open and close cycles on the loader thread: a few thousand natively; the
// sanitizers and wine make every open dearer, so fewer there keep each test
// at a few seconds.
#if defined(_WIN32) || defined(THREADS_UNDER_TSAN) || defined(__SANITIZE_ADDRESS__)
constexpr int32_t CYCLES = 2000;
#else
constexpr int32_t CYCLES = 4000;
#endif

constexpr float PATCH_RATE = 44100.0f;
constexpr int32_t BLOCK = 256;
constexpr int32_t BLOCKS = 64;
constexpr int32_t CHURN_BLOCK = 64;

// ---- The long-lived instances ----

using filter_plugs::HZ_MODE, filter_plugs::VOLTS_MODE, filter_plugs::ECONOMY, filter_plugs::FAST;
using filter_plugs::LP, filter_plugs::HP, filter_plugs::BP, filter_plugs::NOTCH, filter_plugs::EQ_PEAK,
    filter_plugs::LOW_SHELF, filter_plugs::HIGH_SHELF;

// One instance and the script it is driven by: the same inputs and events
// block by block, whichever thread runs it and whatever runs beside it.
class Voice {
public:
    virtual ~Voice() = default;
    virtual const char *Name() const = 0;
    // Creates and opens the instance; false with *error set when it cannot.
    virtual bool Open(std::string *error) = 0;
    // Block `b` of the script: inputs, events, one process call, the output kept.
    virtual void Block(int32_t b) = 0;
    virtual void Close() = 0;
    const std::vector<float> &Rendered() const { return m_rendered; }

protected:
    std::vector<float> m_rendered;
};

struct FilterSetting {
    const char *name;
    int32_t filter_type;
    int32_t mode;
    int32_t quality;
    bool changing; // "Center Freq", "Bandwidth" and "Gain" move at every sample
};

// Volts-mode frequencies stay below 8 V (3520 Hz), under the frequency
// table's limit at every rate the loader thread opens at.
class FilterVoice : public Voice {
public:
    explicit FilterVoice(const FilterSetting &setting) : m_setting(setting) {}
    const char *Name() const override { return m_setting.name; }

    bool Open(std::string *error) override
    {
        using namespace filter_plugs;
        m_filter = V1Instance::Create(FilterLibrary(), V1Options{}, error);
        if (!m_filter)
            return false;
        m_filter->SetSampleRate(PATCH_RATE);
        m_filter->SetBlockSize(BLOCK);
        m_filter->Open();
        m_filter->SetStreaming(INPUT, true);
        for (int32_t plug : {CENTER_FREQ, BANDWIDTH, GAIN})
            m_filter->SetStreaming(plug, m_setting.changing);
        m_filter->SetStatusValue(FILTER_TYPE, m_setting.filter_type);
        m_filter->SetStatusValue(INPUT_MODE, m_setting.mode);
        m_filter->SetStatusValue(QUALITY, m_setting.quality);
        m_filter->SendInitialStatus();
        const bool volts = m_setting.mode == VOLTS_MODE;
        m_filter->FillInput(CENTER_FREQ, volts ? 0.5f : 0.1f);
        m_filter->FillInput(BANDWIDTH, 0.1f);
        m_filter->FillInput(GAIN, volts ? 0.65f : 0.6f);
        return true;
    }

    void Block(int32_t b) override
    {
        using namespace filter_plugs;
        const bool volts = m_setting.mode == VOLTS_MODE;
        float *input = m_filter->Buffer(INPUT);
        float *freq = m_filter->Buffer(CENTER_FREQ);
        float *bandwidth = m_filter->Buffer(BANDWIDTH);
        float *gain = m_filter->Buffer(GAIN);
        for (int32_t n = 0; n < BLOCK; ++n) {
            const uint32_t g = static_cast<uint32_t>(b * BLOCK + n);
            input[n] = 0.5f * Noise(g);
            if (!m_setting.changing)
                continue;
            freq[n] = volts ? Triangle(g, 300, 0.2f, 0.8f) : Triangle(g, 300, 0.02f, 0.5f);
            bandwidth[n] = Triangle(g, 170, 0.03f, 0.2f);
            gain[n] = volts ? Triangle(g, 230, 0.3f, 0.9f) : Triangle(g, 230, -1.2f, 1.2f);
        }
        const uint32_t clock = m_filter->Clock();
        // Events cut the block: a filter type that stays what it was...
        if (b % 8 == 3)
            m_filter->QueueStatus(FILTER_TYPE, se1::PIN_STATE_ONE_CHANGE, m_setting.filter_type,
                                  clock + 37);
        // ...and one stamped in the past, which fails a framework check (its
        // report is written on this thread) and is carried out at once.
        if (b % 16 == 5)
            m_filter->QueueEvent(V1Event(clock - 1, se1::EVENT_DATA, 1, 2));
        m_filter->Process(BLOCK);
        const float *output = m_filter->Buffer(OUTPUT);
        m_rendered.insert(m_rendered.end(), output, output + BLOCK);
    }

    void Close() override { m_filter.reset(); }

private:
    FilterSetting m_setting;
    std::unique_ptr<V1Instance> m_filter;
};

struct LfoSetting {
    const char *name;
    int16_t wave;
    bool freq_modulated;
    bool phase_modulated;
};

class LfoVoice : public Voice {
public:
    explicit LfoVoice(const LfoSetting &setting) : m_setting(setting) {}
    const char *Name() const override { return m_setting.name; }

    bool Open(std::string *error) override
    {
        using namespace lfo_plugs;
        m_lfo = V2Instance::Create(LfoLibrary(), V2Options{}, error);
        if (!m_lfo)
            return false;
        m_lfo->SetSampleRate(PATCH_RATE);
        m_lfo->SetBlockSize(BLOCK);
        m_lfo->Open();
        m_lfo->SetListValue(WAVE, m_setting.wave);
        m_lfo->FillInput(IN, 1.0f);
        m_lfo->FillInput(DEPTH, 0.5f);
        m_lfo->FillInput(OFFSET, 0.1f);
        m_lfo->FillInput(FREQ, 4.41f); // 44.1 cycles per second
        m_lfo->FillInput(PHASE, 9.0f); // a quarter cycle
        return true;
    }

    void Block(int32_t b) override
    {
        using namespace lfo_plugs;
        float *freq = m_lfo->Buffer(FREQ);
        float *phase = m_lfo->Buffer(PHASE);
        for (int32_t n = 0; n < BLOCK; ++n) {
            const uint32_t g = static_cast<uint32_t>(b * BLOCK + n);
            if (m_setting.freq_modulated)
                freq[n] = Triangle(g, 500, 1.0f, 30.0f);
            if (m_setting.phase_modulated)
                phase[n] = Triangle(g, 700, 0.0f, 36.0f);
        }
        if (b % 8 == 3) {
            const se2::SeEvent status = {m_lfo->Clock() + 37, se2::EVENT_PIN_STATUS,
                                         se2::PIN_STATE_STREAMING, 0, FREQ, nullptr};
            m_lfo->QueueEvent(status);
        }
        // A version-1 opcode: the framework's failed-check report, on this thread.
        if (b % 16 == 5)
            m_lfo->Dispatch(se2::MODOP_ADD_EVENT, 0, 0, 0, 0.0f);
        m_lfo->Process(BLOCK);
        const float *out = m_lfo->Buffer(OUT);
        m_rendered.insert(m_rendered.end(), out, out + BLOCK);
    }

    void Close() override { m_lfo.reset(); }

private:
    LfoSetting m_setting;
    std::unique_ptr<V2Instance> m_lfo;
};

// Every loop of both modules: the filter's Economy and Fast Modulation loops
// in Hz and volts with static and per-sample controls, the LFO's waves with
// constant and modulated "Freq" and "Phase".
std::vector<std::unique_ptr<Voice>> LongLivedVoices()
{
    const FilterSetting filters[] = {
        {"filter Economy Hz static LP", LP, HZ_MODE, ECONOMY, false},
        {"filter Economy Hz changing BP", BP, HZ_MODE, ECONOMY, true},
        {"filter Economy volts static EQ Peak", EQ_PEAK, VOLTS_MODE, ECONOMY, false},
        {"filter Economy volts changing Low Shelf", LOW_SHELF, VOLTS_MODE, ECONOMY, true},
        {"filter Fast Hz static HP", HP, HZ_MODE, FAST, false},
        {"filter Fast Hz changing EQ Peak", EQ_PEAK, HZ_MODE, FAST, true},
        {"filter Fast volts static High Shelf", HIGH_SHELF, VOLTS_MODE, FAST, false},
        {"filter Fast volts changing Notch", NOTCH, VOLTS_MODE, FAST, true},
    };
    const LfoSetting lfos[] = {
        {"LFO sine constant", 0, false, false},
        {"LFO triangle constant", 1, false, false},
        {"LFO square constant", 2, false, false},
        {"LFO sine, Freq modulated", 0, true, false},
        {"LFO sine, Phase modulated", 0, false, true},
        {"LFO triangle, both modulated", 1, true, true},
    };
    std::vector<std::unique_ptr<Voice>> voices;
    for (const FilterSetting &setting : filters)
        voices.push_back(std::make_unique<FilterVoice>(setting));
    for (const LfoSetting &setting : lfos)
        voices.push_back(std::make_unique<LfoVoice>(setting));
    return voices;
}

// Each voice opened, run and closed by itself on this thread.
std::vector<std::vector<float>> RenderAlone()
{
    std::vector<std::vector<float>> renderings;
    for (auto &voice : LongLivedVoices()) {
        std::string error;
        if (!voice->Open(&error)) {
            ADD_FAILURE() << voice->Name() << ": " << error;
            return {};
        }
        for (int32_t b = 0; b < BLOCKS; ++b)
            voice->Block(b);
        voice->Close();
        renderings.push_back(voice->Rendered());
    }
    return renderings;
}

// ---- The loader thread ----

// One cycle: an LFO and a filter created, opened at `rate`, run for a block
// and closed, the filter with events still pending. Settings vary from cycle
// to cycle. Answers what went wrong, or an empty text.
std::string OpenRunAndClose(int32_t i, float rate)
{
    using namespace filter_plugs;
    std::string error;
    auto lfo = V2Instance::Create(LfoLibrary(), V2Options{}, &error);
    if (!lfo)
        return "LFO: " + error;
    lfo->SetSampleRate(rate);
    lfo->SetBlockSize(CHURN_BLOCK);
    lfo->Open();
    lfo->SetListValue(lfo_plugs::WAVE, static_cast<int16_t>(i % 3));
    lfo->FillInput(lfo_plugs::FREQ, 4.41f);
    lfo->Process(CHURN_BLOCK);
    if (i % 64 == 0)
        lfo->Dispatch(se2::MODOP_ADD_EVENT, 0, 0, 0, 0.0f); // a failed-check report
    if (!std::isfinite(lfo->Buffer(lfo_plugs::OUT)[CHURN_BLOCK - 1]))
        return "LFO: output not finite in cycle " + std::to_string(i);
    if (lfo->Close() != 1)
        return "LFO: close refused";

    auto filter = V1Instance::Create(FilterLibrary(), V1Options{}, &error);
    if (!filter)
        return "filter: " + error;
    filter->SetSampleRate(rate);
    filter->SetBlockSize(CHURN_BLOCK);
    filter->Open();
    filter->SetStreaming(INPUT, true);
    filter->SetStatusValue(FILTER_TYPE, i % 7);
    filter->SetStatusValue(INPUT_MODE, i % 2);
    filter->SetStatusValue(QUALITY, (i / 2) % 2);
    filter->SendInitialStatus();
    filter->FillInput(INPUT, 0.5f);
    filter->FillInput(CENTER_FREQ, 0.3f);
    filter->Process(CHURN_BLOCK);
    filter->QueueStatus(GAIN, se1::PIN_STATE_ONE_CHANGE, 0, filter->Clock() + 1000);
    if (i % 64 == 0)
        filter->QueueEvent(V1Event(filter->Clock() - 1, se1::EVENT_DATA)); // a failed check
    if (!std::isfinite(filter->Buffer(OUTPUT)[CHURN_BLOCK - 1]))
        return "filter: output not finite in cycle " + std::to_string(i);
    if (filter->Close() != 1)
        return "filter: close refused";
    return "";
}

// Where the two threads stand. The audio thread starts block b only once the
// loader has done its share of cycles for it, so opens and closes fall among
// all the blocks, not only before or after them. The counter is relaxed: it
// paces the threads and orders no memory, so a race between an open and a
// process call is still a race to ThreadSanitizer.
class Pacing {
public:
    explicit Pacing(int32_t cycles) : m_cycles(cycles) {}
    void CycleDone() { m_done.fetch_add(1, std::memory_order_relaxed); }
    void WaitForBlock(int32_t b) const
    {
        const int32_t due = static_cast<int32_t>(int64_t{m_cycles} * b / BLOCKS);
        while (m_done.load(std::memory_order_relaxed) < due)
            std::this_thread::yield();
    }

private:
    int32_t m_cycles;
    std::atomic<int32_t> m_done{0};
};

struct ThreadedCase {
    const char *name;
    std::vector<float> loader_rates; // taken in turn, cycle by cycle
    int32_t cycles;
};

void ExpectSameBits(const std::vector<float> &actual, const std::vector<float> &alone,
                    const char *name)
{
    ASSERT_EQ(actual.size(), alone.size()) << name;
    size_t differing = 0;
    size_t first = 0;
    for (size_t i = 0; i < actual.size(); ++i) {
        if (Bits(actual[i]) != Bits(alone[i]) && differing++ == 0)
            first = i;
    }
    EXPECT_EQ(differing, 0u) << name << ": " << differing << " samples differ, the first at "
                             << first << " (" << actual[first] << " against " << alone[first]
                             << " alone)";
}

void RunThreaded(const ThreadedCase &c, const std::vector<std::vector<float>> &alone)
{
    SCOPED_TRACE(c.name);
    const int32_t reports_before = RaceReports();
    auto voices = LongLivedVoices();
    ASSERT_EQ(voices.size(), alone.size());
    for (auto &voice : voices) {
        std::string error;
        ASSERT_TRUE(voice->Open(&error)) << voice->Name() << ": " << error;
    }

    Pacing pacing(c.cycles);
    std::vector<std::string> loader_errors;
    std::thread loader([&] {
        for (int32_t i = 0; i < c.cycles; ++i) {
            const float rate = c.loader_rates[static_cast<size_t>(i) % c.loader_rates.size()];
            std::string error = OpenRunAndClose(i, rate);
            if (!error.empty() && loader_errors.size() < 8)
                loader_errors.push_back(error);
            pacing.CycleDone();
        }
    });
    std::thread audio([&] {
        for (int32_t b = 0; b < BLOCKS; ++b) {
            pacing.WaitForBlock(b);
            for (auto &voice : voices)
                voice->Block(b);
        }
    });
    loader.join();
    audio.join();

    for (const std::string &error : loader_errors)
        ADD_FAILURE() << "loader thread: " << error;
    for (size_t v = 0; v < voices.size(); ++v) {
        ExpectSameBits(voices[v]->Rendered(), alone[v], voices[v]->Name());
        voices[v]->Close();
    }
    EXPECT_EQ(RaceReports() - reports_before, 0)
        << "ThreadSanitizer reported races while the two threads ran (printed above)";
}

TEST(Threads, InstancesProcessingOnOneThreadRenderAloneBitsWhileAnotherOpensAndCloses)
{
    const std::vector<std::vector<float>> alone = RenderAlone();
    ASSERT_FALSE(alone.empty());
    for (const auto &rendering : alone) {
        double energy = 0.0;
        for (float sample : rendering)
            energy += static_cast<double>(sample) * sample;
        ASSERT_TRUE(std::isfinite(energy) && energy > 0.0) << energy;
    }
    const ThreadedCase cases[] = {
        {"opens at the patch's rate", {PATCH_RATE}, CYCLES},
        // Another rate gets tables of its own; what the long-lived instances
        // read stays as it was (volts-mode frequencies keep below every
        // limit these rates set). No instance holds these rates open, so
        // each cycle builds a table anew: fewer cycles, low rates.
        {"opens at other rates", {8000.0f, 22050.0f, 16000.0f, 11025.0f}, CYCLES / 10},
    };
    for (const ThreadedCase &c : cases)
        RunThreaded(c, alone);
}

// ---- The frameworks' services from two threads at once ----

// A version-2 module built on the framework: a member call and an event
// scheduled through the host, a second open, a failed check, all on this
// thread's own instance. Answers what went wrong, or an empty text.
std::string FrameworkTwoCycle(const V2Library &library, int32_t i)
{
    std::string error;
    V2Options options;
    options.index = i % probe2::PROBE_VARIANT_COUNT;
    auto module = V2Instance::Create(library, options, &error);
    if (!module)
        return "probe2: " + error;
    module->SetBlockSize(8);
    module->SetPinCount(10);
    module->Open();
    if (i % 5 == 0)
        module->Dispatch(se2::MODOP_OPEN, 0, 0, 0, 0.0f);
    probe2::ScheduleMemberCall(*module, 4);
    probe2::ScheduleHostEvent(*module, 200, se2::EVENT_PIN_STATUS, se2::PIN_STATE_STREAMING);
    module->Process(8);
    const size_t pending = module->PendingEvents().size();
    if (pending != 1)
        return "probe2: " + std::to_string(pending) + " events pending after the block";
    if (i % 16 == 0) {
        // Stamped before the clock: the scheduling check fails and reports.
        probe2::ScheduleHostEvent(*module, 3, se2::EVENT_DATA);
    }
    if (module->Close() != 1)
        return "probe2: close refused";
    return "";
}

void SE1_CALL FreeNothing(intptr_t) {}

// A version-1 module on its framework: events queued (one in the past, which
// fails a check), a block cut at them, a deferred call and a status event
// still pending at close.
std::string FrameworkOneCycle(const V1Library &library, int32_t i)
{
    std::string error;
    auto module = V1Instance::Create(library, V1Options{}, &error);
    if (!module)
        return "probe1: " + error;
    module->SetBlockSize(16);
    module->Open();
    module->Process(4);
    module->QueueEvent(V1Event(6, se1::EVENT_DATA, i, 2));
    module->QueueEvent(V1Event(module->Clock() - 1, se1::EVENT_DATA, i, 3)); // a failed check
    module->QueueStatus(0, se1::PIN_STATE_ONE_CHANGE, 1, 8);
    auto *call = static_cast<se1::SE1DeferredCall *>(std::malloc(sizeof(se1::SE1DeferredCall)));
    call->argument = i;
    call->function = &FreeNothing;
    module->QueueEvent(V1Event(500, se1::EVENT_DEFERRED_CALL, 0, 0, reinterpret_cast<intptr_t>(call)));
    module->QueueStatus(0, se1::PIN_STATE_STATIC, 0, 600);
    module->Process(16);
    if (module->IsEventListEmpty())
        return "probe1: the events after the block are gone";
    if (module->Close() != 1)
        return "probe1: close refused";
    return "";
}

TEST(Threads, FrameworkServicesOfOpenAndCloseRunOnTwoThreadsAtOnce)
{
    const std::unique_ptr<V2Library> probe2_library = LoadV2("probe2.sep");
    std::string error;
    const std::unique_ptr<V1Library> probe1_library =
        V1Library::Load(ExecutableDir() + "probe1.dll", &error);
    ASSERT_NE(probe1_library, nullptr) << error;
    const int32_t reports_before = RaceReports();

    std::vector<std::string> errors[2];
    auto work = [&](int32_t thread) {
        for (int32_t i = 0; i < CYCLES && errors[thread].empty(); ++i) {
            std::string failed = FrameworkTwoCycle(*probe2_library, i);
            if (failed.empty())
                failed = FrameworkOneCycle(*probe1_library, i);
            if (!failed.empty())
                errors[thread].push_back("cycle " + std::to_string(i) + ": " + failed);
        }
    };
    std::thread first(work, 0);
    std::thread second(work, 1);
    first.join();
    second.join();
    for (const auto &thread_errors : errors)
        for (const std::string &failed : thread_errors)
            ADD_FAILURE() << failed;
    EXPECT_EQ(RaceReports() - reports_before, 0)
        << "ThreadSanitizer reported races while the two threads ran (printed above)";
}

} // namespace
