#include "float_environment.h"

#include <cfenv>
#include <cstdint>

namespace calvex {

namespace {

#if defined(__i386__) || defined(__x86_64__)

// Both control registers are set here directly. mingw's <cfenv> masks and
// rounds on the x87 unit only and leaves the SSE unit's MXCSR as it was
// (feholdexcept keeps its traps, fesetenv does not restore it), while our
// arithmetic runs on SSE; and everywhere a whole fesetenv costs more than the
// two loads a loop's call needs, which the Fast loops make twice per call.
struct Environment {
    uint16_t x87_control;
    uint32_t mxcsr;
};

constexpr uint16_t X87_EXCEPTION_MASKS = 0x003F;
constexpr uint16_t X87_ROUND_TOWARD_ZERO = 0x0C00;
constexpr uint32_t SSE_EXCEPTION_FLAGS = 0x003F;
constexpr uint32_t SSE_EXCEPTION_MASKS = 0x1F80;
constexpr uint32_t SSE_ROUND_TOWARD_ZERO = 0x6000;

Environment saved_environment;
Environment design_environment;

Environment CurrentEnvironment()
{
    Environment e;
    __asm__ __volatile__("fnstcw %0" : "=m"(e.x87_control));
    __asm__ __volatile__("stmxcsr %0" : "=m"(e.mxcsr));
    return e;
}

void Load(const Environment &e)
{
    __asm__ __volatile__("fnclex\n\tfldcw %0" : : "m"(e.x87_control) : "memory");
    __asm__ __volatile__("ldmxcsr %0" : : "m"(e.mxcsr) : "memory");
}

void CaptureEnvironments()
{
    const Environment now = CurrentEnvironment();
    saved_environment.x87_control = static_cast<uint16_t>(now.x87_control | X87_EXCEPTION_MASKS);
    saved_environment.mxcsr = (now.mxcsr | SSE_EXCEPTION_MASKS) & ~SSE_EXCEPTION_FLAGS;
    design_environment.x87_control =
        static_cast<uint16_t>(saved_environment.x87_control | X87_ROUND_TOWARD_ZERO);
    design_environment.mxcsr = saved_environment.mxcsr | SSE_ROUND_TOWARD_ZERO;
    Load(saved_environment);
}

#else

using Environment = std::fenv_t;

Environment saved_environment;
Environment design_environment;

void Load(const Environment &e) { std::fesetenv(&e); }

void CaptureEnvironments()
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

#endif

} // namespace

void CaptureFloatEnvironments() { CaptureEnvironments(); }

void EnterDesignRounding()
{
    __asm__ __volatile__("" : : : "memory");
    Load(design_environment);
    __asm__ __volatile__("" : : : "memory");
}

void RestoreSavedEnvironment()
{
    __asm__ __volatile__("" : : : "memory");
    Load(saved_environment);
    __asm__ __volatile__("" : : : "memory");
}

} // namespace calvex
