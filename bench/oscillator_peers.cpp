/*
 * Computes the oscillator's output one sample at a time. OpenPlainOscillator prepares the rate and
 * the sine table; PlainLoop then turns frequency into a cycle length, moves the carried position,
 * adds the phase offset and reads the wave there. The position is carried without the phase
 * offset, so phase changes do not add up over time. PositionChain repeats just the carried part,
 * with lengths such as PlainCycleLength gives.
 */
#include "oscillator_peers.h"

#include <cmath>

#include "sine_table_fill.h"

namespace bench {

namespace {

// Past this many entries the module builds no table and its sine gives 0.
constexpr int32_t LONGEST_TABLE = 1 << 26;

// The phase offset in samples, t x p + 0.5 truncated, added to the position
// and wrapped into the cycle. A phase that is not a number counts as 0; an
// offset too large for 64 bits (a whole number then) is first reduced by the
// cycle, exactly, as the module does.
int64_t PhasedPosition(int32_t position, float p, int32_t t)
{
    if (!std::isfinite(p))
        p = 0.0f;
    const double o = static_cast<double>(t) * p + 0.5;
    int64_t phased;
    // Below this bound the sum with the position fits in 64 bits. A quarter of a 1192 sample cycle
    // gives 298.5, cut to 298, so position 1000 becomes 1298 and wraps to 106.
    if (std::fabs(o) < 0x1p62)
        phased = (position + static_cast<int64_t>(o)) % t;
    else
        phased = (position + static_cast<int64_t>(std::fmod(o, t))) % t;
    // A negative offset can leave a negative remainder; adding one cycle brings it into range.
    return phased < 0 ? phased + t : phased;
}

float WaveValue(const PlainOscillator &osc, int16_t wave, int64_t position, int32_t period)
{
    switch (wave) {
    case 0:
        if (osc.sine_table.empty())
            return 0.0f;
        // The product is formed in 64 bits, and position is below period, so the index stays below
        // table_length.
        return osc.sine_table[static_cast<size_t>(osc.table_length * position / period)];
    case 1: {
        // Over a cycle x runs from 0 to 4: the wave rises to 1 at a quarter, falls through 0 at
        // the half to -1 at three quarters, then returns to 0.
        const auto x = static_cast<float>(4.0 * position / period);
        if (x < 1.0f)
            return x;
        if (x < 3.0f)
            return 2.0f - x;
        return x - 4.0f;
    }
    case 2:
        return 2 * position < period ? 1.0f : -1.0f;
    default:
        return 0.0f;
    }
}

} // namespace

PlainOscillator OpenPlainOscillator(float sample_rate)
{
    PlainOscillator osc;
    osc.samples_per_second = static_cast<int32_t>(sample_rate);
    osc.table_length = 10 * osc.samples_per_second;
    if (osc.table_length <= LONGEST_TABLE) {
        osc.sine_table.resize(static_cast<size_t>(osc.table_length));
        lfo::FillSineTable(osc.sine_table.data(), osc.table_length);
    }
    return osc;
}

int32_t PlainCycleLength(int32_t samples_per_second, float freq_sample, int16_t freq_scale)
{
    const float f = (freq_scale == 0 ? 10.0f : 10000.0f) * freq_sample;
    // Written as a negation so that a frequency that is not a number idles too.
    if (!(f > 0.1))
        return 0;
    const auto t = static_cast<int32_t>(samples_per_second / static_cast<double>(f) + 0.5);
    return t < 1 ? 1 : t;
}

void PlainLoop(PlainOscillator &osc, int16_t wave, int16_t freq_scale, const OscillatorBuffers &b,
               int32_t count)
{
    for (int32_t s = 0; s < count; ++s) {
        const float in = b.in[s], depth = b.depth[s], offset = b.offset[s];
        const float f = (freq_scale == 0 ? 10.0f : 10000.0f) * b.freq[s];
        const auto p = static_cast<float>(b.phase[s] / 36.0);
        ++osc.position;
        if (!(f > 0.1)) {
            b.out[s] = in * offset;
            osc.period = -1;
            osc.position = -1;
            continue;
        }
        auto t = static_cast<int32_t>(osc.samples_per_second / static_cast<double>(f) + 0.5);
        if (t < 1)
            t = 1; // above twice the sample rate
        // Keeps the fraction of the cycle: 300 of 1200 becomes 150 of 600. After an idle sample
        // period is -1, so this is skipped and the wave starts at position 0.
        if (osc.period > 0 && osc.period != t)
            osc.position = static_cast<int32_t>(
                (static_cast<double>(osc.position) / osc.period) * t + 0.5);
        osc.period = t;
        osc.position = osc.position % t;
        const int64_t position = PhasedPosition(osc.position, p, t);
        const float w = WaveValue(osc, wave, position, t);
        b.out[s] = static_cast<float>((static_cast<double>(w) * depth + offset) * in);
    }
}

void PositionChain(PositionChainState &state, const int32_t *cycle_lengths, int32_t *positions,
                   int32_t count)
{
    int32_t period = state.period;
    int32_t position = state.position;
    for (int32_t s = 0; s < count; ++s) {
        const int32_t t = cycle_lengths[s];
        ++position;
        if (period > 0 && period != t)
            position = static_cast<int32_t>((static_cast<double>(position) / period) * t + 0.5);
        period = t;
        // After the increment the position is at most period, so a rescale gives at most t, and
        // equality is the one case that wraps.
        position = position == t ? 0 : position;
        positions[s] = position;
    }
    state.period = period;
    state.position = position;
}

} // namespace bench
