// The Audio EQ Cookbook's second-order sections in double precision, written
// straight from the published formulas and independent of the filter's code:
// the reference its designs and responses are checked against.
//   types: 0 low-pass, 1 high-pass, 2 band-pass (constant 0 dB peak gain),
//          3 notch, 4 peaking EQ, 5 low shelf, 6 high shelf
//   bandwidth in octaves (alpha = sin w0 x sinh(ln2 / 2 x BW x w0 / sin w0)),
//   shelves at shelf slope S = 1, gain in dB.
// Design() is the whole design; TermsOf() and DesignFromTerms() are its two
// halves, for checks that vary the terms (cos w0, sin w0, alpha, A) directly.
#pragma once

#include <cmath>
#include <complex>

namespace cookbook {

// H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
struct Coefficients {
    double b0 = 0.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
};

namespace detail {

constexpr double PI = 3.14159265358979323846;

struct Raw {
    double b0, b1, b2, a0, a1, a2;
};

inline Coefficients Normalised(const Raw &r) {
    return {r.b0 / r.a0, r.b1 / r.a0, r.b2 / r.a0, r.a1 / r.a0, r.a2 / r.a0};
}

} // namespace detail

// The four terms every cookbook design is written in.
struct Terms {
    double cos_w0 = 1.0;
    double sin_w0 = 0.0;
    double alpha = 0.0; // bandwidth form
    double A = 1.0;     // 10^(gain / 40)
};

inline Terms TermsOf(double fs, double f0, double bw_oct, double gain_db) {
    const double w0 = 2.0 * detail::PI * f0 / fs;
    Terms terms;
    terms.cos_w0 = std::cos(w0);
    terms.sin_w0 = std::sin(w0);
    terms.alpha = terms.sin_w0 * std::sinh(std::log(2.0) / 2.0 * bw_oct * w0 / terms.sin_w0);
    terms.A = std::pow(10.0, gain_db / 40.0);
    return terms;
}

// The cookbook's formulas for one response from its terms.
inline Coefficients DesignFromTerms(int type, const Terms &terms) {
    const double cos_w0 = terms.cos_w0;
    const double alpha = terms.alpha;
    const double A = terms.A;
    const double shelf_slope = 1.0;
    const double alpha_shelf =
        terms.sin_w0 / 2.0 * std::sqrt((A + 1.0 / A) * (1.0 / shelf_slope - 1.0) + 2.0);
    const double two_sqrt_a_alpha = 2.0 * std::sqrt(A) * alpha_shelf;
    switch (type) {
    case 0:
        return detail::Normalised({(1.0 - cos_w0) / 2.0, 1.0 - cos_w0, (1.0 - cos_w0) / 2.0,
                                   1.0 + alpha, -2.0 * cos_w0, 1.0 - alpha});
    case 1:
        return detail::Normalised({(1.0 + cos_w0) / 2.0, -(1.0 + cos_w0), (1.0 + cos_w0) / 2.0,
                                   1.0 + alpha, -2.0 * cos_w0, 1.0 - alpha});
    case 2:
        return detail::Normalised({alpha, 0.0, -alpha, 1.0 + alpha, -2.0 * cos_w0, 1.0 - alpha});
    case 3:
        return detail::Normalised({1.0, -2.0 * cos_w0, 1.0, 1.0 + alpha, -2.0 * cos_w0, 1.0 - alpha});
    case 4:
        return detail::Normalised({1.0 + alpha * A, -2.0 * cos_w0, 1.0 - alpha * A, 1.0 + alpha / A,
                                   -2.0 * cos_w0, 1.0 - alpha / A});
    case 5:
        return detail::Normalised({A * ((A + 1.0) - (A - 1.0) * cos_w0 + two_sqrt_a_alpha),
                                   2.0 * A * ((A - 1.0) - (A + 1.0) * cos_w0),
                                   A * ((A + 1.0) - (A - 1.0) * cos_w0 - two_sqrt_a_alpha),
                                   (A + 1.0) + (A - 1.0) * cos_w0 + two_sqrt_a_alpha,
                                   -2.0 * ((A - 1.0) + (A + 1.0) * cos_w0),
                                   (A + 1.0) + (A - 1.0) * cos_w0 - two_sqrt_a_alpha});
    case 6:
        return detail::Normalised({A * ((A + 1.0) + (A - 1.0) * cos_w0 + two_sqrt_a_alpha),
                                   -2.0 * A * ((A - 1.0) + (A + 1.0) * cos_w0),
                                   A * ((A + 1.0) + (A - 1.0) * cos_w0 - two_sqrt_a_alpha),
                                   (A + 1.0) - (A - 1.0) * cos_w0 + two_sqrt_a_alpha,
                                   2.0 * ((A - 1.0) - (A + 1.0) * cos_w0),
                                   (A + 1.0) - (A - 1.0) * cos_w0 - two_sqrt_a_alpha});
    default:
        return {};
    }
}

inline Coefficients Design(int type, double fs, double f0, double bw_oct, double gain_db) {
    return DesignFromTerms(type, TermsOf(fs, f0, bw_oct, gain_db));
}

// |H(e^jw)| in dB at frequency f (Hz) for sample rate fs.
inline double MagnitudeDb(const Coefficients &c, double fs, double f) {
    const double w = 2.0 * detail::PI * f / fs;
    const std::complex<double> z1 = std::polar(1.0, -w);
    const std::complex<double> z2 = z1 * z1;
    const std::complex<double> numerator = c.b0 + c.b1 * z1 + c.b2 * z2;
    const std::complex<double> denominator = 1.0 + c.a1 * z1 + c.a2 * z2;
    return 20.0 * std::log10(std::abs(numerator) / std::abs(denominator));
}

} // namespace cookbook
