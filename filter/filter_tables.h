// The filter's lookup tables and load-time constants, and the one
// interpolating look-up that reads them. Knows nothing of modules or records.
#pragma once

#include <cstdint>

#include "float_lanes.h"

namespace calvex {

// Hidden, as everything of the library's own is: declared so, the designs
// built position-independent read them directly, not through the global
// offset table (two instructions for each, at every group of designs).
#pragma GCC visibility push(hidden)
// Fixed constants.
extern const float SIN_TABLE_RES;  // sin_table entries per radian
extern const float SINH_TABLE_RES; // sinh_table entries per unit of argument
extern const float PI;             // single-precision pi
// Computed from the fixed ones when the library loads.
extern const float SINH_ARG_MAX;     // largest argument looked up in sinh_table
extern const float TWO_PI;           // numerator of the radians per Hz
extern const float COS_INDEX_OFFSET; // added to a sin_table position to read the cosine
extern const float LN2_HALF;         // bandwidth constant of the design
#pragma GCC visibility pop

constexpr int32_t VOLTS_TO_HZ_TABLE_SIZE = 11000;
constexpr int32_t VOLTS_TO_DB_TABLE_SIZE = 1000;
// sin(i / 100) for 0 .. 4.72 radians: two entries past the 4.70 that the sine
// alone needs, so the cosine of every frequency below half the sample rate
// (up to pi, position 471.24) stays inside the table.
constexpr int32_t SIN_TABLE_SIZE = 473;
constexpr int32_t SINH_TABLE_SIZE = 870;
constexpr int32_t POW10_TABLE_SIZE = 800;

// The five tables an open fills, from index 0 up. A set is filled once, aside,
// and only read after that (see table_set.h).
struct FilterTables {
    float volts_to_hz_table[VOLTS_TO_HZ_TABLE_SIZE];
    float volts_to_db_table[VOLTS_TO_DB_TABLE_SIZE];
    float sin_table[SIN_TABLE_SIZE];
    float sinh_table[SINH_TABLE_SIZE];
    float pow10_table[POW10_TABLE_SIZE];
};

// Fills all five tables, in order, each from index 0 up, in the rounding in
// force; the frequency table is limited to 0.99 x half_sample_rate. Any
// half_sample_rate is accepted.
void FillTables(float half_sample_rate, FilterTables *tables);

// A position in a table: the integer part of an argument in index units,
// converted with the rounding in force (truncating under the design rounding,
// to nearest otherwise), and the argument minus that integer. Defined for
// every float: a NaN gives index 0 and a NaN fraction; beyond the range where
// floats have fractions the index saturates and the fraction is 0.
struct TablePosition {
    int32_t index;
    float fraction;
};
TablePosition PositionOf(float u);

// T[i] + (T[i+1] - T[i]) x f at position u, for the tables whose reach the
// design cannot guarantee: u is first held to 0 .. size-1 and the fraction is
// taken from the index actually used, so results inside the table are the
// plain interpolation and beyond it they stay at the end entries.
float LookUp(const float *table, int32_t size, float u);

// The volts tables' rule: the fraction is taken from the unclamped index, then
// the index is limited to 0 .. size-2.
float LookUpClampedIndex(const float *table, int32_t size, float u);

#if CALVEX_HAVE_LANES
// The same two look-ups lane by lane, each lane bit for bit the scalar
// look-up of its argument. Inline: the designs call them at every sample.

// Each lane's pair T[i], T[i+1] read in one load, four lanes' pairs then
// spread into the low and the high entries.
CALVEX_LANE_INLINE __m128 InterpolateWord(const float *table, __m128i index, __m128 fraction)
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
CALVEX_LANE_INLINE __m128 LookUpWord(const float *table, int32_t size, __m128 u)
{
    u = _mm_min_ps(_mm_set1_ps(static_cast<float>(size - 1)), _mm_max_ps(_mm_setzero_ps(), u));
    const __m128i index = _mm_cvtps_epi32(_mm_min_ps(u, _mm_set1_ps(static_cast<float>(size - 2))));
    return InterpolateWord(table, index, _mm_sub_ps(u, _mm_cvtepi32_ps(index)));
}

// The fraction from the unheld conversion; out of the int32 range (where
// every float is a whole number) it is 0. The index is u held to
// 0 .. size-2 (a NaN to 0) and then converted, which is the scalar index
// held, as above.
CALVEX_LANE_INLINE __m128 LookUpClampedIndexWord(const float *table, int32_t size, __m128 u)
{
    const __m128 above = _mm_cmpge_ps(u, _mm_set1_ps(2147483648.0f));
    const __m128 below = _mm_cmplt_ps(u, _mm_set1_ps(-2147483648.0f));
    const __m128i raw = _mm_cvtps_epi32(u);
    const __m128 fraction = _mm_andnot_ps(_mm_or_ps(above, below), _mm_sub_ps(u, _mm_cvtepi32_ps(raw)));
    const __m128 held = _mm_min_ps(_mm_max_ps(u, _mm_setzero_ps()), _mm_set1_ps(static_cast<float>(size - 2)));
    return InterpolateWord(table, _mm_cvtps_epi32(held), fraction);
}

CALVEX_LANE_INLINE Lanes LookUp(const float *table, int32_t size, Lanes u)
{
    Lanes result;
    for (int32_t w = 0; w < LANE_WORDS; ++w)
        result.v[w] = LookUpWord(table, size, u.v[w]);
    return result;
}

CALVEX_LANE_INLINE Lanes LookUpClampedIndex(const float *table, int32_t size, Lanes u)
{
    Lanes result;
    for (int32_t w = 0; w < LANE_WORDS; ++w)
        result.v[w] = LookUpClampedIndexWord(table, size, u.v[w]);
    return result;
}

#endif

} // namespace calvex
