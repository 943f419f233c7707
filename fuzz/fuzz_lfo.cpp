// The LFO library (Module.sep) under a hostile version-2 host.
#include "v2_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const modhost::V2Library &library = fuzz::LoadV2Library("Module.sep");
    static const fuzz::V2Program setup;
    fuzz::ByteProgram program(data, size);
    fuzz::RunV2Program(library, setup, program);
    return 0;
}
