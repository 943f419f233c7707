// The two floating-point environments the filter switches between, shared by
// every instance in the process and rewritten by every open: the saved one
// (the opening thread's, with every exception masked) and the design one (the
// saved one rounding toward zero). Table positions inside the loops' designs
// truncate because the design environment is in force; the Fast loops' output
// samples round toward zero for the same reason.
#pragma once

namespace calvex {

// At open: masks every floating-point exception on this thread for good (no
// trap from a bad sample rate or control value), keeps the result as the
// saved environment and derives the design environment from it. Leaves the
// saved environment in force.
void CaptureFloatEnvironments();

// Loads the design environment (rounding toward zero, nothing traps).
void EnterDesignRounding();

// Loads the saved environment: not the one in force before the switch.
void RestoreSavedEnvironment();

// Keeps the compiler from moving the arithmetic that forms `value` past this
// point, and from forming arithmetic on it before this point: the value goes
// through memory here. Placed beside a switch, it pins values to their side.
template <class T>
inline void PinToHere(T &value)
{
    __asm__ __volatile__("" : "+m"(value) : : "memory");
}

} // namespace calvex
