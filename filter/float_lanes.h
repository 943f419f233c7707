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

namespace calvex {

constexpr int32_t LANE_WORDS = 2;
constexpr int32_t LANE_COUNT = 4 * LANE_WORDS;

struct Lanes {
    __m128 v[LANE_WORDS];
    Lanes() : v{_mm_setzero_ps(), _mm_setzero_ps()} {}
    Lanes(__m128 low, __m128 high) : v{low, high} {}
    // A constant in every lane; implicit, so formulas mix floats and lanes.
    Lanes(float value) : v{_mm_set1_ps(value), _mm_set1_ps(value)} {}
    static Lanes Load(const float *lanes) { return {_mm_loadu_ps(lanes), _mm_loadu_ps(lanes + 4)}; }
    void Store(float *lanes) const
    {
        _mm_storeu_ps(lanes, v[0]);
        _mm_storeu_ps(lanes + 4, v[1]);
    }
};

// All bits set in a lane where a comparison holds.
struct LaneMask {
    __m128 m[LANE_WORDS];
};

// Applies a two-operand SSE operation word by word (through lambdas: the
// intrinsics have no address to pass).
template <class Operation>
inline Lanes EachWord(Lanes a, Lanes b, Operation operation)
{
    return {operation(a.v[0], b.v[0]), operation(a.v[1], b.v[1])};
}

template <class Operation>
inline LaneMask EachWordMask(Lanes a, Lanes b, Operation operation)
{
    return {{operation(a.v[0], b.v[0]), operation(a.v[1], b.v[1])}};
}

inline Lanes operator+(Lanes a, Lanes b)
{
    return EachWord(a, b, [](__m128 x, __m128 y) { return _mm_add_ps(x, y); });
}
inline Lanes operator-(Lanes a, Lanes b)
{
    return EachWord(a, b, [](__m128 x, __m128 y) { return _mm_sub_ps(x, y); });
}
inline Lanes operator*(Lanes a, Lanes b)
{
    return EachWord(a, b, [](__m128 x, __m128 y) { return _mm_mul_ps(x, y); });
}
inline Lanes operator/(Lanes a, Lanes b)
{
    return EachWord(a, b, [](__m128 x, __m128 y) { return _mm_div_ps(x, y); });
}
// Flips the sign bit, as the scalar negation does.
inline Lanes operator-(Lanes a)
{
    return EachWord(a, Lanes(-0.0f), [](__m128 x, __m128 y) { return _mm_xor_ps(x, y); });
}

// Ordered comparisons: false in a lane holding a NaN, as in scalar code.
inline LaneMask operator>(Lanes a, Lanes b)
{
    return EachWordMask(a, b, [](__m128 x, __m128 y) { return _mm_cmpgt_ps(x, y); });
}
inline LaneMask operator<(Lanes a, Lanes b)
{
    return EachWordMask(a, b, [](__m128 x, __m128 y) { return _mm_cmplt_ps(x, y); });
}
inline LaneMask operator>=(Lanes a, Lanes b)
{
    return EachWordMask(a, b, [](__m128 x, __m128 y) { return _mm_cmpge_ps(x, y); });
}
inline LaneMask operator||(LaneMask a, LaneMask b)
{
    return {{_mm_or_ps(a.m[0], b.m[0]), _mm_or_ps(a.m[1], b.m[1])}};
}
inline LaneMask operator!(LaneMask a)
{
    const __m128 all = _mm_castsi128_ps(_mm_set1_epi32(-1));
    return {{_mm_xor_ps(a.m[0], all), _mm_xor_ps(a.m[1], all)}};
}

inline __m128 SelectWord(__m128 condition, __m128 if_true, __m128 if_false)
{
    return _mm_or_ps(_mm_and_ps(condition, if_true), _mm_andnot_ps(condition, if_false));
}

inline Lanes Select(LaneMask condition, Lanes if_true, Lanes if_false)
{
    return {SelectWord(condition.m[0], if_true.v[0], if_false.v[0]),
            SelectWord(condition.m[1], if_true.v[1], if_false.v[1])};
}

// Lanes whose exponent field is zero (zeros and subnormals).
inline __m128 ExponentFieldIsZeroWord(__m128 value)
{
    const __m128i exponent = _mm_and_si128(_mm_castps_si128(value), _mm_set1_epi32(0x7F800000));
    return _mm_castsi128_ps(_mm_cmpeq_epi32(exponent, _mm_setzero_si128()));
}

inline LaneMask ExponentFieldIsZero(Lanes value)
{
    return {{ExponentFieldIsZeroWord(value.v[0]), ExponentFieldIsZeroWord(value.v[1])}};
}

// float(sqrt(2 x double(a)) x double(b)) lane by lane: each step in double,
// as the scalar expression computes it.
inline __m128 SqrtTwiceTimesWord(__m128 a, __m128 b)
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

inline Lanes SqrtTwiceTimes(Lanes a, Lanes b) { return EachWord(a, b, SqrtTwiceTimesWord); }

} // namespace calvex

#endif
