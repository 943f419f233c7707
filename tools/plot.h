// Plots through the repository's matplotlib script: modhost writes the data
// as CSV and starts /usr/bin/python3 on it, without a shell.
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

} // namespace modhost::tools
