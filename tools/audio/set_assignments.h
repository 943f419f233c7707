// The "NAME=VALUE" texts typed after --set, as render and response take them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plug_text.h"

namespace modhost::tools {

// Every assignment checked against the plug table (names by FindPlug's
// rule): plug index -> value. A second one for the same plug is refused,
// naming both, since which was meant is a guess. Null with *error naming the
// bad text.
std::optional<std::map<int32_t, PlugValue>> ParseAssignmentList(
    const std::vector<std::string> &assignments, const std::vector<PlugInfo> &plugs,
    std::string *error);

} // namespace modhost::tools
