// Warnings for patch builders: what lets a render or run complete but
// probably not as meant. An output silent throughout (with the module's
// reason where its rules give one), an output above 0 dBFS, a value outside a
// plug's stated range, a module whose output goes nowhere, samples clipped by
// an integer format. Each is one line; the command prints them on stderr and
// puts them into its JSON and HTML reports.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loaded_module.h"
#include "wav_output.h"

namespace modhost::tools {

struct Warning {
    std::string kind;    // "silent", "above_0_dbfs", "out_of_range", "unused_output", "clipped"
    std::string message; // one line, without the "warning: " prefix
};

// One channel as it is written: its peak and the first frame that reaches it.
class ChannelWatch {
public:
    void Add(const float *samples, int32_t count, int64_t first_frame);
    bool Silent() const { return m_peak == 0.0f && !m_not_finite; }
    float Peak() const { return m_peak; }
    int64_t PeakFrame() const { return m_peak_frame; }
    int64_t Frames() const { return m_frames; }

private:
    float m_peak = 0.0f;
    int64_t m_peak_frame = 0;
    int64_t m_frames = 0;
    bool m_not_finite = false;
};

// What a module's inputs carried over a run: per sample input the lowest and
// highest sample; per version-2 list plug the values its variable held.
class ModuleWatch {
public:
    explicit ModuleWatch(const LoadedModule &module);
    // After the module's inputs of a block (count samples) are in place.
    void Observe(LoadedModule &module, int32_t count);

    struct Span {
        bool seen = false;
        float low = 0.0f;
        float high = 0.0f;
        bool not_finite = false;
    };
    const Span &InputSpan(int32_t pin) const { return m_spans[static_cast<size_t>(pin)]; }
    // The list values seen on a version-2 list plug; empty for other plugs.
    const std::vector<int32_t> &ListValues(int32_t pin) const
    {
        return m_lists[static_cast<size_t>(pin)];
    }

    const std::vector<PlugInfo> &Plugs() const { return *m_plugs; }

private:
    const std::vector<PlugInfo> *m_plugs;
    std::vector<Span> m_spans;
    std::vector<std::vector<int32_t>> m_lists;
};

// "out/a.wav" or "lfo.Out": what a warning calls the channel.
// Silent: with the reason the module's rules give, when its watch tells one.
std::optional<Warning> SilenceWarning(const std::string &channel, const ChannelWatch &watch,
                                      const std::string &reason);
// Above 0 dBFS: the peak in dBFS and its time.
std::optional<Warning> LevelWarning(const std::string &channel, const ChannelWatch &watch,
                                    int32_t sample_rate);
// Why a module's output stays at 0, by its rules ("" when none is known):
// Undulo idles at or below 0.1 Hz and passes In x Offset; any module whose
// audio input (its first sample input without a range) is 0 throughout.
std::string SilenceReason(LoadedModule &module, const ModuleWatch &watch);
// Every sample input whose samples left the plug's stated range;
// `plug_prefix` names the module for the message ("lfo." in a patch, "" in
// render). Undulo's "Freq" may rise to half the sample rate, as its rules run
// it there.
void RangeWarnings(const std::string &plug_prefix, LoadedModule &module, const ModuleWatch &watch,
                   int32_t sample_rate, std::vector<Warning> *warnings);
// Samples beyond full scale that an integer format clipped.
std::optional<Warning> ClipWarning(const std::string &file, const WavOutput &wav);

// "modhost: warning: ..." on stderr, one line each.
void PrintWarnings(const std::vector<Warning> &warnings);
// [{"kind": ..., "message": ...}, ...]
nlohmann::json WarningsJson(const std::vector<Warning> &warnings);

} // namespace modhost::tools
