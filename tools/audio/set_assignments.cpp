/*
 * Turns the --set texts into a map from plug index to value, in the order they were typed.
 * ParseAssignmentList splits each text, finds its plug, parses the value for that plug and stores
 * it only after RefuseRepeatedSet has agreed. The first problem ends the work with a message that
 * quotes the text, so a caller gets a full map or none.
 */
#include "set_assignments.h"

#include "loaded_module.h"

namespace modhost::tools {

namespace {

// A text without '=' comes back whole, since substr takes npos as "to the end".
std::string NameOf(const std::string &assignment)
{
    return assignment.substr(0, assignment.find('='));
}

// False with *error naming both when `plug` already has a value from an
// earlier assignment.
bool RefuseRepeatedSet(const std::vector<std::string> &assignments, const std::string &assignment,
                       const PlugInfo &plug, const std::vector<PlugInfo> &plugs,
                       const std::map<int32_t, PlugValue> &values, std::string *error)
{
    if (values.count(plug.index) == 0)
        return true;
    std::string earlier;
    // Plugs are compared by address, so `plug` must be an element of this same `plugs`. Two
    // spellings that FindPlug resolves to one plug therefore count as a repeat.
    for (const std::string &text : assignments)
        if (FindPlug(plugs, NameOf(text)) == &plug) {
            earlier = text;
            break;
        }
    *error = "--set " + assignment + ": plug \"" + plug.name + "\" is already set by --set " +
             earlier + "; give each plug one value";
    return false;
}

} // namespace

std::optional<std::map<int32_t, PlugValue>> ParseAssignmentList(
    const std::vector<std::string> &assignments, const std::vector<PlugInfo> &plugs,
    std::string *error)
{
    std::map<int32_t, PlugValue> values;
    for (const std::string &assignment : assignments) {
        // Only the first '=' separates: "Name=a=b" sets Name to "a=b".
        const size_t equals = assignment.find('=');
        if (equals == std::string::npos) {
            *error = "--set " + assignment + ": expected NAME=VALUE";
            return std::nullopt;
        }
        const std::string name = assignment.substr(0, equals);
        std::string ambiguity;
        const PlugInfo *plug = FindPlug(plugs, name, &ambiguity);
        if (plug == nullptr) {
            *error = "--set " + assignment + ": " +
                     (ambiguity.empty() ? "the module has no plug \"" + name +
                                              "\"; its plugs: " + PlugNames(plugs)
                                        : ambiguity);
            return std::nullopt;
        }
        std::string why;
        auto value = ParsePlugValue(*plug, assignment.substr(equals + 1), &why);
        if (!value) {
            *error = "--set " + assignment + ": " + why;
            return std::nullopt;
        }
        // This must come before the store below, which would silently replace the earlier value.
        if (!RefuseRepeatedSet(assignments, assignment, *plug, plugs, values, error))
            return std::nullopt;
        values[plug->index] = *value;
    }
    return values;
}

} // namespace modhost::tools
