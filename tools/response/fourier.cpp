#include "fourier.h"

#include <kissfft/kissfft.hh>

#include <cmath>
#include <cstdint>

namespace modhost::tools {

namespace {

constexpr double PI = 3.14159265358979323846;

// KISS FFT's mixed radix takes time in proportion to the size times its
// largest prime factor. Sizes with a factor above this go through
// power-of-two transforms instead (Bluestein's chirp z), in n log n, as FFTW
// did for every size: a --length of twice a large prime would take hours.
constexpr size_t LARGEST_DIRECT_FACTOR = 256;

size_t LargestPrimeFactor(size_t n)
{
    size_t largest = 1;
    for (size_t p = 2; p * p <= n; ++p)
        for (; n % p == 0; n /= p)
            largest = p;
    return n > 1 ? n : largest;
}

// The DFT of `x` as a convolution with the chirp exp(i pi n^2 / size),
// carried out with power-of-two transforms of at least twice the size.
std::vector<std::complex<double>> ChirpTransform(const std::vector<std::complex<double>> &x)
{
    const size_t size = x.size();
    size_t padded = 1;
    while (padded < 2 * size - 1)
        padded *= 2;
    // n^2 taken modulo 2 size keeps the angle exact for large n.
    std::vector<std::complex<double>> chirp(size);
    for (size_t n = 0; n < size; ++n) {
        const uint64_t square = static_cast<uint64_t>(n) * n % (2 * static_cast<uint64_t>(size));
        chirp[n] = std::polar(1.0, -PI * static_cast<double>(square) / static_cast<double>(size));
    }
    // Three buffers of the padded size, reused: the largest --length needs
    // 3 x 128 MiB of them.
    std::vector<std::complex<double>> a(padded), b(padded), product(padded);
    for (size_t n = 0; n < size; ++n)
        a[n] = x[n] * chirp[n];
    b[0] = std::conj(chirp[0]);
    for (size_t n = 1; n < size; ++n)
        b[n] = b[padded - n] = std::conj(chirp[n]);
    const kissfft<double> forward(padded, false);
    forward.transform(a.data(), product.data());
    forward.transform(b.data(), a.data());
    for (size_t k = 0; k < padded; ++k)
        product[k] *= a[k];
    kissfft<double>(padded, true).transform(product.data(), a.data());
    std::vector<std::complex<double>> spectrum(size);
    for (size_t k = 0; k < size; ++k)
        spectrum[k] = chirp[k] * a[k] / static_cast<double>(padded);
    return spectrum;
}

// Every bin of the complex transform of `samples`, of any size.
std::vector<std::complex<double>> ComplexSpectrum(const std::vector<double> &samples)
{
    const std::vector<std::complex<double>> input(samples.begin(), samples.end());
    if (LargestPrimeFactor(input.size()) > LARGEST_DIRECT_FACTOR)
        return ChirpTransform(input);
    std::vector<std::complex<double>> spectrum(input.size());
    kissfft<double>(input.size(), false).transform(input.data(), spectrum.data());
    return spectrum;
}

} // namespace

std::vector<std::complex<double>> RealSpectrum(const std::vector<float> &samples)
{
    const size_t size = samples.size();
    if (size == 0)
        return {};
    const size_t bins = size / 2 + 1;
    const std::vector<double> input(samples.begin(), samples.end());
    const size_t half = size / 2;
    if (size % 2 != 0 || LargestPrimeFactor(half) > LARGEST_DIRECT_FACTOR) {
        std::vector<std::complex<double>> whole = ComplexSpectrum(input);
        whole.resize(bins);
        return whole;
    }
    // The real transform of 2N samples leaves bins 0 ... N-1, with bin N (half
    // the rate, real like bin 0) in bin 0's imaginary part.
    std::vector<std::complex<double>> spectrum(bins);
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
