// The part of a sample that nothing carries to the next one: its phase
// offset, its place in the cycle, the wave value and the output, for a run
// of samples whose cycle lengths and positions are already known.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "lfo_kernels.h"

namespace lfo {

// The buffers of one call, from its first sample on.
struct WaveBuffers {
    const float *in;
    const float *depth;
    const float *offset;
    const float *freq;
    const float *phase;
    float *out;
};

inline float OutputSample(float w, float in, float depth, float offset)
{
    return static_cast<float>((static_cast<double>(w) * depth + offset) * in);
}

// Writes outputs sample by sample; the phase fraction is worked out again only when the "Phase" bits change.
template <int16_t SHAPE>
class WaveStretch {
public:
    WaveStretch(const WaveBuffers &buffers, const float *sine_table, int32_t table_length)
        : m_b(buffers), m_sine_table(sine_table), m_table_length(table_length)
    {
    }

    // Samples k ... k + 3 side by side in SSE2 lanes, with the same
    // operations in the same order as Write; false, with nothing written,
    // where one of them needs the general steps (a phase offset that is not
    // a number, or one more than a cycle below 0 or two cycles above it).
    __attribute__((always_inline)) bool Write4(int32_t k, const int32_t *lengths, __m128i positions)
    {
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i *>(lengths));
        const __m128i offsets = PhaseOffsets(k, t);
        const __m128i above = _mm_cmpgt_epi32(offsets, _mm_sub_epi32(_mm_setzero_si128(), t));
        const __m128i below = _mm_cmplt_epi32(offsets, _mm_add_epi32(t, t));
        if (_mm_movemask_epi8(_mm_and_si128(above, below)) != 0xFFFF)
            return false;
        // The offset into -(t-1) ... t-1, then the position plus the offset
        // into 0 ... t-1.
        const __m128i offset = _mm_sub_epi32(offsets, _mm_andnot_si128(_mm_cmpgt_epi32(t, offsets), t));
        __m128i phased =
            _mm_add_epi32(positions, offset);
        phased = _mm_sub_epi32(phased, _mm_andnot_si128(_mm_cmpgt_epi32(t, phased), t));
        phased = _mm_add_epi32(phased, _mm_and_si128(_mm_cmplt_epi32(phased, _mm_setzero_si128()), t));
        __m128 w;
        if (!WaveValues(phased, t, &w))
            return false;
        const __m128 in = _mm_loadu_ps(m_b.in + k);
        const __m128 depth = _mm_loadu_ps(m_b.depth + k);
        const __m128 offset_samples = _mm_loadu_ps(m_b.offset + k);
        const __m128 low = OutputPair(w, in, depth, offset_samples);
        const __m128 high = OutputPair(_mm_movehl_ps(w, w), _mm_movehl_ps(in, in), _mm_movehl_ps(depth, depth),
                                       _mm_movehl_ps(offset_samples, offset_samples));
        _mm_storeu_ps(m_b.out + k, _mm_movelh_ps(low, high));
        return true;
    }

    // Sample k, whose cycle is `length` samples and position `position`.
    void Write(int32_t k, int32_t length, int32_t position)
    {
        const float phase_sample = m_b.phase[k];
        const uint32_t bits = SampleBits(phase_sample);
        if (!m_valid || bits != m_phase_bits) {
            m_fraction = PhaseFraction(phase_sample);
            m_phase_bits = bits;
            m_valid = true;
        }
        const int32_t phased =
            WrapIntoCycle(position, PhaseOffsetInCycle(m_fraction, length), length);
        const float w = WaveValue(SHAPE, phased, length, m_sine_table, m_table_length);
        m_b.out[k] = OutputSample(w, m_b.in[k], m_b.depth[k], m_b.offset[k]);
    }

private:
    // The phase offsets t x p + 0.5, truncated, of samples k ... k + 3 (the
    // conversion's 0x80000000 for one that is not a number or out of range).
    __m128i PhaseOffsets(int32_t k, __m128i t)
    {
        const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i *>(m_b.phase + k));
        __m128d fraction_low, fraction_high;
        if (m_valid &&
            _mm_movemask_epi8(_mm_cmpeq_epi32(bits, _mm_set1_epi32(static_cast<int>(m_phase_bits)))) == 0xFFFF) {
            fraction_low = fraction_high = _mm_set1_pd(m_fraction);
        } else {
            const __m128d divisor = _mm_set1_pd(PHASE_DIVISOR);
            const __m128 phase = _mm_castsi128_ps(bits);
            fraction_low = _mm_cvtps_pd(_mm_cvtpd_ps(_mm_div_pd(_mm_cvtps_pd(phase), divisor)));
            fraction_high =
                _mm_cvtps_pd(_mm_cvtpd_ps(_mm_div_pd(_mm_cvtps_pd(_mm_movehl_ps(phase, phase)), divisor)));
            // The last sample's fraction serves the next group if it repeats.
            m_phase_bits = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(bits, 0xFF)));
            m_fraction = static_cast<float>(_mm_cvtsd_f64(_mm_unpackhi_pd(fraction_high, fraction_high)));
            m_valid = true;
        }
        const __m128d half = _mm_set1_pd(0.5);
        const __m128i low = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(t), fraction_low), half));
        const __m128i high = _mm_cvttpd_epi32(
            _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(_mm_unpackhi_epi64(t, t)), fraction_high), half));
        return _mm_unpacklo_epi64(low, high);
    }

    // The wave at positions 0 <= phased < t; false where the sine has to
    // take the general steps.
    bool WaveValues(__m128i phased, __m128i t, __m128 *w) const
    {
        if (SHAPE == WAVE_SQUARE) {
            const __m128 first_half = _mm_castsi128_ps(_mm_cmpgt_epi32(t, _mm_add_epi32(phased, phased)));
            *w = _mm_or_ps(_mm_and_ps(first_half, _mm_set1_ps(1.0f)),
                           _mm_andnot_ps(first_half, _mm_set1_ps(-1.0f)));
            return true;
        }
        if (SHAPE == WAVE_TRIANGLE) {
            const __m128d four = _mm_set1_pd(4.0);
            const __m128i phased_high = _mm_unpackhi_epi64(phased, phased);
            const __m128i t_high = _mm_unpackhi_epi64(t, t);
            const __m128 low = _mm_cvtpd_ps(
                _mm_div_pd(_mm_mul_pd(four, _mm_cvtepi32_pd(phased)), _mm_cvtepi32_pd(t)));
            const __m128 high = _mm_cvtpd_ps(
                _mm_div_pd(_mm_mul_pd(four, _mm_cvtepi32_pd(phased_high)), _mm_cvtepi32_pd(t_high)));
            const __m128 x = _mm_movelh_ps(low, high);
            const __m128 rising = _mm_cmplt_ps(x, _mm_set1_ps(1.0f));
            const __m128 falling = _mm_andnot_ps(rising, _mm_cmplt_ps(x, _mm_set1_ps(3.0f)));
            const __m128 last = _mm_andnot_ps(_mm_or_ps(rising, falling), _mm_castsi128_ps(_mm_set1_epi32(-1)));
            *w = _mm_or_ps(_mm_or_ps(_mm_and_ps(rising, x), _mm_and_ps(falling, _mm_sub_ps(_mm_set1_ps(2.0f), x))),
                           _mm_and_ps(last, _mm_sub_ps(x, _mm_set1_ps(4.0f))));
            return true;
        }
        if (SHAPE == WAVE_SINE) {
            if (m_sine_table == nullptr || m_table_length > MAX_TABLE_LENGTH)
                return false;
            const __m128d length = _mm_set1_pd(static_cast<double>(m_table_length));
            const __m128i low = _mm_cvttpd_epi32(
                _mm_div_pd(_mm_mul_pd(length, _mm_cvtepi32_pd(phased)), _mm_cvtepi32_pd(t)));
            const __m128i high = _mm_cvttpd_epi32(_mm_div_pd(
                _mm_mul_pd(length, _mm_cvtepi32_pd(_mm_unpackhi_epi64(phased, phased))),
                _mm_cvtepi32_pd(_mm_unpackhi_epi64(t, t))));
            alignas(16) int32_t index[4];
            _mm_store_si128(reinterpret_cast<__m128i *>(index), _mm_unpacklo_epi64(low, high));
            *w = _mm_setr_ps(m_sine_table[index[0]], m_sine_table[index[1]], m_sine_table[index[2]],
                             m_sine_table[index[3]]);
            return true;
        }
        *w = _mm_setzero_ps();
        return true;
    }

    // (w x depth + offset) x in in double for the two low lanes, as floats.
    static __m128 OutputPair(__m128 w, __m128 in, __m128 depth, __m128 offset)
    {
        const __m128d product = _mm_mul_pd(_mm_cvtps_pd(w), _mm_cvtps_pd(depth));
        return _mm_cvtpd_ps(_mm_mul_pd(_mm_add_pd(product, _mm_cvtps_pd(offset)), _mm_cvtps_pd(in)));
    }

    WaveBuffers m_b;
    const float *m_sine_table;
    int32_t m_table_length;
    bool m_valid = false;
    uint32_t m_phase_bits = 0;
    float m_fraction = 0.0f;
};

} // namespace lfo
