/*
 * Runs one second-order recurrence on coefficients from different sources, and a sine oscillator,
 * as baselines for timing. The three filter loops copy the caller's history into a local, pass it
 * through Step for each sample and write it back at the end, so consecutive calls continue one
 * signal. They differ in where the five coefficients come from: fixed for the call, or designed
 * anew at every sample in double or in float. The oscillator carries its phase from call to call
 * the same way.
 */
#include "peers.h"

#include <cmath>
#include <math.h>
#include <cstring>

namespace bench {

namespace {

// An exponent field of zero means a zero or a subnormal, so 1e-40f and -0.0f both become +0.0f;
// infinities and NaNs pass through unchanged.
float Flushed(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x7F800000u) == 0 ? 0.0f : value;
}

inline float Step(const float c[5], PeerHistory &h, float x)
{
    double acc = static_cast<double>(c[2]) * h.x2;
    acc = acc + static_cast<double>(c[1]) * h.x1;
    acc = acc + static_cast<double>(c[0]) * x;
    acc = acc - static_cast<double>(c[4]) * h.y2;
    acc = acc - static_cast<double>(c[3]) * h.y1;
    // The older slots are filled first; in the other order x2 would receive the current sample
    // instead of the previous one.
    h.x2 = h.x1;
    h.x1 = x;
    h.y2 = h.y1;
    h.y1 = Flushed(static_cast<float>(acc));
    return h.y1;
}

} // namespace

void BareRecurrence(const float coefficients[5], PeerHistory &history, const float *input,
                    float *output, int32_t count)
{
    float c[5];
    std::memcpy(c, coefficients, sizeof c);
    PeerHistory h = history;
    for (int32_t n = 0; n < count; ++n)
        output[n] = Step(c, h, input[n]);
    history = h;
}

void LibmDesignedPeak(float sample_rate, const float *hz, const float *octaves,
                      const float *db, PeerHistory &history, const float *input, float *output,
                      int32_t count)
{
    const double pi = 3.14159265358979323846;
    const double fs = sample_rate;
    PeerHistory h = history;
    for (int32_t n = 0; n < count; ++n) {
        const double w0 = 2.0 * pi * hz[n] / fs;
        const double s = sin(w0);
        const double cs = cos(w0);
        const double alpha = s * sinh(std::log(2.0) / 2.0 * octaves[n] * w0 / s);
        // Dividing by 40 rather than 20 gives the square root of the linear gain. At +12 dB a is
        // about 1.995; it multiplies alpha above and divides it below, so the gain at the centre
        // is a squared, about 3.98.
        const double a = pow(10.0, db[n] / 40.0);
        const double norm = 1.0 / (1.0 + alpha / a);
        const float c[5] = {static_cast<float>((1.0 + alpha * a) * norm),
                            static_cast<float>(-2.0 * cs * norm),
                            static_cast<float>((1.0 - alpha * a) * norm),
                            static_cast<float>(-2.0 * cs * norm),
                            static_cast<float>((1.0 - alpha / a) * norm)};
        output[n] = Step(c, h, input[n]);
    }
    history = h;
}

void LibmFloatDesignedPeak(float sample_rate, const float *hz, const float *octaves,
                           const float *db, PeerHistory &history, const float *input,
                           float *output, int32_t count)
{
    const float pi = 3.14159265f;
    PeerHistory h = history;
    for (int32_t n = 0; n < count; ++n) {
        const float w0 = 2.0f * pi * hz[n] / sample_rate;
        const float s = sinf(w0);
        const float cs = cosf(w0);
        const float alpha = s * sinhf(0.34657359f * octaves[n] * w0 / s);
        const float a = powf(10.0f, db[n] / 40.0f);
        const float norm = 1.0f / (1.0f + alpha / a);
        const float c[5] = {(1.0f + alpha * a) * norm, -2.0f * cs * norm,
                            (1.0f - alpha * a) * norm, -2.0f * cs * norm,
                            (1.0f - alpha / a) * norm};
        output[n] = Step(c, h, input[n]);
    }
    history = h;
}

void SinfOscillator(PeerOscillator &osc, const float *in, const float *depth,
                    const float *offset, const float *freq_hz, float *out, int32_t count)
{
    const float two_pi = 6.28318531f;
    double phase = osc.phase;
    const double per_sample = 1.0 / osc.sample_rate;
    for (int32_t s = 0; s < count; ++s) {
        phase += freq_hz[s] * per_sample;
        // Phase counts cycles, not radians. One subtraction brings it back below 1 as long as the
        // frequency stays below the sample rate.
        if (phase >= 1.0)
            phase -= 1.0;
        const float w = sinf(two_pi * static_cast<float>(phase));
        out[s] = static_cast<float>((static_cast<double>(w) * depth[s] + offset[s]) * in[s]);
    }
    osc.phase = phase;
}

} // namespace bench
