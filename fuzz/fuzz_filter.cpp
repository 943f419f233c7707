// The filter library (Module.dll) under a hostile version-1 host.
#include "v1_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const modhost::V1Library &library = fuzz::LoadV1Library("Module.dll");
    fuzz::ByteProgram program(data, size);
    fuzz::RunV1Program(library, program);
    return 0;
}
