// The two floating-point environments the filter switches between: the saved
// one (the opening thread's, with every exception masked) and the design one
// (the saved one rounding toward zero). Table positions inside the loops'
// designs truncate because the design environment is in force; the Fast
// loops' output samples round toward zero for the same reason. Which pair is
// in force for every instance is the shared table set's (table_set.h).
#pragma once

#include <cstdint>

#if !(defined(__i386__) || defined(__x86_64__))
#include <cfenv>
#endif

namespace calvex {

#if defined(__i386__) || defined(__x86_64__)
// Both control registers, set directly: mingw's <cfenv> masks and rounds on
// the x87 unit only and leaves the SSE unit's MXCSR as it was, while our
// arithmetic runs on SSE; and a whole fesetenv costs more than the two loads
// a loop's call needs.
struct FloatEnvironment {
    uint16_t x87_control;
    uint32_t mxcsr;
};
#else
struct FloatEnvironment {
    std::fenv_t environment;
};
#endif

struct FloatEnvironments {
    FloatEnvironment saved;
    FloatEnvironment design;
};

// The same control words (and nothing else: no status flags are held).
bool SameEnvironments(const FloatEnvironments &a, const FloatEnvironments &b);

// At open, on the opening thread: masks every floating-point exception on
// this thread for good (no trap from a bad sample rate or control value) and
// answers the result as the saved environment with the design environment
// derived from it. Leaves the saved environment in force.
FloatEnvironments CaptureFloatEnvironments();

// Loads the design environment (rounding toward zero, nothing traps).
void EnterDesignRounding(const FloatEnvironments &environments);

// Loads the saved environment: not the one in force before the switch.
void RestoreSavedEnvironment(const FloatEnvironments &environments);

// Keeps the compiler from moving the arithmetic that forms `value` past this
// point, and from forming arithmetic on it before this point: the value goes
// through memory here. Placed beside a switch, it pins values to their side.
template <class T>
inline void PinToHere(T &value)
{
    __asm__ __volatile__("" : "+m"(value) : : "memory");
}

} // namespace calvex
