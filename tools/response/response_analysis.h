// What a person reads off a frequency response: the gain at both ends, a
// peak or a notch, the -3 dB points; and whether an impulse response can be
// trusted for it at all.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace modhost::tools {

enum class ImpulseHealth {
    DECAYED,    // died away within the samples taken
    RINGING,    // still sounding at the end: the response is smeared
    GROWING,    // louder at the end than at the start: unstable
    NOT_FINITE, // overflowed into infinities or NaNs: unstable
};

struct ImpulseCheck {
    ImpulseHealth health = ImpulseHealth::DECAYED;
    int64_t first_not_finite = -1; // the first such sample, for NOT_FINITE
    double tail_db = 0.0;          // the last eighth's peak against the whole peak
};

ImpulseCheck CheckImpulse(const std::vector<float> &impulse_response);

struct ResponsePoint {
    double hz = 0.0;
    double db = 0.0;
};

struct ResponseSummary {
    double dc_db = 0.0;
    ResponsePoint top; // at half the sample rate
    std::optional<ResponsePoint> peak;
    std::optional<ResponsePoint> notch;
    // Levels below this are single-precision residue, no feature.
    double noise_floor_db = 0.0;
    // What the -3 dB points are measured from: "the peak", "the gain at DC"
    // or "the gain at half the sample rate".
    std::string reference;
    double reference_db = 0.0;
    std::vector<double> minus_3db_hz; // rising order
};

// A peak must stand this far above both ends, a notch this far below the
// lower one, to count as such rather than as a slope.
constexpr double PEAK_MIN_RISE_DB = 1.0;
constexpr double NOTCH_MIN_DEPTH_DB = 1.0;

// `spectrum` is RealSpectrum(impulse_response); single frequencies are then
// found exactly between its bins.
ResponseSummary Summarise(const std::vector<float> &impulse_response,
                          const std::vector<std::complex<double>> &spectrum, double sample_rate);

} // namespace modhost::tools
