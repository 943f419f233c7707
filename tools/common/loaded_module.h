// A module library loaded with one instance of its module, as the tool's
// commands need it. Version-2 libraries (getModuleProperties, makeModule) and
// version-1 libraries (main) are told apart by their exports; the instance
// (host/module_instance.h) hides how each version is driven.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "module_instance.h"
#include "plug_lookup.h"
#include "plug_values.h"
#include "shared_library.h"

namespace modhost::tools {

class LoadedModule {
public:
    // Another instance of a loaded library's module, sharing the library;
    // null with *error set, as the module words it, when it makes none.
    static std::optional<LoadedModule> Instantiate(std::shared_ptr<const ModuleLibrary> library,
                                                   std::string *error);

    int32_t Version() const { return m_library->Version(); }
    const ModuleLibrary &Library() const { return *m_library; }
    const std::vector<PlugInfo> &Plugs() const { return m_plugs; }
    // Null when the module describes nothing.
    std::optional<ModuleTexts> Describe() { return m_instance->Describe(); }

    // Rate and block size, then the module opens; plug defaults are in place.
    void Open(int32_t sample_rate, int32_t block_size);
    // A value typed for a plug: sample plugs get it in their buffer, the
    // others in their variable (version 2) or with their status (version 1).
    void Set(const PlugInfo &plug, const PlugValue &value) { m_instance->SetValue(plug, value); }
    // Marks a sample input whose buffer the caller refills every block.
    void Stream(const PlugInfo &plug) { m_instance->SetStreaming(plug.index, true); }
    // Tells the module the state of its inputs, at clock 0: version 1 gets a
    // status event for every input, version 2 one for each streaming input.
    void Start() { m_instance->SendInitialStatus(); }
    // One block from buffer index 0.
    void Process(int32_t count) { m_instance->Process(count); }
    float *Buffer(int32_t pin) { return m_instance->Buffer(pin); }
    // The instance itself, for callers that drive events, values and sleeping.
    ModuleInstance &Instance() { return *m_instance; }
    const ModuleInstance &Instance() const { return *m_instance; }

private:
    // The library first, so that it is unloaded after the instance closes.
    std::shared_ptr<const ModuleLibrary> m_library;
    std::unique_ptr<ModuleInstance> m_instance;
    std::vector<PlugInfo> m_plugs;
};

// Null with *error naming the path when it is no loadable module library or
// makes no module, in the words of file_problems.h.
std::optional<LoadedModule> LoadModule(const std::string &path, std::string *error);

// The library opened to look at its exports, once its file has passed
// LibraryFileProblem; *version tells which entry points it has (1 or 2,
// ExportedVersion).
// Null with *problem, the problem alone (FileRefusal adds the path), when
// it is no module library or does not load.
std::unique_ptr<SharedLibrary> OpenModuleLibrary(const std::string &path, int32_t *version,
                                                 std::string *problem);

// The module library at `path`, once OpenModuleLibrary has passed it; null
// with *problem (the host's words) when it does not load.
std::shared_ptr<const ModuleLibrary> LoadModuleLibrary(const std::string &path, int32_t version,
                                                       std::string *problem);

// A sample input or output: a plug of audio-rate samples (a setting counts
// as an input).
bool IsSampleInput(const PlugInfo &plug);
bool IsSampleOutput(const PlugInfo &plug);

// "In, Depth, Offset": the names, for messages.
std::string PlugNames(const std::vector<PlugInfo> &plugs);

} // namespace modhost::tools
