/*
 * Turns a path into a module instance in stages: the file's headers are judged, the library is
 * opened to learn its version from its exports, it is loaded as that version, and an instance is
 * made. LoadModule runs all the stages and puts the path before whichever problem stopped them.
 * The stages can also be called singly, and OpenModuleLibrary and LoadModuleLibrary then report
 * the problem without the kind and path that FileRefusal adds.
 */
#include "loaded_module.h"

#include "file_problems.h"

namespace modhost::tools {

namespace {

// The loader's refusal without the "cannot load 'PATH': " it begins with.
std::string LoaderWords(const std::string &path, const std::string &why)
{
    const std::string prefix = "cannot load '" + path + "': ";
    // The path is cut off because FileRefusal names it again; words without the prefix pass
    // unchanged.
    const std::string words = why.rfind(prefix, 0) == 0 ? why.substr(prefix.size()) : why;
#if defined(_WIN32)
    return words; // the host's own words for Windows' codes
#else
    return LoaderProblem(words);
#endif
}

} // namespace

std::unique_ptr<SharedLibrary> OpenModuleLibrary(const std::string &path, int32_t *version,
                                                 std::string *problem)
{
    if (std::string found = LibraryFileProblem(path); !found.empty()) {
        *problem = found;
        return nullptr;
    }
    std::string why;
    auto library = SharedLibrary::Open(path, &why);
    if (!library) {
        *problem = LoaderWords(path, why);
        return nullptr;
    }
    *version = ExportedVersion(*library);
    // Version 0 stands for neither set of entry points, and *version keeps it when null is
    // returned.
    if (*version == 0) {
        *problem = NO_MODULE_EXPORTS;
        return nullptr;
    }
    return library;
}

std::shared_ptr<const ModuleLibrary> LoadModuleLibrary(const std::string &path, int32_t version,
                                                       std::string *problem)
{
    return ModuleLibrary::Load(path, version, problem);
}

std::optional<LoadedModule> LoadedModule::Instantiate(std::shared_ptr<const ModuleLibrary> library,
                                                      std::string *error)
{
    LoadedModule module;
    module.m_instance = library->NewInstance(error);
    if (!module.m_instance)
        return std::nullopt;
    // Handed over only after NewInstance has been called through it; a failed attempt returns
    // before this.
    module.m_library = std::move(library);
    module.m_plugs = module.m_instance->Plugs();
    return module;
}

std::optional<LoadedModule> LoadModule(const std::string &path, std::string *error)
{
    std::string why;
    int32_t version = 0;
    // The library opened here is a temporary, released before the body or the load below runs;
    // only the version is kept.
    if (!OpenModuleLibrary(path, &version, &why)) {
        *error = FileRefusal(LIBRARY_FILE, path, why);
        return std::nullopt;
    }
    std::optional<LoadedModule> module;
    // Both steps write to `why`, so the one refusal below serves a failed load and a failed
    // instance alike.
    if (auto library = LoadModuleLibrary(path, version, &why))
        module = LoadedModule::Instantiate(std::move(library), &why);
    if (!module) {
        *error = FileRefusal(LIBRARY_FILE, path, why);
        return std::nullopt;
    }
    return module;
}

void LoadedModule::Open(int32_t sample_rate, int32_t block_size)
{
    m_instance->SetSampleRate(static_cast<float>(sample_rate));
    m_instance->SetBlockSize(block_size);
    m_instance->Open();
}

bool IsSampleInput(const PlugInfo &plug)
{
    // Anything but DIR_OUT passes.
    return plug.direction != se2::DIR_OUT && plug.datatype == se2::DT_FSAMPLE;
}

bool IsSampleOutput(const PlugInfo &plug)
{
    return plug.direction == se2::DIR_OUT && plug.datatype == se2::DT_FSAMPLE;
}

std::string PlugNames(const std::vector<PlugInfo> &plugs) { return JoinedNames(plugs); }

} // namespace modhost::tools
