// A plug's range text read into numbers: the host's "high,low,high,low"
// ("10,0,10,0" for 0 to 10), as the modules write them.
#pragma once

#include <optional>
#include <string>

namespace modhost::tools {

struct PlugRange {
    double low = 0.0;
    double high = 0.0;
    // The control samples the two ends give (a tenth of each, rounded once).
    float low_sample = 0.0f;
    float high_sample = 0.0f;
};

// The first pair of numbers of a range text, lower one first. Null when the
// text is not two or four displayed numbers (a choice list, say).
std::optional<PlugRange> ParsePlugRange(const std::string &text);

// "0 to 10", "-30 to 30", "0.0001 to 20".
std::string RangeWords(const PlugRange &range);

// A displayed number as few digits show it exactly enough: "0.0001", "20000".
std::string NumberWords(double number);

} // namespace modhost::tools
