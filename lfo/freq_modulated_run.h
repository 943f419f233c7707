// The oscillator while its "Freq" changes from sample to sample, a stretch of
// samples at a time: first every cycle length of the stretch (they depend on
// their own sample only, so they are worked out side by side, in SSE2 double
// lanes), then the positions alone (the only part carried from sample to
// sample), then the wave values and outputs. Every step is the per-sample
// arithmetic of lfo_kernels.h, in its order and rounding, so the output bits
// are those of the sample-by-sample loop; whatever this path cannot do
// exactly is left to that loop.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "lfo_kernels.h"
#include "wave_outputs.h"

namespace lfo {

constexpr int32_t STRETCH = 32;
// Longest cycle a stretch takes: it keeps the rescale's error far below the
// distance of any inexact rescale from a whole number (see NextPosition).
constexpr int32_t MAX_STRETCH_CYCLE = 1 << 22;

// The cycle lengths of `n` "Freq" samples into lengths[1 ... n] and, for
// each, its ratio to the one before into ratios[0 ... n-1] (lengths[0] holds
// the cycle before the stretch). Answers how many leading samples the
// stretch takes: those that run with a cycle of 2 to MAX_STRETCH_CYCLE
// samples. No lane divides by anything but a running frequency or a length.
inline int32_t StretchCycles(const float *freq, int32_t n, float scale, int32_t samples_per_second,
                             int32_t *lengths, double *ratios)
{
    const __m128 scales = _mm_set1_ps(scale);
    const __m128d threshold = _mm_set1_pd(FREQ_THRESHOLD);
    const __m128d rate = _mm_set1_pd(static_cast<double>(samples_per_second));
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d shortest = _mm_set1_pd(2.0);
    const __m128d beyond_longest = _mm_set1_pd(MAX_STRETCH_CYCLE + 1.0);
    int32_t taken = 0;
    for (; taken < n; taken += 2) {
        const __m128i pair = n - taken >= 2
                                 ? _mm_loadl_epi64(reinterpret_cast<const __m128i *>(freq + taken))
                                 : _mm_cvtsi32_si128(static_cast<int>(SampleBits(freq[taken])));
        const __m128d f = _mm_cvtps_pd(_mm_mul_ps(_mm_castsi128_ps(pair), scales));
        const __m128d running = _mm_cmpgt_pd(f, threshold);
        const __m128d divisor = _mm_or_pd(_mm_and_pd(running, f), _mm_andnot_pd(running, one));
        const __m128d rounded = _mm_add_pd(_mm_div_pd(rate, divisor), half);
        const __m128d fits = _mm_and_pd(_mm_cmpge_pd(rounded, shortest), _mm_cmplt_pd(rounded, beyond_longest));
        const int usable = _mm_movemask_pd(_mm_and_pd(running, fits)) | (n - taken >= 2 ? 0 : 2);
        // Out of range lanes convert to a length of 1 that nothing reads but
        // the ratio pass below, which then divides by no zero.
        const __m128d held = _mm_or_pd(_mm_and_pd(fits, rounded), _mm_andnot_pd(fits, one));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(lengths + 1 + taken), _mm_cvttpd_epi32(held));
        if (usable != 3) {
            taken += usable & 1;
            break;
        }
    }
    if (taken > n)
        taken = n;
    for (int32_t i = 0; i < taken; i += 2) {
        const __m128i both = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(lengths + i));
        const __m128i next = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(lengths + i + 1));
        _mm_storeu_pd(ratios + i, _mm_div_pd(_mm_cvtepi32_pd(next), _mm_cvtepi32_pd(both)));
    }
    return taken;
}

// Where a rescaled position + 0.5 lies closer than this to a whole number,
// the rescale is made as the per-sample loop makes it.
constexpr double NEAR_WHOLE = 1.0 / (1 << 26);

// The position after `position` under a cycle of `length` samples that
// follows one of `old_length` (ratio = length / old_length, rounded). With
// both lengths at most 2^22, (position + 1) x ratio + 0.5 and the loop's
// ((position + 1) / old_length) x length + 0.5 lie within 2^-28 of the exact
// value (three roundings, in any rounding mode), which is either a whole
// number or at least 1 / (2 old_length) >= 2^-23 from one: away from whole
// numbers both truncate alike. The rare exact ones take the loop's steps.
inline int32_t NextPosition(int32_t position, int32_t old_length, int32_t length, double ratio)
{
    const double rescaled = static_cast<double>(position + 1) * ratio + 0.5;
    int32_t next = static_cast<int32_t>(rescaled);
    const double fraction = rescaled - next;
    if (__builtin_expect(fraction < NEAR_WHOLE || fraction > 1.0 - NEAR_WHOLE, 0))
        next = RescalePosition(position + 1, old_length, length);
    // next is at most length: one step past the cycle at most.
    return next == length ? 0 : next;
}

// Whether "Out" is the buffer of an input or lies clear of it over `count`
// samples: then reading a stretch's inputs before writing its outputs reads
// what the per-sample loop reads.
inline bool ClearOrSame(const float *input, const float *out, int32_t count)
{
    const auto a = reinterpret_cast<uintptr_t>(input), b = reinterpret_cast<uintptr_t>(out);
    const uintptr_t bytes = static_cast<uintptr_t>(count) * sizeof(float);
    return a == b || a + bytes <= b || b + bytes <= a;
}

struct FreqModulatedCall {
    WaveBuffers buffers;
    int32_t count;
    int16_t freq_scale;
    int32_t samples_per_second;
    const float *sine_table;
    int32_t table_length;
};

inline bool StretchesFit(const FreqModulatedCall &c)
{
    const WaveBuffers &b = c.buffers;
    return ClearOrSame(b.freq, b.out, c.count) && ClearOrSame(b.phase, b.out, c.count) &&
           ClearOrSame(b.in, b.out, c.count) && ClearOrSame(b.depth, b.out, c.count) &&
           ClearOrSame(b.offset, b.out, c.count);
}

// One stretch: the cycle lengths (lengths[0] the one before it), their
// ratios, and the positions once the carried pass has made them.
struct Stretch {
    int32_t start = 0;
    int32_t taken = 0;
    int32_t lengths[STRETCH + 2];
    double ratios[STRETCH + 1];
    int32_t positions[STRETCH];
};

// The outputs of samples from ... to - 1 of a stretch whose positions are made.
template <int16_t SHAPE>
void WriteOutputs(WaveStretch<SHAPE> &waves, const Stretch &st, int32_t from, int32_t to)
{
    int32_t i = from;
    for (; i + 4 <= to; i += 4)
        if (!waves.Write4(st.start + i, st.lengths + 1 + i, st.positions + i))
            for (int32_t j = i; j < i + 4; ++j)
                waves.Write(st.start + j, st.lengths[j + 1], st.positions[j]);
    for (; i < to; ++i)
        waves.Write(st.start + i, st.lengths[i + 1], st.positions[i]);
}

// Samples from s on, in stretches, while "Freq" changes from the sample
// before s (whose bits were `freq_bits` as read) and the oscillator runs
// with cycles the stretches take. Answers the first sample left to the
// per-sample loop (or c.count).
//
// The positions of one stretch and the outputs of the one before share a
// loop: the positions wait on each other, the outputs on nothing, so the
// core works on both at once and the time tends to the carried chain's.
template <int16_t SHAPE>
int32_t RunFreqModulated(const FreqModulatedCall &c, int32_t s, uint32_t freq_bits, int32_t *period,
                         int32_t *position)
{
    if (s >= c.count || *period < 1 || *period > MAX_STRETCH_CYCLE ||
        SampleBits(c.buffers.freq[s]) == freq_bits || !StretchesFit(c))
        return s;
    const float scale = c.freq_scale == 0 ? HZ_SCALE : KHZ_SCALE;
    WaveStretch<SHAPE> waves(c.buffers, c.sine_table, c.table_length);
    Stretch stretches[2];
    Stretch *done = &stretches[0]; // positions made, outputs not yet written
    Stretch *next = &stretches[1];
    int32_t p = *position;
    while (s < c.count) {
        const int32_t n = c.count - s < STRETCH ? c.count - s : STRETCH;
        next->lengths[0] = *period;
        next->start = s;
        next->taken =
            StretchCycles(c.buffers.freq + s, n, scale, c.samples_per_second, next->lengths, next->ratios);
        const int32_t taken = next->taken;
        const int32_t both = taken < done->taken ? taken : done->taken;
        int32_t i = 0;
        for (; i + 4 <= both; i += 4) {
            for (int32_t j = i; j < i + 4; ++j) {
                p = NextPosition(p, next->lengths[j], next->lengths[j + 1], next->ratios[j]);
                next->positions[j] = p;
            }
            WriteOutputs(waves, *done, i, i + 4);
        }
        for (; i < taken; ++i) {
            p = NextPosition(p, next->lengths[i], next->lengths[i + 1], next->ratios[i]);
            next->positions[i] = p;
        }
        WriteOutputs(waves, *done, both - both % 4, done->taken);
        if (taken == 0) {
            done->taken = 0;
            break;
        }
        *period = next->lengths[taken];
        s += taken;
        Stretch *const written = done;
        done = next;
        next = written;
        if (taken < n)
            break;
    }
    WriteOutputs(waves, *done, 0, done->taken);
    *position = p;
    return s;
}

} // namespace lfo
