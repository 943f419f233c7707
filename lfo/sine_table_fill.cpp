#include "sine_table_fill.h"

#include <cmath>

#if defined(__SSE2__)
#define UNDULO_FILL_IN_LANES 1
#include <emmintrin.h>
#endif

#include "lfo_kernels.h"

namespace lfo {

double TableAngle(int32_t i, int32_t length)
{
    return (static_cast<double>(i) / length) * PI_APPROX * 2;
}

namespace {

constexpr double TWO_OVER_PI = 0.63661977236758134308;
// pi/2 in two parts: the first 33 bits, so that k x PIO2_HI is exact for the
// k of a table angle (0 to 4) and x - k x PIO2_HI too (the two lie within a
// factor 2 of each other), and the rest.
constexpr double PIO2_HI = 1.57079632673412561417e+00;
constexpr double PIO2_LO = 6.07710050650619224932e-11;

// sin(r) and cos(r) for |r| <= pi/4, written once over the number type
// (double, or doubles in lanes): Taylor terms up to r^13 and r^14, whose
// remainders lie below 2^-44 of the result, summed pairwise so that the
// chain of dependent steps stays short.
template <class T>
T SinNearZero(T r)
{
    const T z = r * r;
    const T z2 = z * z;
    const T p = (T(-1.0 / 6) + z * T(1.0 / 120)) +
                z2 * ((T(-1.0 / 5040) + z * T(1.0 / 362880)) +
                      z2 * (T(-1.0 / 39916800) + z * T(1.0 / 6227020800)));
    return r + r * z * p;
}

template <class T>
T CosNearZero(T r)
{
    const T z = r * r;
    const T z2 = z * z;
    const T p = (T(1.0 / 24) + z * T(-1.0 / 720)) +
                z2 * ((T(1.0 / 40320) + z * T(-1.0 / 3628800)) +
                      z2 * (T(1.0 / 479001600) + z * T(-1.0 / 87178291200)));
    return (T(1.0) - T(0.5) * z) + z2 * p;
}

float QuickOrPlainEntry(double x)
{
    float entry;
    if (!QuickTableEntry(x, &entry))
        entry = static_cast<float>(std::sin(x));
    return entry;
}

#if defined(UNDULO_FILL_IN_LANES)

// Four doubles in two SSE2 registers, each lane with exactly the IEEE
// operation of the scalar code; two registers so that two chains run side
// by side.
struct Lanes {
    __m128d low, high;
    Lanes(__m128d l, __m128d h) : low(l), high(h) {}
    // A constant in every lane; implicit, so the formulas read as in double.
    Lanes(double value) : low(_mm_set1_pd(value)), high(low) {}
};

inline Lanes operator+(Lanes a, Lanes b) { return {_mm_add_pd(a.low, b.low), _mm_add_pd(a.high, b.high)}; }
inline Lanes operator-(Lanes a, Lanes b) { return {_mm_sub_pd(a.low, b.low), _mm_sub_pd(a.high, b.high)}; }
inline Lanes operator*(Lanes a, Lanes b) { return {_mm_mul_pd(a.low, b.low), _mm_mul_pd(a.high, b.high)}; }
inline Lanes operator/(Lanes a, Lanes b) { return {_mm_div_pd(a.low, b.low), _mm_div_pd(a.high, b.high)}; }

// The quadrant's two 32-bit integers widened to a 64-bit lane each, and a
// lane's bits kept where its quadrant has `bit` set.
inline __m128d WhereQuadrantHas(__m128i k, int bit)
{
    const __m128i wide = _mm_shuffle_epi32(k, _MM_SHUFFLE(1, 1, 0, 0));
    const __m128i set = _mm_and_si128(wide, _mm_set1_epi32(bit));
    return _mm_castsi128_pd(_mm_cmpeq_epi32(set, _mm_set1_epi32(bit)));
}

inline __m128d Choose(__m128d mask, __m128d yes, __m128d no)
{
    return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
}

// Two lanes of the quick sine, as QuickSine computes each.
inline __m128d QuickSineWord(__m128d sine_of_r, __m128d cosine_of_r, __m128i k)
{
    const __m128d v = Choose(WhereQuadrantHas(k, 1), cosine_of_r, sine_of_r);
    return _mm_xor_pd(v, _mm_and_pd(WhereQuadrantHas(k, 2), _mm_set1_pd(-0.0)));
}

// The sine from r and the quadrants: where all four lie in one quadrant, as
// all but a handful of groups in a table do, only its polynomial is made.
inline Lanes SineInQuadrants(Lanes r, __m128i k_low, __m128i k_high)
{
    const int32_t first = _mm_cvtsi128_si32(k_low);
    const int32_t last = _mm_cvtsi128_si32(_mm_shuffle_epi32(k_high, _MM_SHUFFLE(1, 1, 1, 1)));
    if (first != last) {
        const Lanes s = SinNearZero(r);
        const Lanes c = CosNearZero(r);
        return {QuickSineWord(s.low, c.low, k_low), QuickSineWord(s.high, c.high, k_high)};
    }
    const Lanes v = (first & 1) != 0 ? CosNearZero(r) : SinNearZero(r);
    const __m128d sign = _mm_set1_pd((first & 2) != 0 ? -0.0 : 0.0);
    return {_mm_xor_pd(v.low, sign), _mm_xor_pd(v.high, sign)};
}

inline __m128 ToFloats(Lanes v) { return _mm_movelh_ps(_mm_cvtpd_ps(v.low), _mm_cvtpd_ps(v.high)); }

// Entries i to i + 3 (i > 0: sin(+0) is left to the scalar code), each as
// QuickTableEntry would give it. False when any of them lies near a rounding
// boundary; the entries are then to be made one by one.
bool QuickEntries(int32_t i, int32_t length, float *entries)
{
    const Lanes index(_mm_set_pd(i + 1.0, i), _mm_set_pd(i + 3.0, i + 2.0));
    const Lanes x = (index / Lanes(static_cast<double>(length))) * PI_APPROX * 2;
    const Lanes quarter = x * TWO_OVER_PI + 0.5;
    const __m128i k_low = _mm_cvttpd_epi32(quarter.low);
    const __m128i k_high = _mm_cvttpd_epi32(quarter.high);
    const Lanes k(_mm_cvtepi32_pd(k_low), _mm_cvtepi32_pd(k_high));
    const Lanes r = (x - k * PIO2_HI) - k * PIO2_LO;
    const Lanes v = SineInQuadrants(r, k_low, k_high);
    const __m128d no_sign = _mm_castsi128_pd(_mm_set1_epi64x(INT64_MAX));
    const Lanes margin = Lanes(_mm_and_pd(v.low, no_sign), _mm_and_pd(v.high, no_sign)) * QUICK_SINE_MARGIN;
    const __m128 settled = _mm_cmpeq_ps(ToFloats(v - margin), ToFloats(v + margin));
    _mm_storeu_ps(entries, ToFloats(v));
    return _mm_movemask_ps(settled) == 0xF;
}

#endif

} // namespace

double QuickSine(double x)
{
    // sin(+0) is +0 in every rounding; the sums below would give -0 rounded
    // downwards (+0 + -0 is -0 there).
    if (x == 0.0)
        return x;
    const auto k = static_cast<int32_t>(x * TWO_OVER_PI + 0.5);
    const double r = (x - k * PIO2_HI) - k * PIO2_LO;
    const double v = (k & 1) != 0 ? CosNearZero(r) : SinNearZero(r);
    return (k & 2) != 0 ? -v : v;
}

bool QuickTableEntry(double x, float *entry)
{
    const double s = QuickSine(x);
    const double margin = std::fabs(s) * QUICK_SINE_MARGIN;
    // Rounding is monotonic: if both ends of the interval round alike, so
    // does every value inside it, the C library's sine among them. The entry
    // is the quick sine's own float: at 0 the ends are +0 and -0 rounded
    // downwards.
    const auto low = static_cast<float>(s - margin);
    const auto high = static_cast<float>(s + margin);
    *entry = static_cast<float>(s);
    return low == high;
}

void FillSineTable(float *table, int32_t length)
{
    int32_t i = 0;
#if defined(UNDULO_FILL_IN_LANES)
    if (length > 0)
        table[i++] = QuickOrPlainEntry(0.0);
    for (; i + 4 <= length; i += 4)
        if (!QuickEntries(i, length, table + i))
            for (int32_t n = i; n < i + 4; ++n)
                table[n] = QuickOrPlainEntry(TableAngle(n, length));
#endif
    for (; i < length; ++i)
        table[i] = QuickOrPlainEntry(TableAngle(i, length));
}

} // namespace lfo
