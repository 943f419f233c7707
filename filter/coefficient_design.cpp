#include "coefficient_design.h"

#include "designed_run.h"
#include "filter_tables.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include <cpuid.h>

namespace calvex {

namespace {

// The scalar helpers the design's template finds for float.
inline float Select(bool condition, float if_true, float if_false) { return condition ? if_true : if_false; }
inline float KeepWhere(bool condition, float value) { return condition ? value : 0.0f; }
inline float ZeroWhere(bool condition, float value) { return condition ? 0.0f : value; }
inline float HoldBelow(float value, float limit) { return value > limit ? limit : value; }

inline bool ExponentFieldIsZero(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x7F800000u) == 0;
}

inline float SqrtTwiceTimes(float a, float b) {
    return static_cast<float>(std::sqrt(2.0 * static_cast<double>(a)) * static_cast<double>(b));
}

#include "design_steps.h"

} // namespace

bool DesignCoefficients(const FilterTables &tables, int32_t filter_type, const DesignRate &rate,
                        float frequency, float bandwidth, float gain, BiquadCoefficients *out) {
    Coefficients5<float> c;
    if (!Design(tables, filter_type, rate, frequency, bandwidth, gain, &c)) {
        return false;
    }
    *out = {c.a0, c.a1, c.a2, c.b1, c.b2};
    return true;
}

#if CALVEX_HAVE_LANES

namespace {

INLINE_DESIGN_STEP void StoreCoefficients(const Coefficients5<Lanes> &c, CoefficientLanes *out)
{
    c.a0.Store(out->a0);
    c.a1.Store(out->a1);
    c.a2.Store(out->a2);
    c.b1.Store(out->b1);
    c.b2.Store(out->b2);
}

INLINE_DESIGN_STEP bool DesignLanesOfControls(const FilterTables &tables, int32_t filter_type,
                                              const DesignRate &rate, bool volts, const float *freq,
                                              const float *bandwidth, const float *gain,
                                              CoefficientLanes *out)
{
    Coefficients5<Lanes> c;
    if (!DesignFromControls(tables, filter_type, rate, volts, Lanes::Load(freq), Lanes::Load(bandwidth),
                            Lanes::Load(gain), &c))
        return false;
    StoreCoefficients(c, out);
    return true;
}

INLINE_DESIGN_STEP uint32_t GroupDiffersFromBefore(const float *values) { return DiffersFromBefore(values); }

// Two floats from memory widened to double, exactly.
INLINE_DESIGN_STEP __m128d WidenedPair(const float *pair)
{
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(pair))));
}

// Two samples at a time.
INLINE_DESIGN_STEP void FeedForwardSums(const CoefficientLanes &c, const BiquadHistory &history,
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

#include "designed_run_steps.h"

} // namespace

bool DesignControlsSideBySide(const FilterTables &tables, int32_t filter_type,
                              const DesignRate &rate, bool volts, const float *freq,
                              const float *bandwidth, const float *gain, CoefficientLanes *out)
{
    return DesignLanesOfControls(tables, filter_type, rate, volts, freq, bandwidth, gain, out);
}

int32_t RunDesignedInLanes(const FilterTables &tables, int32_t filter_type, const DesignRate &rate,
                           bool volts, const DesignedRunBuffers &buffers, int32_t n, int32_t end,
                           BiquadHistory *history, DesignedRunLast *last)
{
    return RunDesigned(tables, filter_type, rate, volts, buffers, n, end, history, last);
}

bool MachineRunsAvx()
{
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    constexpr unsigned OSXSAVE = 1u << 27, AVX = 1u << 28;
    if ((ecx & OSXSAVE) == 0 || (ecx & AVX) == 0)
        return false;
    // The system must save the SSE and AVX register state (XCR0 bits 1, 2).
    unsigned xcr0_low, xcr0_high;
    __asm__ __volatile__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    (void)xcr0_high;
    return (xcr0_low & 6u) == 6u;
}

DesignedRun ChooseDesignedRun()
{
    return MachineRunsAvx() ? RunDesignedInLanesAvx : RunDesignedInLanes;
}

#endif

float VoltsPositionToHz(const FilterTables &tables, float position) {
    return LookUpClampedIndex(tables.volts_to_hz_table, VOLTS_TO_HZ_TABLE_SIZE, position);
}

// u rounded in two steps gives the design of u rounded once (MapControls).
float VoltsToOctaves(float sample) {
    const float u = sample * 10.0f + 1.0f;
    if (u > 0.0f) {
        return 22.0f / u - 2.0f;
    }
    return 20.0f;
}

float VoltsToDb(const FilterTables &tables, float sample) {
    if (sample > 0.0f) {
        return LookUpClampedIndex(tables.volts_to_db_table, VOLTS_TO_DB_TABLE_SIZE, sample * 1000.0f);
    }
    return DB_FLOOR;
}

} // namespace calvex
