// The SSE2 kernel set's lanes: floats computed side by side with SSE2, each
// lane with exactly the IEEE operation the scalar code makes on one float
// (add, subtract, multiply, divide, compare, conversions in the rounding in
// force), so that the design written once over a number type
// (design_steps.h) gives the same bits at either width. No fused operations:
// the build keeps contraction off and SSE2 has none.
//
// Eight lanes in two registers: one design is a long chain of dependent
// steps, and two registers' chains side by side keep the machine busy where
// one would leave it waiting.
#pragma once

#include <cstdint>

#include <emmintrin.h>

#include "biquad_step.h"
#include "coefficient_design.h"
#include "kernel_set.h"

#if !defined(CALVEX_KERNEL_SET_SSE2)
#error "lanes_sse2.h belongs to the SSE2 kernel set"
#endif

namespace calvex::CALVEX_KERNEL_SET {

constexpr int32_t LANE_WORDS = 2;
static_assert(4 * LANE_WORDS == LANE_COUNT, "two SSE2 registers hold a group");

struct Lanes {
    __m128 v[LANE_WORDS];
    CALVEX_KERNEL_INLINE Lanes()
    {
        for (__m128 &word : v)
            word = _mm_setzero_ps();
    }
    // A constant in every lane; implicit, so formulas mix floats and lanes.
    CALVEX_KERNEL_INLINE Lanes(float value)
    {
        for (__m128 &word : v)
            word = _mm_set1_ps(value);
    }
    static CALVEX_KERNEL_INLINE Lanes Load(const float *lanes)
    {
        Lanes loaded;
        for (int32_t w = 0; w < LANE_WORDS; ++w)
            loaded.v[w] = _mm_loadu_ps(lanes + 4 * w);
        return loaded;
    }
    CALVEX_KERNEL_INLINE void Store(float *lanes) const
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
CALVEX_KERNEL_INLINE Lanes EachWord(Lanes a, Lanes b, Operation operation)
{
    Lanes result;
    for (int32_t w = 0; w < LANE_WORDS; ++w)
        result.v[w] = operation(a.v[w], b.v[w]);
    return result;
}

template <class Operation>
CALVEX_KERNEL_INLINE LaneMask EachWordMask(Lanes a, Lanes b, Operation operation)
{
    LaneMask result;
    for (int32_t w = 0; w < LANE_WORDS; ++w)
        result.m[w] = operation(a.v[w], b.v[w]);
    return result;
}

CALVEX_KERNEL_INLINE Lanes operator+(Lanes a, Lanes b)
{
    return EachWord(a, b, [](__m128 x, __m128 y) { return _mm_add_ps(x, y); });
}
CALVEX_KERNEL_INLINE Lanes operator-(Lanes a, Lanes b)
{
    return EachWord(a, b, [](__m128 x, __m128 y) { return _mm_sub_ps(x, y); });
}
CALVEX_KERNEL_INLINE Lanes operator*(Lanes a, Lanes b)
{
    return EachWord(a, b, [](__m128 x, __m128 y) { return _mm_mul_ps(x, y); });
}
CALVEX_KERNEL_INLINE Lanes operator/(Lanes a, Lanes b)
{
    return EachWord(a, b, [](__m128 x, __m128 y) { return _mm_div_ps(x, y); });
}
// Flips the sign bit, as the scalar negation does.
CALVEX_KERNEL_INLINE Lanes operator-(Lanes a)
{
    return EachWord(a, Lanes(-0.0f), [](__m128 x, __m128 y) { return _mm_xor_ps(x, y); });
}

// Ordered comparisons: false in a lane holding a NaN, as in scalar code.
CALVEX_KERNEL_INLINE LaneMask operator>(Lanes a, Lanes b)
{
    return EachWordMask(a, b, [](__m128 x, __m128 y) { return _mm_cmpgt_ps(x, y); });
}
CALVEX_KERNEL_INLINE LaneMask operator<(Lanes a, Lanes b)
{
    return EachWordMask(a, b, [](__m128 x, __m128 y) { return _mm_cmplt_ps(x, y); });
}
CALVEX_KERNEL_INLINE LaneMask operator>=(Lanes a, Lanes b)
{
    return EachWordMask(a, b, [](__m128 x, __m128 y) { return _mm_cmpge_ps(x, y); });
}
CALVEX_KERNEL_INLINE LaneMask operator||(LaneMask a, LaneMask b)
{
    LaneMask result;
    for (int32_t w = 0; w < LANE_WORDS; ++w)
        result.m[w] = _mm_or_ps(a.m[w], b.m[w]);
    return result;
}
CALVEX_KERNEL_INLINE LaneMask operator!(LaneMask a)
{
    const __m128 all = _mm_castsi128_ps(_mm_set1_epi32(-1));
    LaneMask result;
    for (int32_t w = 0; w < LANE_WORDS; ++w)
        result.m[w] = _mm_xor_ps(a.m[w], all);
    return result;
}

CALVEX_KERNEL_INLINE __m128 SelectWord(__m128 condition, __m128 if_true, __m128 if_false)
{
    return _mm_or_ps(_mm_and_ps(condition, if_true), _mm_andnot_ps(condition, if_false));
}

CALVEX_KERNEL_INLINE Lanes Select(LaneMask condition, Lanes if_true, Lanes if_false)
{
    Lanes result;
    for (int32_t w = 0; w < LANE_WORDS; ++w)
        result.v[w] = SelectWord(condition.m[w], if_true.v[w], if_false.v[w]);
    return result;
}

// value where the condition holds, else +0 (the selection with a zero, in
// one operation).
CALVEX_KERNEL_INLINE Lanes KeepWhere(LaneMask condition, Lanes value)
{
    Lanes result;
    for (int32_t w = 0; w < LANE_WORDS; ++w)
        result.v[w] = _mm_and_ps(condition.m[w], value.v[w]);
    return result;
}
CALVEX_KERNEL_INLINE Lanes ZeroWhere(LaneMask condition, Lanes value)
{
    Lanes result;
    for (int32_t w = 0; w < LANE_WORDS; ++w)
        result.v[w] = _mm_andnot_ps(condition.m[w], value.v[w]);
    return result;
}

// Select(value > limit, limit, value), a NaN kept, in one operation: minps
// answers its second operand where either is a NaN.
CALVEX_KERNEL_INLINE Lanes HoldBelow(Lanes value, float limit)
{
    return EachWord(Lanes(limit), value, [](__m128 x, __m128 y) { return _mm_min_ps(x, y); });
}

// Bit i set where values[i + 1] differs from values[i], for i below
// LANE_COUNT (reads LANE_COUNT + 1 values): ordered and unequal, so a NaN
// differs from nothing, as the scalar "a < b || a > b".
CALVEX_KERNEL_INLINE uint32_t GroupDiffersFromBefore(const float *values)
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
CALVEX_KERNEL_INLINE __m128 ExponentFieldIsZeroWord(__m128 value)
{
    const __m128i exponent = _mm_and_si128(_mm_castps_si128(value), _mm_set1_epi32(0x7F800000));
    return _mm_castsi128_ps(_mm_cmpeq_epi32(exponent, _mm_setzero_si128()));
}

CALVEX_KERNEL_INLINE LaneMask ExponentFieldIsZero(Lanes value)
{
    LaneMask result;
    for (int32_t w = 0; w < LANE_WORDS; ++w)
        result.m[w] = ExponentFieldIsZeroWord(value.v[w]);
    return result;
}

// float(sqrt(2 x double(a)) x double(b)) lane by lane: each step in double,
// as the scalar expression computes it.
CALVEX_KERNEL_INLINE __m128 SqrtTwiceTimesWord(__m128 a, __m128 b)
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

CALVEX_KERNEL_INLINE Lanes SqrtTwiceTimes(Lanes a, Lanes b) { return EachWord(a, b, SqrtTwiceTimesWord); }

// The two look-ups of filter_tables.h lane by lane, each lane bit for bit
// the scalar look-up of its argument.

// Each lane's pair T[i], T[i+1] read in one load, four lanes' pairs then
// spread into the low and the high entries.
CALVEX_KERNEL_INLINE __m128 InterpolateWord(const float *table, __m128i index, __m128 fraction)
{
    // Unsigned: every index is 0 or more, and an unsigned one needs no sign
    // extension to address with.
    alignas(16) uint32_t at[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(at), index);
    const __m128 pair0 = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(table + at[0])));
    const __m128 pair1 = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(table + at[1])));
    const __m128 pair2 = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(table + at[2])));
    const __m128 pair3 = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(table + at[3])));
    const __m128 pairs01 = _mm_unpacklo_ps(pair0, pair1);
    const __m128 pairs23 = _mm_unpacklo_ps(pair2, pair3);
    const __m128 low = _mm_movelh_ps(pairs01, pairs23);
    const __m128 high = _mm_movehl_ps(pairs23, pairs01);
    return _mm_add_ps(low, _mm_mul_ps(_mm_sub_ps(high, low), fraction));
}

// maxps and minps answer their second operand where either is a NaN, so
// max(0, u) and min(last, ..) are the scalar "u < 0" and "u > last" tests,
// NaN kept. The index is min(u, size-2) converted (a NaN lane reads entry
// size-2 and stays a NaN through its fraction); converting in the rounding
// in force is monotonic, so it is the scalar lrintf index held to size-2.
CALVEX_KERNEL_INLINE __m128 LookUpWord(const float *table, int32_t size, __m128 u)
{
    u = _mm_min_ps(_mm_set1_ps(static_cast<float>(size - 1)), _mm_max_ps(_mm_setzero_ps(), u));
    const __m128i index = _mm_cvtps_epi32(_mm_min_ps(u, _mm_set1_ps(static_cast<float>(size - 2))));
    return InterpolateWord(table, index, _mm_sub_ps(u, _mm_cvtepi32_ps(index)));
}

// The fraction from the unheld conversion; out of the int32 range (where
// every float is a whole number) it is 0. The index is u held to
// 0 .. size-2 (a NaN to 0) and then converted, which is the scalar index
// held, as above.
CALVEX_KERNEL_INLINE __m128 LookUpClampedIndexWord(const float *table, int32_t size, __m128 u)
{
    const __m128 above = _mm_cmpge_ps(u, _mm_set1_ps(2147483648.0f));
    const __m128 below = _mm_cmplt_ps(u, _mm_set1_ps(-2147483648.0f));
    const __m128i raw = _mm_cvtps_epi32(u);
    const __m128 fraction = _mm_andnot_ps(_mm_or_ps(above, below), _mm_sub_ps(u, _mm_cvtepi32_ps(raw)));
    const __m128 held = _mm_min_ps(_mm_max_ps(u, _mm_setzero_ps()), _mm_set1_ps(static_cast<float>(size - 2)));
    return InterpolateWord(table, _mm_cvtps_epi32(held), fraction);
}

CALVEX_KERNEL_INLINE Lanes LookUp(const float *table, int32_t size, Lanes u)
{
    Lanes result;
    for (int32_t w = 0; w < LANE_WORDS; ++w)
        result.v[w] = LookUpWord(table, size, u.v[w]);
    return result;
}

CALVEX_KERNEL_INLINE Lanes LookUpClampedIndex(const float *table, int32_t size, Lanes u)
{
    Lanes result;
    for (int32_t w = 0; w < LANE_WORDS; ++w)
        result.v[w] = LookUpClampedIndexWord(table, size, u.v[w]);
    return result;
}

// As VoltsFrequencyPosition (coefficient_design.h): two lanes' positions in
// double at a time, as the scalar one makes them.
CALVEX_KERNEL_INLINE __m128d DoubleVoltsPosition(__m128d sample)
{
    const __m128d scale = _mm_set1_pd(5000.0);
    return _mm_add_pd(_mm_mul_pd(sample, scale), scale);
}

CALVEX_KERNEL_INLINE Lanes VoltsFrequencyPosition(Lanes samples)
{
    Lanes result;
    for (int32_t w = 0; w < LANE_WORDS; ++w) {
        // Widened to double and narrowed again, two lanes at a time.
        const __m128 s = samples.v[w];
        const __m128 low = _mm_cvtpd_ps(DoubleVoltsPosition(_mm_cvtps_pd(s)));
        const __m128 high = _mm_cvtpd_ps(DoubleVoltsPosition(_mm_cvtps_pd(_mm_movehl_ps(s, s))));
        result.v[w] = _mm_movelh_ps(low, high);
    }
    return result;
}

// ---- The designed run's steps at this width (designed_run.cpp) ----

// Two floats from memory widened to double, exactly.
CALVEX_KERNEL_INLINE __m128d WidenedPair(const float *pair)
{
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(pair))));
}

// For each sample j of a whole group, feed[j] = a2 x2 + a1 x1 + a0 x in
// double, summed in this order, and b1[j], b2[j] widened (arrays aligned to
// 32 bytes): two samples at a time.
CALVEX_KERNEL_INLINE void FeedForwardSums(const CoefficientLanes &c, const BiquadHistory &history,
                                          const float *input, double *feed, double *b1, double *b2)
{
    for (int32_t j = 0; j < LANE_COUNT; j += 2) {
        const __m128d x2 = j == 0 ? _mm_set_pd(history.x1, history.x2) : WidenedPair(input + j - 2);
        const __m128d x1 = j == 0 ? _mm_set_pd(input[0], history.x1) : WidenedPair(input + j - 1);
        __m128d acc = _mm_mul_pd(WidenedPair(c.a2 + j), x2);
        acc = _mm_add_pd(acc, _mm_mul_pd(WidenedPair(c.a1 + j), x1));
        acc = _mm_add_pd(acc, _mm_mul_pd(WidenedPair(c.a0 + j), WidenedPair(input + j)));
        _mm_store_pd(feed + j, acc);
        _mm_store_pd(b1 + j, WidenedPair(c.b1 + j));
        _mm_store_pd(b2 + j, WidenedPair(c.b2 + j));
    }
}

} // namespace calvex::CALVEX_KERNEL_SET
