// The oscillator's plain loop (bench/) is the peer its modulated paths are
// measured against, so it must compute what the module computes: rendered
// through the library's exports and through the plain loop, every scenario
// must give the same bits, with both carrying their state over many calls.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "lfo_threshold.h"
#include "oscillator_peers.h"
#include "support/plugs.h"
#include "test_signals.h"
#include "v2_host.h"

using namespace modhost;
using test_signals::Bits;
using test_signals::Noise;
using test_signals::Triangle;

namespace {

using namespace lfo_plugs;

constexpr int32_t LENGTH = 3000;
constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();
constexpr float INF_F = std::numeric_limits<float>::infinity();

// The "Freq" sample giving a cycle of exactly t samples at that rate.
float FreqForLength(float rate, int32_t t, int16_t scale)
{
    return static_cast<float>(static_cast<int32_t>(rate) / static_cast<double>(t) /
                              (scale == HZ ? 10.0 : 10000.0));
}

// Cycle lengths that halve and double, held for 1 to 13 samples: positions
// rescale onto exact halves (41 of 100 becomes 20.5 + 0.5 of 50), where the
// rounding of the division decides the result.
int32_t HalvingLength(uint32_t n)
{
    static const int32_t LENGTHS[] = {100, 50, 100, 200, 7, 14, 7, 3, 6, 12, 1, 2, 4, 2};
    uint32_t held = 0, k = 0;
    while (held + k % 13 + 1 <= n)
        held += k++ % 13 + 1;
    return LENGTHS[k % (sizeof LENGTHS / sizeof LENGTHS[0])];
}

// "Freq" samples at the idle threshold: the last sample that idles, the first
// that runs, and others that idle (0, negative, NaN), between running runs.
float AroundThreshold(uint32_t n, int16_t scale)
{
    const float unit = scale == HZ ? 10.0f : 10000.0f;
    const float idling = lfo_threshold::LastIdlingFreqSample(unit);
    const float samples[] = {idling, std::nextafter(idling, 1.0f), 0.0f, -0.0f, -3.0f, NAN_F,
                             0.5f / unit * 10.0f, 441.0f / unit};
    return samples[(n / (n % 7 + 1)) % 8];
}

// "Phase" samples outside 0 to 360 degrees, and some that are no number.
float OutOfRangePhase(uint32_t n)
{
    static const float ODD[] = {-9.0f, 1.0e12f, -1.0e12f, INF_F,  -INF_F, NAN_F,  FLT_MAX,
                                -FLT_MAX, 3.6e9f, -77.7f,  360.0f, 720.5f, -0.0f, 36.0f};
    return ODD[(n / 3) % (sizeof ODD / sizeof ODD[0])];
}

struct Scenario {
    const char *what;
    float rate;
    int16_t scale;
    std::function<float(uint32_t)> freq;
    std::function<float(uint32_t)> phase;
};

std::vector<Scenario> Scenarios()
{
    const auto constant = [](float v) { return [v](uint32_t) { return v; }; };
    const auto sweep = [](uint32_t n) { return Triangle(n, 1900, 0.5f, 30.0f); };
    const auto phase_sweep = [](uint32_t n) { return Triangle(n, 700, 0.0f, 36.0f); };
    const auto swing = [](uint32_t n) { return Triangle(n, 530, -40.0f, 40.0f); };
    return {
        {"constant, t = 100, a quarter cycle on", 44100.0f, HZ, constant(44.1f), constant(9.0f)},
        {"freq modulated, 5 to 300 Hz", 44100.0f, HZ, sweep, constant(9.0f)},
        {"phase modulated, 0 to 360 degrees", 44100.0f, HZ, constant(3.7f), phase_sweep},
        {"phase modulated through negative phases", 44100.0f, HZ, constant(3.7f), swing},
        {"both modulated", 44100.0f, HZ, sweep, swing},
        {"both modulated at 48000", 48000.0f, HZ, sweep, phase_sweep},
        {"cycle lengths halving and doubling",
         44100.0f, HZ, [](uint32_t n) { return FreqForLength(44100.0f, HalvingLength(n), HZ); },
         constant(0.0f)},
        {"cycle lengths halving and doubling at 8000, phase modulated", 8000.0f, HZ,
         [](uint32_t n) { return FreqForLength(8000.0f, HalvingLength(n), HZ); }, phase_sweep},
        {"kHz, 10 Hz to 100 kHz (past twice the rate: one-sample cycles)", 44100.0f, KHZ,
         [](uint32_t n) { return Triangle(n, 333, 0.001f, 10.0f); }, swing},
        {"kHz, constant", 44100.0f, KHZ, constant(0.0441f), constant(18.0f)},
        {"idle threshold, Hz", 44100.0f, HZ, [](uint32_t n) { return AroundThreshold(n, HZ); },
         phase_sweep},
        {"idle threshold, kHz", 44100.0f, KHZ, [](uint32_t n) { return AroundThreshold(n, KHZ); },
         constant(9.0f)},
        {"phase out of range", 44100.0f, HZ, sweep, OutOfRangePhase},
        {"phase out of range, t = 1", 44100.0f, KHZ, constant(9.0f), OutOfRangePhase},
    };
}

struct Inputs {
    std::vector<float> in, depth, offset, freq, phase;
};

Inputs Render(const Scenario &scenario)
{
    Inputs x;
    for (uint32_t n = 0; n < LENGTH; ++n) {
        x.in.push_back(2.0f * Noise(n));
        x.depth.push_back(1.5f * Noise(n + 7919));
        x.offset.push_back(Noise(n + 104729));
        x.freq.push_back(scenario.freq(n));
        x.phase.push_back(scenario.phase(n));
    }
    return x;
}

// Call lengths: short, long and uneven, so state crosses many calls.
std::vector<int32_t> Calls(const std::vector<int32_t> &first)
{
    std::vector<int32_t> calls = first;
    int32_t done = 0;
    for (int32_t c : calls)
        done += c;
    calls.push_back(LENGTH - done);
    return calls;
}

std::vector<float> ThroughModule(const Scenario &scenario, const Inputs &x, int16_t wave)
{
    std::string error;
    static const std::unique_ptr<V2Library> library =
        V2Library::Load(ExecutableDir() + "Module.sep", &error);
    EXPECT_TRUE(library) << error;
    if (!library)
        return {};
    auto lfo = V2Instance::Create(*library, {}, &error);
    EXPECT_TRUE(lfo) << error;
    if (!lfo)
        return {};
    lfo->SetSampleRate(scenario.rate);
    lfo->SetBlockSize(LENGTH);
    lfo->Open();
    lfo->SetListValue(WAVE, wave);
    lfo->SetListValue(FREQ_SCALE, scenario.scale);
    const std::vector<float> *inputs[] = {&x.in, &x.depth, &x.offset, &x.freq, &x.phase};
    const int32_t pins[] = {IN, DEPTH, OFFSET, FREQ, PHASE};
    for (int i = 0; i < 5; ++i)
        std::copy(inputs[i]->begin(), inputs[i]->end(), lfo->Buffer(pins[i]));
    int32_t start = 0;
    for (int32_t count : Calls({1, 63, 64, 1000, 7, 2, 511})) {
        lfo->ProcessPiece(start, count);
        start += count;
    }
    return std::vector<float>(lfo->Buffer(OUT), lfo->Buffer(OUT) + LENGTH);
}

std::vector<float> ThroughPlainLoop(const Scenario &scenario, const Inputs &x, int16_t wave)
{
    bench::PlainOscillator osc = bench::OpenPlainOscillator(scenario.rate);
    std::vector<float> out(LENGTH);
    int32_t start = 0;
    for (int32_t count : Calls({500, 1, 1024})) {
        const bench::OscillatorBuffers b = {&x.in[start],    &x.depth[start], &x.offset[start],
                                            &x.freq[start],  &x.phase[start], &out[start]};
        bench::PlainLoop(osc, wave, scenario.scale, b, count);
        start += count;
    }
    return out;
}

TEST(OscillatorPlainLoop, GivesTheModulesOutputBitForBit)
{
    for (const Scenario &scenario : Scenarios()) {
        const Inputs x = Render(scenario);
        for (int16_t wave : {0, 1, 2, 3}) {
            SCOPED_TRACE(std::string(scenario.what) + ", wave " + std::to_string(wave));
            const std::vector<float> module = ThroughModule(scenario, x, wave);
            const std::vector<float> plain = ThroughPlainLoop(scenario, x, wave);
            ASSERT_EQ(module.size(), plain.size());
            int reported = 0, differing = 0;
            for (size_t s = 0; s < plain.size(); ++s) {
                if (Bits(module[s]) == Bits(plain[s]))
                    continue;
                ++differing;
                if (reported++ < 3)
                    ADD_FAILURE() << "sample " << s << ": module " << module[s] << ", plain loop "
                                  << plain[s] << " (freq " << x.freq[s] << ", phase "
                                  << x.phase[s] << ")";
            }
            EXPECT_EQ(differing, 0) << "of " << plain.size() << " samples";
        }
    }
}

// The position chain is the plain loop's carried position and nothing else:
// fed the cycle lengths of a modulated run, it reaches the positions the
// plain loop reaches, sample by sample.
TEST(OscillatorPositionChain, FollowsThePlainLoopsPosition)
{
    const Scenario scenario = Scenarios()[6]; // halving lengths: rescales at every change
    for (const Scenario &s : {scenario, Scenarios()[1]}) {
        SCOPED_TRACE(s.what);
        const Inputs x = Render(s);
        bench::PlainOscillator osc = bench::OpenPlainOscillator(s.rate);
        bench::PositionChainState chain;
        for (int32_t n = 0; n < LENGTH; ++n) {
            float out;
            const bench::OscillatorBuffers b = {&x.in[n],   &x.depth[n], &x.offset[n],
                                                &x.freq[n], &x.phase[n], &out};
            bench::PlainLoop(osc, 2, s.scale, b, 1);
            const int32_t t = bench::PlainCycleLength(osc.samples_per_second, x.freq[n], s.scale);
            ASSERT_EQ(t, osc.period) << "sample " << n;
            int32_t position;
            bench::PositionChain(chain, &t, &position, 1);
            ASSERT_EQ(position, osc.position) << "sample " << n;
        }
    }
}

} // namespace
