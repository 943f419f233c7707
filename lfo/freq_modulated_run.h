// The oscillator while its "Freq" changes from sample to sample, a stretch of
// samples at a time: first every cycle length of the stretch (they depend on
// their own sample only, so they are worked out side by side, in SSE2 double
// lanes), then the positions alone (the only part carried from sample to
// sample), then the wave values and outputs. Every step is the per-sample
// arithmetic of lfo_kernels.h, in its order and rounding, so the output bits
// are those of the sample-by-sample loop; whatever this path cannot do
// exactly is left to that loop. Knows no record: the module's process call
// runs it on that call's buffers, on the host's audio thread.
#pragma once

#include <emmintrin.h>

#include <cmath>
#include <cstdint>

#include "lfo_kernels.h"
#include "wave_lanes.h"

namespace lfo {

constexpr int32_t STRETCH = 32;
// Longest cycle a stretch takes: it keeps the rescale's error far below the
// distance of any inexact rescale from a half (see PositionChain).
constexpr int32_t MAX_STRETCH_CYCLE = 1 << 22;
static_assert(MAX_STRETCH_CYCLE <= lanes::MAX_RECIPROCAL_CYCLE, "the sine index by a product");

// What the cycle lengths of a call need, in lanes.
struct CycleLanes {
    CycleLanes(float scale_factor, int32_t samples_per_second)
        : scale(_mm_set1_ps(scale_factor)),
          threshold(_mm_set1_pd(FREQ_THRESHOLD)),
          rate(_mm_set1_pd(static_cast<double>(samples_per_second))),
          half(_mm_set1_pd(0.5)),
          one(_mm_set1_pd(1.0)),
          shortest(_mm_set1_pd(2.0)),
          beyond_longest(_mm_set1_pd(MAX_STRETCH_CYCLE + 1.0))
    {
    }
    __m128 scale;
    __m128d threshold, rate, half, one, shortest, beyond_longest;
};

// The cycle lengths of two frequencies, and in `usable` a bit for each that
// a stretch takes: running, with a cycle of 2 to MAX_STRETCH_CYCLE samples.
// Lanes that do not run divide by the threshold instead (maxpd gives its
// second operand where the first is not a number), and lanes out of range
// come out as 1, so that nothing divides by zero.
inline __m128i CyclePair(__m128d f, const CycleLanes &k, int *usable)
{
    const __m128d running = _mm_cmpgt_pd(f, k.threshold);
    const __m128d divisor = _mm_max_pd(f, k.threshold);
    const __m128d rounded = _mm_add_pd(_mm_div_pd(k.rate, divisor), k.half);
    const __m128d fits =
        _mm_and_pd(_mm_cmpge_pd(rounded, k.shortest), _mm_cmplt_pd(rounded, k.beyond_longest));
    *usable = _mm_movemask_pd(_mm_and_pd(running, fits));
    return _mm_cvttpd_epi32(_mm_or_pd(_mm_and_pd(fits, rounded), _mm_andnot_pd(fits, k.one)));
}

// The cycle lengths of four "Freq" samples into lengths[0 ... 3] (and as
// doubles into length_values), their reciprocals 1 / t into reciprocals[0
// ... 3], and their ratios to the lengths before them into ratios[0 ... 3],
// each as t x (1 / the length before): one division per sample serves the
// rescale and the sine's index. Lane 1 of `before` holds the reciprocal of
// the length before the first, and becomes that of the fourth. Answers the
// four lanes' bits of CyclePair.
inline int CycleGroup(const float *freq, const CycleLanes &k, __m128d *before, int32_t *lengths,
                      double *length_values, double *reciprocals, double *ratios)
{
    const __m128 f = _mm_mul_ps(_mm_loadu_ps(freq), k.scale);
    int usable_low, usable_high;
    const __m128i low = CyclePair(_mm_cvtps_pd(f), k, &usable_low);
    const __m128i high = CyclePair(_mm_cvtps_pd(_mm_movehl_ps(f, f)), k, &usable_high);
    const __m128i t = _mm_unpacklo_epi64(low, high);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(lengths), t);
    const __m128d t_low = _mm_cvtepi32_pd(t), t_high = _mm_cvtepi32_pd(_mm_unpackhi_epi64(t, t));
    _mm_storeu_pd(length_values, t_low);
    _mm_storeu_pd(length_values + 2, t_high);
    const __m128d r_low = _mm_div_pd(k.one, t_low), r_high = _mm_div_pd(k.one, t_high);
    _mm_storeu_pd(reciprocals, r_low);
    _mm_storeu_pd(reciprocals + 2, r_high);
    _mm_storeu_pd(ratios, _mm_mul_pd(t_low, _mm_shuffle_pd(*before, r_low, 1)));
    _mm_storeu_pd(ratios + 2, _mm_mul_pd(t_high, _mm_shuffle_pd(r_low, r_high, 1)));
    *before = r_high;
    return usable_low | usable_high << 2;
}

// Where a rescaled position lies closer than this to halfway between two
// whole numbers, the rescale is made as the per-sample loop makes it.
constexpr double NEAR_HALF = 1.0 / (1 << 26);
// Adding and taking away 2^52 rounds a double from 0 to 2^51 to the nearest
// whole number (in the default rounding mode).
constexpr double ROUNDING_SHIFT = 4503599627370496.0;

// The positions of successive samples, carried in an SSE2 register as a
// double throughout: a conversion to and from the integer registers costs
// more than the rest of the chain.
//
// With both cycle lengths at most 2^22, (position + 1) x ratio (ratio =
// length x (1 / old length): three roundings to nearest, each within 2^-53
// of the value) lies within 2^22 x 3.01 x 2^-53 < 2^-29 of the exact
// rescaled position, and the loop's ((position + 1) / old) x length + 0.5
// within 2^-28 of the exact value + 0.5 (a few roundings, in any rounding
// mode). The exact value is either a whole number and a half or at least
// 1 / (2 old) >= 2^-23 from one, so away from halves rounding the first to
// the nearest whole number gives what truncating the second gives. The rare
// halves take the loop's steps.
class PositionChain {
public:
    explicit PositionChain(int32_t position)
        : m_next(_mm_set_sd(static_cast<double>(position) + 1.0))
    {
    }

    // Writes the position of a sample whose cycle is lengths[1] samples
    // (`length_value` as a double) after one of lengths[0]; `ratio` =
    // lengths[1] / lengths[0]. Answers it in the low lane too. (The lengths
    // as a place, read only at the rare halves: as values they were loaded
    // at every step.)
    __m128d Step(double ratio, double length_value, const int32_t *lengths, double *position)
    {
        const __m128d shift = _mm_set_sd(ROUNDING_SHIFT);
        const __m128d rescaled = _mm_mul_sd(m_next, _mm_set_sd(ratio));
        __m128d whole = _mm_sub_sd(_mm_add_sd(rescaled, shift), shift);
        // The distance's size in the lanes: as a double, the 32-bit build
        // would take it through the x87 stack and memory.
        const __m128d magnitude = _mm_castsi128_pd(_mm_set_epi32(0, 0, 0x7FFFFFFF, -1));
        const __m128d away = _mm_and_pd(_mm_sub_sd(rescaled, whole), magnitude);
        if (__builtin_expect(_mm_comigt_sd(away, _mm_set_sd(0.5 - NEAR_HALF)), 0))
            whole = _mm_set_sd(RescalePosition(_mm_cvttsd_si32(m_next), lengths[0], lengths[1]));
        // At most one step past the cycle: back to its start.
        const __m128d wrapped = _mm_cmpeq_sd(whole, _mm_set_sd(length_value));
        const __m128d in_cycle = _mm_andnot_pd(wrapped, whole);
        m_next = _mm_add_sd(in_cycle, _mm_set_sd(1.0));
        _mm_store_sd(position, in_cycle);
        return in_cycle;
    }

private:
    __m128d m_next; // the last position + 1
};

// The rounding that ROUNDING_SHIFT relies on.
inline bool RoundsToNearest() { return (_mm_getcsr() & 0x6000) == 0; }

// A call's buffers and what its stretches read of the module.
struct FreqModulatedCall {
    WaveStretch waves; // "Phase", "In", "Depth", "Offset" and "Out", the call's count
    const float *freq;
    int16_t freq_scale;
    int32_t samples_per_second;
    SineTableView sine;
};

// Reading a stretch's "Freq" samples before writing its outputs reads what
// the per-sample loop reads only where "Out" is that buffer or lies clear of
// it; the lanes ask the same of the other inputs.
inline bool StretchesFit(const FreqModulatedCall &c)
{
    return ReadBeforeWritten(c.freq, c.waves.out, c.waves.count) && lanes::CanRun(c.waves, c.sine);
}

// One stretch of n samples from `start`: the cycle lengths (lengths[0] the
// one before it), their ratios, how many leading samples it takes, and the
// positions once the carried pass has made them.
struct Stretch {
    int32_t start = 0;
    int32_t n = 0;
    int32_t taken = 0;
    int32_t lengths[STRETCH + 1];
    double length_values[STRETCH]; // lengths[1 ...] as doubles
    double reciprocals[STRETCH];   // 1 / lengths[1 ...]
    double ratios[STRETCH];
    double positions[STRETCH]; // whole numbers
    // The sine's table indices of each group, made with its positions, a
    // stretch before its outputs, and `indexed` the groups that have them
    // (the others take the lanes' Group).
    int32_t indices[STRETCH];
    bool indexed[STRETCH / 4];
};

// The position of sample i of a stretch.
inline __m128d StepAt(PositionChain &chain, Stretch *st, int32_t i)
{
    return chain.Step(st->ratios[i], st->length_values[i], st->lengths + i, st->positions + i);
}

// The positions of samples i ... i + 3. (Written out four times by hand it
// made the sine slower.)
inline void StepGroup(PositionChain &chain, Stretch *st, int32_t i)
{
    for (int32_t j = i; j < i + 4; ++j)
        StepAt(chain, st, j);
}

// Four positions the chain answered (each a whole number in its low lane),
// as 32-bit integers: read back from the stretch at once, they would wait
// for the chain's stores.
inline __m128i Whole4(__m128d p0, __m128d p1, __m128d p2, __m128d p3)
{
    return _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_unpacklo_pd(p0, p1)),
                              _mm_cvttpd_epi32(_mm_unpacklo_pd(p2, p3)));
}

// The same, answering the four positions as whole numbers.
inline __m128i StepGroupKept(PositionChain &chain, Stretch *st, int32_t i)
{
    const __m128d p0 = StepAt(chain, st, i);
    const __m128d p1 = StepAt(chain, st, i + 1);
    const __m128d p2 = StepAt(chain, st, i + 2);
    const __m128d p3 = StepAt(chain, st, i + 3);
    return Whole4(p0, p1, p2, p3);
}

// The samples a stretch takes when `samples` are left: STRETCH, or, with 16
// to 2 x STRETCH left, about half of them in whole groups, so that the first
// stretch's chain still shares the loop with the second's lengths, and the
// second's chain with the first's outputs: 16-sample calls of the triangle
// and the square ran 3-7 % faster so in the 32-bit build. (The sine, whose
// table is read through indices made a stretch ahead, was slower in halves.)
template <int16_t SHAPE>
inline int32_t StretchLength(int32_t samples)
{
    if (SHAPE == WAVE_SINE || samples >= 2 * STRETCH || samples < 16)
        return STRETCH;
    return 4 * ((samples + 7) / 8);
}

// Starts a stretch of at most `length` samples after a cycle of `before`
// samples; answers the lanes register that CycleGroup carries.
inline __m128d BeginStretch(Stretch *st, int32_t start, int32_t count, int32_t length, int32_t before)
{
    st->start = start;
    st->n = count - start < length ? count - start : length;
    st->taken = st->n;
    st->lengths[0] = before;
    return _mm_set1_pd(1.0 / before);
}

// Where not-a-numbers of the inputs meet in the output's arithmetic, which
// payload survives depends on the order the compiler gave the operands, and
// the one-sample code inlined elsewhere, or in the other build, does not
// always keep the per-sample loop's: such samples are left to that loop,
// whose bits the stored renderings hold.
inline int InputsAreNumbers(const WaveStretch &x, int32_t k)
{
    const __m128 offset = _mm_loadu_ps(x.offset + k);
    const __m128 either = _mm_cmpunord_ps(_mm_loadu_ps(x.in + k), _mm_loadu_ps(x.depth + k));
    return ~_mm_movemask_ps(_mm_or_ps(either, _mm_cmpunord_ps(offset, offset))) & 0xF;
}

// The lengths of group g (samples 4g ... 4g + 3) of a stretch; the last
// group of a stretch that ends inside it reads padded copies, not past the
// buffers. The first sample the stretch cannot take ends it.
inline void CycleGroupOf(Stretch *st, int32_t g, const float *freq, const WaveStretch &x,
                         const CycleLanes &k, __m128d *before)
{
    const int32_t i = 4 * g;
    const int32_t at = st->start + i;
    int usable;
    if (st->n - i >= 4) {
        usable = CycleGroup(freq + at, k, before, st->lengths + 1 + i, st->length_values + i,
                            st->reciprocals + i, st->ratios + i) &
                 InputsAreNumbers(x, at);
    } else {
        float padded[4] = {1.0f, 1.0f, 1.0f, 1.0f};
        for (int32_t j = 0; j < st->n - i; ++j)
            padded[j] = freq[at + j];
        usable = CycleGroup(padded, k, before, st->lengths + 1 + i, st->length_values + i,
                            st->reciprocals + i, st->ratios + i);
        for (int32_t j = 0; j < st->n - i; ++j)
            if (x.in[at + j] != x.in[at + j] || x.depth[at + j] != x.depth[at + j] ||
                x.offset[at + j] != x.offset[at + j])
                usable &= ~(1 << j);
    }
    if (usable != 0xF && st->taken == st->n) {
        const int32_t first = i + __builtin_ctz(~usable);
        st->taken = first < st->n ? first : st->n;
    }
}

// Four whole numbers held as doubles, as 32-bit integers.
inline __m128i Whole4(const double *values)
{
    return _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_loadu_pd(values)),
                              _mm_cvttpd_epi32(_mm_loadu_pd(values + 2)));
}

// The one-sample steps for samples from ... to - 1 of a stretch: tails.
// Out of line, so that the hot loop stays small; the call by value, so that
// the 32-bit loop's copy of it stays the loop's own.
template <int16_t SHAPE>
__attribute__((noinline)) void WriteEach(FreqModulatedCall c, const Stretch &st, int32_t from,
                                         int32_t to)
{
    for (int32_t i = from; i < to; ++i)
        WaveSampleAt<SHAPE>(c.waves, st.start + i, static_cast<int32_t>(st.positions[i]),
                            st.lengths[i + 1], c.sine);
}

// The phase fractions of the last four "Phase" samples worked out, kept
// while the next four carry the same bits: under frequency modulation the
// phase mostly holds, and its division need not be made again.
class PhaseFractionCache {
public:
    // The fractions, as doubles.
    const lanes::Doubles &For(const float *phase)
    {
        const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i *>(phase));
        if (!lanes::AllSet(_mm_cmpeq_epi32(bits, m_bits))) {
            m_fractions = lanes::AsDoubles(lanes::PhaseFractions(phase));
            m_bits = bits;
        }
        return m_fractions;
    }

private:
    // No sample's bits are all ones but a not-a-number's, whose fraction is
    // the same not-a-number (and such lanes go one by one anyway).
    __m128i m_bits = _mm_set1_epi32(-1);
    lanes::Doubles m_fractions = lanes::AsDoubles(_mm_castsi128_ps(_mm_set1_epi32(-1)));
};

// Whether every lane's offset lies in 0 ... t (a "Phase" within its plug's
// range): offset and t - offset both without a sign (t is at most 2^22, so a
// negative offset shows in its own sign whatever t - offset wraps to).
inline bool WithinOneCycle(__m128i offset, __m128i t)
{
    const __m128i signs = _mm_or_si128(offset, _mm_sub_epi32(t, offset));
    return _mm_movemask_ps(_mm_castsi128_ps(signs)) == 0;
}

// The lanes' wave values, the sine's index from the lengths' reciprocals.
template <int16_t SHAPE>
inline lanes::Doubles Waves(__m128i phased, const lanes::Cycles &t, __m128d reciprocal_low,
                            __m128d reciprocal_high, SineTableView sine)
{
    if (SHAPE != WAVE_SINE || sine.entries == nullptr)
        return lanes::Waves<SHAPE>(phased, t, sine);
    return lanes::SineEntries(
        lanes::SineIndicesByReciprocals(phased, reciprocal_low, reciprocal_high, sine.length), sine.entries);
}

// The cycle lengths of samples i ... i + 3 of a stretch, in the lanes' form.
inline lanes::Cycles CyclesAt(const Stretch &st, int32_t i)
{
    return lanes::CyclesOf(_mm_loadu_si128(reinterpret_cast<const __m128i *>(st.lengths + 1 + i)),
                           _mm_loadu_pd(st.length_values + i), _mm_loadu_pd(st.length_values + i + 2));
}

// The phased positions of samples i ... i + 3 of a stretch whose positions
// are made, for phase offsets within two cycles either way from the cached
// fractions; false for the others, which the lanes' Group takes.
__attribute__((always_inline)) inline bool PhasedGroup(const FreqModulatedCall &c, PhaseFractionCache &fractions,
                                                       const Stretch &st, int32_t i, __m128i position,
                                                       const lanes::Cycles &t, __m128i *phased)
{
    const lanes::Doubles &fraction = fractions.For(c.waves.phase + st.start + i);
    const __m128d half = _mm_set1_pd(0.5);
    const __m128i offset = lanes::Truncated(_mm_add_pd(_mm_mul_pd(t.low, fraction.low), half),
                                            _mm_add_pd(_mm_mul_pd(t.high, fraction.high), half));
    const __m128i sum = _mm_add_epi32(position, offset);
    if (__builtin_expect(WithinOneCycle(offset, t.whole), 1)) {
        // position + offset in 0 ... 2t-1.
        *phased = lanes::DownOnce(sum, t.whole);
        return true;
    }
    if (lanes::AllSet(lanes::Within(offset, _mm_add_epi32(t.whole, t.whole)))) {
        // position + offset in -2t ... 3t-1.
        const __m128i up = lanes::UpOnce(lanes::UpOnce(sum, t.whole), t.whole);
        *phased = lanes::DownOnce(lanes::DownOnce(up, t.whole), t.whole);
        return true;
    }
    return false;
}

// Whether a call's sine reads its table through indices made a stretch
// ahead of its outputs: the entries are fetched while the next stretch's
// positions are made, so that the outputs do not wait on the table's misses.
template <int16_t SHAPE>
inline bool IndexesAhead(const FreqModulatedCall &c)
{
    return SHAPE == WAVE_SINE && c.sine.entries != nullptr;
}

#if defined(__x86_64__)
constexpr bool INDEXES_A_GROUP_LATER = true;
#else
constexpr bool INDEXES_A_GROUP_LATER = false;
#endif

// The sine's table indices of samples i ... i + 3 of a stretch whose
// positions are made, and their entries fetched into the cache.
__attribute__((always_inline)) inline void IndexGroup(const FreqModulatedCall &c, PhaseFractionCache &fractions,
                                                      Stretch *st, int32_t i, __m128i position)
{
    const lanes::Cycles t = CyclesAt(*st, i);
    __m128i phased;
    st->indexed[i / 4] = PhasedGroup(c, fractions, *st, i, position, t, &phased);
    if (!st->indexed[i / 4])
        return;
    const __m128i index = lanes::SineIndicesByReciprocals(phased, _mm_loadu_pd(st->reciprocals + i),
                                                          _mm_loadu_pd(st->reciprocals + i + 2), c.sine.length);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(st->indices + i), index);
    const float *const e = c.sine.entries;
    _mm_prefetch(reinterpret_cast<const char *>(e + _mm_cvtsi128_si32(index)), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char *>(e + _mm_cvtsi128_si32(_mm_shuffle_epi32(index, 1))), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char *>(e + _mm_cvtsi128_si32(_mm_shuffle_epi32(index, 2))), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char *>(e + _mm_cvtsi128_si32(_mm_shuffle_epi32(index, 3))), _MM_HINT_T0);
}

// Samples i ... i + 3 of a stretch whose positions are made (and, for a sine
// that indexes ahead, its indices): phase offsets within two cycles either
// way from the cached fractions, the rest as the lanes' Group makes them.
template <int16_t SHAPE>
__attribute__((always_inline)) inline void WriteGroup(const FreqModulatedCall &c, PhaseFractionCache &fractions,
                                                      const Stretch &st, int32_t i)
{
    const int32_t k = st.start + i;
    if (IndexesAhead<SHAPE>(c)) {
        if (!st.indexed[i / 4]) {
            lanes::Group<SHAPE>(c.waves, k, Whole4(st.positions + i), CyclesAt(st, i), c.sine);
            return;
        }
        const float *const e = c.sine.entries;
        const int32_t *const index = st.indices + i;
        lanes::StoreOutputs(c.waves, k,
                            {_mm_setr_pd(e[index[0]], e[index[1]]), _mm_setr_pd(e[index[2]], e[index[3]])});
        return;
    }
    // Made anew for the lanes' Group, so that this one stays in registers.
    const lanes::Cycles t = CyclesAt(st, i);
    __m128i phased;
    if (!PhasedGroup(c, fractions, st, i, Whole4(st.positions + i), t, &phased)) {
        lanes::Group<SHAPE>(c.waves, k, Whole4(st.positions + i), CyclesAt(st, i), c.sine);
        return;
    }
    lanes::StoreOutputs(c.waves, k,
                        Waves<SHAPE>(phased, t, _mm_loadu_pd(st.reciprocals + i), _mm_loadu_pd(st.reciprocals + i + 2),
                                     c.sine));
}

// The outputs of samples from ... to - 1 of a stretch whose positions are made.
template <int16_t SHAPE>
void WriteOutputs(const FreqModulatedCall &c, PhaseFractionCache &fractions, const Stretch &st, int32_t from,
                  int32_t to)
{
    int32_t i = from;
    for (; i + 4 <= to; i += 4)
        WriteGroup<SHAPE>(c, fractions, st, i);
    WriteEach<SHAPE>(c, st, i, to);
}

// Samples from s on, in stretches, while the oscillator runs with cycles the
// stretches take; *period and *position are those of the sample before s and
// become those of the last sample made. Answers the first sample left to the
// per-sample loop (or the call's count).
//
// Three stretches at once share one loop: the cycle lengths of the next, the
// positions of the current one and the outputs of the one before. Only the
// positions wait on each other; the core works on the rest meanwhile, so the
// time tends to the carried chain's.
template <int16_t SHAPE>
__attribute__((noinline)) int32_t RunStretches(const FreqModulatedCall &call, int32_t s, int32_t *period,
                                               int32_t *position)
{
#if defined(__x86_64__)
    const FreqModulatedCall &c = call;
#else
    // A copy whose address goes nowhere: the lanes' stores, which may alias
    // anything, would otherwise make every group read the buffers' places
    // anew. (Natively, with the call's fields in registers, the loop spilled
    // more and was slower.)
    const FreqModulatedCall c = call;
#endif
    if (*period < 1 || *period > MAX_STRETCH_CYCLE || !StretchesFit(c) || !RoundsToNearest())
        return s;
    const CycleLanes lanes(c.freq_scale == 0 ? HZ_SCALE : KHZ_SCALE, c.samples_per_second);
    const bool indexes_ahead = IndexesAhead<SHAPE>(c);
    const float *const freq = c.freq;
    const int32_t count = c.waves.count;
    PhaseFractionCache fractions;
    Stretch stretches[3];
    Stretch *done = &stretches[0]; // positions made, outputs not yet written
    Stretch *current = &stretches[1];
    Stretch *ahead = &stretches[2];
    const int32_t length = StretchLength<SHAPE>(count - s);
    __m128d before = BeginStretch(current, s, count, length, *period);
    for (int32_t g = 0; 4 * g < current->n; ++g)
        CycleGroupOf(current, g, freq, c.waves, lanes, &before);
    PositionChain chain(*position);
    while (current->taken > 0) {
        const int32_t end = current->start + current->n;
        const bool more = current->taken == current->n && end < count;
        const int32_t ahead_groups = more ? (count - end < length ? count - end + 3 : length) / 4 : 0;
        if (more)
            before = BeginStretch(ahead, end, count, length, current->lengths[current->n]);
        const int32_t chain_groups = current->taken / 4;
        const int32_t output_groups = done->taken / 4;
        int32_t groups = ahead_groups > chain_groups ? ahead_groups : chain_groups;
        groups = groups > output_groups ? groups : output_groups;
        // Natively a group's indices are made in the next group's turn:
        // right after its own positions they would wait on the chain, and
        // fill the core's window with work that cannot start. (In the 32-bit
        // build, with half the registers, holding the positions that long
        // was slower.)
        __m128i indexing = _mm_setzero_si128(); // the positions of group `indexed`
        int32_t indexed = -1;
        for (int32_t g = 0; g < groups; ++g) {
            if (g < ahead_groups && g < chain_groups && g < output_groups) {
                // The chain's four steps spread among the other work: the
                // core looks only so far ahead of its oldest instruction,
                // and with the steps in a row the next group's would come
                // into sight only once these had finished.
                const int32_t i = 4 * g;
                const __m128d p0 = StepAt(chain, current, i);
                CycleGroupOf(ahead, g, freq, c.waves, lanes, &before);
                const __m128d p1 = StepAt(chain, current, i + 1);
                if (indexes_ahead && INDEXES_A_GROUP_LATER && indexed >= 0)
                    IndexGroup(c, fractions, current, 4 * indexed, indexing);
                const __m128d p2 = StepAt(chain, current, i + 2);
                WriteGroup<SHAPE>(c, fractions, *done, i);
                const __m128d p3 = StepAt(chain, current, i + 3);
                if (indexes_ahead) {
                    const __m128i positions = Whole4(p0, p1, p2, p3);
                    if (INDEXES_A_GROUP_LATER) {
                        indexing = positions;
                        indexed = g;
                    } else {
                        IndexGroup(c, fractions, current, i, positions);
                    }
                }
                continue;
            }
            if (g < ahead_groups)
                CycleGroupOf(ahead, g, freq, c.waves, lanes, &before);
            if (g < chain_groups) {
                if (indexes_ahead && INDEXES_A_GROUP_LATER) {
                    const __m128i positions = StepGroupKept(chain, current, 4 * g);
                    if (indexed >= 0)
                        IndexGroup(c, fractions, current, 4 * indexed, indexing);
                    indexing = positions;
                    indexed = g;
                } else if (indexes_ahead) {
                    IndexGroup(c, fractions, current, 4 * g, StepGroupKept(chain, current, 4 * g));
                } else {
                    StepGroup(chain, current, 4 * g);
                }
            }
            if (g < output_groups)
                WriteGroup<SHAPE>(c, fractions, *done, 4 * g);
        }
        if (indexed >= 0)
            IndexGroup(c, fractions, current, 4 * indexed, indexing);
        for (int32_t i = 4 * chain_groups; i < current->taken; ++i)
            StepAt(chain, current, i);
        WriteOutputs<SHAPE>(c, fractions, *done, 4 * output_groups, done->taken);
        *period = current->lengths[current->taken];
        *position = static_cast<int32_t>(current->positions[current->taken - 1]);
        s = current->start + current->taken;
        Stretch *const written = done;
        done = current;
        current = ahead;
        ahead = written;
        if (!more)
            current->taken = 0;
    }
    WriteOutputs<SHAPE>(c, fractions, *done, 0, done->taken);
    return s;
}

} // namespace lfo
