#include "float_environment.h"

#include <cfenv>

namespace calvex {

namespace {

std::fenv_t saved_environment;
std::fenv_t design_environment;

} // namespace

void CaptureFloatEnvironments()
{
    // feholdexcept installs the non-stop mode: every exception masked, on
    // both the x87 and the SSE unit where there are two.
    std::fenv_t before;
    std::feholdexcept(&before);
    std::fegetenv(&saved_environment);
    std::fesetround(FE_TOWARDZERO);
    std::fegetenv(&design_environment);
    std::fesetenv(&saved_environment);
}

void EnterDesignRounding()
{
    __asm__ __volatile__("" : : : "memory");
    std::fesetenv(&design_environment);
    __asm__ __volatile__("" : : : "memory");
}

void RestoreSavedEnvironment()
{
    __asm__ __volatile__("" : : : "memory");
    std::fesetenv(&saved_environment);
    __asm__ __volatile__("" : : : "memory");
}

} // namespace calvex
