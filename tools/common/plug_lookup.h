// One rule for every command that takes a plug by name (render, response,
// run, replay and the checks): the name as the module wrote it, else the one
// plug whose name matches with the blanks around both trimmed, so that
// "Output" finds the filter's "  Output". Case counts: "freq" is no "Freq".
#pragma once

#include <string>
#include <vector>

#include "plug_info.h"

namespace modhost::tools {

// The plug `name` means, else null. When the trimmed name matches several
// plugs, null too, with *ambiguity (when given) naming two of them:
// "\"Out\" could mean \" Out\" or \"Out \"".
const PlugInfo *FindPlug(const std::vector<PlugInfo> &plugs, const std::string &name,
                         std::string *ambiguity = nullptr);

} // namespace modhost::tools
