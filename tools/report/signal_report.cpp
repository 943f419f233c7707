/*
 * Turns the float samples of each channel into the JSON that the report page draws from.
 * SignalReportData walks the groups and hands every channel to ChannelData, which measures it in
 * one pass and then attaches the waveform, the spectrum and the spectrogram. Both transforms take
 * the same path: WindowedFrame cuts and weights a stretch of samples, RealSpectrum transforms it,
 * and BinDb turns bin power into a level. Waveform floats and spectrogram bytes leave as base64
 * text. Nothing is kept between calls, and the sample vectors are borrowed by pointer, so they
 * must be non-null and outlive the call.
 */
#include "signal_report.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "fourier.h"

namespace modhost::tools {

namespace {

constexpr size_t MAX_SPECTRUM_FFT = 65536;
constexpr size_t MAX_SPECTRUM_FRAMES = 64;
constexpr size_t SPECTRUM_POINTS = 1200; // log-spaced buckets, each its loudest bin
constexpr size_t SPECTROGRAM_FFT = 2048;
constexpr size_t MIN_SPECTROGRAM_FFT = 64;
constexpr size_t MAX_SPECTROGRAM_COLUMNS = 600;
constexpr double SPECTROGRAM_RANGE_DB = 100.0; // levels 0..255 span this below the loudest
constexpr double FLOOR_DB = -200.0;
const double PI = std::acos(-1.0);

// Samples cross into the page as little-endian float32 (NaN and infinities
// included, which JSON numbers cannot carry), base64-encoded.
std::string Base64(const unsigned char *bytes, size_t size)
{
    static const char DIGITS[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((size + 2) / 3 * 4);
    // Three bytes make four digits. A short last group reads its missing bytes as 0 and pads with
    // '=', so 4 bytes give 8 characters, the last two of them "==".
    for (size_t i = 0; i < size; i += 3) {
        const uint32_t chunk = (uint32_t{bytes[i]} << 16) |
                               (i + 1 < size ? uint32_t{bytes[i + 1]} << 8 : 0) |
                               (i + 2 < size ? uint32_t{bytes[i + 2]} : 0);
        text += DIGITS[(chunk >> 18) & 63];
        text += DIGITS[(chunk >> 12) & 63];
        text += i + 1 < size ? DIGITS[(chunk >> 6) & 63] : '=';
        text += i + 2 < size ? DIGITS[chunk & 63] : '=';
    }
    return text;
}

std::string FloatsBase64(const std::vector<float> &values)
{
    std::vector<unsigned char> bytes(values.size() * 4);
    for (size_t i = 0; i < values.size(); ++i) {
        uint32_t bits;
        std::memcpy(&bits, &values[i], 4);
        // Shifting instead of copying the bytes fixes the order whatever the host's endianness:
        // 1.0f (0x3F800000) becomes 00 00 80 3F.
        for (int b = 0; b < 4; ++b)
            bytes[i * 4 + static_cast<size_t>(b)] = static_cast<unsigned char>(bits >> (8 * b));
    }
    return Base64(bytes.data(), bytes.size());
}

// The periodic form, divided by size and not size - 1, so that copies half a window apart add up
// to a constant 1.
std::vector<double> Hann(size_t size)
{
    std::vector<double> window(size);
    for (size_t i = 0; i < size; ++i)
        window[i] = 0.5 - 0.5 * std::cos(2.0 * PI * static_cast<double>(i) / static_cast<double>(size));
    return window;
}

// Doubles from 1 while the next power still fits: 1000 gives 512. A limit of 0 also gives 1, so
// callers must rule out empty input themselves.
size_t PowerOfTwoAtMost(size_t limit)
{
    size_t size = 1;
    while (size * 2 <= limit)
        size *= 2;
    return size;
}

// Non-finite samples count as silence in the transforms; the waveform shows
// them as gaps.
std::vector<float> WindowedFrame(const std::vector<float> &samples, size_t start,
                                 const std::vector<double> &window)
{
    std::vector<float> frame(window.size());
    for (size_t i = 0; i < window.size(); ++i) {
        // No bounds check here: the caller must keep start + window.size() within samples.
        const float sample = samples[start + i];
        frame[i] = std::isfinite(sample) ? static_cast<float>(sample * window[i]) : 0.0f;
    }
    return frame;
}

// Level of a bin in dB against a full-scale sine, for a window whose
// samples add up to `window_sum`.
double BinDb(double power, double window_sum)
{
    // A full-scale sine on a bin centre has magnitude window_sum / 2, so power * 4 / window_sum^2
    // is 1 and reads 0 dB. Zero power gives minus infinity, which becomes FLOOR_DB, since JSON
    // cannot carry it.
    const double db = 10.0 * std::log10(power * 4.0 / (window_sum * window_sum));
    return std::isfinite(db) ? std::max(db, FLOOR_DB) : FLOOR_DB;
}

double Sum(const std::vector<double> &values)
{
    double sum = 0.0;
    for (double value : values)
        sum += value;
    return sum;
}

// Averaged periodograms (Hann, half overlap), then one point per log-spaced
// bucket: the loudest bin in it, so that narrow peaks keep their height.
nlohmann::json Spectrum(const std::vector<float> &samples, double rate)
{
    // Needs at least one sample, or the subtraction for the hop would wrap around; ChannelData
    // calls this with 16 or more.
    const size_t fft = PowerOfTwoAtMost(std::min(samples.size(), MAX_SPECTRUM_FFT));
    // Half overlap, unless that would take too many frames; then the frames spread out and skip
    // samples between them. 10,000,000 samples with a 65536-point transform give a hop of 157690
    // and 63 frames.
    const size_t hop = std::max(fft / 2, (samples.size() - fft) / (MAX_SPECTRUM_FRAMES - 1) + 1);
    const std::vector<double> window = Hann(fft);
    std::vector<double> power(fft / 2 + 1, 0.0);
    size_t frames = 0;
    for (size_t start = 0; start + fft <= samples.size(); start += hop, ++frames) {
        const auto bins = RealSpectrum(WindowedFrame(samples, start, window));
        for (size_t k = 0; k < power.size(); ++k)
            power[k] += std::norm(bins[k]);
    }
    const double window_sum = Sum(window);
    const double bin_hz = rate / static_cast<double>(fft);
    const double lowest = std::log(bin_hz), highest = std::log(rate / 2.0);
    nlohmann::json hz = nlohmann::json::array(), db = nlohmann::json::array();
    size_t bucket_best = 0;
    long current = -1;
    // Emits the bucket just finished; current is -1 until the first bin arrives. It must run once
    // more after the loop, or the last bucket would be lost.
    auto flush = [&]() {
        if (current >= 0) {
            hz.push_back(static_cast<double>(bucket_best) * bin_hz);
            db.push_back(std::round(BinDb(power[bucket_best] / frames, window_sum) * 100.0) / 100.0);
        }
    };
    // Starts at bin 1 because 0 Hz has no logarithm. Low bins lie further apart than the buckets,
    // and a bucket without a bin yields no point: with 65536 points, bin 1 falls in bucket 0 and
    // bin 2 in bucket 80.
    for (size_t k = 1; k < power.size(); ++k) {
        const double at = std::log(static_cast<double>(k) * bin_hz);
        const long bucket = highest > lowest ? std::lround((at - lowest) / (highest - lowest) *
                                                          (SPECTRUM_POINTS - 1))
                                             : 0;
        if (bucket != current) {
            flush();
            current = bucket;
            bucket_best = k;
        } else if (power[k] > power[bucket_best]) {
            bucket_best = k;
        }
    }
    flush();
    return {{"fft", fft}, {"frames", frames}, {"hz", hz}, {"db", db}};
}

// Short-time spectra as levels 0..255 (SPECTROGRAM_RANGE_DB below the
// loudest bin up to it), column after column, base64-encoded.
nlohmann::json Spectrogram(const std::vector<float> &samples, double rate)
{
    size_t fft = SPECTROGRAM_FFT;
    // Short signals trade frequency resolution for more columns: 5000 samples step down from 2048
    // to 512, the first size that fits eight times.
    while (fft > MIN_SPECTROGRAM_FFT && samples.size() < 8 * fft)
        fft /= 2;
    // Reached with the smallest transform, so fewer than 256 samples give null instead of a
    // spectrogram.
    if (samples.size() < 4 * fft)
        return nullptr;
    // The division rounds up, which keeps the columns within MAX_SPECTROGRAM_COLUMNS: 2,880,000
    // samples give a hop of 4805 and 599 columns.
    const size_t hop =
        std::max(fft / 4, (samples.size() - fft + MAX_SPECTROGRAM_COLUMNS - 2) / (MAX_SPECTROGRAM_COLUMNS - 1));
    const size_t columns = 1 + (samples.size() - fft) / hop;
    const size_t bins = fft / 2 + 1;
    const std::vector<double> window = Hann(fft);
    const double window_sum = Sum(window);
    std::vector<double> db(columns * bins);
    double loudest = FLOOR_DB;
    for (size_t column = 0; column < columns; ++column) {
        const auto spectrum = RealSpectrum(WindowedFrame(samples, column * hop, window));
        for (size_t k = 0; k < bins; ++k) {
            const double level = BinDb(std::norm(spectrum[k]), window_sum);
            db[column * bins + k] = level;
            loudest = std::max(loudest, level);
        }
    }
    // The scale can be fixed once all columns are known, hence the pass over db afterwards. With
    // the loudest bin at -12.3 dB, top is -12, and a bin at -62 dB becomes (50 / 100) * 255,
    // rounded to 128.
    const double top = std::ceil(loudest);
    std::vector<unsigned char> levels(db.size());
    for (size_t i = 0; i < db.size(); ++i) {
        const double scaled = (db[i] - (top - SPECTROGRAM_RANGE_DB)) / SPECTROGRAM_RANGE_DB * 255.0;
        levels[i] = static_cast<unsigned char>(std::clamp(std::lround(scaled), 0L, 255L));
    }
    return {{"fft", fft},       {"hop", hop},   {"columns", columns},
            {"bins", bins},     {"top_db", top}, {"range_db", SPECTROGRAM_RANGE_DB},
            {"bin_hz", rate / static_cast<double>(fft)},
            {"levels", Base64(levels.data(), levels.size())}};
}

nlohmann::json Envelope(const std::vector<float> &samples)
{
    // Rounded up so that there are at most ENVELOPE_BUCKETS buckets: 1,500,000 samples give
    // buckets of 184 and 8153 of them, the last one shorter.
    const size_t bucket = (samples.size() + ENVELOPE_BUCKETS - 1) / ENVELOPE_BUCKETS;
    std::vector<float> low, high;
    for (size_t start = 0; start < samples.size(); start += bucket) {
        // NaN marks a bucket that has seen no finite sample yet; if none comes, it stays NaN in
        // both arrays.
        float lo = std::numeric_limits<float>::quiet_NaN(), hi = lo;
        for (size_t i = start; i < std::min(samples.size(), start + bucket); ++i)
            if (std::isfinite(samples[i])) {
                lo = std::isnan(lo) ? samples[i] : std::min(lo, samples[i]);
                hi = std::isnan(hi) ? samples[i] : std::max(hi, samples[i]);
            }
        low.push_back(lo);
        high.push_back(hi);
    }
    return {{"bucket", bucket}, {"min", FloatsBase64(low)}, {"max", FloatsBase64(high)}};
}

nlohmann::json ChannelData(const ReportChannel &channel, double rate)
{
    const std::vector<float> &samples = *channel.samples;
    double peak = 0.0, energy = 0.0;
    int64_t first_not_finite = -1;
    // Samples that are not finite are left out of peak and energy, as one of them would spoil
    // both, but they still count in the RMS divisor. first_not_finite stays -1 when there are
    // none.
    for (size_t i = 0; i < samples.size(); ++i) {
        if (!std::isfinite(samples[i])) {
            if (first_not_finite < 0)
                first_not_finite = static_cast<int64_t>(i);
            continue;
        }
        peak = std::max(peak, std::fabs(static_cast<double>(samples[i])));
        energy += static_cast<double>(samples[i]) * samples[i];
    }
    nlohmann::json data = {{"name", channel.name},
                           {"peak", peak},
                           {"rms", samples.empty() ? 0.0 : std::sqrt(energy / samples.size())},
                           {"first_not_finite", first_not_finite}};
    if (samples.size() <= MAX_WHOLE_FRAMES)
        data["samples"] = FloatsBase64(samples);
    else
        data["envelope"] = Envelope(samples);
    // A default-constructed json is null, so a channel shorter than 16 samples has a "spectrum"
    // key without data.
    data["spectrum"] = samples.size() >= 16 ? Spectrum(samples, rate) : nlohmann::json();
    data["spectrogram"] = Spectrogram(samples, rate);
    return data;
}

} // namespace

nlohmann::json SignalReportData(const std::vector<ReportGroup> &groups, double sample_rate,
                                const std::vector<std::string> &lines)
{
    nlohmann::json data = {{"rate", sample_rate}, {"lines", lines}};
    size_t frames = 0;
    nlohmann::json group_data = nlohmann::json::array();
    for (const ReportGroup &group : groups) {
        nlohmann::json channels = nlohmann::json::array();
        for (const ReportChannel &channel : group.channels) {
            channels.push_back(ChannelData(channel, sample_rate));
            // Channels may differ in length; "frames" reports the longest.
            frames = std::max(frames, channel.samples->size());
        }
        group_data.push_back({{"name", group.name}, {"channels", channels}});
    }
    data["frames"] = frames;
    data["groups"] = group_data;
    return data;
}

} // namespace modhost::tools
