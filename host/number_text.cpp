/*
 * Checks the spelling of a number by hand before the C library converts it, because strtod and
 * strtof alone would also take hexadecimal, "nan", "inf" and a number with other text behind it.
 * SplitDecimal is the gate for displayed numbers: ParseDisplayedNumber needs only its yes or no,
 * while DisplayedToSample also uses the parts to shift the exponent. Whole numbers pass a simpler
 * digit check and go to strtoll.
 */
#include "number_text.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace modhost {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

size_t SkipDigits(const std::string &text, size_t at)
{
    while (at < text.size() && IsDigit(text[at]))
        ++at;
    return at;
}

// A displayed number split where its exponent begins.
struct DecimalParts {
    std::string mantissa; // sign, digits and point
    int64_t exponent = 0; // held within +-EXPONENT_LIMIT
};

// Beyond this every float is 0 or infinite anyway.
constexpr int64_t EXPONENT_LIMIT = 100000;

std::optional<DecimalParts> SplitDecimal(const std::string &text)
{
    size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        ++at;
    const size_t integer_end = SkipDigits(text, at);
    bool has_digits = integer_end > at;
    at = integer_end;
    if (at < text.size() && text[at] == '.') {
        const size_t fraction_end = SkipDigits(text, at + 1);
        // Digits on one side of the point are enough: "5." and ".5" pass, "." alone does not.
        has_digits = has_digits || fraction_end > at + 1;
        at = fraction_end;
    }
    if (!has_digits)
        return std::nullopt;
    DecimalParts parts;
    parts.mantissa = text.substr(0, at);
    if (at == text.size())
        return parts;
    if (text[at] != 'e' && text[at] != 'E')
        return std::nullopt;
    ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        negative = text[at++] == '-';
    // An exponent mark needs at least one digit and nothing after the digits: "1e" and "1e5x" both
    // fail.
    if (at == text.size() || SkipDigits(text, at) != text.size())
        return std::nullopt;
    int64_t exponent = 0;
    // Cutting back to the limit at each step keeps a long run of digits from overflowing: from
    // 100000 the next step reaches at most 1000009.
    for (; at < text.size(); ++at)
        exponent = std::min(exponent * 10 + (text[at] - '0'), EXPONENT_LIMIT);
    parts.exponent = negative ? -exponent : exponent;
    return parts;
}

} // namespace

std::string Trimmed(const std::string &text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

std::optional<double> ParseDisplayedNumber(const std::string &text)
{
    const std::string number = Trimmed(text);
    if (!SplitDecimal(number))
        return std::nullopt;
    const double value = std::strtod(number.c_str(), nullptr);
    if (!std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<int64_t> ParseWholeNumber(const std::string &text)
{
    const std::string number = Trimmed(text);
    size_t at = 0;
    if (at < number.size() && (number[at] == '+' || number[at] == '-'))
        ++at;
    if (at == number.size() || SkipDigits(number, at) != number.size())
        return std::nullopt;
    // strtoll leaves errno alone on success, so an old ERANGE would make a good number look too
    // large.
    errno = 0;
    const long long value = std::strtoll(number.c_str(), nullptr, 10);
    if (errno == ERANGE)
        return std::nullopt;
    return static_cast<int64_t>(value);
}

std::optional<float> DisplayedToSample(const std::string &text)
{
    if (!ParseDisplayedNumber(text))
        return std::nullopt;
    // One tenth is the same digits with the exponent one lower; reading that
    // rounds once, where dividing a rounded number by 10 would round twice.
    auto parts = SplitDecimal(Trimmed(text));
    // "25" becomes "25e-1", read as 2.5; "1.5e3" becomes "1.5e2", read as 150.
    const std::string tenth = parts->mantissa + "e" + std::to_string(parts->exponent - 1);
    const float sample = std::strtof(tenth.c_str(), nullptr);
    // A finite double can still be too large here: "1e40" passes the first check, but its tenth,
    // 1e39, exceeds a float.
    if (!std::isfinite(sample))
        return std::nullopt;
    return sample;
}

} // namespace modhost
