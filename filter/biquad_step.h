// The second-order recursion on plain values: knows nothing of modules or
// records. Callers copy coefficients and history into locals, run the steps
// and write the history back once.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace calvex {

// Normalised coefficients of y = a0 x + a1 x1 + a2 x2 - b1 y1 - b2 y2.
struct BiquadCoefficients {
    float a0 = 0.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;
    float b1 = 0.0f;
    float b2 = 0.0f;
};

// x[n-1], x[n-2], y[n-1], y[n-2].
struct BiquadHistory {
    float x1 = 0.0f;
    float x2 = 0.0f;
    float y1 = 0.0f;
    float y2 = 0.0f;
};

// +0.0 for every value whose exponent field is zero (+0.0, -0.0, subnormals),
// so the recursion never carries subnormals once the input falls silent.
inline float FlushToPositiveZero(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x7F800000u) == 0 ? 0.0f : value;
}

// y = a0 x + a1 x1 + a2 x2 - b1 y1 - b2 y2, summed in this order:
// a2 x2, a1 x1, a0 x, b2 y2, b1 y1. Products of floats are exact in double,
// so only the sums round (as the rounding in force says) before the one
// rounding to float.
inline float BiquadStep(const BiquadCoefficients &c, BiquadHistory &h, float x)
{
    double acc = static_cast<double>(c.a2) * h.x2;
    h.x2 = h.x1;
    acc = acc + static_cast<double>(c.a1) * h.x1;
    h.x1 = x;
    acc = acc + static_cast<double>(c.a0) * x;
    acc = acc - static_cast<double>(c.b2) * h.y2;
    acc = acc - static_cast<double>(c.b1) * h.y1;
    h.y2 = h.y1;
    h.y1 = FlushToPositiveZero(static_cast<float>(acc));
    return h.y1;
}

// count steps with fixed coefficients, from input[0] into output[0].
inline void RunBiquad(const BiquadCoefficients &coefficients, BiquadHistory &history,
                      const float *input, float *output, int32_t count)
{
    const BiquadCoefficients c = coefficients;
    BiquadHistory h = history;
    for (int32_t n = 0; n < count; ++n)
        output[n] = BiquadStep(c, h, input[n]);
    history = h;
}

// A history holding an infinity or a NaN would hold it for ever; starting
// again from silence lets the filter recover.
inline bool IsFinite(const BiquadHistory &h)
{
    return std::isfinite(h.x1) && std::isfinite(h.x2) && std::isfinite(h.y1) &&
           std::isfinite(h.y2);
}

// A design that overflowed or met a NaN: every output sample from it is
// infinite or a NaN.
inline bool IsFinite(const BiquadCoefficients &c)
{
    return std::isfinite(c.a0) && std::isfinite(c.a1) && std::isfinite(c.a2) &&
           std::isfinite(c.b1) && std::isfinite(c.b2);
}

} // namespace calvex
