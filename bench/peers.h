// Comparison peers, written here for the benchmarks only: what the modules'
// hot paths are measured against.
#pragma once

#include <cstdint>

namespace bench {

struct PeerHistory {
    float x1 = 0.0f, x2 = 0.0f, y1 = 0.0f, y2 = 0.0f;
};

// The bare direct-form-I recurrence with fixed coefficients, summed in the
// filter's order (a2 x2, a1 x1, a0 x, b2 y2, b1 y1) in double, rounded once,
// output flushed to +0.0 when its exponent field is zero: the limit that the
// loop-carried dependency sets.
void BareRecurrence(const float coefficients[5], PeerHistory &h, const float *input,
                    float *output, int32_t count);

// The cookbook peaking EQ designed at every sample from Hz, octaves and dB as
// one writes it without tables: libm's double sin, cos, sinh and pow, the
// design in double, the coefficients stored as floats; then the same
// recurrence. The peer the Fast loops' target is set against.
void LibmDesignedPeak(float sample_rate, const float *hz, const float *octaves,
                      const float *db, PeerHistory &h, const float *input, float *output,
                      int32_t count);

// The same design in single precision with sinf, cosf, sinhf and powf: a
// second, faster peer, reported beside the first.
void LibmFloatDesignedPeak(float sample_rate, const float *hz, const float *octaves,
                           const float *db, PeerHistory &h, const float *input, float *output,
                           int32_t count);

// A phase-accumulator sine oscillator calling sinf at every sample, with the
// frequency read at every sample and the LFO's output expression.
struct PeerOscillator {
    float sample_rate = 44100.0f;
    double phase = 0.0;
};
void SinfOscillator(PeerOscillator &osc, const float *in, const float *depth,
                    const float *offset, const float *freq_hz, float *out, int32_t count);

} // namespace bench
