#include "plug_lookup.h"

namespace modhost::tools {

namespace {

std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

} // namespace

std::string TrimmedName(const std::string &name)
{
    const size_t first = name.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return name.substr(first, name.find_last_not_of(" \t") - first + 1);
}

const PlugInfo *FindPlug(const std::vector<PlugInfo> &plugs, const std::string &name,
                         std::string *ambiguity)
{
    for (const PlugInfo &plug : plugs)
        if (plug.name == name)
            return &plug;
    const std::string wanted = TrimmedName(name);
    const PlugInfo *match = nullptr;
    for (const PlugInfo &plug : plugs) {
        if (TrimmedName(plug.name) != wanted)
            continue;
        if (match != nullptr) {
            // Which of the two was meant is a guess.
            if (ambiguity)
                *ambiguity = Quoted(name) + " could mean " + Quoted(match->name) + " or " +
                             Quoted(plug.name);
            return nullptr;
        }
        match = &plug;
    }
    return match;
}

} // namespace modhost::tools
