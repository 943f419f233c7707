// The modules' costs, driven through their exports and records exactly as the
// host drives them, beside the peers they are measured against. Every case
// reports samples processed, so the rate gives nanoseconds per sample.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../tests/test_signals.h"
#include "bench_modules.h"
#include "oscillator_peers.h"
#include "peers.h"

using namespace modhost;
using test_signals::Noise;
using test_signals::Triangle;

namespace {

// Samples processed per iteration: the rate, and the time per sample (the
// console shows it as, for example, 2.9ns; the JSON holds seconds).
void CountSamples(benchmark::State &state, int32_t samples_per_iteration)
{
    state.SetItemsProcessed(state.iterations() * samples_per_iteration);
    state.counters["per_sample"] = benchmark::Counter(
        samples_per_iteration,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

constexpr float RATE = 44100.0f;

// ---- The filter ----

namespace filter {

constexpr int32_t INPUT = 0, CENTER_FREQ = 1, BANDWIDTH = 2, GAIN = 3, FILTER_TYPE = 4, A0 = 5,
                  OUTPUT = 10, INPUT_MODE = 11, QUALITY = 12;
constexpr int32_t EQ_PEAK = 4, CUSTOM = 7;

struct Loop {
    const char *name;
    int32_t type;
    int32_t mode;
    int32_t quality;
    bool input_streams;
};

const Loop LOOPS[] = {
    {"EconomyHz", EQ_PEAK, 0, 0, true},   {"EconomyVolts", EQ_PEAK, 1, 0, true},
    {"EconomyCustom", CUSTOM, 0, 0, true}, {"FastHz", EQ_PEAK, 0, 1, true},
    {"FastVolts", EQ_PEAK, 1, 1, true},   {"FastCustom", CUSTOM, 0, 1, true},
    {"Idle", EQ_PEAK, 0, 0, false},
};

std::unique_ptr<V1Instance> Create() { return bench::NewFilter(); }

// Control samples: constant, or different at every sample.
void FillControls(V1Instance &f, const Loop &loop, bool swept, int32_t block)
{
    const bool volts = loop.mode == 1;
    for (int32_t i = 0; i < block; ++i) {
        const uint32_t n = static_cast<uint32_t>(i);
        f.Buffer(INPUT)[i] = Noise(n);
        f.Buffer(CENTER_FREQ)[i] = !swept ? (volts ? 0.5f : 100.0f)
                                          : (volts ? Triangle(n, 1500, 0.1f, 0.9f)
                                                   : Triangle(n, 1500, 5.0f, 800.0f));
        f.Buffer(BANDWIDTH)[i] = !swept ? 0.1f : Triangle(n, 700, 0.05f, 0.4f);
        f.Buffer(GAIN)[i] = !swept ? 0.6f : Triangle(n, 900, volts ? 0.15f : -1.5f, 0.95f);
        const float custom[] = {0.02f, 0.04f, 0.02f, -0.15f, 0.07f};
        for (int32_t c = 0; c < 5; ++c)
            f.Buffer(A0 + c)[i] = swept ? custom[c] * Triangle(n + 97 * c, 600, 0.9f, 1.0f) : custom[c];
    }
}

// An open instance running `loop`, its first status events carried out.
std::unique_ptr<V1Instance> Start(const Loop &loop, bool swept, int32_t block)
{
    auto f = Create();
    f->SetSampleRate(RATE);
    f->SetBlockSize(block);
    f->Open();
    f->SetStatusValue(FILTER_TYPE, loop.type);
    f->SetStatusValue(INPUT_MODE, loop.mode);
    f->SetStatusValue(QUALITY, loop.quality);
    f->SetStreaming(INPUT, loop.input_streams);
    f->SendInitialStatus();
    FillControls(*f, loop, swept, block);
    f->Process(block);
    f->ClearRequests();
    return f;
}

// `events` status events per block, spread evenly, each re-announcing the
// "Gain" plug's state: carried out, it selects the loop again, announces the
// output and cuts the block. They are handed over latest first, so that each
// goes to the head of the module's list and handing over costs no list walk.
void QueueEvents(V1Instance &f, const Loop &loop, int32_t events, int32_t block)
{
    const int32_t state = loop.input_streams ? se1::PIN_STATE_STREAMING : se1::PIN_STATE_STATIC;
    const int32_t spacing = block / events;
    for (int32_t i = events - 1; i >= 0; --i)
        f.QueueStatus(GAIN, state, 0, f.Clock() + static_cast<uint32_t>(i * spacing));
}

void Run(benchmark::State &state, const Loop &loop, bool swept, int32_t block, int32_t events)
{
    auto f = Start(loop, swept, block);
    for (auto _ : state) {
        if (events > 0)
            QueueEvents(*f, loop, events, block);
        f->Process(block);
        f->ClearRequests();
        benchmark::DoNotOptimize(f->Buffer(OUTPUT)[block - 1]);
    }
    CountSamples(state, block);
}

// Open: a new instance, its plug descriptions, open (the shared tables and
// the first design) and close.
void Open(benchmark::State &state)
{
    for (auto _ : state) {
        auto f = Create();
        f->SetSampleRate(RATE);
        f->Open();
        f->Close();
    }
}

void Register()
{
    for (const Loop &loop : LOOPS)
        for (bool swept : {false, true})
            for (int32_t block : {64, 1024}) {
                const std::string name = std::string("filter/") + loop.name + "/" +
                                         (swept ? "swept" : "static") + "/" + std::to_string(block);
                benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &s) {
                    Run(s, loop, swept, block, 0);
                });
            }
    for (const Loop *loop : {&LOOPS[0], &LOOPS[3]})
        for (int32_t events : {1, 16, 256}) {
            const std::string name = std::string("filter/") + loop->name + "/static/1024/events:" +
                                     std::to_string(events);
            benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &s) {
                Run(s, *loop, false, 1024, events);
            });
        }
    benchmark::RegisterBenchmark("filter/open", Open);
}

} // namespace filter

// ---- The oscillator ----

namespace oscillator {

constexpr int32_t IN = 0, DEPTH = 1, OFFSET = 2, FREQ = 3, PHASE = 4, WAVE = 5, OUT = 6;
constexpr int32_t BLOCK = 1024;

enum class Drive { CONSTANT, FREQ_MODULATED, PHASE_MODULATED };

std::unique_ptr<V2Instance> Create() { return bench::NewLfo(); }

// "Freq" samples carry a tenth of the frequency in Hz.
float FreqSample(Drive drive, uint32_t n)
{
    return drive == Drive::FREQ_MODULATED ? Triangle(n, 1900, 0.5f, 30.0f) : 3.7f;
}

// One block of every input, the same for the module and its peers.
void FillInputs(Drive drive, float *in, float *depth, float *offset, float *freq, float *phase)
{
    for (int32_t i = 0; i < BLOCK; ++i) {
        const uint32_t n = static_cast<uint32_t>(i);
        in[i] = Triangle(n, 977, 0.5f, 1.0f);
        depth[i] = 0.8f;
        offset[i] = 0.1f;
        freq[i] = FreqSample(drive, n);
        // Over the plug's range, 0 to 360 degrees (samples carry a tenth).
        phase[i] = drive == Drive::PHASE_MODULATED ? Triangle(n, 700, 0.0f, 36.0f) : 9.0f;
    }
}

void Run(benchmark::State &state, int16_t wave, Drive drive)
{
    auto lfo = Create();
    lfo->SetSampleRate(RATE);
    lfo->SetBlockSize(BLOCK);
    lfo->Open();
    lfo->SetListValue(WAVE, wave);
    FillInputs(drive, lfo->Buffer(IN), lfo->Buffer(DEPTH), lfo->Buffer(OFFSET), lfo->Buffer(FREQ),
               lfo->Buffer(PHASE));
    for (auto _ : state) {
        lfo->Process(BLOCK);
        benchmark::DoNotOptimize(lfo->Buffer(OUT)[BLOCK - 1]);
    }
    CountSamples(state, BLOCK);
}

// Open at a sample rate: a new instance, open (the sine table) and close.
void Open(benchmark::State &state, float rate)
{
    for (auto _ : state) {
        auto lfo = Create();
        lfo->SetSampleRate(rate);
        lfo->Open();
        lfo->Close();
    }
}

const struct {
    const char *name;
    int16_t wave;
} WAVES[] = {{"sine", 0}, {"triangle", 1}, {"square", 2}};
const struct {
    const char *name;
    Drive drive;
} DRIVES[] = {{"constant", Drive::CONSTANT},
              {"freq_modulated", Drive::FREQ_MODULATED},
              {"phase_modulated", Drive::PHASE_MODULATED}};

void Register()
{
    for (const auto &w : WAVES)
        for (const auto &d : DRIVES) {
            const std::string name = std::string("lfo/") + w.name + "/" + d.name;
            benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &s) { Run(s, w.wave, d.drive); });
        }
    for (float rate : {44100.0f, 96000.0f, 192000.0f}) {
        const std::string name = "lfo/open/" + std::to_string(static_cast<int>(rate));
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &s) { Open(s, rate); });
    }
}

} // namespace oscillator

// ---- The peers ----

namespace peers {

// The filter's static EQ Peak at 1000 Hz, 1 octave, +6 dB (rounded values).
const float PEAK_COEFFICIENTS[5] = {1.0334f, -1.8847f, 0.8706f, -1.8847f, 0.9040f};

void Recurrence(benchmark::State &state, int32_t block)
{
    std::vector<float> input(static_cast<size_t>(block)), output(input.size());
    for (int32_t i = 0; i < block; ++i)
        input[static_cast<size_t>(i)] = Noise(static_cast<uint32_t>(i));
    bench::PeerHistory h;
    for (auto _ : state) {
        bench::BareRecurrence(PEAK_COEFFICIENTS, h, input.data(), output.data(), block);
        benchmark::DoNotOptimize(output[static_cast<size_t>(block) - 1]);
    }
    CountSamples(state, block);
}

using DesignedPeer = void (*)(float, const float *, const float *, const float *,
                              bench::PeerHistory &, const float *, float *, int32_t);

void LibmDesign(benchmark::State &state, int32_t block, DesignedPeer peer)
{
    const size_t size = static_cast<size_t>(block);
    std::vector<float> input(size), hz(size), octaves(size), db(size), output(size);
    for (int32_t i = 0; i < block; ++i) {
        const uint32_t n = static_cast<uint32_t>(i);
        input[n] = Noise(n);
        hz[n] = 10.0f * Triangle(n, 1500, 5.0f, 800.0f);
        octaves[n] = 10.0f * Triangle(n, 700, 0.05f, 0.4f);
        db[n] = 10.0f * Triangle(n, 900, -1.5f, 0.95f);
    }
    bench::PeerHistory h;
    for (auto _ : state) {
        peer(RATE, hz.data(), octaves.data(), db.data(), h, input.data(), output.data(), block);
        benchmark::DoNotOptimize(output[size - 1]);
    }
    CountSamples(state, block);
}

void Sinf(benchmark::State &state, bool modulated)
{
    constexpr int32_t block = oscillator::BLOCK;
    std::vector<float> in(block), depth(block, 0.8f), offset(block, 0.1f), hz(block), out(block);
    for (int32_t i = 0; i < block; ++i) {
        const uint32_t n = static_cast<uint32_t>(i);
        in[n] = Triangle(n, 977, 0.5f, 1.0f);
        hz[n] = 10.0f * oscillator::FreqSample(modulated ? oscillator::Drive::FREQ_MODULATED
                                                         : oscillator::Drive::CONSTANT, n);
    }
    bench::PeerOscillator osc;
    osc.sample_rate = RATE;
    for (auto _ : state) {
        bench::SinfOscillator(osc, in.data(), depth.data(), offset.data(), hz.data(), out.data(), block);
        benchmark::DoNotOptimize(out[block - 1]);
    }
    CountSamples(state, block);
}

// The oscillator's steps written plainly, on the oscillator cases' inputs.
void PlainLoop(benchmark::State &state, int16_t wave, oscillator::Drive drive)
{
    constexpr int32_t block = oscillator::BLOCK;
    std::vector<float> in(block), depth(block), offset(block), freq(block), phase(block), out(block);
    oscillator::FillInputs(drive, in.data(), depth.data(), offset.data(), freq.data(), phase.data());
    bench::PlainOscillator osc = bench::OpenPlainOscillator(RATE);
    const bench::OscillatorBuffers b = {in.data(),   depth.data(), offset.data(),
                                        freq.data(), phase.data(), out.data()};
    for (auto _ : state) {
        bench::PlainLoop(osc, wave, 0, b, block);
        benchmark::DoNotOptimize(out[block - 1]);
    }
    CountSamples(state, block);
}

// The carried position alone, under the cycle lengths that the frequency
// modulated case's "Freq" samples give.
void PositionChain(benchmark::State &state)
{
    constexpr int32_t block = oscillator::BLOCK;
    std::vector<int32_t> lengths(block), positions(block);
    const int32_t samples_per_second = static_cast<int32_t>(RATE);
    for (int32_t i = 0; i < block; ++i)
        lengths[i] = bench::PlainCycleLength(
            samples_per_second,
            oscillator::FreqSample(oscillator::Drive::FREQ_MODULATED, static_cast<uint32_t>(i)), 0);
    bench::PositionChainState chain;
    for (auto _ : state) {
        bench::PositionChain(chain, lengths.data(), positions.data(), block);
        benchmark::DoNotOptimize(positions[block - 1]);
    }
    CountSamples(state, block);
}

void Register()
{
    for (const auto &w : oscillator::WAVES)
        for (const auto &d : oscillator::DRIVES) {
            const std::string name = std::string("peer/plain_loop/") + w.name + "/" + d.name;
            benchmark::RegisterBenchmark(name.c_str(),
                                         [=](benchmark::State &s) { PlainLoop(s, w.wave, d.drive); });
        }
    benchmark::RegisterBenchmark("peer/position_chain/freq_modulated", PositionChain);
    for (int32_t block : {64, 1024}) {
        benchmark::RegisterBenchmark(("peer/recurrence/" + std::to_string(block)).c_str(),
                                     [=](benchmark::State &s) { Recurrence(s, block); });
        benchmark::RegisterBenchmark(("peer/libm_design/" + std::to_string(block)).c_str(),
                                     [=](benchmark::State &s) {
                                         LibmDesign(s, block, bench::LibmDesignedPeak);
                                     });
        benchmark::RegisterBenchmark(("peer/libm_float_design/" + std::to_string(block)).c_str(),
                                     [=](benchmark::State &s) {
                                         LibmDesign(s, block, bench::LibmFloatDesignedPeak);
                                     });
    }
    benchmark::RegisterBenchmark("peer/sinf_oscillator/constant",
                                 [](benchmark::State &s) { Sinf(s, false); });
    benchmark::RegisterBenchmark("peer/sinf_oscillator/freq_modulated",
                                 [](benchmark::State &s) { Sinf(s, true); });
}

} // namespace peers

} // namespace

int main(int argc, char **argv)
{
    filter::Register();
    oscillator::Register();
    peers::Register();
    return bench::RunRegistered(argc, argv);
}
