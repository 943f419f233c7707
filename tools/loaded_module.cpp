/*
 * Turns a library path into a loaded module with its plug table and answers name lookups in such
 * tables. LoadModule stops at the first step that fails and puts the cause in *error.
 */
#include "loaded_module.h"

#include "plug_values.h"

namespace modhost::tools {

std::optional<LoadedModule> LoadModule(const std::string &path, std::string *error)
{
    LoadedModule module;
    std::string why;
    module.library = V2Library::Load(path, &why);
    if (!module.library) {
        *error = "library: " + why;
        return std::nullopt;
    }
    module.instance = V2Instance::Create(*module.library, V2Options{}, &why);
    if (!module.instance) {
        *error = "library '" + path + "': " + why;
        return std::nullopt;
    }
    module.plugs = module.instance->Plugs();
    return module;
}

// Names are compared exactly, and of duplicates the first wins. The result points into plugs and
// lasts only as long as that vector.
const PlugInfo *FindPlug(const std::vector<PlugInfo> &plugs, const std::string &name)
{
    for (const PlugInfo &plug : plugs)
        if (plug.name == name)
            return &plug;
    return nullptr;
}

std::string PlugNames(const std::vector<PlugInfo> &plugs) { return JoinedNames(plugs); }

} // namespace modhost::tools
