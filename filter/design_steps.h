// The coefficient design written once over the number type F: float for one
// design, a lanes type for several side by side (SSE2 lanes, and AVX lanes
// in a file of its own built for AVX). Included inside an unnamed namespace
// by each file that instantiates it, so that no copy compiled for one
// instruction set stands in for another's. The includer declares before it
// the helpers for float (Select, KeepWhere, ZeroWhere, HoldBelow,
// ExponentFieldIsZero, SqrtTwiceTimes, LookUp); those for a lanes type are
// found beside that type.
// The includer includes coefficient_design.h and filter_tables.h first.
#pragma once

// Every step inline in the one design it belongs to, at both widths: out of
// line, lanes would go through memory at every call.
#define INLINE_DESIGN_STEP inline __attribute__((always_inline))

// The stand-in for "not above zero": the float nearest 1.0e-6.
constexpr float SMALLEST_ARGUMENT = 1.0e-6f;
constexpr float MAX_BANDWIDTH = 20.0f;
constexpr float DB_FLOOR = -40.0f;

// The design is written once over the number type F: float for one design,
// Lanes for LANE_COUNT designs side by side. Conditions are selections, which give
// the same value as the branches they stand for; a selection computes both
// sides, and the side not taken (a division by a zero sine, a look-up of a
// NaN) is thrown away without trapping, as every exception is masked.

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
INLINE_DESIGN_STEP auto IsNonZeroNumber(F value) { return value < F(0.0f) || value > F(0.0f); }

template <class F>
INLINE_DESIGN_STEP F LimitFrequency(F frequency, float half_sample_rate) {
    const F below_half = Select(frequency < F(half_sample_rate), frequency, F(half_sample_rate) - F(1.0f));
    return Select(frequency > F(0.0f), below_half, F(SMALLEST_ARGUMENT));
}

template <class F>
INLINE_DESIGN_STEP F LimitBandwidth(F bandwidth) {
    const F limited = HoldBelow(bandwidth, MAX_BANDWIDTH);
    return Select(bandwidth > F(0.0f), limited, F(SMALLEST_ARGUMENT));
}

// alpha = sin w0 x sinh(ln2 / 2 x BW x w0 / sin w0), every function from the tables.
template <class F>
INLINE_DESIGN_STEP Angle<F> DesignAngle(const FilterTables &tables, F omega, F bandwidth) {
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
INLINE_DESIGN_STEP F Amplitude(const FilterTables &tables, F gain) {
    const F position = gain * F(10.0f) + F(400.0f);
    return LookUp(tables.pow10_table, POW10_TABLE_SIZE, position);
}

template <class F>
INLINE_DESIGN_STEP Unnormalised<F> LowPass(const Angle<F> &w) {
    const F one_minus_c = F(1.0f) - w.cosine;
    return {{one_minus_c * F(0.5f), one_minus_c, one_minus_c * F(0.5f), F(-2.0f) * w.cosine,
             F(1.0f) - w.alpha},
            F(1.0f) + w.alpha};
}

template <class F>
INLINE_DESIGN_STEP Unnormalised<F> HighPass(const Angle<F> &w) {
    const F one_plus_c = F(1.0f) + w.cosine;
    return {{one_plus_c * F(0.5f), F(-1.0f) - w.cosine, one_plus_c * F(0.5f), F(-2.0f) * w.cosine,
             F(1.0f) - w.alpha},
            F(1.0f) + w.alpha};
}

template <class F>
INLINE_DESIGN_STEP Unnormalised<F> BandPass(const Angle<F> &w) {
    return {{w.alpha, F(0.0f), -w.alpha, F(-2.0f) * w.cosine, F(1.0f) - w.alpha}, F(1.0f) + w.alpha};
}

template <class F>
INLINE_DESIGN_STEP Unnormalised<F> Notch(const Angle<F> &w) {
    const F minus_2c = F(-2.0f) * w.cosine;
    return {{F(1.0f), minus_2c, F(1.0f), minus_2c, F(1.0f) - w.alpha}, F(1.0f) + w.alpha};
}

template <class F>
INLINE_DESIGN_STEP Unnormalised<F> Peak(const Angle<F> &w, F a) {
    const F alpha_a = w.alpha * a;
    const F alpha_over_a = w.alpha / a;
    const F minus_2c = F(-2.0f) * w.cosine;
    return {{F(1.0f) + alpha_a, minus_2c, F(1.0f) - alpha_a, minus_2c, F(1.0f) - alpha_over_a},
            F(1.0f) + alpha_over_a};
}

// sqrt(2A) x sin w0: the shelf term at slope 1, the root in double.
template <class F>
INLINE_DESIGN_STEP F ShelfTerm(const Angle<F> &w, F a) { return SqrtTwiceTimes(a, w.sine); }

template <class F>
INLINE_DESIGN_STEP Unnormalised<F> LowShelf(const Angle<F> &w, F a) {
    const F c = w.cosine;
    const F bs = ShelfTerm(w, a);
    const F ap1 = a + F(1.0f);
    const F am1 = a - F(1.0f);
    return {{a * (ap1 - am1 * c + bs), F(2.0f) * a * (am1 - ap1 * c), a * (ap1 - am1 * c - bs),
             F(-2.0f) * (am1 + ap1 * c), ap1 + am1 * c - bs},
            ap1 + am1 * c + bs};
}

template <class F>
INLINE_DESIGN_STEP Unnormalised<F> HighShelf(const Angle<F> &w, F a) {
    const F c = w.cosine;
    const F bs = ShelfTerm(w, a);
    const F ap1 = a + F(1.0f);
    const F am1 = a - F(1.0f);
    return {{a * (ap1 + am1 * c + bs), F(-2.0f) * a * (am1 + ap1 * c), a * (ap1 + am1 * c - bs),
             F(2.0f) * (am1 - ap1 * c), ap1 - am1 * c - bs},
            ap1 - am1 * c + bs};
}

template <class F>
INLINE_DESIGN_STEP bool DesignUnnormalised(const FilterTables &tables, int32_t filter_type, const Angle<F> &w, F gain,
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
INLINE_DESIGN_STEP Coefficients5<F> Normalise(const Unnormalised<F> &design) {
    F normaliser = F(1.0f) / design.divisor;
    normaliser = ZeroWhere(ExponentFieldIsZero(normaliser), normaliser);
    const Coefficients5<F> &c = design.coefficients;
    return {c.a0 * normaliser, c.a1 * normaliser, c.a2 * normaliser, c.b1 * normaliser,
            c.b2 * normaliser};
}

template <class F>
INLINE_DESIGN_STEP bool Design(const FilterTables &tables, int32_t filter_type, const DesignRate &rate, F frequency,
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
INLINE_DESIGN_STEP MappedControls<F> MapControls(const FilterTables &tables, bool volts, F f, F b, F g) {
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
INLINE_DESIGN_STEP bool DesignFromControls(const FilterTables &tables, int32_t filter_type,
                                           const DesignRate &rate, bool volts, F f, F b, F g,
                                           Coefficients5<F> *out) {
    const MappedControls<F> mapped = MapControls(tables, volts, f, b, g);
    return Design(tables, filter_type, rate, mapped.frequency, mapped.bandwidth, mapped.gain, out);
}
