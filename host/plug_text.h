// Reading the texts a module hands the host about its plugs (choice lists,
// displayed numbers) and turning a value typed as the host displays it into
// what the plug's variable or buffer holds. The command line types values by
// these rules, and the host reads its modules' defaults by them too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "number_text.h"
#include "../se_sdk2/se2_abi.h"
#include "plug_info.h"

namespace modhost {

struct Choice {
    std::string name;
    int32_t value = 0;
};

// Parses a choice list such as "sine=0,triangle=1,square=2". An item without
// "=value" takes the value after the previous item's (the first: 0). Null, with
// *error naming the item, for an empty name or a value that is no whole number.
std::optional<std::vector<Choice>> ParseChoiceList(const std::string &text, std::string *error);

// "sine, triangle, square": the names of choices or plugs, for messages and tables.
template <class Named>
std::string JoinedNames(const std::vector<Named> &items)
{
    std::string names;
    for (const Named &item : items)
        names += (names.empty() ? "" : ", ") + item.name;
    return names;
}

inline std::string ChoiceNames(const std::vector<Choice> &choices) { return JoinedNames(choices); }

// The choice with that name, else null.
const Choice *FindChoice(const std::vector<Choice> &choices, const std::string &name);

// What a typed value puts into one plug: a sample for DT_FSAMPLE inputs, an
// integer for DT_LIST, DT_WORD and DT_FLAG.
struct PlugValue {
    int32_t datatype = se2::DT_FSAMPLE;
    float sample = 0.0f;
    int32_t integer = 0;
};

// The value `text` gives `plug`. Null, with *error saying what is wrong with
// the text (for a list plug listing its choices), when the plug is an output,
// has a datatype the host cannot set, or the text does not fit the plug.
std::optional<PlugValue> ParsePlugValue(const PlugInfo &plug, const std::string &text,
                                        std::string *error);

// Short names for tables: "in", "out", "setting"; "list", "sample", ...;
// unknown codes as their number.
std::string DirectionName(int32_t direction);
std::string DatatypeName(int32_t datatype);

} // namespace modhost
