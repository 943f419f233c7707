// The AVX kernel set's lanes: eight floats in one AVX register, each lane
// making the same IEEE operations in the same order as the scalar design, in
// the rounding in force, as the SSE2 set's lanes do (no fused operations:
// none are enabled, and contraction is off); and the designed run's steps at
// this width. Runs only where the machine and the system have AVX
// (ChooseDesignedRun).
#pragma once

#include <cstdint>

#include <immintrin.h>

#include "biquad_step.h"
#include "coefficient_design.h"
#include "filter_tables.h"
#include "kernel_set.h"

#if !defined(CALVEX_KERNEL_SET_AVX)
#error "lanes_avx.h belongs to the AVX kernel set"
#endif

namespace calvex::CALVEX_KERNEL_SET {

static_assert(LANE_COUNT == 8, "one AVX register holds a group");

// value in all eight lanes (below, after the constants).
CALVEX_KERNEL_INLINE __m256 Broadcast(float value);

struct Lanes {
    __m256 v;
    CALVEX_KERNEL_INLINE Lanes() : v(_mm256_setzero_ps()) {}
    CALVEX_KERNEL_INLINE Lanes(__m256 value) : v(value) {}
    // A constant in every lane; implicit, so formulas mix floats and lanes.
    CALVEX_KERNEL_INLINE Lanes(float value) : v(Broadcast(value)) {}
    static CALVEX_KERNEL_INLINE Lanes Load(const float *lanes) { return _mm256_loadu_ps(lanes); }
    static CALVEX_KERNEL_INLINE Lanes LoadAligned(const float *lanes) { return _mm256_load_ps(lanes); }
    CALVEX_KERNEL_INLINE void Store(float *lanes) const { _mm256_storeu_ps(lanes, v); }
    CALVEX_KERNEL_INLINE void StoreAligned(float *lanes) const { _mm256_store_ps(lanes, v); }
};

struct LaneMask {
    __m256 m;
};

CALVEX_KERNEL_INLINE Lanes operator+(Lanes a, Lanes b) { return _mm256_add_ps(a.v, b.v); }
CALVEX_KERNEL_INLINE Lanes operator-(Lanes a, Lanes b) { return _mm256_sub_ps(a.v, b.v); }
CALVEX_KERNEL_INLINE Lanes operator*(Lanes a, Lanes b) { return _mm256_mul_ps(a.v, b.v); }
CALVEX_KERNEL_INLINE Lanes operator/(Lanes a, Lanes b) { return _mm256_div_ps(a.v, b.v); }
CALVEX_KERNEL_INLINE Lanes operator-(Lanes a) { return _mm256_xor_ps(a.v, Broadcast(-0.0f)); }

// The predicates of SSE2's cmpltps, cmpgtps and cmpgeps: ordered, signalling.
CALVEX_KERNEL_INLINE LaneMask operator>(Lanes a, Lanes b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_GT_OS)}; }
CALVEX_KERNEL_INLINE LaneMask operator<(Lanes a, Lanes b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_LT_OS)}; }
CALVEX_KERNEL_INLINE LaneMask operator||(LaneMask a, LaneMask b) { return {_mm256_or_ps(a.m, b.m)}; }

CALVEX_KERNEL_INLINE Lanes Select(LaneMask condition, Lanes if_true, Lanes if_false)
{
    return _mm256_or_ps(_mm256_and_ps(condition.m, if_true.v), _mm256_andnot_ps(condition.m, if_false.v));
}
CALVEX_KERNEL_INLINE Lanes KeepWhere(LaneMask condition, Lanes value) { return _mm256_and_ps(condition.m, value.v); }
CALVEX_KERNEL_INLINE Lanes ZeroWhere(LaneMask condition, Lanes value) { return _mm256_andnot_ps(condition.m, value.v); }
CALVEX_KERNEL_INLINE Lanes HoldBelow(Lanes value, float limit) { return _mm256_min_ps(Broadcast(limit), value.v); }

// The exponent field masked out is zero, or a float with a non-zero exponent
// and nothing else (never a subnormal): a float comparison with zero tells
// them apart, which AVX has at this width where it has no integer one. The
// field's mask, as a float, is +infinity.
CALVEX_KERNEL_INLINE LaneMask ExponentFieldIsZero(Lanes value)
{
    const __m256 exponent = _mm256_and_ps(value.v, Broadcast(__builtin_inff()));
    return {_mm256_cmp_ps(exponent, _mm256_setzero_ps(), _CMP_EQ_OQ)};
}

// float(sqrt(2 x double(a)) x double(b)) lane by lane, each step in double.
CALVEX_KERNEL_INLINE __m128 SqrtTwiceTimesHalf(__m128 a, __m128 b)
{
    const __m256d product = _mm256_mul_pd(_mm256_sqrt_pd(_mm256_mul_pd(_mm256_set1_pd(2.0), _mm256_cvtps_pd(a))),
                                          _mm256_cvtps_pd(b));
    return _mm256_cvtpd_ps(product);
}
CALVEX_KERNEL_INLINE Lanes SqrtTwiceTimes(Lanes a, Lanes b)
{
    const __m128 low = SqrtTwiceTimesHalf(_mm256_castps256_ps128(a.v), _mm256_castps256_ps128(b.v));
    const __m128 high = SqrtTwiceTimesHalf(_mm256_extractf128_ps(a.v, 1), _mm256_extractf128_ps(b.v, 1));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
}

// Two lanes' pairs in one register, T[a], T[a+1], T[b], T[b+1]: the second
// pair merged in by its load, so that no shuffle is needed to join them.
CALVEX_KERNEL_INLINE __m128 TwoPairs(const float *table, uint32_t a, uint32_t b)
{
    const __m128 first = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(table + a)));
    return _mm_loadh_pi(first, reinterpret_cast<const __m64 *>(table + b));
}

// Each lane's pair T[i], T[i+1] read in one load; lanes 0, 1, 4, 5 and
// lanes 2, 3, 6, 7 side by side, then the low and the high entries taken
// apart by two shuffles across all eight lanes: twelve instructions where
// spreading four lanes at a time took eighteen.
CALVEX_KERNEL_INLINE void SpreadPairs(const float *table, const uint32_t *at, __m256 *low, __m256 *high)
{
    const __m256 pairs0145 = _mm256_insertf128_ps(_mm256_castps128_ps256(TwoPairs(table, at[0], at[1])),
                                                  TwoPairs(table, at[4], at[5]), 1);
    const __m256 pairs2367 = _mm256_insertf128_ps(_mm256_castps128_ps256(TwoPairs(table, at[2], at[3])),
                                                  TwoPairs(table, at[6], at[7]), 1);
    *low = _mm256_shuffle_ps(pairs0145, pairs2367, 0x88);
    *high = _mm256_shuffle_ps(pairs0145, pairs2367, 0xDD);
}

#if defined(__x86_64__)
// A word's four indices from two 64-bit extractions (x86-64).
CALVEX_KERNEL_INLINE void IndicesOfWord(__m128i index, uint32_t *at)
{
    const uint64_t low = static_cast<uint64_t>(_mm_cvtsi128_si64(index));
    const uint64_t high = static_cast<uint64_t>(_mm_extract_epi64(index, 1));
    at[0] = static_cast<uint32_t>(low);
    at[1] = static_cast<uint32_t>(low >> 32);
    at[2] = static_cast<uint32_t>(high);
    at[3] = static_cast<uint32_t>(high >> 32);
}
#endif

// The eight indices, taken out in registers where there are enough of them
// (x86-64): the loads are what the design has most of. The 32-bit build has
// too few general registers to hold them, so there they go through memory
// in two stores (which GCC turns into one extraction for each index, used at
// once), the high half first: the extractions then read the register that
// the high half was taken out into, and the low half needs no copy.
CALVEX_KERNEL_INLINE void IndicesOf(__m256i index, uint32_t *at)
{
#if defined(__x86_64__)
    IndicesOfWord(_mm256_castsi256_si128(index), at);
    IndicesOfWord(_mm256_extractf128_si256(index, 1), at + 4);
#else
    _mm_storeu_si128(reinterpret_cast<__m128i *>(at + 4), _mm256_extractf128_si256(index, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(at), _mm256_castsi256_si128(index));
#endif
}

CALVEX_KERNEL_INLINE __m256 Interpolate(const float *table, __m256i index, __m256 fraction)
{
    uint32_t at[8];
    IndicesOf(index, at);
    __m256 low, high;
    SpreadPairs(table, at, &low, &high);
    return _mm256_add_ps(low, _mm256_mul_ps(_mm256_sub_ps(high, low), fraction));
}

// As the SSE2 set's LookUpWord, eight lanes at a time. The index is held
// to size-2 straight from the argument held at 0, not after the hold at
// size-1: the same index (a NaN, which both holds leave, meets size-2 as the
// second operand of minps either way), one step sooner.
CALVEX_KERNEL_INLINE Lanes LookUp(const float *table, int32_t size, Lanes argument)
{
    const __m256 at_least_zero = _mm256_max_ps(_mm256_setzero_ps(), argument.v);
    const __m256 u = _mm256_min_ps(Broadcast(static_cast<float>(size - 1)), at_least_zero);
    const __m256i index =
        _mm256_cvtps_epi32(_mm256_min_ps(at_least_zero, Broadcast(static_cast<float>(size - 2))));
    return Interpolate(table, index, _mm256_sub_ps(u, _mm256_cvtepi32_ps(index)));
}

// As LookUpClampedIndexWord. Held to -2^31 .. the largest float below 2^31
// (a NaN kept), every argument converts without overflow, and beyond that
// range, where every float is a whole number, the fraction is 0 as the
// scalar look-up defines it; inside it the argument is unchanged. So no
// masking is needed: the fraction is the held argument less its conversion.
CALVEX_KERNEL_INLINE Lanes LookUpClampedIndex(const float *table, int32_t size, Lanes argument)
{
    const __m256 u = argument.v;
    const __m256 convertible = _mm256_min_ps(Broadcast(2147483520.0f),
                                             _mm256_max_ps(Broadcast(-2147483648.0f), u));
    const __m256 fraction = _mm256_sub_ps(convertible, _mm256_cvtepi32_ps(_mm256_cvtps_epi32(convertible)));
    const __m256 held = _mm256_min_ps(_mm256_max_ps(u, _mm256_setzero_ps()),
                                      Broadcast(static_cast<float>(size - 2)));
    return Interpolate(table, _mm256_cvtps_epi32(held), fraction);
}

// As VoltsFrequencyPosition (coefficient_design.h), four lanes widened to
// double at a time.
CALVEX_KERNEL_INLINE __m128 VoltsFrequencyPositionHalf(__m128 samples)
{
    const __m256d scale = _mm256_set1_pd(5000.0);
    return _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(samples), scale), scale));
}

CALVEX_KERNEL_INLINE Lanes VoltsFrequencyPosition(Lanes samples)
{
    const __m128 low = VoltsFrequencyPositionHalf(_mm256_castps256_ps128(samples.v));
    const __m128 high = VoltsFrequencyPositionHalf(_mm256_extractf128_ps(samples.v, 1));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
}

// Every constant of the design and of the lane operations above.
#define CALVEX_AVX_CONSTANTS(X)                                                                    \
    X(-2.0f) X(-1.0f) X(-0.0f) X(0.5f) X(1.0f) X(2.0f) X(10.0f) X(22.0f) X(400.0f) X(1000.0f)      \
    X(MAX_BANDWIDTH) X(DB_FLOOR) X(SMALLEST_ARGUMENT) X(__builtin_inff())                          \
    X(-2147483648.0f) X(2147483520.0f) X(float(VOLTS_TO_HZ_TABLE_SIZE - 2))                        \
    X(float(VOLTS_TO_DB_TABLE_SIZE - 2)) X(float(SIN_TABLE_SIZE - 1)) X(float(SIN_TABLE_SIZE - 2)) \
    X(float(SINH_TABLE_SIZE - 1)) X(float(SINH_TABLE_SIZE - 2)) X(float(POW10_TABLE_SIZE - 1))     \
    X(float(POW10_TABLE_SIZE - 2))

// The constants as rows of eight lanes in memory (lanes_avx.cpp), which an
// operation reads as its operand: broadcast, each would take an instruction
// of its own before every use (AVX operands do not broadcast), and the 32-bit
// build, short of registers, spills them. Not const, and defined in a file
// of their own, on purpose: GCC would fold rows it can see the values of
// back into broadcasts. Nothing writes them. Hidden, so that they are read
// directly, not through the global offset table.
#pragma GCC visibility push(hidden)
alignas(32) extern float CONSTANT_ROWS[][LANE_COUNT];
#pragma GCC visibility pop

CALVEX_KERNEL_INLINE uint32_t BitsOf(float value) { return __builtin_bit_cast(uint32_t, value); }

// A constant's row (found where the design is compiled, the value being known
// there), or a broadcast. Where there are registers enough to keep it
// (x86-64), a value known only at run time is broadcast as it stands: left
// to itself, GCC turns an operation of two such broadcasts into a scalar
// operation broadcast again, which AVX does from a register in two more
// instructions. (With eight registers the opaque broadcast would be spilled
// instead of read again.)
CALVEX_KERNEL_INLINE __m256 Broadcast(float value)
{
    __m256 lanes = _mm256_set1_ps(value);
    if (!__builtin_constant_p(value)) {
#if defined(__x86_64__)
        __asm__("" : "+x"(lanes));
#endif
        return lanes;
    }
    int32_t row = 0;
#define CALVEX_CONSTANT_MATCH(c)                                                                   \
    if (BitsOf(value) == BitsOf(c))                                                                \
        return _mm256_load_ps(CONSTANT_ROWS[row]);                                                 \
    ++row;
    CALVEX_AVX_CONSTANTS(CALVEX_CONSTANT_MATCH)
#undef CALVEX_CONSTANT_MATCH
    return lanes;
}

#if defined(__i386__)
// The 32-bit build maps a volts group's controls a group ahead of its design,
// through memory (designed_run.cpp): with eight registers, the mapping's
// lanes and the design's would spill each other, and the mapping's look-ups
// and division would lengthen the design's chain of dependent steps.
#define CALVEX_RUN_MAPS_VOLTS_AHEAD 1
#endif

// As the SSE2 set's GroupDiffersFromBefore, the eight lanes in one
// comparison of each order.
CALVEX_KERNEL_INLINE uint32_t GroupDiffersFromBefore(const float *values)
{
    const __m256 now = _mm256_loadu_ps(values + 1);
    const __m256 before = _mm256_loadu_ps(values);
    const __m256 differs = _mm256_or_ps(_mm256_cmp_ps(now, before, _CMP_LT_OS), _mm256_cmp_ps(now, before, _CMP_GT_OS));
    return static_cast<uint32_t>(_mm256_movemask_ps(differs));
}

// Four samples at a time, each lane the products and sums of the SSE2
// build's pairs.
CALVEX_KERNEL_INLINE __m256d Widened(__m128 floats) { return _mm256_cvtps_pd(floats); }

CALVEX_KERNEL_INLINE void FeedForwardSums(const CoefficientLanes &c, const BiquadHistory &history,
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

} // namespace calvex::CALVEX_KERNEL_SET
