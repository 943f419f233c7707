// Plots through the repository's matplotlib script: modhost writes the data
// as CSV and starts /usr/bin/python3 on it, without a shell (plot_posix.cpp).
// The Windows build starts no Python and refuses --plot (plot_win32.cpp).
#pragma once

#include <string>
#include <vector>

namespace modhost::tools {

struct PlotChannel {
    std::string name;            // e.g. "lfo.Out" or "Out": the legend and the CSV column header
    std::vector<float> samples;
};

// Writes PNG_PATH with a waveform and a magnitude spectrum of the channels (labelled axes), from a CSV that
// it writes beside it first (PNG_PATH with ".csv" instead of ".png"; columns: time_s, then one per channel).
// Both files appear only complete (temporary name + rename). False with *error naming the problem
// (e.g. python3 or matplotlib missing, a path that cannot be written).
bool PlotSignals(const std::vector<PlotChannel> &channels, double sample_rate,
                 const std::string &png_path, std::string *error);

// The same with a title above the plot (the module and its settings, say).
bool PlotSignals(const std::vector<PlotChannel> &channels, double sample_rate,
                 const std::string &png_path, const std::string &title, std::string *error);

// Writes PNG_PATH with magnitude (dB, over a logarithmic frequency axis) and
// phase drawn from `csv` (columns frequency_hz, magnitude_db, phase_deg),
// which it saves beside it as PlotSignals does.
bool PlotResponse(const std::string &csv, const std::string &png_path, const std::string &title,
                  std::string *error);

// Checks a --plot path before any work: false with *error when it does not
// end in ".png" or names a folder.
bool CheckPlotPath(const std::string &png_path, const std::string &option, std::string *error);

// Empty when this build can draw plots; else why not, in one sentence.
std::string PlotsUnavailable();

// The system's part: runs the plot script with `arguments`, false with
// *error saying why it failed.
bool RunPlotScript(const std::vector<std::string> &arguments, std::string *error);

// Where the plot keeps its data: PNG_PATH with ".csv" for ".png".
std::string PlotDataPath(const std::string &png_path);

} // namespace modhost::tools
