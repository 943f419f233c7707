// A model of the Calvex filter module, one sample at a time, written from the
// module's description and sharing no code with filter/: its own tables,
// design, mappings, change test, loops, settings and rounding modes. The
// randomized comparison drives it beside the library, bit for bit.
//
// Where the description leaves a choice to the module, the model makes the
// module's: the sine table runs two entries further (to 4.72 radians), so
// that the cosine of every frequency below half the sample rate is inside
// it; the table look-ups of the design hold their argument inside the
// table; a table position beyond the 32-bit integers has fraction 0; a design
// that is not finite is made again at the next sample whose controls are all
// numbers; a history that is not finite at the end of a call starts again
// from zero; the recurrence sums in double.
#pragma once

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include <xmmintrin.h>

#include "support/plugs.h"

namespace filter_model {

constexpr int32_t PLUGS = filter_plugs::PLUG_COUNT;
constexpr int32_t FILTER_TYPE_PLUG = filter_plugs::FILTER_TYPE, OUTPUT_PLUG = filter_plugs::OUTPUT,
                  INPUT_MODE_PLUG = filter_plugs::INPUT_MODE, QUALITY_PLUG = filter_plugs::QUALITY;
constexpr int32_t CUSTOM = filter_plugs::CUSTOM;
constexpr int32_t STATIC = 0, ONE_CHANGE = 1, STREAMING = 2;

// Arithmetic written between two of these stays on its side of a change of
// rounding mode.
template <class T>
inline void Fence(T &value)
{
    __asm__ __volatile__("" : "+m"(value) : : "memory");
}

inline uint32_t BitsOf(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

inline bool ExponentFieldZero(float value) { return (BitsOf(value) & 0x7F800000u) == 0; }

// Sets the rounding of the SSE unit, where every float and double operation
// of both builds is made, for the life of the object: fesetround sets the
// x87 unit's too and takes 1.5 us a call in the 32-bit build under wine, and
// the model switches at every sample. The modes are <cfenv>'s names.
class Rounding {
public:
    explicit Rounding(int mode) : m_before(_mm_getcsr())
    {
        _mm_setcsr((m_before & ~ROUNDING_BITS) | RoundingBits(mode));
    }
    ~Rounding() { _mm_setcsr(m_before); }
    Rounding(const Rounding &) = delete;
    Rounding &operator=(const Rounding &) = delete;

private:
    static constexpr uint32_t ROUNDING_BITS = 0x6000u;
    static uint32_t RoundingBits(int mode)
    {
        switch (mode) {
        case FE_DOWNWARD: return 0x2000u;
        case FE_UPWARD: return 0x4000u;
        case FE_TOWARDZERO: return 0x6000u;
        default: return 0u;
        }
    }
    uint32_t m_before;
};

// ---- One rounding of an exact sum ----

// The exact a + b (doubles) as s + e: s the sum rounded to nearest, e what
// that rounding lost (Knuth's two-sum, exact in rounding to nearest).
struct ExactSum {
    double s, e;
};

inline ExactSum TwoSum(double a, double b)
{
    const Rounding nearest(FE_TONEAREST);
    double s = a + b;
    Fence(s);
    double bb = s - a;
    Fence(bb);
    double e = (a - (s - bb)) + (b - bb);
    Fence(e);
    return {s, e};
}

// The float that `mode` rounds s + e to, where s + e is exact and e at most
// half an ulp of s. Every float is a double, so when s is no float, s + e
// lies strictly between the same two floats as s; when s is one, e says on
// which side of it s + e lies.
inline float RoundOnce(ExactSum x, int mode)
{
    if (x.e == 0.0 || !(std::fabs(x.s) <= 3.4028234663852886e38)) {
        const Rounding rounding(mode);
        double s = x.s;
        Fence(s);
        float once = static_cast<float>(s);
        Fence(once);
        return once;
    }
    float below, above;
    {
        const Rounding down(FE_DOWNWARD);
        double s = x.s;
        Fence(s);
        below = static_cast<float>(s);
        Fence(below);
    }
    {
        const Rounding up(FE_UPWARD);
        double s = x.s;
        Fence(s);
        above = static_cast<float>(s);
        Fence(above);
    }
    if (below == above) {
        if (x.e > 0.0)
            above = std::nextafter(below, INFINITY);
        else
            below = std::nextafter(above, -INFINITY);
    }
    switch (mode) {
    case FE_DOWNWARD: return below;
    case FE_UPWARD: return above;
    case FE_TOWARDZERO: return below >= 0.0f ? below : above;
    default: {
        // The midpoint of two neighbouring floats is a double; s + e is not on it.
        const Rounding nearest(FE_TONEAREST);
        double middle = (static_cast<double>(below) + static_cast<double>(above)) * 0.5;
        Fence(middle);
        return x.s > middle || (x.s == middle && x.e > 0.0) ? above : below;
    }
    }
}

// a x b + c rounded once, for floats whose product is exact in double.
inline float ProductSumRoundedOnce(float a, float b, float c, int mode)
{
    return RoundOnce(TwoSum(static_cast<double>(a) * b, c), mode);
}

// ---- Tables and constants ----

constexpr int32_t VOLTS_TO_HZ_SIZE = 11000, VOLTS_TO_DB_SIZE = 1000, SIN_SIZE = 473,
                  SINH_SIZE = 870, POW10_SIZE = 800;

struct Tables {
    std::vector<float> volts_to_hz, volts_to_db, sin, sinh, pow10;
};

// Filled as an open does, to nearest.
inline Tables TablesFor(float half_sample_rate)
{
    const Rounding nearest(FE_TONEAREST);
    Tables t;
    const float limit = static_cast<float>(0.99 * static_cast<double>(half_sample_rate));
    for (int32_t i = 0; i < VOLTS_TO_HZ_SIZE; ++i) {
        const float hz = static_cast<float>(440.0 * std::pow(2.0, (i - 5000) * 0.002 - 5.0));
        t.volts_to_hz.push_back(limit <= hz ? limit : hz);
    }
    t.volts_to_db.push_back(-40.0f);
    for (int32_t i = 1; i < VOLTS_TO_DB_SIZE; ++i) {
        const float db = static_cast<float>(std::log10(i * 0.002) * 20.0 * 5.0);
        t.volts_to_db.push_back(db > -40.0f ? db : -40.0f);
    }
    for (int32_t i = 0; i < SIN_SIZE; ++i)
        t.sin.push_back(static_cast<float>(std::sin(i / 100.0)));
    for (int32_t i = 0; i < SINH_SIZE; ++i)
        t.sinh.push_back(static_cast<float>(std::sinh(i / 10.0)));
    for (int32_t i = 0; i < POW10_SIZE; ++i)
        t.pow10.push_back(static_cast<float>(std::pow(10.0, (i - 400) * 0.0025)));
    return t;
}

struct Constants {
    float sin_res = 100.0f, sinh_res = 10.0f, pi = 3.1415927f;
    float sinh_arg_max, two_pi, cos_index_offset, ln2_half;
    Constants()
    {
        const Rounding nearest(FE_TONEAREST);
        sinh_arg_max = 870.0f / sinh_res - 2.0f;
        two_pi = pi * 2.0f;
        cos_index_offset = pi * 0.5f * sin_res;
        ln2_half = static_cast<float>(std::log(2.0) * 0.5);
    }
};

// A float's integer part in the rounding in force (toward zero under the
// design word), with the module's answers where there is no 32-bit one.
struct Position {
    int32_t index;
    float fraction;
};

inline Position PositionOf(float u)
{
    if (u != u)
        return {0, u};
    if (u >= 2147483648.0f)
        return {INT32_MAX, 0.0f};
    if (u < -2147483648.0f)
        return {INT32_MIN, 0.0f};
    // Converted in the SSE unit's rounding.
    const int32_t i = _mm_cvtss_si32(_mm_set_ss(u));
    float fraction = u - static_cast<float>(i);
    Fence(fraction);
    return {i, fraction};
}

inline float Interpolate(const std::vector<float> &table, int32_t i, float fraction)
{
    float difference = table[i + 1] - table[i];
    Fence(difference);
    float scaled = difference * fraction;
    Fence(scaled);
    return scaled + table[i];
}

// The design's look-ups: the argument held to the table first.
inline float DesignLookUp(const std::vector<float> &table, float u)
{
    const float last = static_cast<float>(table.size() - 1);
    if (u > last)
        u = last;
    if (u < 0.0f)
        u = 0.0f;
    int32_t i = PositionOf(u).index;
    if (i > static_cast<int32_t>(table.size()) - 2)
        i = static_cast<int32_t>(table.size()) - 2;
    if (i < 0)
        i = 0;
    float fraction = u - static_cast<float>(i);
    Fence(fraction);
    return Interpolate(table, i, fraction);
}

// The volts look-ups: the fraction from the unclamped index.
inline float VoltsLookUp(const std::vector<float> &table, float u)
{
    const Position p = PositionOf(u);
    int32_t i = p.index;
    if (i < 0)
        i = 0;
    if (i > static_cast<int32_t>(table.size()) - 2)
        i = static_cast<int32_t>(table.size()) - 2;
    return Interpolate(table, i, p.fraction);
}

// ---- The design ----

struct Coefficients {
    float a0 = 0, a1 = 0, a2 = 0, b1 = 0, b2 = 0;
};

inline bool Finite(const Coefficients &c)
{
    return std::isfinite(c.a0) && std::isfinite(c.a1) && std::isfinite(c.a2) && std::isfinite(c.b1) &&
           std::isfinite(c.b2);
}

struct Rate {
    float sample_rate, half, radians_per_hz;
};

inline Rate RateOf(float sample_rate, const Constants &k)
{
    const Rounding nearest(FE_TONEAREST);
    Rate r;
    r.sample_rate = sample_rate;
    r.half = sample_rate * 0.5f;
    Fence(r.half);
    r.radians_per_hz = k.two_pi / sample_rate;
    Fence(r.radians_per_hz);
    return r;
}

// Every product, sum and quotient rounded to float as it is made, in the
// rounding in force. Answers false (nothing written) for Custom and unknown
// types.
inline bool Design(const Tables &t, const Constants &k, const Rate &rate, int32_t type, float f, float bw,
                   float gain, Coefficients *out)
{
    if (!(f > 0.0f))
        f = 1.0e-6f;
    else if (!(f < rate.half)) {
        f = rate.half - 1.0f;
        Fence(f);
    }
    if (!(bw > 0.0f))
        bw = 1.0e-6f;
    else if (bw > 20.0f)
        bw = 20.0f;
    float w0 = f * rate.radians_per_hz;
    Fence(w0);
    float u = w0 * k.sin_res;
    Fence(u);
    const float s = DesignLookUp(t.sin, u);
    float cu = k.cos_index_offset + u;
    Fence(cu);
    const float c = DesignLookUp(t.sin, cu);
    const bool sine_usable = s < 0.0f || s > 0.0f;
    float alpha = 0.0f;
    if (sine_usable) {
        float tt = k.ln2_half * bw;
        Fence(tt);
        tt = tt * w0;
        Fence(tt);
        tt = tt / s;
        Fence(tt);
        if (tt > k.sinh_arg_max)
            tt = k.sinh_arg_max;
        float su = tt * k.sinh_res;
        Fence(su);
        const float h = DesignLookUp(t.sinh, su);
        alpha = s * h;
        Fence(alpha);
    }
    float A = 1.0f;
    if (type >= 4 && type <= 6) {
        float p = gain * 10.0f;
        Fence(p);
        p = p + 400.0f;
        Fence(p);
        A = DesignLookUp(t.pow10, p);
    }
    // Every operation rounds to float as it is made (no contraction).
    float a0, a1, a2, b1, b2, d;
    switch (type) {
    case 0: {
        const float one_minus_c = 1.0f - c;
        a0 = one_minus_c * 0.5f; a1 = one_minus_c; a2 = one_minus_c * 0.5f;
        b1 = -2.0f * c; b2 = 1.0f - alpha; d = 1.0f + alpha;
        break;
    }
    case 1: {
        const float one_plus_c = 1.0f + c;
        a0 = one_plus_c * 0.5f; a1 = -1.0f - c; a2 = one_plus_c * 0.5f;
        b1 = -2.0f * c; b2 = 1.0f - alpha; d = 1.0f + alpha;
        break;
    }
    case 2:
        a0 = alpha; a1 = 0.0f; a2 = -alpha; b1 = -2.0f * c; b2 = 1.0f - alpha; d = 1.0f + alpha;
        break;
    case 3:
        a0 = 1.0f; a1 = -2.0f * c; a2 = 1.0f; b1 = -2.0f * c; b2 = 1.0f - alpha; d = 1.0f + alpha;
        break;
    case 4: {
        const float alpha_a = alpha * A, alpha_over_a = alpha / A;
        a0 = 1.0f + alpha_a; a1 = -2.0f * c; a2 = 1.0f - alpha_a;
        b1 = -2.0f * c; b2 = 1.0f - alpha_over_a; d = 1.0f + alpha_over_a;
        break;
    }
    case 5:
    case 6: {
        const float bs = static_cast<float>(std::sqrt(2.0 * static_cast<double>(A)) * static_cast<double>(s));
        const float ap1 = A + 1.0f, am1 = A - 1.0f;
        if (type == 5) {
            a0 = A * ((ap1 - am1 * c) + bs);
            a1 = 2.0f * A * (am1 - ap1 * c);
            a2 = A * ((ap1 - am1 * c) - bs);
            b1 = -2.0f * (am1 + ap1 * c);
            b2 = (ap1 + am1 * c) - bs;
            d = (ap1 + am1 * c) + bs;
        } else {
            a0 = A * ((ap1 + am1 * c) + bs);
            a1 = -2.0f * A * (am1 + ap1 * c);
            a2 = A * ((ap1 + am1 * c) - bs);
            b1 = 2.0f * (am1 - ap1 * c);
            b2 = (ap1 - am1 * c) - bs;
            d = (ap1 - am1 * c) + bs;
        }
        break;
    }
    default:
        return false;
    }
    float n = 1.0f / d;
    Fence(n);
    if (ExponentFieldZero(n))
        n = 0.0f;
    Coefficients r;
    r.a0 = a0 * n; r.a1 = a1 * n; r.a2 = a2 * n; r.b1 = b1 * n; r.b2 = b2 * n;
    Fence(r);
    *out = r;
    return true;
}

// ---- The module ----

struct History {
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};

// One scenario's module: settings, pins, remembered values, coefficients and
// history, driven call by call with the control samples of absolute positions.
class Module {
public:
    // Opened at `sample_rate` (tables in `tables`, filled for it).
    Module(const Tables &tables, float sample_rate) : m_tables(tables), m_rate(RateOf(sample_rate, m_k))
    {
        const Rounding nearest(FE_TONEAREST);
        Design(m_tables, m_k, m_rate, m_filter_type, 1000.0f, 3.0f, 0.0f, &m_c);
        for (int32_t &state : m_state)
            state = STATIC;
    }

    // A pin-status event, carried out: the value stored for a list plug,
    // then the loop chosen.
    void Status(int32_t pin, int32_t state, int32_t value)
    {
        m_state[pin] = state;
        const int32_t list = value & 0xFFFF;
        if (pin == FILTER_TYPE_PLUG)
            m_filter_type = list;
        if (pin == INPUT_MODE_PLUG)
            m_input_mode = list;
        if (pin == QUALITY_PLUG)
            m_quality = list;
        bool streaming = state == STREAMING;
        for (int32_t i = 0; i <= 9; ++i)
            streaming = streaming || m_state[i] == STREAMING;
        const bool setting = pin == FILTER_TYPE_PLUG || pin == INPUT_MODE_PLUG || pin == QUALITY_PLUG;
        if (setting && m_filter_type != CUSTOM && (m_input_mode == 1 || pin == INPUT_MODE_PLUG))
            m_prev_f = m_prev_b = m_prev_g = 0.0f;
        if (state == ONE_CHANGE)
            m_state[pin] = STATIC;
        (void)streaming; // idle runs the loop the settings choose, so the output is the same
    }

    // The controls and input of every sample position of the scenario.
    struct Samples {
        const std::vector<float> *input, *freq, *bandwidth, *gain, *custom[5];
    };

    // One call of the installed loop over [from, from + count).
    void Run(const Samples &s, int32_t from, int32_t count, float *out)
    {
        const bool custom = m_filter_type == CUSTOM;
        const bool volts = m_input_mode == 1;
        if (m_quality == 0) {
            if (custom) {
                CopyCustom(s, from);
                Steps(s, from, count, out, FE_TONEAREST, [](int32_t) {});
            } else {
                if (Stale(s, from))
                    Redesign(s, from, volts, FE_TONEAREST);
                Steps(s, from, count, out, FE_TONEAREST, [](int32_t) {});
            }
        } else if (custom) {
            Steps(s, from, count, out, FE_TONEAREST, [&](int32_t n) { CopyCustom(s, n); });
        } else {
            Steps(s, from, count, out, FE_TOWARDZERO, [&](int32_t n) {
                if (Stale(s, n))
                    Redesign(s, n, volts, FE_TOWARDZERO);
            });
        }
        if (!(std::isfinite(m_h.x1) && std::isfinite(m_h.x2) && std::isfinite(m_h.y1) &&
              std::isfinite(m_h.y2)))
            m_h = History{};
    }

private:
    static bool Differs(float a, float b) { return a < b || a > b; }

    bool Stale(const Samples &s, int32_t k) const
    {
        const float f = (*s.freq)[k], b = (*s.bandwidth)[k], g = (*s.gain)[k];
        return Differs(f, m_prev_f) || Differs(b, m_prev_b) || Differs(g, m_prev_g) ||
               m_filter_type != m_coef_filter_type || (!Finite(m_c) && f == f && b == b && g == g);
    }

    // position_mode: the rounding the frequency position is made in (the
    // saved word's in Economy, the design word's in Fast).
    void Redesign(const Samples &s, int32_t k, bool volts, int position_mode)
    {
        float f = (*s.freq)[k], b = (*s.bandwidth)[k], g = (*s.gain)[k];
        m_prev_f = f;
        m_prev_b = b;
        m_prev_g = g;
        const float position = volts ? ProductSumRoundedOnce(f, 5000.0f, 5000.0f, position_mode) : 0.0f;
        const Rounding toward_zero(FE_TOWARDZERO);
        Fence(f);
        Fence(b);
        Fence(g);
        float hz, octaves, db;
        if (volts) {
            hz = VoltsLookUp(m_tables.volts_to_hz, position);
            const float u = ProductSumRoundedOnce(b, 10.0f, 1.0f, FE_TOWARDZERO);
            if (u > 0.0f) {
                octaves = 22.0f / u;
                Fence(octaves);
                octaves = octaves - 2.0f;
            } else {
                octaves = 20.0f;
            }
            if (g > 0.0f) {
                float w = g * 1000.0f;
                Fence(w);
                db = VoltsLookUp(m_tables.volts_to_db, w);
            } else {
                db = -40.0f;
            }
        } else {
            hz = f * 10.0f;
            octaves = b * 10.0f;
            db = g * 10.0f;
        }
        Fence(hz);
        Fence(octaves);
        Fence(db);
        Design(m_tables, m_k, m_rate, m_filter_type, hz, octaves, db, &m_c);
        Fence(m_c);
        m_coef_filter_type = m_filter_type;
    }

    void CopyCustom(const Samples &s, int32_t k)
    {
        const Rounding nearest(FE_TONEAREST);
        m_c.a0 = (*s.custom[0])[k] * 10.0f;
        m_c.a1 = (*s.custom[1])[k] * 10.0f;
        m_c.a2 = (*s.custom[2])[k] * 10.0f;
        m_c.b1 = (*s.custom[3])[k] * 10.0f;
        m_c.b2 = (*s.custom[4])[k] * 10.0f;
        Fence(m_c);
    }

    template <class BeforeStep>
    void Steps(const Samples &s, int32_t from, int32_t count, float *out, int mode, BeforeStep before)
    {
        for (int32_t n = from; n < from + count; ++n) {
            before(n);
            const Rounding rounding(mode);
            float x = (*s.input)[n];
            Coefficients c = m_c;
            History h = m_h;
            Fence(x);
            Fence(c);
            Fence(h);
            double acc = static_cast<double>(c.a2) * h.x2;
            acc = acc + static_cast<double>(c.a1) * h.x1;
            acc = acc + static_cast<double>(c.a0) * x;
            acc = acc - static_cast<double>(c.b2) * h.y2;
            acc = acc - static_cast<double>(c.b1) * h.y1;
            float y = static_cast<float>(acc);
            Fence(y);
            if (ExponentFieldZero(y))
                y = 0.0f;
            m_h = History{x, h.x1, y, h.y1};
            out[n - from] = y;
        }
    }

    Constants m_k;
    const Tables &m_tables;
    Rate m_rate;
    int32_t m_state[PLUGS];
    int32_t m_filter_type = 0, m_coef_filter_type = 0, m_input_mode = 0, m_quality = 0;
    float m_prev_f = 0, m_prev_b = 0, m_prev_g = 0;
    Coefficients m_c;
    History m_h;
};

} // namespace filter_model
