// Calls into a module with the stack deliberately misaligned, as 32-bit
// Windows callers may: they guarantee only 4-byte alignment.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace modhost {

// True where the calls below really skew the stack (32-bit x86).
bool StackSkewSupported();

// Calls the plain-C function `fn` with `count` 32-bit argument words so that
// the stack pointer at the call is `skew` (0, 4, 8 or 12) bytes past a
// 16-byte boundary; answers what the function left in the return register.
// Where skewing is not supported this must not be called.
uint32_t CallSkewed(const void *fn, const uint32_t *words, int32_t count, int32_t skew);

// One argument as the 32-bit word a skewed call passes.
template <class T>
uint32_t SkewedWord(T value)
{
    if constexpr (std::is_pointer_v<T>) {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        static_assert(sizeof(T) == sizeof(uint32_t), "only 32-bit floats cross the boundary");
        uint32_t word;
        std::memcpy(&word, &value, sizeof word);
        return word;
    } else {
        return static_cast<uint32_t>(value);
    }
}

// Calls a module entry: directly when `skew` is 0, else through CallSkewed
// with each argument as one word.
template <class R, class... Params, class... Args>
R CallEntry(R (*fn)(Params...), int32_t skew, Args... args)
{
    if (skew == 0)
        return fn(args...);
    const uint32_t words[] = {SkewedWord(static_cast<Params>(args))...};
    const uint32_t answer = CallSkewed(reinterpret_cast<const void *>(fn), words,
                                       static_cast<int32_t>(sizeof...(Params)), skew);
    if constexpr (std::is_void_v<R>)
        return;
    else if constexpr (std::is_pointer_v<R>)
        return reinterpret_cast<R>(static_cast<uintptr_t>(answer));
    else
        return static_cast<R>(answer);
}

} // namespace modhost
