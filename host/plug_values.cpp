/*
 * Turns typed text into the value a plug holds, and codes into names for messages. ParsePlugValue
 * picks a parser by the plug's datatype; that parser returns a PlugValue or fills the error text,
 * and ApplyPlugValue later stores the result in an instance. The number readers check the spelling
 * themselves before calling the C library, because strtod and strtoll accept more than the grammar
 * allowed here.
 */
#include "plug_values.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace modhost {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Strips spaces and tabs alone, so a line break stays and makes a number unreadable. For an
// all-blank text the first loop runs to the end and the result is empty.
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

// The index of the first non-digit from `at` on. Getting `at` itself back means there was no
// digit, which is how the callers detect a missing one.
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

// Expects trimmed text, as a leading blank fails the digit test. "-2.5e3" gives the mantissa
// "-2.5" and exponent 3; without an exponent the whole text is the mantissa and the exponent stays
// 0.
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
        // One digit on either side of the point is enough: "5." and ".5" pass, while "." and "+"
        // are refused below.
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
    // An exponent mark needs at least one digit and nothing behind the digits, so "1e", "1e+" and
    // "1e5x" are refused.
    if (at == text.size() || SkipDigits(text, at) != text.size())
        return std::nullopt;
    int64_t exponent = 0;
    // Capping at each step keeps the sum at or below 100000 * 10 + 9, so an exponent of any length
    // cannot overflow.
    for (; at < text.size(); ++at)
        exponent = std::min(exponent * 10 + (text[at] - '0'), EXPONENT_LIMIT);
    parts.exponent = negative ? -exponent : exponent;
    return parts;
}

std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

// A number typed for a list plug: one of its choices' values, or with no
// list any value its 16-bit store holds.
bool IsListValue(const std::vector<Choice> &choices, int64_t number)
{
    // ParseChoiceList refuses an empty text, so an empty list here means that the plug has no
    // range text.
    if (choices.empty())
        return number >= INT16_MIN && number <= INT16_MAX;
    for (const Choice &choice : choices)
        if (choice.value == number)
            return true;
    return false;
}

// Tries the text as a choice name first and as a number second. With the list "1=5,5=1", typing 5
// picks the choice named 5, whose value is 1. `error` must not be null, which ParsePlugValue sees
// to.
std::optional<PlugValue> ParseListValue(const PlugInfo &plug, const std::string &text,
                                        std::string *error)
{
    PlugValue value;
    value.datatype = plug.datatype;
    std::vector<Choice> choices;
    if (plug.range_text) {
        std::string list_error;
        auto parsed = ParseChoiceList(*plug.range_text, &list_error);
        if (!parsed) {
            *error = "plug " + Quoted(plug.name) + " has a choice list that cannot be read (" +
                     list_error + ")";
            return std::nullopt;
        }
        choices = std::move(*parsed);
    }
    const std::string wanted = Trimmed(text);
    const auto number = ParseWholeNumber(wanted);
    if (const Choice *choice = FindChoice(choices, wanted)) {
        value.integer = choice->value;
    } else if (number && IsListValue(choices, *number)) {
        value.integer = static_cast<int32_t>(*number);
    } else {
        *error = Quoted(text) + " is not a choice of plug " + Quoted(plug.name) +
                 (choices.empty() ? "; it takes a whole number"
                                  : "; choices: " + ChoiceNames(choices));
        return std::nullopt;
    }
    // A named choice may carry any 32-bit value, but ApplyPlugValue narrows it to 16 bits: 40000
    // would arrive as -25536.
    if (value.integer < INT16_MIN || value.integer > INT16_MAX) {
        *error = "choice " + Quoted(text) + " of plug " + Quoted(plug.name) +
                 " is out of the range of a list value";
        return std::nullopt;
    }
    return value;
}

std::optional<PlugValue> ParseSampleValue(const PlugInfo &plug, const std::string &text,
                                          std::string *error)
{
    PlugValue value;
    value.datatype = plug.datatype;
    // The error text depends on which step failed: "1e39" is a finite double but exceeds a float
    // even after division by ten, so it is called too large.
    auto sample = DisplayedToSample(text);
    if (!sample) {
        *error = Quoted(text) +
                 (ParseDisplayedNumber(text) ? " is too large for a sample" : " is not a number") +
                 " (plug " + Quoted(plug.name) + ")";
        return std::nullopt;
    }
    value.sample = *sample;
    return value;
}

std::optional<PlugValue> ParseWordValue(const PlugInfo &plug, const std::string &text,
                                        std::string *error)
{
    PlugValue value;
    value.datatype = plug.datatype;
    auto number = ParseWholeNumber(text);
    // The range is tested on the 64-bit number, before the cast; otherwise 4294967295 would be
    // taken as -1.
    if (!number || *number < INT32_MIN || *number > INT32_MAX) {
        *error = Quoted(text) + " is not a 32-bit whole number (plug " + Quoted(plug.name) + ")";
        return std::nullopt;
    }
    value.integer = static_cast<int32_t>(*number);
    return value;
}

std::optional<PlugValue> ParseFlagValue(const PlugInfo &plug, const std::string &text,
                                        std::string *error)
{
    PlugValue value;
    value.datatype = plug.datatype;
    const std::string word = Trimmed(text);
    // The words are matched exactly, so "True" and "ON" are refused.
    if (word == "1" || word == "true" || word == "on")
        value.integer = 1;
    else if (word == "0" || word == "false" || word == "off")
        value.integer = 0;
    else {
        *error = Quoted(text) + " is not a flag value (plug " + Quoted(plug.name) +
                 " takes 0, 1, false, true, off or on)";
        return std::nullopt;
    }
    return value;
}

} // namespace

// Counts on from the last value given: "a,b=5,c" yields 0, 5 and 6. One bad item discards the
// whole list.
std::optional<std::vector<Choice>> ParseChoiceList(const std::string &text, std::string *error)
{
    std::vector<Choice> choices;
    int64_t next_value = 0;
    size_t begin = 0;
    // The comparison includes the end so that a trailing comma, as in "a,", leads to one more,
    // empty item, which is refused. After a last item without a comma, begin is one past the end
    // and the loop stops.
    while (begin <= text.size()) {
        size_t end = text.find(',', begin);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(begin, end - begin);
        const size_t equals = item.find('=');
        Choice choice;
        // Without an equals sign the count is npos and the whole item is the name. The first
        // equals sign splits, so in "a=b=1" the value text is "b=1" and fails.
        choice.name = Trimmed(item.substr(0, equals));
        if (choice.name.empty()) {
            if (error)
                *error = "item " + std::to_string(choices.size() + 1) + " has no name";
            return std::nullopt;
        }
        int64_t value = next_value;
        if (equals != std::string::npos) {
            auto number = ParseWholeNumber(item.substr(equals + 1));
            if (!number || *number < INT32_MIN || *number > INT32_MAX) {
                if (error)
                    *error = "item " + Quoted(Trimmed(item)) + " has no whole-number value";
                return std::nullopt;
            }
            value = *number;
        }
        // Reached by an item without its own value that follows one of INT32_MAX. next_value has
        // 64 bits, so the step past the limit shows up here instead of wrapping.
        if (value > INT32_MAX) {
            if (error)
                *error = "item " + Quoted(Trimmed(item)) + " has no whole-number value";
            return std::nullopt;
        }
        choice.value = static_cast<int32_t>(value);
        next_value = value + 1;
        choices.push_back(std::move(choice));
        begin = end + 1;
    }
    return choices;
}

// The first of several equal names wins, and case counts. The pointer leads into `choices` and is
// good only while that vector lives unchanged.
const Choice *FindChoice(const std::vector<Choice> &choices, const std::string &name)
{
    for (const Choice &choice : choices)
        if (choice.name == name)
            return &choice;
    return nullptr;
}

std::optional<double> ParseDisplayedNumber(const std::string &text)
{
    const std::string number = Trimmed(text);
    // strtod alone would also take "nan", "inf", hexadecimal and trailing characters.
    if (!SplitDecimal(number))
        return std::nullopt;
    const double value = std::strtod(number.c_str(), nullptr);
    // Overflow comes back from strtod as infinity, so "1e400" is refused; a number too small for a
    // double is accepted as 0 or nearly 0.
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
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number. Its result alone cannot tell, since the largest 64-bit value is also a
    // valid answer.
    errno = 0;
    const long long value = std::strtoll(number.c_str(), nullptr, 10);
    if (errno == ERANGE)
        return std::nullopt;
    return static_cast<int64_t>(value);
}

// Works on the digits rather than the number: "12.5" is reread as "12.5e-1", giving 1.25, and
// "3e2" as "3e1", giving 30.
std::optional<float> DisplayedToSample(const std::string &text)
{
    // This check also guarantees that SplitDecimal succeeds below, where its result is used
    // without a test.
    if (!ParseDisplayedNumber(text))
        return std::nullopt;
    // One tenth is the same digits with the exponent one lower; reading that
    // rounds once, where dividing a rounded number by 10 would round twice.
    auto parts = SplitDecimal(Trimmed(text));
    const std::string tenth = parts->mantissa + "e" + std::to_string(parts->exponent - 1);
    const float sample = std::strtof(tenth.c_str(), nullptr);
    if (!std::isfinite(sample))
        return std::nullopt;
    return sample;
}

std::optional<PlugValue> ParsePlugValue(const PlugInfo &plug, const std::string &text,
                                        std::string *error)
{
    std::string ignored;
    // Gives the parsers a string to write to, so that none of them has to test for null.
    if (error == nullptr)
        error = &ignored;
    if (plug.direction == se2::DIR_OUT) {
        *error = "plug " + Quoted(plug.name) + " is an output; only inputs and settings take values";
        return std::nullopt;
    }
    switch (plug.datatype) {
    case se2::DT_FSAMPLE:
        return ParseSampleValue(plug, text, error);
    case se2::DT_LIST:
        return ParseListValue(plug, text, error);
    case se2::DT_WORD:
        return ParseWordValue(plug, text, error);
    case se2::DT_FLAG:
        return ParseFlagValue(plug, text, error);
    default:
        *error = "plug " + Quoted(plug.name) + " has datatype " + DatatypeName(plug.datatype) +
                 ", which takes no value here";
        return std::nullopt;
    }
}

// Goes by the datatype in the value, not the plug's, because that tells which of its fields was
// filled. The 16-bit cast relies on the range check in ParseListValue.
void ApplyPlugValue(V2Instance &instance, const PlugInfo &plug, const PlugValue &value)
{
    switch (value.datatype) {
    case se2::DT_FSAMPLE:
        instance.FillInput(plug.index, value.sample);
        break;
    case se2::DT_LIST:
        instance.SetListValue(plug.index, static_cast<int16_t>(value.integer));
        break;
    case se2::DT_WORD:
        instance.SetWordValue(plug.index, value.integer);
        break;
    case se2::DT_FLAG:
        instance.SetFlagValue(plug.index, value.integer != 0);
        break;
    // A value of any other datatype changes nothing.
    default:
        break;
    }
}

std::string DirectionName(int32_t direction)
{
    switch (direction) {
    case se2::DIR_IN:
        return "in";
    case se2::DIR_OUT:
        return "out";
    case se2::DIR_SETTING:
        return "setting";
    default:
        return "code " + std::to_string(direction);
    }
}

// Covers "host value" too, although ParsePlugValue refuses that datatype: its error message uses
// the name.
std::string DatatypeName(int32_t datatype)
{
    switch (datatype) {
    case se2::DT_LIST:
        return "list";
    case se2::DT_HOST_VALUE:
        return "host value";
    case se2::DT_FLAG:
        return "flag";
    case se2::DT_FSAMPLE:
        return "sample";
    case se2::DT_WORD:
        return "word";
    default:
        return "code " + std::to_string(datatype);
    }
}

} // namespace modhost
