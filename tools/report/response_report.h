// The figures of a response report: each curve's magnitude and phase on one
// logarithmic frequency grid shared by every curve, with its markers (centre,
// -3 dB points) from the response's summary.
#pragma once

#include <nlohmann/json.hpp>

#include <complex>
#include <string>
#include <vector>

#include "response_analysis.h"

namespace modhost::tools {

// The grid: GRID_POINTS_PER_DECADE points a decade from GRID_LOWEST_HZ up to
// half the sample rate, the same numbers for every curve, so that curves of
// different rates and lengths share its points.
constexpr double GRID_LOWEST_HZ = 10.0;
constexpr int GRID_POINTS_PER_DECADE = 240;

struct ResponseCurve {
    std::string label;    // what the legend says: the module and its settings
    std::string library;  // the file's name
    int32_t sample_rate = 0;
    int32_t length = 0;
    const std::vector<std::complex<double>> *spectrum = nullptr; // bins 0 ... length / 2
    const ResponseSummary *summary = nullptr;
};

// One curve's data. Phase wraps (steps of more than 180 degrees from one
// point to the next) become gaps (null) rather than lines across the chart.
nlohmann::json ResponseCurveData(const ResponseCurve &curve);

} // namespace modhost::tools
