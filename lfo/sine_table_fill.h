// Filling a sine table: entry i of `length` is sin((i / length) x 3.1415926 x 2),
// evaluated in double in that order and rounded to float. A quick sine does
// the work and the C library's sin settles every entry the quick one cannot,
// so that each entry is exactly the float the plain expression gives.
#pragma once

#include <cstdint>

namespace lfo {

// The angle of entry i, exactly as the plain expression forms it.
double TableAngle(int32_t i, int32_t length);

// sin(x) for 0 <= x < 2 x 3.1415926 (every table angle), within 2^-44 of
// the true sine relative to it: a reduction by pi/2 in two parts and a Taylor
// polynomial of sin or cos on [-pi/4, pi/4].
double QuickSine(double x);

// How far, relative to the sine, the C library's sin and the quick sine may
// lie apart at most: 2^8 times the quick sine's own error, and thousands of
// units in the last place for the C library's (one that cancels near pi is
// allowed that). Entries within it of a rounding boundary, about one in two
// thousand, go to the C library.
constexpr double QUICK_SINE_MARGIN = 0x1p-36;

// The float of sin(x) when every value within the margin of the quick sine
// rounds to that same float (in the rounding in force, as the plain
// expression rounds); false near a rounding boundary, where only the C
// library's sin can tell.
bool QuickTableEntry(double x, float *entry);

// Every entry of a table of `length` entries.
void FillSineTable(float *table, int32_t length);

} // namespace lfo
