// A module library loaded with one instance of its module, as the tool's
// commands need it. Version-2 libraries (getModuleProperties, makeModule) and
// version-1 libraries (main) are told apart by their exports; the operations
// below hide how each version is driven.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plug_lookup.h"
#include "plug_values.h"
#include "v1_host.h"
#include "v2_host.h"

namespace modhost::tools {

// What a library says about its module.
struct ModuleTexts {
    std::optional<std::string> name;
    std::optional<std::string> unique_id;
    std::optional<std::string> about_text;
    int32_t interface_version = 0; // version 2: the module's own field; version 1: 1
};

class LoadedModule {
public:
    int32_t Version() const { return m_v1 ? 1 : 2; }
    const std::vector<PlugInfo> &Plugs() const { return m_plugs; }
    // Null when the module describes nothing.
    std::optional<ModuleTexts> Describe();

    // Rate and block size, then the module opens; plug defaults are in place.
    void Open(int32_t sample_rate, int32_t block_size);
    // A value typed for a plug: sample plugs get it in their buffer, the
    // others in their variable (version 2) or with their status (version 1).
    void Set(const PlugInfo &plug, const PlugValue &value);
    // Marks a sample input whose buffer the caller refills every block.
    void Stream(const PlugInfo &plug);
    // Tells the module the state of its inputs, at clock 0: version 1 gets a
    // status event for every input, version 2 one for each streaming input.
    void Start();
    // One block from buffer index 0.
    void Process(int32_t count);
    float *Buffer(int32_t pin);
    // The instance itself, for callers that drive events and sleeping; null
    // for the other version.
    V1Instance *V1() { return m_v1.get(); }
    V2Instance *V2() { return m_v2.get(); }

private:
    friend std::optional<LoadedModule> LoadModule(const std::string &path, std::string *error);

    // Libraries first, so that they are unloaded after the instance closes.
    std::unique_ptr<V2Library> m_v2_library;
    std::unique_ptr<V1Library> m_v1_library;
    std::unique_ptr<V2Instance> m_v2;
    std::unique_ptr<V1Instance> m_v1;
    std::vector<PlugInfo> m_plugs;
    std::vector<int32_t> m_streaming;
};

// Null with *error naming the path when it is no loadable module library or
// makes no module, in the words of file_problems.h.
std::optional<LoadedModule> LoadModule(const std::string &path, std::string *error);

// The library opened to look at its exports, once its file has passed
// LibraryFileProblem; *version tells which entry points it has (1 or 2).
// Null with *problem, the problem alone (FileRefusal adds the path), when
// it is no module library or does not load.
std::unique_ptr<SharedLibrary> OpenModuleLibrary(const std::string &path, int32_t *version,
                                                 std::string *problem);

// A sample input or output: a plug of audio-rate samples (a setting counts
// as an input).
bool IsSampleInput(const PlugInfo &plug);
bool IsSampleOutput(const PlugInfo &plug);

// "In, Depth, Offset": the names, for messages.
std::string PlugNames(const std::vector<PlugInfo> &plugs);

} // namespace modhost::tools
