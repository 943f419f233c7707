// The oscillator's per-sample arithmetic: small functions that know nothing
// of records, pins or buffers.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace lfo {

enum : int16_t { WAVE_SINE = 0, WAVE_TRIANGLE = 1, WAVE_SQUARE = 2 };

constexpr float HZ_SCALE = 10.0f;     // cycles per second per unit of a "Freq" sample
constexpr float KHZ_SCALE = 10000.0f; // the same with "Freq scale" set to kHz
constexpr double FREQ_THRESHOLD = 0.1;
constexpr double PHASE_DIVISOR = 36.0;
constexpr double PI_APPROX = 3.1415926;
constexpr int32_t TABLE_FACTOR = 10;

// Sample rates are held to what keeps every cycle length, and the table
// length, inside 32 bits.
constexpr int32_t MAX_SAMPLES_PER_SECOND = INT32_MAX / TABLE_FACTOR;
// Past this many entries (a sample rate above about 6.7 MHz) no sine table is
// built and the sine shape yields 0.
constexpr int32_t MAX_TABLE_LENGTH = 1 << 26;

// The whole part of the sample rate; 0 for a rate that is not a positive
// number.
inline int32_t SamplesPerSecond(float sample_rate)
{
    if (!(sample_rate > 0.0f))
        return 0;
    if (sample_rate >= static_cast<float>(MAX_SAMPLES_PER_SECOND))
        return MAX_SAMPLES_PER_SECOND;
    return static_cast<int32_t>(sample_rate);
}

// Frequency in cycles per second; `scale_choice` non-zero picks kHz.
inline float Frequency(float freq_sample, int16_t scale_choice)
{
    return (scale_choice == 0 ? HZ_SCALE : KHZ_SCALE) * freq_sample;
}

// The phase offset as a fraction of a cycle.
inline float PhaseFraction(float phase_sample)
{
    return static_cast<float>(phase_sample / PHASE_DIVISOR);
}

// Only frequencies above the threshold run; NaN does not.
inline bool IsRunning(float frequency) { return frequency > FREQ_THRESHOLD; }

// Cycle length in samples, rounded to the nearest whole sample. Frequencies
// above twice the sample rate would round to 0; the cycle is held at one
// sample instead.
inline int32_t CycleLength(int32_t samples_per_second, float frequency)
{
    const auto t = static_cast<int32_t>(samples_per_second / static_cast<double>(frequency) + 0.5);
    return t < 1 ? 1 : t;
}

inline uint32_t SampleBits(float sample)
{
    uint32_t bits;
    std::memcpy(&bits, &sample, sizeof bits);
    return bits;
}

// Whether a "Freq" sample runs the oscillator, and its cycle length.
struct Cycle {
    bool running = false;
    int32_t length = 0;
};

// The cycle of the last "Freq" sample asked for, kept while the following
// samples carry the same bits: a steady frequency costs no division.
class FrequencyCache {
public:
    // Forgets the kept cycle unless it was worked out for the same scale,
    // sample rate and floating-point mode (`mode`: the control bits of the
    // word that rounds the arithmetic), so that a cache kept across calls
    // gives what working it out afresh gives.
    void Begin(uint32_t mode, int16_t scale_choice, int32_t samples_per_second)
    {
        if (mode != m_mode || scale_choice != m_scale_choice ||
            samples_per_second != m_samples_per_second) {
            m_valid = false;
            m_mode = mode;
            m_scale_choice = scale_choice;
            m_samples_per_second = samples_per_second;
        }
    }

    const Cycle &For(float freq_sample, int16_t scale_choice, int32_t samples_per_second)
    {
        const uint32_t bits = SampleBits(freq_sample);
        if (!m_valid || bits != m_bits) {
            const float f = Frequency(freq_sample, scale_choice);
            m_cycle.running = IsRunning(f);
            m_cycle.length = m_cycle.running ? CycleLength(samples_per_second, f) : 0;
            m_bits = bits;
            m_valid = true;
        }
        return m_cycle;
    }

    // Whether the kept cycle is that of a running "Freq" sample with these
    // bits, of `length` samples: asks nothing to be worked out.
    bool Keeps(float freq_sample, int32_t length) const
    {
        return m_valid && m_cycle.running && m_cycle.length == length && SampleBits(freq_sample) == m_bits;
    }

private:
    bool m_valid = false;
    uint32_t m_bits = 0;
    Cycle m_cycle;
    uint32_t m_mode = 0;
    int16_t m_scale_choice = 0;
    int32_t m_samples_per_second = 0;
};

// Keeps the same fraction of the cycle when its length changes.
inline int32_t RescalePosition(int32_t position, int32_t old_period, int32_t new_period)
{
    return static_cast<int32_t>((static_cast<double>(position) / old_period) * new_period + 0.5);
}

// `value % period` (the remainder with the dividend's sign) by one division
// in double: for |value| below 2^52 the rounded quotient, in any rounding
// mode, lies nearer to value / period than any other whole number does, so
// truncating it gives the integer quotient; no branch to mispredict.
inline int64_t RemainderByDivision(int64_t value, int32_t period)
{
    constexpr int64_t EXACT_LIMIT = int64_t{1} << 52;
    if (value <= -EXACT_LIMIT || value >= EXACT_LIMIT)
        return value % period;
    const auto quotient = static_cast<int64_t>(static_cast<double>(value) / period);
    return value - quotient * period;
}

// The same remainder, by a compare and at most one subtraction for the
// values met most: the position within the cycle or one step past it, a
// phase offset of a "Phase" sample in its range of 0 to 360 degrees.
inline int64_t Remainder(int64_t value, int32_t period)
{
    if (value >= 0 && value < period)
        return value;
    if (value >= period && value - period < period)
        return value - period;
    return RemainderByDivision(value, period);
}

// The phase offset in samples, reduced to the cycle: in -(period-1) ...
// period-1. A non-finite phase counts as 0; offsets of any size wrap.
inline int32_t PhaseOffsetInCycle(float phase_fraction, int32_t period)
{
    if (!std::isfinite(phase_fraction))
        phase_fraction = 0.0f;
    const double rounded = static_cast<double>(period) * phase_fraction + 0.5;
    // Inside the 32-bit range the conversion truncates as trunc() would.
    if (rounded > -2147483648.0 && rounded < 2147483648.0)
        return static_cast<int32_t>(Remainder(static_cast<int32_t>(rounded), period));
    const double offset = std::trunc(rounded);
    if (offset > -2147483648.0 && offset < 2147483648.0)
        return static_cast<int32_t>(static_cast<int32_t>(offset) % period);
    return static_cast<int32_t>(std::fmod(offset, static_cast<double>(period)));
}

// Position within the cycle once the offset is added: always in 0 ...
// period-1. A position in the cycle and an offset reduced to it (what the
// oscillator hands in) need one correction up or down, made without a
// branch; anything else takes the general remainder.
inline int32_t WrapIntoCycle(int32_t position, int32_t offset_in_cycle, int32_t period)
{
    int64_t phased = static_cast<int64_t>(position) + offset_in_cycle;
    if (phased <= -static_cast<int64_t>(period) || phased >= 2 * static_cast<int64_t>(period))
        phased = Remainder(phased, period);
    phased -= phased >= period ? period : 0;
    phased += phased < 0 ? period : 0;
    return static_cast<int32_t>(phased);
}

// The phase offset of the last "Phase" sample and cycle length asked for,
// kept while both stay the same.
class PhaseCache {
public:
    // Forgets the kept offset unless it was worked out in the same
    // floating-point mode (see FrequencyCache::Begin).
    void Begin(uint32_t mode)
    {
        if (mode != m_mode) {
            m_valid = false;
            m_mode = mode;
        }
    }

    int32_t For(float phase_sample, int32_t period)
    {
        const uint32_t bits = SampleBits(phase_sample);
        if (!m_valid || bits != m_bits || period != m_period) {
            m_offset_in_cycle = PhaseOffsetInCycle(PhaseFraction(phase_sample), period);
            m_bits = bits;
            m_period = period;
            m_valid = true;
        }
        return m_offset_in_cycle;
    }

private:
    bool m_valid = false;
    uint32_t m_bits = 0;
    int32_t m_period = 0;
    int32_t m_offset_in_cycle = 0;
    uint32_t m_mode = 0;
};

inline int32_t PhasedPosition(int32_t position, float phase_fraction, int32_t period)
{
    return WrapIntoCycle(position, PhaseOffsetInCycle(phase_fraction, period), period);
}

inline float SineValue(const float *table, int32_t table_length, int32_t position, int32_t period)
{
    if (table == nullptr)
        return 0.0f;
    // (table_length x position) div period. With the table at most 2^26
    // entries and 0 <= position < period <= table_length + 1, the product is
    // exact in double and the rounded quotient, in any rounding mode, stays
    // below the next whole number, so truncating it gives the same entry as
    // the 64-bit division, at a fraction of its cost. The quotient is below
    // table_length, so it converts to 32 bits (on i686 a 64-bit conversion
    // is an x87 round trip).
    if (table_length <= MAX_TABLE_LENGTH && position >= 0 && position < period) {
        const double product = static_cast<double>(table_length) * position;
        return table[static_cast<int32_t>(product / period)];
    }
    const int64_t k = static_cast<int64_t>(table_length) * position / period;
    return table[k];
}

// Sine table indices for a position that advances one by one through a
// cycle of `period` samples: the quotient and remainder of table_length x
// position by period, kept up by addition, so each index is exactly
// (table_length x position) div period. A table_length of 0 does nothing.
class SineStepper {
public:
    SineStepper(int32_t table_length, int32_t period, int32_t position)
        : m_period(period)
    {
        if (table_length <= 0)
            return;
        m_step_quotient = table_length / period;
        m_step_remainder = table_length % period;
        const int64_t product = static_cast<int64_t>(table_length) * position;
        m_quotient = product / period;
        m_remainder = product % period;
    }

    int64_t Index() const { return m_quotient; }

    // One position on; `wrapped`: back to position 0.
    void Advance(bool wrapped)
    {
        if (wrapped) {
            m_quotient = 0;
            m_remainder = 0;
            return;
        }
        m_quotient += m_step_quotient;
        m_remainder += m_step_remainder;
        // Without a branch: the carry comes in a pattern no predictor learns.
        const int64_t carry = m_remainder >= m_period ? 1 : 0;
        m_quotient += carry;
        m_remainder -= carry * m_period;
    }

private:
    int64_t m_period;
    int64_t m_step_quotient = 0;
    int64_t m_step_remainder = 0;
    int64_t m_quotient = 0;
    int64_t m_remainder = 0;
};

inline float TriangleValue(int32_t position, int32_t period)
{
    const auto x = static_cast<float>(4.0 * position / period);
    if (x < 1.0f)
        return x;
    if (x < 3.0f)
        return 2.0f - x;
    return x - 4.0f;
}

// For a position within the cycle: 2 x position < period, without the 64
// bits the doubled position needs. In the 32-bit build, which we ship, they
// took two of its few registers, and its steady square loop runs 30 % faster
// without them; natively that loop is some 8 % slower so.
inline float SquareValue(int32_t position, int32_t period)
{
    return position < period - position ? 1.0f : -1.0f;
}

// The output for a wave value: (wave x depth + offset) x in, in double,
// stored as a float. Where two not-a-numbers meet, the first operand's
// payload survives: the wave, then the running result, is always that
// operand. On SSE2 the three steps are written out, for left to itself the
// compiler swaps the operands, or turns a product by +1 or -1 into a copy or
// a change of sign, differently wherever the function is inlined.
inline float ScaledOutput(float wave, float depth, float offset, float in)
{
#if defined(__SSE2__)
    double result = wave;
    __asm__("mulsd %1, %0" : "+x"(result) : "x"(static_cast<double>(depth)));
    __asm__("addsd %1, %0" : "+x"(result) : "x"(static_cast<double>(offset)));
    __asm__("mulsd %1, %0" : "+x"(result) : "x"(static_cast<double>(in)));
    return static_cast<float>(result);
#else
    return static_cast<float>((static_cast<double>(wave) * depth + offset) * in);
#endif
}

// The waveform for a shape code at a position within a cycle of `period`
// samples; unknown shapes give 0.
inline float WaveValue(int16_t shape, int32_t position, int32_t period, const float *sine_table,
                       int32_t table_length)
{
    switch (shape) {
    case WAVE_SINE:
        return SineValue(sine_table, table_length, position, period);
    case WAVE_TRIANGLE:
        return TriangleValue(position, period);
    case WAVE_SQUARE:
        return SquareValue(position, period);
    default:
        return 0.0f;
    }
}

} // namespace lfo
