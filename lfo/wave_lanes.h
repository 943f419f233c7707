// The oscillator's output over a stretch of samples whose positions and cycle
// lengths are known ahead: nothing carries from one sample to the next, so the
// phase offset, its wrap into the cycle, the wave value and the output's
// arithmetic run four samples at a time in SSE2 lanes. Each lane makes the
// very IEEE operations of the one-sample functions in lfo_kernels.h, in the
// same order and in the rounding in force, with truncating conversions where
// they truncate; whatever a lane cannot do exactly goes sample by sample
// through those functions. Knows no record; any thread may call it on its own
// buffers.
#pragma once

#include <cstdint>

#include "lfo_kernels.h"

#if defined(__SSE2__)
#define UNDULO_WAVES_IN_LANES 1
#include <emmintrin.h>
#endif

namespace lfo {

// The buffers of a stretch, from its first sample on. "Out" may be one of
// the input buffers or lie apart from all of them; one that overlaps an
// input otherwise (the host shifted it) gets every sample one by one, each
// read before its output is written, as the module always reads them.
struct WaveStretch {
    const float *phase;
    const float *in;
    const float *depth;
    const float *offset;
    float *out;
    int32_t count;
};

// The sine table; null entries: the sine yields 0.
struct SineTableView {
    const float *entries;
    int32_t length;
};

// Whether `input` is read before "Out" overwrites it over `count` samples,
// in lanes as one by one: the same buffer, or apart.
inline bool ReadBeforeWritten(const float *input, const float *out, int32_t count)
{
    const auto a = reinterpret_cast<uintptr_t>(input);
    const auto o = reinterpret_cast<uintptr_t>(out);
    const auto bytes = static_cast<uintptr_t>(count) * sizeof(float);
    return a == o || a + bytes <= o || o + bytes <= a;
}

// One sample as the module makes it: the phase offset reduced to the cycle,
// added to the position (any position; the module's lie in the cycle) and
// wrapped into it, the wave there, scaled and shifted.
template <int16_t SHAPE>
inline float WaveSample(int32_t position, int32_t period, float phase, float in, float depth,
                        float offset, SineTableView sine)
{
    const int32_t phased = PhasedPosition(position, PhaseFraction(phase), period);
    return ScaledOutput(WaveValue(SHAPE, phased, period, sine.entries, sine.length), depth, offset,
                        in);
}

template <int16_t SHAPE>
inline void WaveSampleAt(const WaveStretch &x, int32_t i, int32_t position, int32_t period,
                         SineTableView sine)
{
    x.out[i] =
        WaveSample<SHAPE>(position, period, x.phase[i], x.in[i], x.depth[i], x.offset[i], sine);
}

// Cycles longer than this go one by one: up to it every cycle length and
// position is exact as a float, and sums of a few of them stay far inside 32
// bits.
constexpr int32_t MAX_LANE_PERIOD = 1 << 24;

#if UNDULO_WAVES_IN_LANES
namespace lanes {

inline bool CanRun(const WaveStretch &x, SineTableView sine)
{
    // Past the longest table the one-by-one index takes another route.
    if (sine.entries != nullptr && sine.length > MAX_TABLE_LENGTH)
        return false;
    return ReadBeforeWritten(x.phase, x.out, x.count) &&
           ReadBeforeWritten(x.in, x.out, x.count) &&
           ReadBeforeWritten(x.depth, x.out, x.count) &&
           ReadBeforeWritten(x.offset, x.out, x.count);
}

inline bool AllSet(__m128i mask) { return _mm_movemask_epi8(mask) == 0xFFFF; }

inline __m128i Select(__m128i mask, __m128i a, __m128i b)
{
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

inline __m128 Select(__m128 mask, __m128 a, __m128 b)
{
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

// Doubles of lanes 0-1 and of lanes 2-3.
inline __m128d LowDoubles(__m128i v) { return _mm_cvtepi32_pd(v); }
inline __m128d HighDoubles(__m128i v) { return _mm_cvtepi32_pd(_mm_shuffle_epi32(v, 0xEE)); }
inline __m128d LowDoubles(__m128 v) { return _mm_cvtps_pd(v); }
inline __m128d HighDoubles(__m128 v) { return _mm_cvtps_pd(_mm_movehl_ps(v, v)); }
// Two floats from memory, as doubles.
inline __m128d DoublesAt(const float *p)
{
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
}

// Truncated to whole numbers, both halves back in one register.
inline __m128i Truncated(__m128d low, __m128d high)
{
    return _mm_unpacklo_epi64(_mm_cvttpd_epi32(low), _mm_cvttpd_epi32(high));
}

// The cycle lengths of four lanes (1 to MAX_LANE_PERIOD), in every form the
// steps take them.
// With one length for all four, the sine index may come by a step instead
// of a division (below).
struct Cycles {
    __m128i whole;
    __m128d low;
    __m128d high;
    __m128 single;
    bool by_step;
    __m128d sine_step;  // table length / t
    __m128d sine_nudge; // 0.5 / t
};

inline Cycles CyclesOf(__m128i t)
{
    return {t, LowDoubles(t), HighDoubles(t), _mm_cvtepi32_ps(t), false, __m128d{}, __m128d{}};
}

// The same with the lengths as doubles at hand.
inline Cycles CyclesOf(__m128i t, __m128d low, __m128d high)
{
    return {t, low, high, _mm_cvtepi32_ps(t), false, __m128d{}, __m128d{}};
}

// Longest cycle whose sine index may come from its rounded reciprocal.
constexpr int32_t MAX_RECIPROCAL_CYCLE = 1 << 22;

// The sine's (table length x position) div t for four lanes at positions
// 0 ... t-1, from r = 1 / t rounded: the whole part of (position x length
// + 0.5) x r, in any rounding mode, for t up to 2^22 and a table of at most
// 2^26 entries. The product position x length (below 2^48) and the sum are
// exact, and the two roundings of r and of the last product move the
// result, which is below length + 1, by at most 2.01 x 2^-52 x (length + 1)
// < 2^-25; the exact (position x length + 0.5) / t lies at least 0.5 / t >=
// 2^-23 from every whole number.
inline __m128i SineIndicesByReciprocals(__m128i phased, __m128d reciprocal_low, __m128d reciprocal_high,
                                        int32_t table_length)
{
    static_assert(MAX_TABLE_LENGTH <= (1 << 26) && MAX_RECIPROCAL_CYCLE <= (1 << 22), "the bound above");
    const __m128d length = _mm_set1_pd(static_cast<double>(table_length));
    const __m128d half = _mm_set1_pd(0.5);
    return Truncated(_mm_mul_pd(_mm_add_pd(_mm_mul_pd(LowDoubles(phased), length), half), reciprocal_low),
                     _mm_mul_pd(_mm_add_pd(_mm_mul_pd(HighDoubles(phased), length), half), reciprocal_high));
}

// The sine's (table length x position) div t, which SineValue's double
// quotient gives exactly, is also the whole part of position x (length / t)
// + 0.5 / t, in any rounding mode, while length x t stays below 2^40: the
// roundings of the step, the product and the sum move it by less than
// length x 2^-50, under a thousandth of 1 / t, and a quotient that is not a
// whole number lies 1 / t or more below the next one.
constexpr double SINE_STEP_LIMIT = 1099511627776.0; // 2^40

inline Cycles OneCycle(int32_t period, int32_t table_length)
{
    Cycles t = CyclesOf(_mm_set1_epi32(period));
    t.by_step = static_cast<double>(table_length) * period < SINE_STEP_LIMIT;
    t.sine_step = _mm_set1_pd(static_cast<double>(table_length) / period);
    t.sine_nudge = _mm_set1_pd(0.5 / period);
    return t;
}

// Lanes whose value lies strictly between -limit and limit.
inline __m128i Within(__m128i value, __m128i limit)
{
    const __m128i low = _mm_sub_epi32(_mm_setzero_si128(), limit);
    return _mm_and_si128(_mm_cmpgt_epi32(value, low), _mm_cmpgt_epi32(limit, value));
}

// value + t where value < 0, value - t where value >= t.
inline __m128i UpOnce(__m128i value, __m128i t)
{
    return _mm_add_epi32(value, _mm_and_si128(_mm_cmpgt_epi32(_mm_setzero_si128(), value), t));
}

inline __m128i DownOnce(__m128i value, __m128i t)
{
    const __m128i below = _mm_cmpgt_epi32(t, value);
    return _mm_sub_epi32(value, _mm_andnot_si128(below, t));
}

// PhaseFraction, four at a time: the float quotient phase / 36 is the float
// of the double quotient in every rounding mode (the double rounding cannot
// land on a float's halfway point: phase x 2^k / 36 lies at least 2^-27 of
// itself from every such point unless it is one).
inline __m128 PhaseFractions(const float *phase)
{
    const __m128 divisor = _mm_set1_ps(static_cast<float>(PHASE_DIVISOR));
    return _mm_div_ps(_mm_loadu_ps(phase), divisor);
}

// PhasedPosition for four lanes at positions 0 ... t-1: false where a lane's
// offset lies beyond what these steps take (2^30 samples either way) or has
// no whole number (a phase that is not finite), and the four then go one by
// one. Offsets within a cycle either way wrap by compares; others by the
// quotient of one division in double, exact for these magnitudes in any
// rounding mode (the quotient of two whole numbers below 2^31 lies further
// from the next whole number than its rounding moves it).
inline bool Phased(__m128i position, const Cycles &t, const float *phase, __m128i *phased)
{
    const __m128 fraction = PhaseFractions(phase);
    const __m128d half = _mm_set1_pd(0.5);
    const __m128i offset =
        Truncated(_mm_add_pd(_mm_mul_pd(t.low, LowDoubles(fraction)), half),
                  _mm_add_pd(_mm_mul_pd(t.high, HighDoubles(fraction)), half));
    const __m128i sum = _mm_add_epi32(position, offset);
    if (AllSet(Within(offset, _mm_add_epi32(t.whole, _mm_set1_epi32(1))))) {
        // sum in -t ... 2t-1
        *phased = DownOnce(UpOnce(sum, t.whole), t.whole);
        return true;
    }
    if (!AllSet(Within(offset, _mm_set1_epi32(1 << 30))))
        return false;
    const __m128d low = LowDoubles(sum);
    const __m128d high = HighDoubles(sum);
    const __m128i quotient = Truncated(_mm_div_pd(low, t.low), _mm_div_pd(high, t.high));
    const __m128i remainder =
        Truncated(_mm_sub_pd(low, _mm_mul_pd(LowDoubles(quotient), t.low)),
                  _mm_sub_pd(high, _mm_mul_pd(HighDoubles(quotient), t.high)));
    *phased = UpOnce(remainder, t.whole);
    return true;
}

// Four lanes' values as doubles, lanes 0-1 and 2-3.
struct Doubles {
    __m128d low;
    __m128d high;
};

inline Doubles AsDoubles(__m128 v) { return {LowDoubles(v), HighDoubles(v)}; }

// The table's entries at four indices, as doubles.
inline Doubles SineEntries(__m128i index, const float *e)
{
    alignas(16) int32_t k[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(k), index);
    // Each entry widened as it is read.
    return {_mm_setr_pd(e[k[0]], e[k[1]]), _mm_setr_pd(e[k[2]], e[k[3]])};
}

// WaveValue for four lanes at phased positions 0 ... t-1, as doubles (the
// output takes them so).
template <int16_t SHAPE>
inline Doubles Waves(__m128i phased, const Cycles &t, SineTableView sine)
{
    if (SHAPE == WAVE_SQUARE) {
        const __m128i first_half = _mm_cmpgt_epi32(t.whole, _mm_add_epi32(phased, phased));
        const __m128i minus_one = _mm_castps_si128(_mm_set1_ps(-1.0f));
        const __m128i sign = _mm_castps_si128(_mm_set1_ps(-0.0f));
        return AsDoubles(_mm_castsi128_ps(_mm_xor_si128(minus_one, _mm_and_si128(first_half, sign))));
    }
    if (SHAPE == WAVE_TRIANGLE) {
        // As TriangleValue's double quotient rounded to float: the float
        // quotient is the same in every rounding mode, for the halfway
        // points of floats lie at least 2^-24 / t of themselves from every
        // 4 x position / t that is not one.
        const __m128 four_positions = _mm_mul_ps(_mm_set1_ps(4.0f), _mm_cvtepi32_ps(phased));
        const __m128 x = _mm_div_ps(four_positions, t.single);
        const __m128 falling = _mm_sub_ps(_mm_set1_ps(2.0f), x);
        const __m128 rising_again = _mm_sub_ps(x, _mm_set1_ps(4.0f));
        const __m128 rest = Select(_mm_cmplt_ps(x, _mm_set1_ps(3.0f)), falling, rising_again);
        return AsDoubles(Select(_mm_cmplt_ps(x, _mm_set1_ps(1.0f)), x, rest));
    }
    if (SHAPE == WAVE_SINE) {
        if (sine.entries == nullptr)
            return {_mm_setzero_pd(), _mm_setzero_pd()};
        __m128i index;
        if (t.by_step) {
            index = Truncated(_mm_add_pd(_mm_mul_pd(LowDoubles(phased), t.sine_step), t.sine_nudge),
                              _mm_add_pd(_mm_mul_pd(HighDoubles(phased), t.sine_step), t.sine_nudge));
        } else {
            const __m128d length = _mm_set1_pd(static_cast<double>(sine.length));
            index = Truncated(_mm_div_pd(_mm_mul_pd(length, LowDoubles(phased)), t.low),
                              _mm_div_pd(_mm_mul_pd(length, HighDoubles(phased)), t.high));
        }
        return SineEntries(index, sine.entries);
    }
    return {_mm_setzero_pd(), _mm_setzero_pd()};
}

// a x b and a + b with a as the first operand. Where both are not numbers
// the result carries the first one's payload; the one-sample code has the
// wave, then the running result first, and the operands of an intrinsic are
// the compiler's to swap.
inline __m128d Times(__m128d a, __m128d b)
{
    __asm__("mulpd %1, %0" : "+x"(a) : "x"(b));
    return a;
}

inline __m128d Plus(__m128d a, __m128d b)
{
    __asm__("addpd %1, %0" : "+x"(a) : "x"(b));
    return a;
}

// ScaledOutput for two lanes.
inline __m128 Scaled(__m128d w, __m128d depth, __m128d offset, __m128d in)
{
    return _mm_cvtpd_ps(Times(Plus(Times(w, depth), offset), in));
}

// ScaledOutput for four lanes.
inline void StoreOutputs(const WaveStretch &x, int32_t i, Doubles w)
{
    const __m128 low =
        Scaled(w.low, DoublesAt(x.depth + i), DoublesAt(x.offset + i), DoublesAt(x.in + i));
    const __m128 high = Scaled(w.high, DoublesAt(x.depth + i + 2), DoublesAt(x.offset + i + 2),
                               DoublesAt(x.in + i + 2));
    _mm_storeu_ps(x.out + i, _mm_movelh_ps(low, high));
}

// Samples i ... i+3 at those positions and cycle lengths. Inlined wherever
// it is used: left to the compiler, it became a call per group in the
// phase-modulated loop once the frequency-modulated path grew.
template <int16_t SHAPE>
__attribute__((always_inline)) inline void Group(const WaveStretch &x, int32_t i, __m128i position,
                                                 const Cycles &t, SineTableView sine)
{
    __m128i phased;
    if (Phased(position, t, x.phase + i, &phased)) {
        StoreOutputs(x, i, Waves<SHAPE>(phased, t, sine));
        return;
    }
    alignas(16) int32_t p[4];
    alignas(16) int32_t n[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(p), position);
    _mm_store_si128(reinterpret_cast<__m128i *>(n), t.whole);
    for (int32_t j = 0; j < 4; ++j)
        WaveSampleAt<SHAPE>(x, i + j, p[j], n[j], sine);
}

// The last one to three samples of a stretch, from i on, as one group whose
// spare lanes repeat the last sample's inputs: each lane gives what it gives
// alone, so the spare lanes' outputs are dropped and the others are those of
// the one-by-one steps, for the cost of one group. Every input is read
// before "Out" is written.
#if defined(__x86_64__)
template <int16_t SHAPE>
__attribute__((always_inline)) inline void TailGroup(const WaveStretch &x, int32_t i, __m128i position,
                                                     const Cycles &t, SineTableView sine)
{
    const int32_t k = x.count - i;
    alignas(16) float phase[4], in[4], depth[4], offset[4], out[4];
    for (int32_t j = 0; j < 4; ++j) {
        const int32_t at = i + (j < k ? j : k - 1);
        phase[j] = x.phase[at];
        in[j] = x.in[at];
        depth[j] = x.depth[at];
        offset[j] = x.offset[at];
    }
    const WaveStretch padded = {phase, in, depth, offset, out, 4};
    Group<SHAPE>(padded, 0, position, t, sine);
    for (int32_t j = 0; j < k; ++j)
        x.out[i + j] = out[j];
}
#endif

// position + 4 in a cycle of 4 samples or more, brought back into it.
inline __m128i FourOn(__m128i position, __m128i t)
{
    return DownOnce(_mm_add_epi32(position, _mm_set1_epi32(4)), t);
}

} // namespace lanes
#endif

// The stretch at one cycle length `period` (at least 1), its positions
// advancing by one from the sample before it, whose position *position
// holds (in 0 ... period-1); afterwards *position holds that of the
// stretch's last sample.
template <int16_t SHAPE>
void StretchAtOneCycle(const WaveStretch &x, int32_t period, int32_t *position, SineTableView sine)
{
    int32_t p = *position;
    int32_t i = 0;
#if UNDULO_WAVES_IN_LANES
    if (x.count >= 4 && period >= 4 && period <= MAX_LANE_PERIOD && lanes::CanRun(x, sine)) {
        const lanes::Cycles t = lanes::OneCycle(period, sine.length);
        // Cycles of 4 samples or more: a step of four crosses their end at
        // most once.
        const __m128i first_four = _mm_add_epi32(_mm_set1_epi32(p), _mm_setr_epi32(1, 2, 3, 4));
        __m128i positions = lanes::DownOnce(first_four, t.whole);
        __m128i last = positions;
        for (; i + 4 <= x.count; i += 4) {
            lanes::Group<SHAPE>(x, i, positions, t, sine);
            last = positions;
            positions = lanes::FourOn(positions, t.whole);
        }
        // Sample i - 1's, the last lane of its group: no division.
        p = _mm_cvtsi128_si32(_mm_shuffle_epi32(last, 0xFF));
#if defined(__x86_64__)
        // In the 32-bit build, with half the registers, the padded group
        // was slower than the tail one by one (8-sample calls 15-23 %).
        if (i < x.count) {
            lanes::TailGroup<SHAPE>(x, i, positions, t, sine);
            alignas(16) int32_t tail[4];
            _mm_store_si128(reinterpret_cast<__m128i *>(tail), positions);
            p = tail[x.count - i - 1];
            i = x.count;
        }
#endif
    }
#endif
    for (; i < x.count; ++i) {
        p = p + 1 == period ? 0 : p + 1;
        WaveSampleAt<SHAPE>(x, i, p, period, sine);
    }
    *position = p;
}

// The stretch at a cycle length and a position of each sample's own (each
// position in 0 ... its length - 1, each length at least 1).
template <int16_t SHAPE>
void StretchAtCycles(const WaveStretch &x, const int32_t *periods, const int32_t *positions,
                     SineTableView sine)
{
    int32_t i = 0;
#if UNDULO_WAVES_IN_LANES
    if (lanes::CanRun(x, sine)) {
        const __m128i past_longest = _mm_set1_epi32(MAX_LANE_PERIOD + 1);
        const __m128i zero = _mm_setzero_si128();
        for (; i + 4 <= x.count; i += 4) {
            const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i *>(periods + i));
            const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(positions + i));
            const __m128i t_fits =
                _mm_and_si128(_mm_cmpgt_epi32(t, zero), _mm_cmpgt_epi32(past_longest, t));
            const __m128i p_fits =
                _mm_and_si128(_mm_cmpgt_epi32(p, _mm_set1_epi32(-1)), _mm_cmpgt_epi32(t, p));
            if (lanes::AllSet(_mm_and_si128(t_fits, p_fits))) {
                lanes::Group<SHAPE>(x, i, p, lanes::CyclesOf(t), sine);
                continue;
            }
            for (int32_t j = i; j < i + 4; ++j)
                WaveSampleAt<SHAPE>(x, j, positions[j], periods[j], sine);
        }
    }
#endif
    for (; i < x.count; ++i)
        WaveSampleAt<SHAPE>(x, i, positions[i], periods[i], sine);
}

} // namespace lfo
