// The shipped modules loaded once from beside the test program, for tests
// that open instances of them on several threads or over thousands of
// cycles. A load that fails is a test failure that stops the program: no
// test can go on without its library.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "shared_library.h"
#include "v1_host.h"
#include "v2_host.h"

namespace modhost::built_libraries {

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

} // namespace modhost::built_libraries
