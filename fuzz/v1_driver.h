// Drives a version-1 module library through the stand-in host with a byte
// program: dispatcher calls, events handed over ahead, Resume and process
// calls, on up to two instances at once, each closed and made anew at will.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "byte_program.h"
#include "v1_host.h"

namespace fuzz {

// The library beside the fuzzer; aborts when it cannot be loaded.
const modhost::V1Library &LoadV1Library(const std::string &file_name);

void RunV1Program(const modhost::V1Library &library, ByteProgram &program);

} // namespace fuzz
