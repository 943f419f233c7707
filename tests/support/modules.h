// The shipped modules as the tests meet them: each library loaded once from
// beside the test program, and one way to open an instance of each, as a
// host opens one before its first block. A load that fails is a test failure
// that stops the program: no test can go on without its library.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "plugs.h"
#include "shared_library.h"
#include "v1_host.h"
#include "v2_host.h"

namespace modhost::test_modules {

inline std::unique_ptr<V2Library> LoadV2(const char *file_name)
{
    std::string error;
    std::unique_ptr<V2Library> library = V2Library::Load(ExecutableDir() + file_name, &error);
    if (!library) {
        ADD_FAILURE() << error;
        std::abort();
    }
    return library;
}

// The filter, loaded on first use.
inline const V1Library &FilterLibrary()
{
    static std::string error;
    static const std::unique_ptr<V1Library> library =
        V1Library::Load(ExecutableDir() + "Module.dll", &error);
    if (!library) {
        ADD_FAILURE() << error;
        std::abort();
    }
    return *library;
}

// The LFO, loaded on first use.
inline const V2Library &LfoLibrary()
{
    static const std::unique_ptr<V2Library> library = LoadV2("Module.sep");
    return *library;
}

// A new instance of `library` at that rate and block size, opened; null, with
// a failure, when the library makes none.
template <class Instance, class Library, class Options>
std::unique_ptr<Instance> CreateOpened(const Library &library, const Options &options, float rate,
                                       int32_t block)
{
    std::string error;
    std::unique_ptr<Instance> instance = Instance::Create(library, options, &error);
    if (!instance) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    instance->SetSampleRate(rate);
    instance->SetBlockSize(block);
    instance->Open();
    return instance;
}

// What a filter is opened with, and the status each setting plug starts in.
struct FilterSetup {
    float rate = 44100.0f;
    int32_t block = 256;
    int32_t type = filter_plugs::LP;
    int32_t mode = filter_plugs::HZ_MODE;
    int32_t quality = filter_plugs::ECONOMY;
    std::vector<int32_t> streaming = {filter_plugs::INPUT}; // the rest start static
    V1Options options = {};
};

// Creates and opens a filter and queues every plug's first status; the first
// block carries them out at its first sample. Null, with a failure, when the
// library makes no instance.
inline std::unique_ptr<V1Instance> OpenFilter(const FilterSetup &setup)
{
    std::unique_ptr<V1Instance> instance =
        CreateOpened<V1Instance>(FilterLibrary(), setup.options, setup.rate, setup.block);
    if (!instance)
        return nullptr;
    instance->SetStatusValue(filter_plugs::FILTER_TYPE, setup.type);
    instance->SetStatusValue(filter_plugs::INPUT_MODE, setup.mode);
    instance->SetStatusValue(filter_plugs::QUALITY, setup.quality);
    for (int32_t plug : setup.streaming)
        instance->SetStreaming(plug, true);
    instance->SendInitialStatus();
    return instance;
}

// What an LFO is opened with; its choices are set after open.
struct LfoSetup {
    float rate = 44100.0f;
    int32_t block = 1024;
    V2Options options = {};
};

// Creates and opens an LFO. Null, with a failure, when the library makes no
// instance.
inline std::unique_ptr<V2Instance> OpenLfo(const LfoSetup &setup)
{
    return CreateOpened<V2Instance>(LfoLibrary(), setup.options, setup.rate, setup.block);
}

} // namespace modhost::test_modules
