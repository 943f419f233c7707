// Which kernel set this machine runs: read once, at open.
#include "coefficient_design.h"
#include "designed_run.h"

#if CALVEX_HAVE_LANES
#include <cpuid.h>

namespace calvex {

bool MachineRunsAvx()
{
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    constexpr unsigned OSXSAVE = 1u << 27, AVX = 1u << 28;
    if ((ecx & OSXSAVE) == 0 || (ecx & AVX) == 0)
        return false;
    // The system must save the SSE and AVX register state (XCR0 bits 1, 2).
    unsigned xcr0_low, xcr0_high;
    __asm__ __volatile__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    (void)xcr0_high;
    return (xcr0_low & 6u) == 6u;
}

DesignedRun ChooseDesignedRun()
{
    return MachineRunsAvx() ? RunDesignedInLanesAvx : RunDesignedInLanes;
}

} // namespace calvex
#endif
