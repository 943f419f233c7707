#include "plug_range.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "plug_values.h"

namespace modhost::tools {

std::optional<PlugRange> ParsePlugRange(const std::string &text)
{
    std::vector<double> numbers;
    size_t begin = 0;
    while (true) {
        const size_t comma = text.find(',', begin);
        const auto number = ParseDisplayedNumber(text.substr(begin, comma - begin));
        if (!number)
            return std::nullopt;
        numbers.push_back(*number);
        if (comma == std::string::npos)
            break;
        begin = comma + 1;
    }
    if (numbers.size() != 2 && numbers.size() != 4)
        return std::nullopt;
    return PlugRange{std::min(numbers[0], numbers[1]), std::max(numbers[0], numbers[1])};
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
