// The plug numbers of both modules and the positions of their lists, as the
// host sees them in the plug tables. The tests reach the modules through
// their exports only, so the numbers are written here once rather than taken
// from the modules' class headers, which bring their frameworks along; the
// plug-table tests (FilterPlugs, LfoPlugs) read each module's table in this
// order, name by name.
#pragma once

#include <cstdint>

// "Calvex", Module.dll.
namespace filter_plugs {

constexpr int32_t INPUT = 0, CENTER_FREQ = 1, BANDWIDTH = 2, GAIN = 3, FILTER_TYPE = 4, A0 = 5,
                  A1 = 6, A2 = 7, B1 = 8, B2 = 9, OUTPUT = 10, INPUT_MODE = 11, QUALITY = 12;
constexpr int32_t PLUG_COUNT = 13;

// "Filter Type"; the designed ones come before Custom.
constexpr int32_t LP = 0, HP = 1, BP = 2, NOTCH = 3, EQ_PEAK = 4, LOW_SHELF = 5, HIGH_SHELF = 6,
                  CUSTOM = 7, DESIGNED_TYPES = 7;
// "Input Mode".
constexpr int32_t HZ_MODE = 0, VOLTS_MODE = 1;
// "Quality".
constexpr int32_t ECONOMY = 0, FAST = 1;

} // namespace filter_plugs

// "Undulo", Module.sep.
namespace lfo_plugs {

constexpr int32_t IN = 0, DEPTH = 1, OFFSET = 2, FREQ = 3, PHASE = 4, WAVE = 5, OUT = 6,
                  FREQ_SCALE = 7;
constexpr int32_t PLUG_COUNT = 8;

// "Wave", and the first value past its list.
constexpr int16_t SINE = 0, TRIANGLE = 1, SQUARE = 2, NO_SHAPE = 3;
// "Freq scale".
constexpr int16_t HZ = 0, KHZ = 1;

} // namespace lfo_plugs
