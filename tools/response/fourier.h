// Frequency responses of real signals: the whole spectrum through KISS FFT
// (its C++ header, in double precision), and single frequencies evaluated
// exactly where a bin would only come close.
#pragma once

#include <complex>
#include <vector>

namespace modhost::tools {

// Magnitudes below this are shown as this, so that a zero (a filter's
// stop-band null, an all-zero output) stays a number in files and plots.
constexpr double MAGNITUDE_FLOOR_DB = -300.0;

// The discrete Fourier transform of `samples` at bins 0 ... size / 2; bin k
// lies at k x rate / size.
std::vector<std::complex<double>> RealSpectrum(const std::vector<float> &samples);

// The transform of `samples` at `hz` for a sample rate `rate`.
std::complex<double> SpectrumAt(const std::vector<float> &samples, double hz, double rate);

double MagnitudeDb(std::complex<double> value); // floored at MAGNITUDE_FLOOR_DB
double PhaseDegrees(std::complex<double> value); // -180 ... +180

} // namespace modhost::tools
