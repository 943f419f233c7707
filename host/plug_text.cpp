/*
 * Turns typed text into a PlugValue by the plug's datatype, and reads the choice lists that list
 * plugs depend on. ParsePlugValue is the way in: it turns outputs away, makes sure there is a
 * string to put errors in, and passes the text to one parser per datatype. Each parser copies the
 * datatype into its result, so that code applying the value can choose by it, and fills either the
 * sample or the integer. On failure a parser returns null after writing a message that names the
 * plug.
 */
#include "plug_text.h"

#include <cstdint>

#include "number_text.h"

namespace modhost {

namespace {

std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

// A number typed for a list plug: one of its choices' values, or with no
// list any value its 16-bit store holds.
bool IsListValue(const std::vector<Choice> &choices, int64_t number)
{
    // With no choices there is nothing to match, so only the 16-bit range limits the number.
    if (choices.empty())
        return number >= INT16_MIN && number <= INT16_MAX;
    for (const Choice &choice : choices)
        if (choice.value == number)
            return true;
    return false;
}

std::optional<PlugValue> ParseListValue(const PlugInfo &plug, const std::string &text,
                                        std::string *error)
{
    PlugValue value;
    value.datatype = plug.datatype;
    std::vector<Choice> choices;
    // A range text that is present must parse, or the plug takes no value at all; only an absent
    // one leaves the list empty.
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
    // Names are tried before numbers, so a choice whose name is itself a number wins: with
    // "1=5,5=1", typing "5" selects the second choice and gives 1.
    if (const Choice *choice = FindChoice(choices, wanted)) {
        value.integer = choice->value;
    } else if (number && IsListValue(choices, *number)) {
        // The cast loses nothing: the number either equals a choice's 32-bit value or lies in the
        // 16-bit range.
        value.integer = static_cast<int32_t>(*number);
    } else {
        *error = Quoted(text) + " is not a choice of plug " + Quoted(plug.name) +
                 (choices.empty() ? "; it takes a whole number"
                                  : "; choices: " + ChoiceNames(choices));
        return std::nullopt;
    }
    // ParseChoiceList accepts 32-bit values, so a listed choice may still not fit: with "a=40000",
    // both "a" and "40000" get this far and are refused here.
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
    auto sample = DisplayedToSample(text);
    // DisplayedToSample gives null for two reasons; parsing again as a double tells a number too
    // large for a float from text that is no number.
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
    // The parsed number has 64 bits, so the range must be checked before it is narrowed.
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
    // The words match exactly and in lower case only; "On" or "2" is refused rather than taken as
    // set.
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

std::optional<std::vector<Choice>> ParseChoiceList(const std::string &text, std::string *error)
{
    std::vector<Choice> choices;
    // Kept in 64 bits so that counting on from INT32_MAX gives a number that can be checked
    // instead of overflowing.
    int64_t next_value = 0;
    size_t begin = 0;
    // The comparison includes the end of the text so that a trailing comma yields one more, empty
    // item, which is refused: "a," fails on item 2.
    while (begin <= text.size()) {
        size_t end = text.find(',', begin);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(begin, end - begin);
        const size_t equals = item.find('=');
        Choice choice;
        // Without an equals sign, find gives npos and substr takes the whole item as the name.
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
        // Only a counted value can fail here, as written ones were checked above: in
        // "a=2147483647,b" the item b would be 2147483648.
        if (value > INT32_MAX) {
            if (error)
                *error = "item " + Quoted(Trimmed(item)) + " has no whole-number value";
            return std::nullopt;
        }
        choice.value = static_cast<int32_t>(value);
        // Counting goes on from a written value too: "a,b=5,c" gives 0, 5 and 6.
        next_value = value + 1;
        choices.push_back(std::move(choice));
        begin = end + 1;
    }
    return choices;
}

// The match is exact, and the first of several equal names wins. The pointer leads into the
// caller's vector, so it holds only while that vector lives unchanged.
const Choice *FindChoice(const std::vector<Choice> &choices, const std::string &name)
{
    for (const Choice &choice : choices)
        if (choice.name == name)
            return &choice;
    return nullptr;
}

std::optional<PlugValue> ParsePlugValue(const PlugInfo &plug, const std::string &text,
                                        std::string *error)
{
    // The parsers write to *error without testing it, so a caller's null is replaced by this local
    // string.
    std::string ignored;
    if (error == nullptr)
        error = &ignored;
    // Tested before the datatype, so an output gets this message whatever type it has.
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
    // DT_HOST_VALUE and unknown codes end here.
    default:
        *error = "plug " + Quoted(plug.name) + " has datatype " + DatatypeName(plug.datatype) +
                 ", which takes no value here";
        return std::nullopt;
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
