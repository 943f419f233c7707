#include "coefficient_design.h"

#include "filter_tables.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace calvex {

namespace {

// The stand-in for "not above zero": the float nearest 1.0e-6.
constexpr float SMALLEST_ARGUMENT = 1.0e-6f;
constexpr float MAX_BANDWIDTH = 20.0f;
constexpr float DB_FLOOR = -40.0f;

struct Unnormalised {
    BiquadCoefficients coefficients;
    float divisor;
};

// The sine-dependent terms of the design, shared by every type.
struct Angle {
    float cosine;
    float sine;
    float alpha;
};

bool IsZeroOrNaN(float value) { return !(value < 0.0f || value > 0.0f); }

bool ExponentFieldIsZero(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x7F800000u) == 0;
}

float LimitFrequency(float frequency, float half_sample_rate) {
    if (!(frequency > 0.0f)) {
        return SMALLEST_ARGUMENT;
    }
    if (!(frequency < half_sample_rate)) {
        return half_sample_rate - 1.0f;
    }
    return frequency;
}

float LimitBandwidth(float bandwidth) {
    if (!(bandwidth > 0.0f)) {
        return SMALLEST_ARGUMENT;
    }
    return bandwidth > MAX_BANDWIDTH ? MAX_BANDWIDTH : bandwidth;
}

// alpha = sin w0 x sinh(ln2 / 2 x BW x w0 / sin w0), every function from the tables.
Angle DesignAngle(float omega, float bandwidth) {
    const float position = omega * SIN_TABLE_RES;
    Angle angle;
    angle.sine = LookUp(sin_table, SIN_TABLE_SIZE, position);
    angle.cosine = LookUp(sin_table, SIN_TABLE_SIZE, COS_INDEX_OFFSET + position);
    if (IsZeroOrNaN(angle.sine)) {
        angle.alpha = 0.0f;
        return angle;
    }
    float t = LN2_HALF * bandwidth * omega / angle.sine;
    if (t > SINH_ARG_MAX) {
        t = SINH_ARG_MAX;
    }
    const float sinh_t = LookUp(sinh_table, SINH_TABLE_SIZE, t * SINH_TABLE_RES);
    angle.alpha = angle.sine * sinh_t;
    return angle;
}

// 10^(gain / 40), the cookbook's A.
float Amplitude(float gain) {
    const float position = gain * 10.0f + 400.0f;
    return LookUp(pow10_table, POW10_TABLE_SIZE, position);
}

Unnormalised LowPass(const Angle &w) {
    const float one_minus_c = 1.0f - w.cosine;
    return {{one_minus_c * 0.5f, one_minus_c, one_minus_c * 0.5f, -2.0f * w.cosine, 1.0f - w.alpha},
            1.0f + w.alpha};
}

Unnormalised HighPass(const Angle &w) {
    const float one_plus_c = 1.0f + w.cosine;
    return {{one_plus_c * 0.5f, -1.0f - w.cosine, one_plus_c * 0.5f, -2.0f * w.cosine, 1.0f - w.alpha},
            1.0f + w.alpha};
}

Unnormalised BandPass(const Angle &w) {
    return {{w.alpha, 0.0f, -w.alpha, -2.0f * w.cosine, 1.0f - w.alpha}, 1.0f + w.alpha};
}

Unnormalised Notch(const Angle &w) {
    const float minus_2c = -2.0f * w.cosine;
    return {{1.0f, minus_2c, 1.0f, minus_2c, 1.0f - w.alpha}, 1.0f + w.alpha};
}

Unnormalised Peak(const Angle &w, float a) {
    const float alpha_a = w.alpha * a;
    const float alpha_over_a = w.alpha / a;
    const float minus_2c = -2.0f * w.cosine;
    return {{1.0f + alpha_a, minus_2c, 1.0f - alpha_a, minus_2c, 1.0f - alpha_over_a},
            1.0f + alpha_over_a};
}

// sqrt(2A) x sin w0: the shelf term at slope 1, the root in double.
float ShelfTerm(const Angle &w, float a) {
    return static_cast<float>(std::sqrt(2.0 * static_cast<double>(a)) * static_cast<double>(w.sine));
}

Unnormalised LowShelf(const Angle &w, float a) {
    const float c = w.cosine;
    const float bs = ShelfTerm(w, a);
    const float ap1 = a + 1.0f;
    const float am1 = a - 1.0f;
    return {{a * (ap1 - am1 * c + bs), 2.0f * a * (am1 - ap1 * c), a * (ap1 - am1 * c - bs),
             -2.0f * (am1 + ap1 * c), ap1 + am1 * c - bs},
            ap1 + am1 * c + bs};
}

Unnormalised HighShelf(const Angle &w, float a) {
    const float c = w.cosine;
    const float bs = ShelfTerm(w, a);
    const float ap1 = a + 1.0f;
    const float am1 = a - 1.0f;
    return {{a * (ap1 + am1 * c + bs), -2.0f * a * (am1 + ap1 * c), a * (ap1 + am1 * c - bs),
             2.0f * (am1 - ap1 * c), ap1 - am1 * c - bs},
            ap1 - am1 * c + bs};
}

bool DesignUnnormalised(int32_t filter_type, const Angle &w, float gain, Unnormalised *out) {
    switch (filter_type) {
    case FILTER_LP: *out = LowPass(w); return true;
    case FILTER_HP: *out = HighPass(w); return true;
    case FILTER_BP: *out = BandPass(w); return true;
    case FILTER_NOTCH: *out = Notch(w); return true;
    case FILTER_EQ_PEAK: *out = Peak(w, Amplitude(gain)); return true;
    case FILTER_LOW_SHELF: *out = LowShelf(w, Amplitude(gain)); return true;
    case FILTER_HIGH_SHELF: *out = HighShelf(w, Amplitude(gain)); return true;
    default: return false;
    }
}

// A normaliser too small to be a normal float silences the filter instead of
// carrying denormals through the recursion.
void Normalise(const Unnormalised &design, BiquadCoefficients *out) {
    float normaliser = 1.0f / design.divisor;
    if (ExponentFieldIsZero(normaliser)) {
        normaliser = 0.0f;
    }
    out->a0 = design.coefficients.a0 * normaliser;
    out->a1 = design.coefficients.a1 * normaliser;
    out->a2 = design.coefficients.a2 * normaliser;
    out->b1 = design.coefficients.b1 * normaliser;
    out->b2 = design.coefficients.b2 * normaliser;
}

} // namespace

bool DesignCoefficients(int32_t filter_type, const DesignRate &rate, float frequency,
                        float bandwidth, float gain, BiquadCoefficients *out) {
    const float f = LimitFrequency(frequency, rate.half_sample_rate);
    const float bw = LimitBandwidth(bandwidth);
    const float omega = f * rate.radians_per_hz;
    const Angle angle = DesignAngle(omega, bw);
    Unnormalised design;
    if (!DesignUnnormalised(filter_type, angle, gain, &design)) {
        return false;
    }
    Normalise(design, out);
    return true;
}

float VoltsPositionToHz(float position) {
    return LookUpClampedIndex(volts_to_hz_table, VOLTS_TO_HZ_TABLE_SIZE, position);
}

float VoltsToOctaves(float sample) {
    const float u = sample * 10.0f + 1.0f;
    if (u > 0.0f) {
        return 22.0f / u - 2.0f;
    }
    return 20.0f;
}

float VoltsToDb(float sample) {
    if (sample > 0.0f) {
        return LookUpClampedIndex(volts_to_db_table, VOLTS_TO_DB_TABLE_SIZE, sample * 1000.0f);
    }
    return DB_FLOOR;
}

} // namespace calvex
