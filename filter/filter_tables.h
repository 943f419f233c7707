// The filter's lookup tables and load-time constants, and the one
// interpolating look-up that reads them. Knows nothing of modules or records.
#pragma once

#include <cstdint>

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

} // namespace calvex
