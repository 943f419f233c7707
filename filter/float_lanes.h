// Floats computed side by side with SSE2, each lane with exactly the IEEE
// operation the scalar code makes on one float (add, subtract, multiply,
// divide, compare, conversions in the rounding in force), so that the design
// written once over a number type gives the same bits at either width. No
// fused operations: the build keeps contraction off and SSE2 has none.
//
// Eight lanes in two registers: one design is a long chain of dependent
// steps, and two registers' chains side by side keep the machine busy where
// one would leave it waiting.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#define CALVEX_HAVE_LANES 1
#include <emmintrin.h>

// Inline wherever used: a lane operation out of line passes its operands
// through memory.
#define CALVEX_LANE_INLINE inline __attribute__((always_inline))

namespace calvex {

constexpr int32_t LANE_WORDS = 2;
constexpr int32_t LANE_COUNT = 4 * LANE_WORDS;

struct Lanes {
    __m128 v[LANE_WORDS];
    CALVEX_LANE_INLINE Lanes()
    {
        for (__m128 &word : v)
            word = _mm_setzero_ps();
    }
    // A constant in every lane; implicit, so formulas mix floats and lanes.
    CALVEX_LANE_INLINE Lanes(float value)
    {
        for (__m128 &word : v)
            word = _mm_set1_ps(value);
    }
    static CALVEX_LANE_INLINE Lanes Load(const float *lanes)
    {
        Lanes loaded;
        for (int32_t w = 0; w < LANE_WORDS; ++w)
            loaded.v[w] = _mm_loadu_ps(lanes + 4 * w);
        return loaded;
    }
    CALVEX_LANE_INLINE void Store(float *lanes) const
    {
        for (int32_t w = 0; w < LANE_WORDS; ++w)
            _mm_storeu_ps(lanes + 4 * w, v[w]);
    }
};

// All bits set in a lane where a comparison holds.
struct LaneMask {
    __m128 m[LANE_WORDS];
};

// Applies a two-operand SSE operation word by word (through lambdas: the
// intrinsics have no address to pass).
template <class Operation>
CALVEX_LANE_INLINE Lanes EachWord(Lanes a, Lanes b, Operation operation)
{
    Lanes result;
    for (int32_t w = 0; w < LANE_WORDS; ++w)
        result.v[w] = operation(a.v[w], b.v[w]);
    return result;
}

template <class Operation>
CALVEX_LANE_INLINE LaneMask EachWordMask(Lanes a, Lanes b, Operation operation)
{
    LaneMask result;
    for (int32_t w = 0; w < LANE_WORDS; ++w)
        result.m[w] = operation(a.v[w], b.v[w]);
    return result;
}

CALVEX_LANE_INLINE Lanes operator+(Lanes a, Lanes b)
{
    return EachWord(a, b, [](__m128 x, __m128 y) { return _mm_add_ps(x, y); });
}
CALVEX_LANE_INLINE Lanes operator-(Lanes a, Lanes b)
{
    return EachWord(a, b, [](__m128 x, __m128 y) { return _mm_sub_ps(x, y); });
}
CALVEX_LANE_INLINE Lanes operator*(Lanes a, Lanes b)
{
    return EachWord(a, b, [](__m128 x, __m128 y) { return _mm_mul_ps(x, y); });
}
CALVEX_LANE_INLINE Lanes operator/(Lanes a, Lanes b)
{
    return EachWord(a, b, [](__m128 x, __m128 y) { return _mm_div_ps(x, y); });
}
// Flips the sign bit, as the scalar negation does.
CALVEX_LANE_INLINE Lanes operator-(Lanes a)
{
    return EachWord(a, Lanes(-0.0f), [](__m128 x, __m128 y) { return _mm_xor_ps(x, y); });
}

// Ordered comparisons: false in a lane holding a NaN, as in scalar code.
CALVEX_LANE_INLINE LaneMask operator>(Lanes a, Lanes b)
{
    return EachWordMask(a, b, [](__m128 x, __m128 y) { return _mm_cmpgt_ps(x, y); });
}
CALVEX_LANE_INLINE LaneMask operator<(Lanes a, Lanes b)
{
    return EachWordMask(a, b, [](__m128 x, __m128 y) { return _mm_cmplt_ps(x, y); });
}
CALVEX_LANE_INLINE LaneMask operator>=(Lanes a, Lanes b)
{
    return EachWordMask(a, b, [](__m128 x, __m128 y) { return _mm_cmpge_ps(x, y); });
}
CALVEX_LANE_INLINE LaneMask operator||(LaneMask a, LaneMask b)
{
    LaneMask result;
    for (int32_t w = 0; w < LANE_WORDS; ++w)
        result.m[w] = _mm_or_ps(a.m[w], b.m[w]);
    return result;
}
CALVEX_LANE_INLINE LaneMask operator!(LaneMask a)
{
    const __m128 all = _mm_castsi128_ps(_mm_set1_epi32(-1));
    LaneMask result;
    for (int32_t w = 0; w < LANE_WORDS; ++w)
        result.m[w] = _mm_xor_ps(a.m[w], all);
    return result;
}

CALVEX_LANE_INLINE __m128 SelectWord(__m128 condition, __m128 if_true, __m128 if_false)
{
    return _mm_or_ps(_mm_and_ps(condition, if_true), _mm_andnot_ps(condition, if_false));
}

CALVEX_LANE_INLINE Lanes Select(LaneMask condition, Lanes if_true, Lanes if_false)
{
    Lanes result;
    for (int32_t w = 0; w < LANE_WORDS; ++w)
        result.v[w] = SelectWord(condition.m[w], if_true.v[w], if_false.v[w]);
    return result;
}

// value where the condition holds, else +0 (the selection with a zero, in
// one operation).
CALVEX_LANE_INLINE Lanes KeepWhere(LaneMask condition, Lanes value)
{
    Lanes result;
    for (int32_t w = 0; w < LANE_WORDS; ++w)
        result.v[w] = _mm_and_ps(condition.m[w], value.v[w]);
    return result;
}
CALVEX_LANE_INLINE Lanes ZeroWhere(LaneMask condition, Lanes value)
{
    Lanes result;
    for (int32_t w = 0; w < LANE_WORDS; ++w)
        result.v[w] = _mm_andnot_ps(condition.m[w], value.v[w]);
    return result;
}

// Select(value > limit, limit, value), a NaN kept, in one operation: minps
// answers its second operand where either is a NaN.
CALVEX_LANE_INLINE Lanes HoldBelow(Lanes value, float limit)
{
    return EachWord(Lanes(limit), value, [](__m128 x, __m128 y) { return _mm_min_ps(x, y); });
}

// Bit i set where values[i + 1] differs from values[i], for i below
// LANE_COUNT (reads LANE_COUNT + 1 values): ordered and unequal, so a NaN
// differs from nothing, as the scalar "a < b || a > b".
CALVEX_LANE_INLINE uint32_t DiffersFromBefore(const float *values)
{
    uint32_t mask = 0;
    for (int32_t w = 0; w < LANE_WORDS; ++w) {
        const __m128 now = _mm_loadu_ps(values + 4 * w + 1);
        const __m128 before = _mm_loadu_ps(values + 4 * w);
        const __m128 differs = _mm_or_ps(_mm_cmplt_ps(now, before), _mm_cmpgt_ps(now, before));
        mask |= static_cast<uint32_t>(_mm_movemask_ps(differs)) << (4 * w);
    }
    return mask;
}

// Lanes whose exponent field is zero (zeros and subnormals).
CALVEX_LANE_INLINE __m128 ExponentFieldIsZeroWord(__m128 value)
{
    const __m128i exponent = _mm_and_si128(_mm_castps_si128(value), _mm_set1_epi32(0x7F800000));
    return _mm_castsi128_ps(_mm_cmpeq_epi32(exponent, _mm_setzero_si128()));
}

CALVEX_LANE_INLINE LaneMask ExponentFieldIsZero(Lanes value)
{
    LaneMask result;
    for (int32_t w = 0; w < LANE_WORDS; ++w)
        result.m[w] = ExponentFieldIsZeroWord(value.v[w]);
    return result;
}

// float(sqrt(2 x double(a)) x double(b)) lane by lane: each step in double,
// as the scalar expression computes it.
CALVEX_LANE_INLINE __m128 SqrtTwiceTimesWord(__m128 a, __m128 b)
{
    const __m128d two = _mm_set1_pd(2.0);
    const __m128d a_low = _mm_cvtps_pd(a);
    const __m128d a_high = _mm_cvtps_pd(_mm_movehl_ps(a, a));
    const __m128d b_low = _mm_cvtps_pd(b);
    const __m128d b_high = _mm_cvtps_pd(_mm_movehl_ps(b, b));
    const __m128 low = _mm_cvtpd_ps(_mm_mul_pd(_mm_sqrt_pd(_mm_mul_pd(two, a_low)), b_low));
    const __m128 high = _mm_cvtpd_ps(_mm_mul_pd(_mm_sqrt_pd(_mm_mul_pd(two, a_high)), b_high));
    return _mm_movelh_ps(low, high);
}

CALVEX_LANE_INLINE Lanes SqrtTwiceTimes(Lanes a, Lanes b) { return EachWord(a, b, SqrtTwiceTimesWord); }

} // namespace calvex

#endif
