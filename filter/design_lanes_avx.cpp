// The lane design of coefficient_design.cpp again, eight lanes in one AVX
// register, and the whole designed run around it: built for AVX (no fused
// operations: none are enabled, and contraction is off), and run only where
// the machine and the system have AVX (ChooseDesignedRun). Each lane makes
// the same IEEE operations in the same order as the scalar design, in the
// rounding in force, as the SSE2 lanes do, and the recurrence the same
// operations as its SSE2 build; every function here has internal linkage, so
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

// value in all eight lanes (below, after the design's constants).
WIDE_INLINE __m256 Broadcast(float value);

struct WideLanes {
    __m256 v;
    WIDE_INLINE WideLanes() : v(_mm256_setzero_ps()) {}
    WIDE_INLINE WideLanes(__m256 value) : v(value) {}
    // A constant in every lane; implicit, so formulas mix floats and lanes.
    WIDE_INLINE WideLanes(float value) : v(Broadcast(value)) {}
};

struct WideMask {
    __m256 m;
};

static_assert(LANE_COUNT == 8, "one AVX register holds a group");

WIDE_INLINE WideLanes operator+(WideLanes a, WideLanes b) { return _mm256_add_ps(a.v, b.v); }
WIDE_INLINE WideLanes operator-(WideLanes a, WideLanes b) { return _mm256_sub_ps(a.v, b.v); }
WIDE_INLINE WideLanes operator*(WideLanes a, WideLanes b) { return _mm256_mul_ps(a.v, b.v); }
WIDE_INLINE WideLanes operator/(WideLanes a, WideLanes b) { return _mm256_div_ps(a.v, b.v); }
WIDE_INLINE WideLanes operator-(WideLanes a) { return _mm256_xor_ps(a.v, Broadcast(-0.0f)); }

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
WIDE_INLINE WideLanes HoldBelow(WideLanes value, float limit) { return _mm256_min_ps(Broadcast(limit), value.v); }

// The exponent field masked out is zero, or a float with a non-zero exponent
// and nothing else (never a subnormal): a float comparison with zero tells
// them apart, which AVX has at this width where it has no integer one. The
// field's mask, as a float, is +infinity.
WIDE_INLINE WideMask ExponentFieldIsZero(WideLanes value)
{
    const __m256 exponent = _mm256_and_ps(value.v, Broadcast(__builtin_inff()));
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

// Two lanes' pairs in one register, T[a], T[a+1], T[b], T[b+1]: the second
// pair merged in by its load, so that no shuffle is needed to join them.
WIDE_INLINE __m128 TwoPairs(const float *table, uint32_t a, uint32_t b)
{
    const __m128 first = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(table + a)));
    return _mm_loadh_pi(first, reinterpret_cast<const __m64 *>(table + b));
}

// Each lane's pair T[i], T[i+1] read in one load; lanes 0, 1, 4, 5 and
// lanes 2, 3, 6, 7 side by side, then the low and the high entries taken
// apart by two shuffles across all eight lanes: twelve instructions where
// spreading four lanes at a time took eighteen.
WIDE_INLINE void SpreadPairs(const float *table, const uint32_t *at, __m256 *low, __m256 *high)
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
WIDE_INLINE void IndicesOfWord(__m128i index, uint32_t *at)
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
WIDE_INLINE void IndicesOf(__m256i index, uint32_t *at)
{
#if defined(__x86_64__)
    IndicesOfWord(_mm256_castsi256_si128(index), at);
    IndicesOfWord(_mm256_extractf128_si256(index, 1), at + 4);
#else
    _mm_storeu_si128(reinterpret_cast<__m128i *>(at + 4), _mm256_extractf128_si256(index, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(at), _mm256_castsi256_si128(index));
#endif
}

WIDE_INLINE __m256 Interpolate(const float *table, __m256i index, __m256 fraction)
{
    uint32_t at[8];
    IndicesOf(index, at);
    __m256 low, high;
    SpreadPairs(table, at, &low, &high);
    return _mm256_add_ps(low, _mm256_mul_ps(_mm256_sub_ps(high, low), fraction));
}

// As LookUpWord (filter_tables.h), eight lanes at a time. The index is held
// to size-2 straight from the argument held at 0, not after the hold at
// size-1: the same index (a NaN, which both holds leave, meets size-2 as the
// second operand of minps either way), one step sooner.
WIDE_INLINE WideLanes LookUp(const float *table, int32_t size, WideLanes argument)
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
WIDE_INLINE WideLanes LookUpClampedIndex(const float *table, int32_t size, WideLanes argument)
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
WIDE_INLINE __m128 VoltsFrequencyPositionHalf(__m128 samples)
{
    const __m256d scale = _mm256_set1_pd(5000.0);
    return _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(samples), scale), scale));
}

WIDE_INLINE WideLanes VoltsFrequencyPosition(WideLanes samples)
{
    const __m128 low = VoltsFrequencyPositionHalf(_mm256_castps256_ps128(samples.v));
    const __m128 high = VoltsFrequencyPositionHalf(_mm256_extractf128_ps(samples.v, 1));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(low), high, 1);
}

#include "design_steps.h"

// Every constant of the design and of the lane operations above.
#define WIDE_CONSTANTS(X)                                                                              \
    X(-2.0f) X(-1.0f) X(-0.0f) X(0.5f) X(1.0f) X(2.0f) X(10.0f) X(22.0f) X(400.0f) X(1000.0f)          \
    X(MAX_BANDWIDTH) X(DB_FLOOR) X(SMALLEST_ARGUMENT) X(__builtin_inff())                              \
    X(-2147483648.0f) X(2147483520.0f) X(float(VOLTS_TO_HZ_TABLE_SIZE - 2))                            \
    X(float(VOLTS_TO_DB_TABLE_SIZE - 2)) X(float(SIN_TABLE_SIZE - 1)) X(float(SIN_TABLE_SIZE - 2))       \
    X(float(SINH_TABLE_SIZE - 1)) X(float(SINH_TABLE_SIZE - 2)) X(float(POW10_TABLE_SIZE - 1))          \
    X(float(POW10_TABLE_SIZE - 2))

} // namespace

// The constants as rows of eight lanes in memory, which an operation reads as
// its operand: broadcast, each would take an instruction of its own before
// every use (AVX operands do not broadcast), and the 32-bit build, short of
// registers, spills them. Not const, and not internal, on purpose: GCC would
// fold rows it can see the values of back into broadcasts. Nothing writes
// them.
#define WIDE_CONSTANT_ROW(c) {c, c, c, c, c, c, c, c},
alignas(32) float WIDE_CONSTANT_ROWS[][LANE_COUNT] = {WIDE_CONSTANTS(WIDE_CONSTANT_ROW)};
#undef WIDE_CONSTANT_ROW

namespace {

WIDE_INLINE uint32_t BitsOf(float value) { return __builtin_bit_cast(uint32_t, value); }

// A constant's row (found where the design is compiled, the value being known
// there), or a broadcast. Where there are registers enough to keep it
// (x86-64), a value known only at run time is broadcast as it stands: left
// to itself, GCC turns an operation of two such broadcasts into a scalar
// operation broadcast again, which AVX does from a register in two more
// instructions. (With eight registers the opaque broadcast would be spilled
// instead of read again.)
WIDE_INLINE __m256 Broadcast(float value)
{
    __m256 lanes = _mm256_set1_ps(value);
    if (!__builtin_constant_p(value)) {
#if defined(__x86_64__)
        __asm__("" : "+x"(lanes));
#endif
        return lanes;
    }
    int32_t row = 0;
#define WIDE_CONSTANT_MATCH(c)                                                                         \
    if (BitsOf(value) == BitsOf(c))                                                                    \
        return _mm256_load_ps(WIDE_CONSTANT_ROWS[row]);                                                \
    ++row;
    WIDE_CONSTANTS(WIDE_CONSTANT_MATCH)
#undef WIDE_CONSTANT_MATCH
    return lanes;
}

WIDE_INLINE void Store(WideLanes lanes, float *out) { _mm256_storeu_ps(out, lanes.v); }

WIDE_INLINE void StoreCoefficients(const Coefficients5<WideLanes> &c, CoefficientLanes *out)
{
    Store(c.a0, out->a0);
    Store(c.a1, out->a1);
    Store(c.a2, out->a2);
    Store(c.b1, out->b1);
    Store(c.b2, out->b2);
}

WIDE_INLINE bool DesignLanesOfControls(const FilterTables &tables, int32_t filter_type,
                                       const DesignRate &rate, bool volts, const float *freq,
                                       const float *bandwidth, const float *gain, CoefficientLanes *out)
{
    Coefficients5<WideLanes> c;
    if (!DesignFromControls(tables, filter_type, rate, volts, WideLanes(_mm256_loadu_ps(freq)),
                            WideLanes(_mm256_loadu_ps(bandwidth)), WideLanes(_mm256_loadu_ps(gain)), &c))
        return false;
    StoreCoefficients(c, out);
    return true;
}

#if defined(__i386__)
// The 32-bit build maps a volts group's controls a group ahead of its design,
// through memory (designed_run_steps.h): with eight registers, the mapping's
// lanes and the design's would spill each other, and the mapping's look-ups
// and division would lengthen the design's chain of dependent steps.
#define RUN_MAPS_VOLTS_AHEAD 1

WIDE_INLINE void MapVoltsLanes(const FilterTables &tables, const float *freq, const float *bandwidth,
                               const float *gain, float *mapped_freq, float *mapped_bandwidth,
                               float *mapped_gain)
{
    const MappedControls<WideLanes> m = MapControls(tables, true, WideLanes(_mm256_loadu_ps(freq)),
                                                    WideLanes(_mm256_loadu_ps(bandwidth)),
                                                    WideLanes(_mm256_loadu_ps(gain)));
    _mm256_store_ps(mapped_freq, m.frequency.v);
    _mm256_store_ps(mapped_bandwidth, m.bandwidth.v);
    _mm256_store_ps(mapped_gain, m.gain.v);
}

WIDE_INLINE void DesignLanesOfMapped(const FilterTables &tables, int32_t filter_type,
                                     const DesignRate &rate, const float *freq, const float *bandwidth,
                                     const float *gain, CoefficientLanes *out)
{
    Coefficients5<WideLanes> c;
    if (!Design(tables, filter_type, rate, WideLanes(_mm256_load_ps(freq)),
                WideLanes(_mm256_load_ps(bandwidth)), WideLanes(_mm256_load_ps(gain)), &c))
        return;
    StoreCoefficients(c, out);
}
#endif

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
