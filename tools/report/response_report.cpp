/*
 * Turns a measured spectrum into JSON for a response chart: magnitude and phase resampled onto a
 * logarithmic frequency grid, with the summary figures beside them. ResponseCurveData interpolates
 * between neighbouring bins, and PhaseStep keeps the phase from running the long way round where
 * it wraps.
 */
#include "response_report.h"

#include <cmath>

#include "fourier.h"

namespace modhost::tools {

namespace {

// Degrees from `from` to `to` the short way round: -180 ... +180.
double PhaseStep(double from, double to)
{
    // fmod leaves a value between -360 and 360, so one correction is enough: from 170 to -170
    // gives -340, then +20.
    double step = std::fmod(to - from, 360.0);
    if (step > 180.0)
        step -= 360.0;
    if (step < -180.0)
        step += 360.0;
    return step;
}

double Rounded(double value, double scale) { return std::round(value * scale) / scale; }

nlohmann::json Point(const ResponsePoint &point) { return {{"hz", point.hz}, {"db", point.db}}; }

// An absent peak or notch is written as null, so the keys are there in every report.
nlohmann::json SummaryData(const ResponseSummary &summary)
{
    nlohmann::json hz = nlohmann::json::array();
    for (double point : summary.minus_3db_hz)
        hz.push_back(point);
    return {{"dc_db", summary.dc_db},
            {"top", Point(summary.top)},
            {"peak", summary.peak ? Point(*summary.peak) : nlohmann::json()},
            {"notch", summary.notch ? Point(*summary.notch) : nlohmann::json()},
            {"reference", summary.reference},
            {"reference_db", summary.reference_db},
            {"minus_3db_hz", hz}};
}

} // namespace

// `spectrum` and `summary` must not be null, and the spectrum needs one bin above the last grid
// frequency, as bins k and k + 1 are both read.
nlohmann::json ResponseCurveData(const ResponseCurve &curve)
{
    const std::vector<std::complex<double>> &bins = *curve.spectrum;
    const double bin_hz = static_cast<double>(curve.sample_rate) / curve.length;
    const double nyquist = curve.sample_rate / 2.0;
    nlohmann::json hz = nlohmann::json::array(), db = nlohmann::json::array(),
                   phase = nlohmann::json::array();
    double last_phase = 0.0;
    bool have_last = false;
    for (int i = 0;; ++i) {
        // Computed from `i` each time, so rounding errors do not add up along the grid.
        const double f = GRID_LOWEST_HZ * std::pow(10.0, static_cast<double>(i) / GRID_POINTS_PER_DECADE);
        if (f >= nyquist)
            break;
        // Between two bins: magnitude in dB straight across, phase the short
        // way round.
        const double at = f / bin_hz;
        const size_t k = static_cast<size_t>(at);
        const double t = at - static_cast<double>(k);
        const double db0 = MagnitudeDb(bins[k]), db1 = MagnitudeDb(bins[k + 1]);
        const double p0 = PhaseDegrees(bins[k]), p1 = PhaseDegrees(bins[k + 1]);
        double p = p0 + t * PhaseStep(p0, p1);
        // The step may cross the edge: 170 plus three quarters of 20 is 185, brought back to -175.
        p = p > 180.0 ? p - 360.0 : p < -180.0 ? p + 360.0 : p;
        hz.push_back(f);
        db.push_back(Rounded(db0 + t * (db1 - db0), 1e4));
        // A jump such as 179 to -179 is a wrap, not a real change. Null takes the place of that
        // point to break the line, and the next point is compared with the value left out.
        if (have_last && std::fabs(p - last_phase) > 180.0)
            phase.push_back(nullptr);
        else
            phase.push_back(Rounded(p, 1e3));
        last_phase = p;
        have_last = true;
    }
    return {{"label", curve.label},        {"library", curve.library},
            {"rate", curve.sample_rate},   {"length", curve.length},
            {"grid_lowest_hz", GRID_LOWEST_HZ}, {"grid_per_decade", GRID_POINTS_PER_DECADE},
            {"hz", hz},                    {"db", db},
            {"phase", phase},              {"summary", SummaryData(*curve.summary)}};
}

} // namespace modhost::tools
