#include "fourier.h"

#include <kissfft/kissfft.hh>

#include <algorithm>

#include <cmath>

namespace modhost::tools {

namespace {

constexpr double PI = 3.14159265358979323846;

} // namespace

std::vector<std::complex<double>> RealSpectrum(const std::vector<float> &samples)
{
    const size_t size = samples.size();
    if (size == 0)
        return {};
    const size_t bins = size / 2 + 1;
    const std::vector<double> input(samples.begin(), samples.end());
    std::vector<std::complex<double>> spectrum(bins);
    if (size % 2 != 0) {
        // No real transform of an odd length: the whole complex one.
        const std::vector<std::complex<double>> complex_input(input.begin(), input.end());
        std::vector<std::complex<double>> whole(size);
        kissfft<double>(size, false).transform(complex_input.data(), whole.data());
        std::copy(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(bins), spectrum.begin());
        return spectrum;
    }
    // The real transform of 2N samples leaves bins 0 ... N-1, with bin N (half
    // the rate, real like bin 0) in bin 0's imaginary part.
    const size_t half = size / 2;
    kissfft<double>(half, false).transform_real(input.data(), spectrum.data());
    spectrum[half] = spectrum[0].imag();
    spectrum[0] = spectrum[0].real();
    return spectrum;
}

std::complex<double> SpectrumAt(const std::vector<float> &samples, double hz, double rate)
{
    // A phasor turned one step per sample, renormalised now and then so that
    // its length does not drift over long responses.
    const std::complex<double> step = std::polar(1.0, -2.0 * PI * hz / rate);
    std::complex<double> phasor = 1.0;
    std::complex<double> sum = 0.0;
    for (size_t n = 0; n < samples.size(); ++n) {
        sum += static_cast<double>(samples[n]) * phasor;
        phasor *= step;
        if ((n & 1023) == 1023)
            phasor /= std::abs(phasor);
    }
    return sum;
}

double MagnitudeDb(std::complex<double> value)
{
    const double magnitude = std::abs(value);
    if (!(magnitude > 0.0))
        return MAGNITUDE_FLOOR_DB;
    return std::max(20.0 * std::log10(magnitude), MAGNITUDE_FLOOR_DB);
}

double PhaseDegrees(std::complex<double> value) { return std::arg(value) * 180.0 / PI; }

} // namespace modhost::tools
