// Coefficient design of the second-order section from a centre frequency, a
// bandwidth and a gain, with every sine, cosine, hyperbolic sine and power of
// ten read from the shared tables; and the mappings of the control samples in
// both input modes. Knows nothing of modules or records.
#pragma once

#include <cstdint>

#include "biquad_step.h"
#include "filter_tables.h"

// Designs side by side, in lanes: every x86 build has SSE2 (the 32-bit one
// is built for it), and some machines AVX as well.
#if defined(__SSE2__)
#define CALVEX_HAVE_LANES 1
#endif

namespace calvex {

// Filter types, the "Filter Type" list positions.
enum FilterType : int32_t {
    FILTER_LP = 0,
    FILTER_HP = 1,
    FILTER_BP = 2,
    FILTER_NOTCH = 3,
    FILTER_EQ_PEAK = 4,
    FILTER_LOW_SHELF = 5,
    FILTER_HIGH_SHELF = 6,
    FILTER_CUSTOM = 7
};

// The design's limits: the stand-in for "not above zero" (the float nearest
// 1.0e-6), the widest bandwidth in octaves and the lowest gain in dB.
constexpr float SMALLEST_ARGUMENT = 1.0e-6f;
constexpr float MAX_BANDWIDTH = 20.0f;
constexpr float DB_FLOOR = -40.0f;

// What the design needs of the sample rate taken at open.
struct DesignRate {
    float half_sample_rate;
    float radians_per_hz;
};

// Designs types 0 to 6 into *out and answers true; any other type (Custom)
// writes nothing and answers false. Table positions follow the rounding in
// force. frequency in Hz, bandwidth in octaves, gain in dB.
bool DesignCoefficients(const FilterTables &tables, int32_t filter_type, const DesignRate &rate,
                        float frequency, float bandwidth, float gain, BiquadCoefficients *out);

#if CALVEX_HAVE_LANES
// Designs made side by side at either width: two SSE2 registers or one AVX
// register of floats.
constexpr int32_t LANE_COUNT = 8;

// LANE_COUNT designs' coefficients, one array per coefficient.
struct CoefficientLanes {
    alignas(16) float a0[LANE_COUNT];
    alignas(16) float a1[LANE_COUNT];
    alignas(16) float a2[LANE_COUNT];
    alignas(16) float b1[LANE_COUNT];
    alignas(16) float b2[LANE_COUNT];
};

// LANE_COUNT designs at once from LANE_COUNT control samples each, mapped as
// HzModeValue does or (volts) as VoltsFrequencyPosition, VoltsPositionToHz,
// VoltsToOctaves and VoltsToDb map them: each lane bit for bit the scalar
// mapping and DesignCoefficients of its own samples, in the rounding in
// force. Custom and unknown types write nothing and answer false. Each
// kernel set's is declared in designed_run.h: the Fast loops make these
// designs inside whole runs.
using GroupDesignKernel = bool(const FilterTables &tables, int32_t filter_type,
                               const DesignRate &rate, bool volts, const float *freq,
                               const float *bandwidth, const float *gain, CoefficientLanes *out);
using GroupDesign = GroupDesignKernel *;
#endif

// "Hz/Octave/dB": a control sample carries a tenth of the displayed number.
inline float HzModeValue(float sample) { return sample * 10.0f; }

// "SE 0 - 10 volts". The frequency position t = s x 5000 + 5000 is formed by
// the caller (one loop forms it before switching to the design rounding);
// the rest runs under the design rounding.
//
// t is the exact s x 5000 + 5000 rounded to float once, in the rounding in
// force: rounded in float, the product and then the sum, it lands a float
// away now and then. The product is exact in double; the sum, where it is
// not exact (near 0 V, and far beyond the table), rounds to double first.
// Rounding toward zero, up or down, two roundings in one direction give the
// one; to nearest they would differ only where the double sum fell exactly
// halfway between two floats without being so, and no float sample does
// that: every sample below 430000 in magnitude (beyond, t is past 2^31 and
// only says "beyond the table") was checked against the exact sum, in all
// four roundings. The lanes make the same steps.
inline float VoltsFrequencyPosition(float sample)
{
    return static_cast<float>(static_cast<double>(sample) * 5000.0 + 5000.0);
}

float VoltsPositionToHz(const FilterTables &tables, float position);
float VoltsToOctaves(float sample);
float VoltsToDb(const FilterTables &tables, float sample);

} // namespace calvex
