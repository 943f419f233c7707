/*
 * Computes spectra of real samples, either all bins at once through FFTW or one frequency by
 * direct summation, and turns a complex value into decibels and degrees. Neither sum is scaled by
 * the sample count, so for an impulse response the values are the gain itself.
 */
#include "fourier.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace modhost::tools {

namespace {

constexpr double PI = 3.14159265358979323846;

struct FftwFree {
    void operator()(void *memory) const { fftw_free(memory); }
};

} // namespace

std::vector<std::complex<double>> RealSpectrum(const std::vector<float> &samples)
{
    const int size = static_cast<int>(samples.size());
    if (size == 0)
        return {};
    // Real input has a mirrored spectrum, so bins 0 to size / 2 are enough: 8 samples give 5. Bin
    // k lies at k * rate / size Hz.
    const int bins = size / 2 + 1;
    std::unique_ptr<double, FftwFree> input(fftw_alloc_real(static_cast<size_t>(size)));
    std::unique_ptr<fftw_complex, FftwFree> output(fftw_alloc_complex(static_cast<size_t>(bins)));
    // ESTIMATE leaves the input alone while planning; it is filled after.
    fftw_plan plan = fftw_plan_dft_r2c_1d(size, input.get(), output.get(), FFTW_ESTIMATE);
    std::copy(samples.begin(), samples.end(), input.get());
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    std::vector<std::complex<double>> spectrum(static_cast<size_t>(bins));
    for (int k = 0; k < bins; ++k)
        spectrum[static_cast<size_t>(k)] = {output.get()[k][0], output.get()[k][1]};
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
        // True at n = 1023, 2047 and so on, once every 1024 samples.
        if ((n & 1023) == 1023)
            phasor /= std::abs(phasor);
    }
    return sum;
}

double MagnitudeDb(std::complex<double> value)
{
    const double magnitude = std::abs(value);
    // Written as a negation so that NaN gets the floor too, and zero never reaches log10.
    if (!(magnitude > 0.0))
        return MAGNITUDE_FLOOR_DB;
    return std::max(20.0 * std::log10(magnitude), MAGNITUDE_FLOOR_DB);
}

double PhaseDegrees(std::complex<double> value) { return std::arg(value) * 180.0 / PI; }

} // namespace modhost::tools
