// The version-1 framework through its test module: pins of every datatype,
// events of every kind, any pin count.
#include "v1_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const modhost::V1Library &library = fuzz::LoadV1Library("probe1.dll");
    fuzz::ByteProgram program(data, size);
    fuzz::RunV1Program(library, program);
    return 0;
}
