// The oscillator's per-sample arithmetic: small functions that know nothing
// of records, pins or buffers.
#pragma once

#include <cmath>
#include <cstdint>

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

// One cycle of a sine over `length` entries.
inline void FillSineTable(float *table, int32_t length)
{
    for (int32_t i = 0; i < length; ++i)
        table[i] = static_cast<float>(std::sin((static_cast<double>(i) / length) * PI_APPROX * 2));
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

// Keeps the same fraction of the cycle when its length changes.
inline int32_t RescalePosition(int32_t position, int32_t old_period, int32_t new_period)
{
    return static_cast<int32_t>((static_cast<double>(position) / old_period) * new_period + 0.5);
}

// Position within the cycle once the phase offset is added: always in
// 0 ... period-1. A non-finite phase counts as 0; offsets of any size wrap.
inline int32_t PhasedPosition(int32_t position, float phase_fraction, int32_t period)
{
    if (!std::isfinite(phase_fraction))
        phase_fraction = 0.0f;
    const double offset = std::trunc(static_cast<double>(period) * phase_fraction + 0.5);
    int64_t offset_in_cycle;
    if (offset > -2147483648.0 && offset < 2147483648.0)
        offset_in_cycle = static_cast<int32_t>(offset) % period;
    else
        offset_in_cycle = static_cast<int64_t>(std::fmod(offset, static_cast<double>(period)));
    auto phased = static_cast<int32_t>((position + offset_in_cycle) % period);
    return phased < 0 ? phased + period : phased;
}

inline float SineValue(const float *table, int32_t table_length, int32_t position, int32_t period)
{
    if (table == nullptr)
        return 0.0f;
    const int64_t k = static_cast<int64_t>(table_length) * position / period;
    return table[k];
}

inline float TriangleValue(int32_t position, int32_t period)
{
    const auto x = static_cast<float>(4.0 * position / period);
    if (x < 1.0f)
        return x;
    if (x < 3.0f)
        return 2.0f - x;
    return x - 4.0f;
}

inline float SquareValue(int32_t position, int32_t period)
{
    return 2 * static_cast<int64_t>(position) < period ? 1.0f : -1.0f;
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
