/*
 * Reads a plug's range text into two ordered ends and writes numbers and ranges back as short
 * text.
 */
#include "plug_range.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "number_text.h"

namespace modhost::tools {

std::optional<PlugRange> ParsePlugRange(const std::string &text)
{
    std::vector<double> numbers;
    std::vector<float> samples;
    size_t begin = 0;
    while (true) {
        const size_t comma = text.find(',', begin);
        // After the last comma `comma` is npos; npos - begin is then a huge count, which substr
        // cuts to the rest of the text.
        const std::string piece = text.substr(begin, comma - begin);
        const auto number = ParseDisplayedNumber(piece);
        const auto sample = DisplayedToSample(piece);
        if (!number || !sample)
            return std::nullopt;
        numbers.push_back(*number);
        samples.push_back(*sample);
        if (comma == std::string::npos)
            break;
        begin = comma + 1;
    }
    // For "10,0,10,0" the ends come from the 10 and the 0 in front; the second pair must parse but
    // is otherwise dropped.
    if (numbers.size() != 2 && numbers.size() != 4)
        return std::nullopt;
    return PlugRange{std::min(numbers[0], numbers[1]), std::max(numbers[0], numbers[1]),
                     std::min(samples[0], samples[1]), std::max(samples[0], samples[1])};
}

std::string NumberWords(double number)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.9g", number);
    return text;
}

std::string RangeWords(const PlugRange &range)
{
    return NumberWords(range.low) + " to " + NumberWords(range.high);
}

} // namespace modhost::tools
