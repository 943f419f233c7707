/*
 * Returns a pointer into the caller's vector, so it lasts only as long as that vector stays
 * unchanged. An exact name wins at once, even when other names trim to the same text.
 */
#include "plug_lookup.h"

#include "number_text.h"

namespace modhost::tools {

namespace {

std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

} // namespace

const PlugInfo *FindPlug(const std::vector<PlugInfo> &plugs, const std::string &name,
                         std::string *ambiguity)
{
    for (const PlugInfo &plug : plugs)
        if (plug.name == name)
            return &plug;
    const std::string wanted = Trimmed(name);
    const PlugInfo *match = nullptr;
    // This pass runs to the end of the list, because a second match has to cancel the first.
    for (const PlugInfo &plug : plugs) {
        if (Trimmed(plug.name) != wanted)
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
