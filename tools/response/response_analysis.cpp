/*
 * Judges whether an impulse response can be measured and reads the main features off its spectrum.
 * CheckImpulse looks at the samples alone, comparing the peaks of the whole, the first half and
 * the last eighth. Summarise finds each feature coarsely among the bins, then evaluates the same
 * samples between bins, where Extreme closes in on a peak or notch and Crossing on a -3 dB point.
 * The samples and the spectrum must therefore belong together, and neither may be empty.
 */
#include "response_analysis.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "fourier.h"

namespace modhost::tools {

namespace {

// Below this the end of a response counts as silent.
constexpr double DECAYED_TAIL_DB = -120.0;
// 48 steps shrink a range to about 1e-10 of its width in Extreme, which keeps 0.618 of it each
// time, and further still in Crossing, which halves it.
constexpr int SEARCH_STEPS = 48;
// Single-precision arithmetic leaves a residue this far below the loudest
// bin; a null beneath it (the low-pass at half the rate, the band-pass at
// DC) is rounding, not a notch.
constexpr double NOISE_RANGE_DB = 120.0;

double PeakMagnitude(const std::vector<float> &samples, size_t from, size_t to)
{
    double peak = 0.0;
    for (size_t n = from; n < to; ++n)
        peak = std::max(peak, std::fabs(static_cast<double>(samples[n])));
    return peak;
}

// The extreme of `level` between two frequencies (golden section).
double Extreme(const std::function<double(double)> &level, double low, double high, bool highest)
{
    const double ratio = (std::sqrt(5.0) - 1.0) / 2.0;
    auto better = [&](double a, double b) { return highest ? a > b : a < b; };
    // Placed so that one inner point serves again: on 0 ... 1 they lie at 0.382 and 0.618, and
    // once the part above 0.618 is dropped, the old 0.382 sits at 0.618 of what is left. Each step
    // then needs one new level.
    double x1 = high - ratio * (high - low), x2 = low + ratio * (high - low);
    double l1 = level(x1), l2 = level(x2);
    for (int step = 0; step < SEARCH_STEPS; ++step) {
        if (better(l1, l2)) {
            high = x2;
            x2 = x1;
            l2 = l1;
            x1 = high - ratio * (high - low);
            l1 = level(x1);
        } else {
            low = x1;
            x1 = x2;
            l1 = l2;
            x2 = low + ratio * (high - low);
            l2 = level(x2);
        }
    }
    return (low + high) / 2.0;
}

// Where `level` crosses `target` between two frequencies that bracket it.
double Crossing(const std::function<double(double)> &level, double low, double high, double target)
{
    // Noted once at the low end, so the halving works for rising and falling slopes alike.
    const bool rising = level(low) < target;
    for (int step = 0; step < SEARCH_STEPS; ++step) {
        const double middle = (low + high) / 2.0;
        if ((level(middle) < target) == rising)
            low = middle;
        else
            high = middle;
    }
    return (low + high) / 2.0;
}

} // namespace

ImpulseCheck CheckImpulse(const std::vector<float> &impulse_response)
{
    ImpulseCheck check;
    for (size_t n = 0; n < impulse_response.size(); ++n)
        if (!std::isfinite(impulse_response[n])) {
            check.health = ImpulseHealth::NOT_FINITE;
            check.first_not_finite = static_cast<int64_t>(n);
            return check;
        }
    const size_t size = impulse_response.size();
    const double whole = PeakMagnitude(impulse_response, 0, size);
    // All zeros stay DECAYED; going on would divide by zero.
    if (whole == 0.0)
        return check;
    const double first_half = PeakMagnitude(impulse_response, 0, size / 2);
    const double last_eighth = PeakMagnitude(impulse_response, size - size / 8, size);
    check.tail_db = last_eighth > 0.0 ? 20.0 * std::log10(last_eighth / whole) : MAGNITUDE_FLOOR_DB;
    // Growth is tested first, since a growing response also has a loud tail and would otherwise
    // pass as RINGING. An end peak of 0.001 against 1 is -60 dB, above -120, and so rings.
    if (last_eighth > first_half)
        check.health = ImpulseHealth::GROWING;
    else if (check.tail_db > DECAYED_TAIL_DB)
        check.health = ImpulseHealth::RINGING;
    return check;
}

ResponseSummary Summarise(const std::vector<float> &impulse_response,
                          const std::vector<std::complex<double>> &spectrum, double sample_rate)
{
    ResponseSummary summary;
    const size_t bins = spectrum.size();
    const double bin_hz = sample_rate / static_cast<double>(impulse_response.size());
    std::vector<double> db(bins);
    for (size_t k = 0; k < bins; ++k)
        db[k] = MagnitudeDb(spectrum[k]);
    auto level = [&](double hz) {
        return MagnitudeDb(SpectrumAt(impulse_response, hz, sample_rate));
    };
    summary.dc_db = db.front();
    summary.top = {static_cast<double>(bins - 1) * bin_hz, db.back()};
    summary.noise_floor_db = *std::max_element(db.begin(), db.end()) - NOISE_RANGE_DB;
    std::vector<double> above_noise = db;
    // Nulls at -150 and -200 dB under a 0 dB maximum both become -120, so they no longer differ.
    // `db` itself stays as it was for the -3 dB search.
    for (double &value : above_noise)
        value = std::max(value, summary.noise_floor_db);
    const double higher_end = std::max(above_noise.front(), above_noise.back());
    const double lower_end = std::min(above_noise.front(), above_noise.back());

    if (bins > 2) {
        // The ends are left out, so bins k - 1 and k + 1 exist for the search around k.
        const auto highest = std::max_element(above_noise.begin() + 1, above_noise.end() - 1);
        if (*highest > higher_end + PEAK_MIN_RISE_DB) {
            const double k = static_cast<double>(highest - above_noise.begin());
            const double hz = Extreme(level, (k - 1) * bin_hz, (k + 1) * bin_hz, true);
            summary.peak = ResponsePoint{hz, level(hz)};
        }
        const auto lowest = std::min_element(above_noise.begin() + 1, above_noise.end() - 1);
        if (*lowest < lower_end - NOTCH_MIN_DEPTH_DB) {
            const double k = static_cast<double>(lowest - above_noise.begin());
            const double hz = Extreme(level, (k - 1) * bin_hz, (k + 1) * bin_hz, false);
            summary.notch = ResponsePoint{hz, level(hz)};
        }
    }

    if (summary.peak) {
        summary.reference = "the peak";
        summary.reference_db = summary.peak->db;
    } else if (summary.dc_db >= summary.top.db) {
        summary.reference = "the gain at DC";
        summary.reference_db = summary.dc_db;
    } else {
        summary.reference = "the gain at half the sample rate";
        summary.reference_db = summary.top.db;
    }
    const double target = summary.reference_db - 3.0;
    // A change of side between neighbouring bins marks a crossing; going upward in k keeps the
    // list in rising order.
    for (size_t k = 1; k < bins; ++k)
        if ((db[k - 1] < target) != (db[k] < target))
            summary.minus_3db_hz.push_back(Crossing(level, static_cast<double>(k - 1) * bin_hz,
                                                    static_cast<double>(k) * bin_hz, target));
    return summary;
}

} // namespace modhost::tools
