// Drives a version-2 module library through the stand-in host with a byte
// program: dispatcher calls, plug values, events the host delivers and
// process calls, on up to two instances at once, each closed and made anew
// at will.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "byte_program.h"
#include "v2_host.h"

namespace fuzz {

// The library beside the fuzzer; aborts when it cannot be loaded.
const modhost::V2Library &LoadV2Library(const std::string &file_name);

struct V2Program {
    // Module indices makeModule is asked for (index 0 .. count-1 create one).
    int32_t module_variants = 1;
    // Runs one module-specific operation on an open instance, if given.
    std::function<void(modhost::V2Instance &, ByteProgram &)> extra;
};

void RunV2Program(const modhost::V2Library &library, const V2Program &setup, ByteProgram &program);

} // namespace fuzz
