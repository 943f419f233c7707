// The lane design of coefficient_design.cpp again, eight lanes in one AVX
// register, and the whole designed run around it: built for AVX (no fused
// operations: none are enabled, and contraction is off), and run only where
// the machine and the system have AVX (ChooseDesignedRun). Each lane makes
// the same IEEE operations in the same order as the scalar design, in the
// rounding in force, as the SSE2 lanes do, and the recurrence the same
// operations as its SSE2 build; everything here has internal linkage, so
// that no copy built for AVX can stand in for a function that the rest of
// the library calls.
#include "coefficient_design.h"
#include "designed_run.h"
#include "filter_tables.h"

#if defined(__AVX__)
#include <immintrin.h>

namespace calvex {

namespace {

#define WIDE_INLINE inline __attribute__((always_inline))

struct WideLanes {
    __m256 v;
    WIDE_INLINE WideLanes() : v(_mm256_setzero_ps()) {}
    WIDE_INLINE WideLanes(__m256 value) : v(value) {}
    // A constant in every lane; implicit, so formulas mix floats and lanes.
    WIDE_INLINE WideLanes(float value) : v(_mm256_set1_ps(value)) {}
};

struct WideMask {
    __m256 m;
};

static_assert(LANE_COUNT == 8, "one AVX register holds a group");

WIDE_INLINE WideLanes operator+(WideLanes a, WideLanes b) { return _mm256_add_ps(a.v, b.v); }
WIDE_INLINE WideLanes operator-(WideLanes a, WideLanes b) { return _mm256_sub_ps(a.v, b.v); }
WIDE_INLINE WideLanes operator*(WideLanes a, WideLanes b) { return _mm256_mul_ps(a.v, b.v); }
WIDE_INLINE WideLanes operator/(WideLanes a, WideLanes b) { return _mm256_div_ps(a.v, b.v); }
WIDE_INLINE WideLanes operator-(WideLanes a) { return _mm256_xor_ps(a.v, _mm256_set1_ps(-0.0f)); }

// The predicates of SSE2's cmpltps, cmpgtps and cmpgeps: ordered, signalling.
WIDE_INLINE WideMask operator>(WideLanes a, WideLanes b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_GT_OS)}; }
WIDE_INLINE WideMask operator<(WideLanes a, WideLanes b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_LT_OS)}; }
WIDE_INLINE WideMask operator||(WideMask a, WideMask b) { return {_mm256_or_ps(a.m, b.m)}; }

WIDE_INLINE WideLanes Select(WideMask condition, WideLanes if_true, WideLanes if_false)
{
    return _mm256_or_ps(_mm256_and_ps(condition.m, if_true.v), _mm256_andnot_ps(condition.m, if_false.v));
}
WIDE_INLINE WideLanes KeepWhere(WideMask condition, WideLanes value) { return _mm256_and_ps(condition.m, value.v); }
WIDE_INLINE WideLanes ZeroWhere(WideMask condition, WideLanes value) { return _mm256_andnot_ps(condition.m, value.v); }
WIDE_INLINE WideLanes HoldBelow(WideLanes value, float limit) { return _mm256_min_ps(_mm256_set1_ps(limit), value.v); }

// The exponent field masked out is zero, or a float with a non-zero exponent
// and nothing else (never a subnormal): a float comparison with zero tells
// them apart, which AVX has at this width where it has no integer one.
WIDE_INLINE WideMask ExponentFieldIsZero(WideLanes value)
{
    const __m256 exponent = _mm256_and_ps(value.v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7F800000)));
    return {_mm256_cmp_ps(exponent, _mm256_setzero_ps(), _CMP_EQ_OQ)};
}

// float(sqrt(2 x double(a)) x double(b)) lane by lane, each step in double.
WIDE_INLINE __m128 SqrtTwiceTimesHalf(__m128 a, __m128 b)
{
    const __m256d product = _mm256_mul_pd(_mm256_sqrt_pd(_mm256_mul_pd(_mm256_set1_pd(2.0), _mm256_cvtps_pd(a))),
                                          _mm256_cvtps_pd(b));
    return _mm256_cvtpd_ps(product);
}
WIDE_INLINE WideLanes SqrtTwiceTimes(WideLanes a, WideLanes b)
{
    const __m128 low = SqrtTwiceTimesHalf(_mm256_castps256_ps128(a.v), _mm256_castps256_ps128(b.v));
    const __m128 high = SqrtTwiceTimesHalf(_mm256_extractf128_ps(a.v, 1), _mm256_extractf128_ps(b.v, 1));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
}

// Each lane's pair T[i], T[i+1] in one load, spread into the low and the
// high entries four lanes at a time, as the SSE2 look-up does (written again
// here rather than shared, so that nothing built for AVX has external
// linkage).
WIDE_INLINE void SpreadPairs(const float *table, const uint32_t *at, __m128 *low, __m128 *high)
{
    const __m128 pair0 = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(table + at[0])));
    const __m128 pair1 = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(table + at[1])));
    const __m128 pair2 = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(table + at[2])));
    const __m128 pair3 = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(table + at[3])));
    const __m128 pairs01 = _mm_unpacklo_ps(pair0, pair1);
    const __m128 pairs23 = _mm_unpacklo_ps(pair2, pair3);
    *low = _mm_movelh_ps(pairs01, pairs23);
    *high = _mm_movehl_ps(pairs23, pairs01);
}

// The four indices of a word, taken out in registers where there are enough
// of them (x86-64): the loads are what the design has most of. The 32-bit
// build has too few general registers to hold them, so there they go through
// memory in one store, which is cheaper than extracting them one by one only
// to spill them.
WIDE_INLINE void IndicesOf(__m128i index, uint32_t *at)
{
#if defined(__x86_64__)
    const uint64_t low = static_cast<uint64_t>(_mm_cvtsi128_si64(index));
    const uint64_t high = static_cast<uint64_t>(_mm_extract_epi64(index, 1));
    at[0] = static_cast<uint32_t>(low);
    at[1] = static_cast<uint32_t>(low >> 32);
    at[2] = static_cast<uint32_t>(high);
    at[3] = static_cast<uint32_t>(high >> 32);
#else
    _mm_storeu_si128(reinterpret_cast<__m128i *>(at), index);
#endif
}

WIDE_INLINE __m256 Interpolate(const float *table, __m256i index, __m256 fraction)
{
    uint32_t at[8];
    IndicesOf(_mm256_castsi256_si128(index), at);
    IndicesOf(_mm256_extractf128_si256(index, 1), at + 4);
    __m128 low0, high0, low1, high1;
    SpreadPairs(table, at, &low0, &high0);
    SpreadPairs(table, at + 4, &low1, &high1);
    const __m256 low = _mm256_insertf128_ps(_mm256_castps128_ps256(low0), low1, 1);
    const __m256 high = _mm256_insertf128_ps(_mm256_castps128_ps256(high0), high1, 1);
    return _mm256_add_ps(low, _mm256_mul_ps(_mm256_sub_ps(high, low), fraction));
}

// As LookUpWord (filter_tables.h), eight lanes at a time.
WIDE_INLINE WideLanes LookUp(const float *table, int32_t size, WideLanes argument)
{
    const __m256 u = _mm256_min_ps(_mm256_set1_ps(static_cast<float>(size - 1)),
                                   _mm256_max_ps(_mm256_setzero_ps(), argument.v));
    const __m256i index = _mm256_cvtps_epi32(_mm256_min_ps(u, _mm256_set1_ps(static_cast<float>(size - 2))));
    return Interpolate(table, index, _mm256_sub_ps(u, _mm256_cvtepi32_ps(index)));
}

// As LookUpClampedIndexWord.
WIDE_INLINE WideLanes LookUpClampedIndex(const float *table, int32_t size, WideLanes argument)
{
    const __m256 u = argument.v;
    const __m256 above = _mm256_cmp_ps(u, _mm256_set1_ps(2147483648.0f), _CMP_GE_OS);
    const __m256 below = _mm256_cmp_ps(u, _mm256_set1_ps(-2147483648.0f), _CMP_LT_OS);
    const __m256i raw = _mm256_cvtps_epi32(u);
    const __m256 fraction = _mm256_andnot_ps(_mm256_or_ps(above, below), _mm256_sub_ps(u, _mm256_cvtepi32_ps(raw)));
    const __m256 held = _mm256_min_ps(_mm256_max_ps(u, _mm256_setzero_ps()),
                                      _mm256_set1_ps(static_cast<float>(size - 2)));
    return Interpolate(table, _mm256_cvtps_epi32(held), fraction);
}

#include "design_steps.h"

WIDE_INLINE void Store(WideLanes lanes, float *out) { _mm256_storeu_ps(out, lanes.v); }

WIDE_INLINE bool DesignLanesOfControls(const FilterTables &tables, int32_t filter_type,
                                       const DesignRate &rate, bool volts, const float *freq,
                                       const float *bandwidth, const float *gain, CoefficientLanes *out)
{
    Coefficients5<WideLanes> c;
    if (!DesignFromControls(tables, filter_type, rate, volts, WideLanes(_mm256_loadu_ps(freq)),
                            WideLanes(_mm256_loadu_ps(bandwidth)), WideLanes(_mm256_loadu_ps(gain)), &c))
        return false;
    Store(c.a0, out->a0);
    Store(c.a1, out->a1);
    Store(c.a2, out->a2);
    Store(c.b1, out->b1);
    Store(c.b2, out->b2);
    return true;
}

// As DiffersFromBefore (float_lanes.h), the eight lanes in one comparison of
// each order.
WIDE_INLINE uint32_t GroupDiffersFromBefore(const float *values)
{
    const __m256 now = _mm256_loadu_ps(values + 1);
    const __m256 before = _mm256_loadu_ps(values);
    const __m256 differs = _mm256_or_ps(_mm256_cmp_ps(now, before, _CMP_LT_OS), _mm256_cmp_ps(now, before, _CMP_GT_OS));
    return static_cast<uint32_t>(_mm256_movemask_ps(differs));
}

// Four samples at a time, each lane the products and sums of the SSE2
// build's pairs.
WIDE_INLINE __m256d Widened(__m128 floats) { return _mm256_cvtps_pd(floats); }

WIDE_INLINE void FeedForwardSums(const CoefficientLanes &c, const BiquadHistory &history,
                                 const float *input, double *feed, double *b1, double *b2)
{
    const __m128 x = _mm_loadu_ps(input);
    const __m128 x2_first = _mm_setr_ps(history.x2, history.x1, input[0], input[1]);
    const __m128 x1_first = _mm_setr_ps(history.x1, input[0], input[1], input[2]);
    for (int32_t j = 0; j < LANE_COUNT; j += 4) {
        const __m128 x2 = j == 0 ? x2_first : _mm_loadu_ps(input + j - 2);
        const __m128 x1 = j == 0 ? x1_first : _mm_loadu_ps(input + j - 1);
        const __m128 x0 = j == 0 ? x : _mm_loadu_ps(input + j);
        __m256d acc = _mm256_mul_pd(Widened(_mm_load_ps(c.a2 + j)), Widened(x2));
        acc = _mm256_add_pd(acc, _mm256_mul_pd(Widened(_mm_load_ps(c.a1 + j)), Widened(x1)));
        acc = _mm256_add_pd(acc, _mm256_mul_pd(Widened(_mm_load_ps(c.a0 + j)), Widened(x0)));
        _mm256_store_pd(feed + j, acc);
        _mm256_store_pd(b1 + j, Widened(_mm_load_ps(c.b1 + j)));
        _mm256_store_pd(b2 + j, Widened(_mm_load_ps(c.b2 + j)));
    }
}

#include "designed_run_steps.h"

} // namespace

bool DesignControlsSideBySideAvx(const FilterTables &tables, int32_t filter_type,
                                 const DesignRate &rate, bool volts, const float *freq,
                                 const float *bandwidth, const float *gain, CoefficientLanes *out)
{
    return DesignLanesOfControls(tables, filter_type, rate, volts, freq, bandwidth, gain, out);
}

int32_t RunDesignedInLanesAvx(const FilterTables &tables, int32_t filter_type,
                              const DesignRate &rate, bool volts, const DesignedRunBuffers &buffers,
                              int32_t n, int32_t end, BiquadHistory *history,
                              DesignedRunLast *last)
{
    return RunDesigned(tables, filter_type, rate, volts, buffers, n, end, history, last);
}

} // namespace calvex

#endif
