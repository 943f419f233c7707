#include "loaded_module.h"

#include <cstring>

#include "file_problems.h"

namespace modhost::tools {

namespace {

std::optional<std::string> Text(const char *text)
{
    if (text == nullptr)
        return std::nullopt;
    return std::string(text);
}

// By the exports: a library with both kinds is taken as version 2; 0 for none.
int32_t VersionOf(const SharedLibrary &library)
{
    if (library.Symbol("getModuleProperties") && library.Symbol("makeModule"))
        return 2;
    if (library.Symbol("main"))
        return 1;
    return 0;
}

// The loader's refusal without the "cannot load 'PATH': " it begins with.
std::string LoaderWords(const std::string &path, const std::string &why)
{
    const std::string prefix = "cannot load '" + path + "': ";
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
    *version = VersionOf(*library);
    if (*version == 0) {
        *problem = NO_MODULE_EXPORTS;
        return nullptr;
    }
    return library;
}

std::optional<LoadedModule> LoadModule(const std::string &path, std::string *error)
{
    std::string why;
    int32_t version = 0;
    if (!OpenModuleLibrary(path, &version, &why)) {
        *error = FileRefusal(LIBRARY_FILE, path, why);
        return std::nullopt;
    }
    LoadedModule module;
    if (version == 2) {
        module.m_v2_library = V2Library::Load(path, &why);
        if (module.m_v2_library)
            module.m_v2 = V2Instance::Create(*module.m_v2_library, V2Options{}, &why);
        if (module.m_v2)
            module.m_plugs = module.m_v2->Plugs();
    } else {
        module.m_v1_library = V1Library::Load(path, &why);
        if (module.m_v1_library)
            module.m_v1 = V1Instance::Create(*module.m_v1_library, V1Options{}, &why);
        if (module.m_v1)
            module.m_plugs = module.m_v1->Plugs();
    }
    if (!module.m_v1 && !module.m_v2) {
        *error = FileRefusal(LIBRARY_FILE, path, why);
        return std::nullopt;
    }
    return module;
}

std::optional<ModuleTexts> LoadedModule::Describe()
{
    ModuleTexts texts;
    if (m_v1) {
        auto v1 = m_v1->ModuleProperties();
        if (!v1)
            return std::nullopt;
        texts.name = v1->name;
        texts.unique_id = v1->unique_id;
        texts.about_text = v1->about_text;
        texts.interface_version = 1;
        return texts;
    }
    se2::ModuleInfo info;
    std::memset(&info, 0, sizeof info);
    if (m_v2_library->GetModuleProperties(0, &info) == 0)
        return std::nullopt;
    texts.name = Text(info.name);
    texts.unique_id = Text(info.unique_id);
    texts.about_text = Text(info.about_text);
    texts.interface_version = info.interface_version;
    return texts;
}

void LoadedModule::Open(int32_t sample_rate, int32_t block_size)
{
    if (m_v1) {
        m_v1->SetSampleRate(static_cast<float>(sample_rate));
        m_v1->SetBlockSize(block_size);
        m_v1->Open();
        return;
    }
    m_v2->SetSampleRate(static_cast<float>(sample_rate));
    m_v2->SetBlockSize(block_size);
    m_v2->Open();
}

void LoadedModule::Set(const PlugInfo &plug, const PlugValue &value)
{
    if (!m_v1) {
        ApplyPlugValue(*m_v2, plug, value);
        return;
    }
    if (value.datatype == se1::DT_FSAMPLE)
        m_v1->FillInput(plug.index, value.sample);
    else
        m_v1->SetStatusValue(plug.index, value.integer);
}

void LoadedModule::Stream(const PlugInfo &plug)
{
    m_streaming.push_back(plug.index);
    if (m_v1)
        m_v1->SetStreaming(plug.index, true);
}

void LoadedModule::Start()
{
    if (m_v1) {
        m_v1->SendInitialStatus();
        return;
    }
    for (int32_t plug : m_streaming) {
        se2::SeEvent event = {};
        event.time_stamp = m_v2->Clock();
        event.event_kind = se2::EVENT_PIN_STATUS;
        event.param1 = se2::PIN_STATE_STREAMING;
        event.ptr_param = plug;
        m_v2->DeliverEvent(event);
    }
}

void LoadedModule::Process(int32_t count)
{
    if (m_v1)
        m_v1->Process(count);
    else
        m_v2->Process(count);
}

float *LoadedModule::Buffer(int32_t pin) { return m_v1 ? m_v1->Buffer(pin) : m_v2->Buffer(pin); }

bool IsSampleInput(const PlugInfo &plug)
{
    return plug.direction != se2::DIR_OUT && plug.datatype == se2::DT_FSAMPLE;
}

bool IsSampleOutput(const PlugInfo &plug)
{
    return plug.direction == se2::DIR_OUT && plug.datatype == se2::DT_FSAMPLE;
}

std::string PlugNames(const std::vector<PlugInfo> &plugs) { return JoinedNames(plugs); }

} // namespace modhost::tools
