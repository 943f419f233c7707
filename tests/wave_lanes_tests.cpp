// The oscillator's stretches in lanes, linked directly: every output bit
// equals the one-sample functions', over random and edge inputs, cycle
// lengths from 1 sample to past the longest the lanes take, stretches of
// every length, every rounding mode, and "Out" over or beside an input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "wave_lanes.h"

using lfo::SineTableView;
using lfo::WaveStretch;

namespace {

constexpr int16_t SHAPES[] = {lfo::WAVE_SINE, lfo::WAVE_TRIANGLE, lfo::WAVE_SQUARE};
constexpr int ROUNDINGS[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
constexpr int32_t TABLE_LENGTH = 441000;
constexpr float NOT_A_NUMBER = std::numeric_limits<float>::quiet_NaN();
constexpr float INFINITE = std::numeric_limits<float>::infinity();

uint32_t Bits(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float FromBits(uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

class Rng {
public:
    explicit Rng(uint32_t seed) : m_state(seed) {}
    uint32_t Next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        return m_state;
    }
    // Uniform in [low, high).
    float Between(float low, float high)
    {
        return low + (high - low) * static_cast<float>(Next() >> 8) * (1.0f / 16777216.0f);
    }
    uint32_t Below(uint32_t n) { return Next() % n; }

private:
    uint32_t m_state;
};

// A table whose entries all differ, so that a wrong index shows.
const std::vector<float> &DistinctTable()
{
    static const std::vector<float> table = [] {
        std::vector<float> t(TABLE_LENGTH);
        for (int32_t i = 0; i < TABLE_LENGTH; ++i)
            t[static_cast<size_t>(i)] = static_cast<float>(i) * 0x1p-20f - 0.2f;
        return t;
    }();
    return table;
}

SineTableView TableFor(int16_t shape, bool without_table = false)
{
    if (shape != lfo::WAVE_SINE || without_table)
        return {nullptr, TABLE_LENGTH};
    return {DistinctTable().data(), TABLE_LENGTH};
}

// A phase sample of one of several kinds: within one cycle, within two
// either way, many cycles out, at exact halves of a sample for a cycle of 64,
// odd (not finite, huge, tiny, offsets about 2^30 and 2^31 samples), or none.
constexpr uint32_t PHASE_KINDS = 6;

float PhaseSample(Rng &rng, int32_t period, uint32_t kind)
{
    switch (kind) {
    case 5:
        return 0.0f;
    case 0:
        return rng.Between(0.0f, 36.0f);
    case 1:
        return rng.Between(-72.0f, 72.0f);
    case 2:
        return rng.Between(-1800.0f, 1800.0f);
    case 3:
        return static_cast<float>(static_cast<int32_t>(rng.Below(2401)) - 1200) * 0.28125f;
    default: {
        const double cycles_2_30 = 36.0 * 1073741824.0 / period;
        const auto cycles = [cycles_2_30](double times) { return static_cast<float>(cycles_2_30 * times); };
        const float odd[] = {NOT_A_NUMBER, INFINITE,      -INFINITE,      FLT_MAX,       -FLT_MAX,
                             1.0e12f,      -1.0e12f,      1.0e-40f,       -0.0f,         0.0f,
                             36.0f,        -36.0f,        72.0f,          -72.0f,        cycles(0.999),
                             cycles(-0.999), cycles(1.001), cycles(-1.001), cycles(1.999), cycles(-2.001)};
        return odd[rng.Below(sizeof odd / sizeof odd[0])];
    }
    }
}

// In, Depth and Offset: mostly ordinary, now and then not a number (with a
// payload of its own), infinite or zero of either sign.
float ControlSample(Rng &rng)
{
    switch (rng.Below(40)) {
    case 0:
        return FromBits(0x7FC00000u | (rng.Next() & 0x3FFFFFu));
    case 1:
        return FromBits(0xFFC00001u | (rng.Next() & 0x3FFFFEu));
    case 2:
        return rng.Below(2) ? INFINITE : -INFINITE;
    case 3:
        return rng.Below(2) ? 0.0f : -0.0f;
    default:
        return rng.Between(-2.0f, 2.0f);
    }
}

// The buffers of one stretch, with room for "Out" to sit one sample off an
// input.
struct Buffers {
    std::vector<float> phase, in, depth, offset, out;

    Buffers(Rng &rng, int32_t count, int32_t period, uint32_t phase_kinds)
    {
        const size_t size = static_cast<size_t>(count) + 2;
        for (size_t i = 0; i < size; ++i) {
            // Kinds mixed within groups of four, or one kind for a run.
            const uint32_t kind = phase_kinds == 0 ? rng.Below(PHASE_KINDS) : phase_kinds - 1;
            phase.push_back(PhaseSample(rng, period, kind));
            in.push_back(ControlSample(rng));
            depth.push_back(ControlSample(rng));
            offset.push_back(ControlSample(rng));
            out.push_back(FromBits(0x7FC0DEADu));
        }
    }

    // "Out" over `plug` shifted by `shift` (plug -1: its own buffer, +1 in).
    WaveStretch Stretch(int32_t count, int32_t plug, int32_t shift)
    {
        std::vector<float> *const plugs[] = {&phase, &in, &depth, &offset};
        float *out_at = plug < 0 ? out.data() + 1 : plugs[plug]->data() + 1 + shift;
        return {phase.data() + 1, in.data() + 1, depth.data() + 1, offset.data() + 1, out_at, count};
    }

    std::vector<float> All() const
    {
        std::vector<float> all;
        for (const auto *v : {&phase, &in, &depth, &offset, &out})
            all.insert(all.end(), v->begin(), v->end());
        return all;
    }
};

// Calls f with the shape as a constant of its type.
template <class F>
void WithShape(int16_t shape, F f)
{
    if (shape == lfo::WAVE_SINE)
        f(std::integral_constant<int16_t, lfo::WAVE_SINE>{});
    else if (shape == lfo::WAVE_TRIANGLE)
        f(std::integral_constant<int16_t, lfo::WAVE_TRIANGLE>{});
    else
        f(std::integral_constant<int16_t, lfo::WAVE_SQUARE>{});
}

// The same stretch, sample by sample: each read before its output is written.
void RunOneByOne(int16_t shape, const WaveStretch &x, const int32_t *periods,
                 const int32_t *positions, SineTableView sine)
{
    WithShape(shape, [&](auto s) {
        for (int32_t i = 0; i < x.count; ++i)
            lfo::WaveSampleAt<decltype(s)::value>(x, i, positions[i], periods[i], sine);
    });
}

// Every buffer's bits alike; the first few differences named.
void ExpectSameBits(const std::vector<float> &actual, const std::vector<float> &expected,
                    const std::string &what)
{
    ASSERT_EQ(actual.size(), expected.size());
    int reported = 0;
    for (size_t i = 0; i < actual.size() && reported < 3; ++i)
        if (Bits(actual[i]) != Bits(expected[i])) {
            ++reported;
            ADD_FAILURE() << what << ": buffer word " << i << " is 0x" << std::hex << Bits(actual[i])
                          << ", one by one 0x" << Bits(expected[i]);
        }
}

struct Rounding {
    explicit Rounding(int mode) { std::fesetround(mode); }
    ~Rounding() { std::fesetround(FE_TONEAREST); }
};

// One stretch at one cycle length, from a start position, both ways.
void CompareAtOneCycle(Rng &rng, int16_t shape, int32_t period, int32_t before, int32_t count,
                       uint32_t phase_kinds, int rounding, int32_t plug = -1, int32_t shift = 0,
                       bool without_table = false)
{
    const std::string what = "shape " + std::to_string(shape) + ", period " + std::to_string(period) +
                             ", after " + std::to_string(before) + ", count " + std::to_string(count) +
                             ", phases " + std::to_string(phase_kinds) + ", rounding " +
                             std::to_string(rounding) + ", out " + std::to_string(plug) + "+" +
                             std::to_string(shift);
    Buffers lanes(rng, count, period, phase_kinds);
    Buffers plain = lanes;
    std::vector<int32_t> periods(static_cast<size_t>(count), period), positions;
    int32_t p = before;
    for (int32_t i = 0; i < count; ++i) {
        p = p + 1 == period ? 0 : p + 1;
        positions.push_back(p);
    }
    const SineTableView sine = TableFor(shape, without_table);
    int32_t position = before;
    {
        const Rounding in_force(rounding);
        const WaveStretch x = lanes.Stretch(count, plug, shift);
        WithShape(shape, [&](auto s) {
            lfo::StretchAtOneCycle<decltype(s)::value>(x, period, &position, sine);
        });
        RunOneByOne(shape, plain.Stretch(count, plug, shift), periods.data(), positions.data(), sine);
    }
    ExpectSameBits(lanes.All(), plain.All(), what);
    EXPECT_EQ(position, p) << what;
}

// Cycle lengths from one sample to past the longest the lanes take; each
// start position that matters, every stretch length up to 13 and longer
// ones, each kind of phase alone and all mixed.
TEST(WaveLanes, OneCycleLengthGivesTheBitsOfOneByOne)
{
    const int32_t periods[] = {1, 2, 3, 4, 5, 7, 8, 64, 100, 1192, 441000, 1 << 24,
                               (1 << 24) + 1, 1 << 30};
    const int32_t counts[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 37, 256};
    Rng rng(12345u);
    for (int16_t shape : SHAPES)
        for (int32_t period : periods)
            for (int32_t before : {period - 1, 0, period / 2, period - 4})
                for (int32_t count : counts)
                    for (uint32_t kinds = 0; kinds <= PHASE_KINDS; ++kinds) {
                        if (before < 0)
                            continue;
                        CompareAtOneCycle(rng, shape, period, before, count, kinds,
                                          ROUNDINGS[rng.Below(4)]);
                    }
}

TEST(WaveLanes, EveryRoundingModeGivesTheBitsOfOneByOne)
{
    Rng rng(777u);
    for (int rounding : ROUNDINGS)
        for (int16_t shape : SHAPES)
            for (int32_t period : {3, 64, 1192, 441000})
                for (uint32_t kinds = 0; kinds <= PHASE_KINDS; ++kinds)
                    CompareAtOneCycle(rng, shape, period, period / 3, 509, kinds, rounding);
}

// "Out" as an input's buffer goes in lanes; one sample off an input, the
// stretch goes one by one, each sample reading what the one before wrote.
TEST(WaveLanes, OutOverOrBesideAnInputGivesTheBitsOfOneByOne)
{
    Rng rng(4242u);
    for (int16_t shape : SHAPES)
        for (int32_t plug = -1; plug < 4; ++plug)
            for (int32_t shift : {0, 1, -1})
                for (int32_t count : {5, 64, 131})
                    CompareAtOneCycle(rng, shape, 100, 99, count, 0, FE_TONEAREST, plug, shift);
}

TEST(WaveLanes, WithoutATableTheSineYieldsZeroWaves)
{
    Rng rng(99u);
    for (int32_t count : {3, 64})
        CompareAtOneCycle(rng, lfo::WAVE_SINE, 1192, 5, count, 0, FE_TONEAREST, -1, 0, true);
}

// A cycle length and a position of each sample's own, as a frequency that
// changes at every sample gives them, with now and then a length past the
// longest the lanes take or (outside what the module hands in) a position
// outside its cycle.
TEST(WaveLanes, CyclesOfEachSampleGiveTheBitsOfOneByOne)
{
    const int32_t lengths[] = {1, 2, 3, 5, 64, 100, 1192, 44100, 441000, 1 << 24,
                               (1 << 24) + 1, 1 << 30};
    Rng rng(31337u);
    for (int rounding : ROUNDINGS)
        for (int16_t shape : SHAPES)
            for (int32_t count : {0, 3, 4, 7, 64, 257})
                for (uint32_t odd_every : {0u, 7u, 61u}) {
                    std::vector<int32_t> periods, positions;
                    for (int32_t i = 0; i < count; ++i) {
                        const bool odd = odd_every != 0 && rng.Below(odd_every) == 0;
                        const int32_t t = odd ? lengths[rng.Below(12)] : lengths[4 + rng.Below(5)];
                        periods.push_back(t);
                        const int32_t p = static_cast<int32_t>(rng.Below(static_cast<uint32_t>(t)));
                        positions.push_back(odd && rng.Below(3) == 0 ? p + t : p);
                    }
                    Buffers lanes(rng, count, 64, 0);
                    Buffers plain = lanes;
                    const SineTableView sine = TableFor(shape);
                    {
                        const Rounding in_force(rounding);
                        const WaveStretch x = lanes.Stretch(count, -1, 0);
                        WithShape(shape, [&](auto s) {
                            lfo::StretchAtCycles<decltype(s)::value>(x, periods.data(),
                                                                     positions.data(), sine);
                        });
                        RunOneByOne(shape, plain.Stretch(count, -1, 0), periods.data(),
                                    positions.data(), sine);
                    }
                    ExpectSameBits(lanes.All(), plain.All(),
                                   "shape " + std::to_string(shape) + ", count " +
                                       std::to_string(count) + ", rounding " + std::to_string(rounding));
                }
}

// The sine index from the cycle's rounded reciprocal, as the frequency-
// modulated stretches make it, against the exact 64-bit quotient: tables up
// to the longest (2^26 entries), cycles up to 2^22 samples, in every rounding
// mode, at the positions whose quotient lies nearest a whole number from
// either side (the product's remainder 0 or t - 1) and at random.
int64_t ModularInverse(int64_t a, int64_t m)
{
    int64_t old_r = a % m, r = m, old_s = 1, s = 0;
    while (r != 0) {
        const int64_t q = old_r / r;
        old_r -= q * r;
        std::swap(old_r, r);
        old_s -= q * s;
        std::swap(old_s, s);
    }
    return old_r == 1 ? ((old_s % m) + m) % m : -1; // -1: no inverse
}

TEST(WaveLanes, SineIndexByReciprocalIsTheExactQuotient)
{
    const int32_t table_lengths[] = {1 << 26, (1 << 26) - 1, 1920000, 441000, 10, 3};
    const int32_t cycles[] = {1, 2, 3, 7, 4410, 147001, (1 << 22) - 3, (1 << 22) - 1, 1 << 22};
    Rng rng(2718u);
    for (int rounding : ROUNDINGS) {
        const Rounding in_force(rounding);
        for (int32_t length : table_lengths) {
            std::vector<int32_t> periods(std::begin(cycles), std::end(cycles));
            for (int i = 0; i < 40; ++i)
                periods.push_back(1 + static_cast<int32_t>(rng.Below(1u << 22)));
            for (int32_t t : periods) {
                const int64_t inverse = ModularInverse(length, t);
                std::vector<int32_t> positions = {0, t - 1, t / 2, t / 3};
                if (inverse >= 0) {
                    positions.push_back(static_cast<int32_t>((t - inverse) % t)); // remainder t - 1
                    positions.push_back(static_cast<int32_t>(inverse));           // remainder 1
                }
                for (int i = 0; i < 24; ++i)
                    positions.push_back(static_cast<int32_t>(rng.Below(static_cast<uint32_t>(t))));
                const double r = 1.0 / t;
                for (size_t i = 0; i < positions.size(); i += 4) {
                    alignas(16) int32_t p[4], index[4];
                    for (size_t j = 0; j < 4; ++j)
                        p[j] = positions[std::min(i + j, positions.size() - 1)];
                    const __m128i phased = _mm_load_si128(reinterpret_cast<const __m128i *>(p));
                    _mm_store_si128(reinterpret_cast<__m128i *>(index),
                                    lfo::lanes::SineIndicesByReciprocals(phased, _mm_set1_pd(r),
                                                                         _mm_set1_pd(r), length));
                    for (size_t j = 0; j < 4; ++j)
                        ASSERT_EQ(index[j], static_cast<int64_t>(length) * p[j] / t)
                            << "table " << length << ", cycle " << t << ", position " << p[j]
                            << ", rounding " << rounding;
                }
            }
        }
    }
}

} // namespace
