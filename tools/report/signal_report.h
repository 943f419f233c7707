// The figures of a render or run report: each output's waveform (every
// sample, or a min/max envelope for a very long file), its spectrum and its
// spectrogram, all transformed here through RealSpectrum (fourier.h).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace modhost::tools {

struct ReportChannel {
    std::string name; // the output plug, or a patch's channel ("wah.Output")
    const std::vector<float> *samples = nullptr;
};

// One WAV file's channels: drawn together in one waveform and one spectrum
// chart, each with a spectrogram of its own.
struct ReportGroup {
    std::string name; // the file, e.g. "auto-wah.wav"
    std::vector<ReportChannel> channels;
};

// Up to this many frames a channel goes into the page whole, as float32;
// a longer one as a min/max envelope of ENVELOPE_BUCKETS buckets.
constexpr size_t MAX_WHOLE_FRAMES = size_t{1} << 20;
constexpr size_t ENVELOPE_BUCKETS = 8192;

// The "signals" page's data: {"rate", "frames", "lines", "groups": [...]}.
nlohmann::json SignalReportData(const std::vector<ReportGroup> &groups, double sample_rate,
                                const std::vector<std::string> &lines);

} // namespace modhost::tools
