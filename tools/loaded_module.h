// A module library loaded with one instance of its module 0, as the tool's
// commands need it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "v2_host.h"

namespace modhost::tools {

struct LoadedModule {
    // Declared first so that it is unloaded last, after the instance is closed.
    std::unique_ptr<V2Library> library;
    std::unique_ptr<V2Instance> instance;
    std::vector<PlugInfo> plugs;
};

// Null with *error naming the path when it is no loadable version-2 module
// library or makes no module.
std::optional<LoadedModule> LoadModule(const std::string &path, std::string *error);

// The plug with that name, else null.
const PlugInfo *FindPlug(const std::vector<PlugInfo> &plugs, const std::string &name);

// "In, Depth, Offset": the names, for messages.
std::string PlugNames(const std::vector<PlugInfo> &plugs);

} // namespace modhost::tools
