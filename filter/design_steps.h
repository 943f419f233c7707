// The coefficient design written once over the number type F: float for one
// design, the kernel set's Lanes for LANE_COUNT designs side by side. The
// helpers for float are here; those for Lanes are found beside that type
// (lanes_sse2.h, lanes_avx.h). Built into the set's namespace, in each set
// whose kernels use it (kernel_set.h).
//
// Conditions are selections, which give the same value as the branches they
// stand for; a selection computes both sides, and the side not taken (a
// division by a zero sine, a look-up of a NaN) is thrown away without
// trapping, as every exception is masked.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "coefficient_design.h"
#include "filter_tables.h"
#include "kernel_set.h"

namespace calvex::CALVEX_KERNEL_SET {

// The scalar look-ups and mapping, beside the lanes' ones of the same names.
using calvex::LookUp;
using calvex::LookUpClampedIndex;
using calvex::VoltsFrequencyPosition;

// The selections and steps for float.
inline float Select(bool condition, float if_true, float if_false)
{
    return condition ? if_true : if_false;
}
inline float KeepWhere(bool condition, float value) { return condition ? value : 0.0f; }
inline float ZeroWhere(bool condition, float value) { return condition ? 0.0f : value; }
inline float HoldBelow(float value, float limit) { return value > limit ? limit : value; }

inline bool ExponentFieldIsZero(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x7F800000u) == 0;
}

inline float SqrtTwiceTimes(float a, float b)
{
    return static_cast<float>(std::sqrt(2.0 * static_cast<double>(a)) * static_cast<double>(b));
}

template <class F>
struct Coefficients5 {
    F a0, a1, a2, b1, b2;
};

template <class F>
struct Unnormalised {
    Coefficients5<F> coefficients;
    F divisor;
};

// The sine-dependent terms of the design, shared by every type.
template <class F>
struct Angle {
    F cosine;
    F sine;
    F alpha;
};

template <class F>
CALVEX_KERNEL_INLINE auto IsNonZeroNumber(F value) { return value < F(0.0f) || value > F(0.0f); }

template <class F>
CALVEX_KERNEL_INLINE F LimitFrequency(F frequency, float half_sample_rate) {
    const F below_half = Select(frequency < F(half_sample_rate), frequency, F(half_sample_rate) - F(1.0f));
    return Select(frequency > F(0.0f), below_half, F(SMALLEST_ARGUMENT));
}

template <class F>
CALVEX_KERNEL_INLINE F LimitBandwidth(F bandwidth) {
    const F limited = HoldBelow(bandwidth, MAX_BANDWIDTH);
    return Select(bandwidth > F(0.0f), limited, F(SMALLEST_ARGUMENT));
}

// alpha = sin w0 x sinh(ln2 / 2 x BW x w0 / sin w0), every function from the tables.
template <class F>
CALVEX_KERNEL_INLINE Angle<F> DesignAngle(const FilterTables &tables, F omega, F bandwidth) {
    const F position = omega * F(SIN_TABLE_RES);
    Angle<F> angle;
    angle.sine = LookUp(tables.sin_table, SIN_TABLE_SIZE, position);
    angle.cosine = LookUp(tables.sin_table, SIN_TABLE_SIZE, F(COS_INDEX_OFFSET) + position);
    F t = F(LN2_HALF) * bandwidth * omega / angle.sine;
    t = HoldBelow(t, SINH_ARG_MAX);
    const F sinh_t = LookUp(tables.sinh_table, SINH_TABLE_SIZE, t * F(SINH_TABLE_RES));
    angle.alpha = KeepWhere(IsNonZeroNumber(angle.sine), angle.sine * sinh_t);
    return angle;
}

// 10^(gain / 40), the cookbook's A.
template <class F>
CALVEX_KERNEL_INLINE F Amplitude(const FilterTables &tables, F gain) {
    const F position = gain * F(10.0f) + F(400.0f);
    return LookUp(tables.pow10_table, POW10_TABLE_SIZE, position);
}

template <class F>
CALVEX_KERNEL_INLINE Unnormalised<F> LowPass(const Angle<F> &w) {
    const F one_minus_c = F(1.0f) - w.cosine;
    return {{one_minus_c * F(0.5f), one_minus_c, one_minus_c * F(0.5f), F(-2.0f) * w.cosine,
             F(1.0f) - w.alpha},
            F(1.0f) + w.alpha};
}

template <class F>
CALVEX_KERNEL_INLINE Unnormalised<F> HighPass(const Angle<F> &w) {
    const F one_plus_c = F(1.0f) + w.cosine;
    return {{one_plus_c * F(0.5f), F(-1.0f) - w.cosine, one_plus_c * F(0.5f), F(-2.0f) * w.cosine,
             F(1.0f) - w.alpha},
            F(1.0f) + w.alpha};
}

template <class F>
CALVEX_KERNEL_INLINE Unnormalised<F> BandPass(const Angle<F> &w) {
    return {{w.alpha, F(0.0f), -w.alpha, F(-2.0f) * w.cosine, F(1.0f) - w.alpha}, F(1.0f) + w.alpha};
}

template <class F>
CALVEX_KERNEL_INLINE Unnormalised<F> Notch(const Angle<F> &w) {
    const F minus_2c = F(-2.0f) * w.cosine;
    return {{F(1.0f), minus_2c, F(1.0f), minus_2c, F(1.0f) - w.alpha}, F(1.0f) + w.alpha};
}

template <class F>
CALVEX_KERNEL_INLINE Unnormalised<F> Peak(const Angle<F> &w, F a) {
    const F alpha_a = w.alpha * a;
    const F alpha_over_a = w.alpha / a;
    const F minus_2c = F(-2.0f) * w.cosine;
    return {{F(1.0f) + alpha_a, minus_2c, F(1.0f) - alpha_a, minus_2c, F(1.0f) - alpha_over_a},
            F(1.0f) + alpha_over_a};
}

// sqrt(2A) x sin w0: the shelf term at slope 1, the root in double.
template <class F>
CALVEX_KERNEL_INLINE F ShelfTerm(const Angle<F> &w, F a) { return SqrtTwiceTimes(a, w.sine); }

template <class F>
CALVEX_KERNEL_INLINE Unnormalised<F> LowShelf(const Angle<F> &w, F a) {
    const F c = w.cosine;
    const F bs = ShelfTerm(w, a);
    const F ap1 = a + F(1.0f);
    const F am1 = a - F(1.0f);
    return {{a * (ap1 - am1 * c + bs), F(2.0f) * a * (am1 - ap1 * c), a * (ap1 - am1 * c - bs),
             F(-2.0f) * (am1 + ap1 * c), ap1 + am1 * c - bs},
            ap1 + am1 * c + bs};
}

template <class F>
CALVEX_KERNEL_INLINE Unnormalised<F> HighShelf(const Angle<F> &w, F a) {
    const F c = w.cosine;
    const F bs = ShelfTerm(w, a);
    const F ap1 = a + F(1.0f);
    const F am1 = a - F(1.0f);
    return {{a * (ap1 + am1 * c + bs), F(-2.0f) * a * (am1 + ap1 * c), a * (ap1 + am1 * c - bs),
             F(2.0f) * (am1 - ap1 * c), ap1 - am1 * c - bs},
            ap1 - am1 * c + bs};
}

template <class F>
CALVEX_KERNEL_INLINE bool DesignUnnormalised(const FilterTables &tables, int32_t filter_type, const Angle<F> &w, F gain,
                        Unnormalised<F> *out) {
    switch (filter_type) {
    case FILTER_LP: *out = LowPass(w); return true;
    case FILTER_HP: *out = HighPass(w); return true;
    case FILTER_BP: *out = BandPass(w); return true;
    case FILTER_NOTCH: *out = Notch(w); return true;
    case FILTER_EQ_PEAK: *out = Peak(w, Amplitude(tables, gain)); return true;
    case FILTER_LOW_SHELF: *out = LowShelf(w, Amplitude(tables, gain)); return true;
    case FILTER_HIGH_SHELF: *out = HighShelf(w, Amplitude(tables, gain)); return true;
    default: return false;
    }
}

// A normaliser too small to be a normal float silences the filter instead of
// carrying denormals through the recursion.
template <class F>
CALVEX_KERNEL_INLINE Coefficients5<F> Normalise(const Unnormalised<F> &design) {
    F normaliser = F(1.0f) / design.divisor;
    normaliser = ZeroWhere(ExponentFieldIsZero(normaliser), normaliser);
    const Coefficients5<F> &c = design.coefficients;
    return {c.a0 * normaliser, c.a1 * normaliser, c.a2 * normaliser, c.b1 * normaliser,
            c.b2 * normaliser};
}

template <class F>
CALVEX_KERNEL_INLINE bool Design(const FilterTables &tables, int32_t filter_type, const DesignRate &rate, F frequency,
            F bandwidth, F gain, Coefficients5<F> *out) {
    const F f = LimitFrequency(frequency, rate.half_sample_rate);
    const F bw = LimitBandwidth(bandwidth);
    const F omega = f * F(rate.radians_per_hz);
    const Angle<F> angle = DesignAngle(tables, omega, bw);
    Unnormalised<F> design;
    if (!DesignUnnormalised(tables, filter_type, angle, gain, &design)) {
        return false;
    }
    *out = Normalise(design);
    return true;
}

// The control samples mapped as the Fast loops map them (HzModeValue, or
// VoltsFrequencyPosition, VoltsPositionToHz, VoltsToOctaves and VoltsToDb
// with their selections): the frequency, bandwidth and gain the design takes.
template <class F>
struct MappedControls {
    F frequency, bandwidth, gain;
};

template <class F>
CALVEX_KERNEL_INLINE MappedControls<F> MapControls(const FilterTables &tables, bool volts, F f, F b, F g) {
    if (volts) {
        f = LookUpClampedIndex(tables.volts_to_hz_table, VOLTS_TO_HZ_TABLE_SIZE, VoltsFrequencyPosition(f));
        // u rounds its product and its sum apart, unlike t; that differs
        // from one rounding only where u comes out below 1 (a negative
        // sample), and there 22 / u - 2 is above 20 octaves either way,
        // which the design holds at 20 (checked over every float).
        const F u = b * F(10.0f) + F(1.0f);
        b = Select(u > F(0.0f), F(22.0f) / u - F(2.0f), F(20.0f));
        const F db = LookUpClampedIndex(tables.volts_to_db_table, VOLTS_TO_DB_TABLE_SIZE, g * F(1000.0f));
        g = Select(g > F(0.0f), db, F(DB_FLOOR));
    } else {
        f = f * F(10.0f);
        b = b * F(10.0f);
        g = g * F(10.0f);
    }
    return {f, b, g};
}

// The control samples mapped, then designed.
template <class F>
CALVEX_KERNEL_INLINE bool DesignFromControls(const FilterTables &tables, int32_t filter_type,
                                           const DesignRate &rate, bool volts, F f, F b, F g,
                                           Coefficients5<F> *out) {
    const MappedControls<F> mapped = MapControls(tables, volts, f, b, g);
    return Design(tables, filter_type, rate, mapped.frequency, mapped.bandwidth, mapped.gain, out);
}

} // namespace calvex::CALVEX_KERNEL_SET
