// Calls into a module with the stack deliberately misaligned, as 32-bit
// Windows callers may: they guarantee only 4-byte alignment.
#pragma once

#include <cstdint>

namespace modhost {

// True where the calls below really skew the stack (32-bit x86).
bool StackSkewSupported();

// Calls the plain-C function `fn` with `count` 32-bit argument words so that
// the stack pointer at the call is `skew` (0, 4, 8 or 12) bytes past a
// 16-byte boundary; answers what the function left in the return register.
// Where skewing is not supported this must not be called.
uint32_t CallSkewed(const void *fn, const uint32_t *words, int32_t count, int32_t skew);

} // namespace modhost
