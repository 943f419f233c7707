// The two module libraries, loaded once beside the benchmark program, and
// fresh instances of them; any failure ends the program with its message.
#pragma once

#include <memory>
#include <string>

#include "v1_host.h"
#include "v2_host.h"

namespace bench {

[[noreturn]] void Fail(const std::string &what);

const modhost::V1Library &FilterLibrary();
const modhost::V2Library &LfoLibrary();

std::unique_ptr<modhost::V1Instance> NewFilter();
std::unique_ptr<modhost::V2Instance> NewLfo();

} // namespace bench
