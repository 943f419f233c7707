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

#if defined(__i386__) || defined(__x86_64__)
namespace float_words {

inline uint16_t X87ControlInForce()
{
    uint16_t word;
    __asm__ __volatile__("fnstcw %0" : "=m"(word));
    return word;
}

// Both loads read the word where the table set holds it, written once at
// open. Through a copy on the stack, the MXCSR load waited in some
// processes, as the stack's place fell, some 20 ns each (natively, 1 in 3
// processes ran every Fast call 40 ns slower).
inline void LoadX87Control(const uint16_t &word)
{
    __asm__ __volatile__("fnclex\n\tfldcw %0" : : "m"(word) : "memory");
}

inline void LoadMxcsr(const uint32_t &word)
{
    __asm__ __volatile__("ldmxcsr %0" : : "m"(word) : "memory");
}

} // namespace float_words

// Loads the design environment (rounding toward zero, nothing traps). Inline:
// short calls switch at every piece.
//
// The module computes on the SSE unit alone (x86-64, and the 32-bit build's
// -mfpmath=sse): its x87 instructions only move float values (the 32-bit ABI
// returns floats in st(0)), which no control word changes. So while the
// saved word (every exception masked) is in force on the x87 unit, the
// design window leaves it there: loading a control word that differs costs
// tens of nanoseconds, twice per Fast call. Natively the module has no x87
// instruction at all, so the word in force there is never read. The SSE
// unit's word is loaded as always.
inline void EnterDesignRounding(const FloatEnvironments &environments)
{
    __asm__ __volatile__("" : : : "memory");
#if defined(__i386__) && !defined(__SSE2_MATH__)
    // x87 arithmetic: the design word rounds it.
    float_words::LoadX87Control(environments.design.x87_control);
#elif defined(__i386__)
    if (float_words::X87ControlInForce() != environments.saved.x87_control)
        float_words::LoadX87Control(environments.design.x87_control);
#endif
    float_words::LoadMxcsr(environments.design.mxcsr);
    __asm__ __volatile__("" : : : "memory");
}

// Loads the saved environment: not the one in force before the switch. The
// x87 word only where another is in force (see above); either way the saved
// words are in force on both units afterwards.
inline void RestoreSavedEnvironment(const FloatEnvironments &environments)
{
    __asm__ __volatile__("" : : : "memory");
    if (float_words::X87ControlInForce() != environments.saved.x87_control)
        float_words::LoadX87Control(environments.saved.x87_control);
    float_words::LoadMxcsr(environments.saved.mxcsr);
    __asm__ __volatile__("" : : : "memory");
}
#else
// Loads the design environment (rounding toward zero, nothing traps).
void EnterDesignRounding(const FloatEnvironments &environments);

// Loads the saved environment: not the one in force before the switch.
void RestoreSavedEnvironment(const FloatEnvironments &environments);
#endif

// Keeps the compiler from moving the arithmetic that forms `value` past this
// point, and from forming arithmetic on it before this point: the value goes
// through memory here. Placed beside a switch, it pins values to their side.
template <class T>
inline void PinToHere(T &value)
{
    __asm__ __volatile__("" : "+m"(value) : : "memory");
}

} // namespace calvex
