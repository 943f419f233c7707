#include "float_environment.h"

#include <cfenv>
#include <cstdint>
#include <cstring>

namespace calvex {

namespace {

#if defined(__i386__) || defined(__x86_64__)

constexpr uint16_t X87_EXCEPTION_MASKS = 0x003F;
constexpr uint16_t X87_ROUND_TOWARD_ZERO = 0x0C00;
constexpr uint32_t SSE_EXCEPTION_FLAGS = 0x003F;
constexpr uint32_t SSE_EXCEPTION_MASKS = 0x1F80;
constexpr uint32_t SSE_ROUND_TOWARD_ZERO = 0x6000;

FloatEnvironment CurrentEnvironment()
{
    FloatEnvironment e;
    __asm__ __volatile__("fnstcw %0" : "=m"(e.x87_control));
    __asm__ __volatile__("stmxcsr %0" : "=m"(e.mxcsr));
    return e;
}

void Load(const FloatEnvironment &e)
{
    // Clearing pending x87 exceptions first keeps a stale flag from trapping once the new control
    // word is loaded.
    __asm__ __volatile__("fnclex\n\tfldcw %0" : : "m"(e.x87_control) : "memory");
    __asm__ __volatile__("ldmxcsr %0" : : "m"(e.mxcsr) : "memory");
}

bool SameEnvironment(const FloatEnvironment &a, const FloatEnvironment &b)
{
    // Field by field, because the padding between the two members holds indeterminate bytes.
    return a.x87_control == b.x87_control && a.mxcsr == b.mxcsr;
}

FloatEnvironments CaptureEnvironments()
{
    const FloatEnvironment now = CurrentEnvironment();
    FloatEnvironments captured;
    captured.saved.x87_control = static_cast<uint16_t>(now.x87_control | X87_EXCEPTION_MASKS);
    // Sticky status flags are dropped, or earlier arithmetic would make equal control settings
    // compare as different: 0x1FA0 is saved as 0x1F80, and its design word becomes 0x7F80.
    captured.saved.mxcsr = (now.mxcsr | SSE_EXCEPTION_MASKS) & ~SSE_EXCEPTION_FLAGS;
    // Truncation sets both rounding bits, so OR is enough whatever mode was there before.
    captured.design.x87_control =
        static_cast<uint16_t>(captured.saved.x87_control | X87_ROUND_TOWARD_ZERO);
    captured.design.mxcsr = captured.saved.mxcsr | SSE_ROUND_TOWARD_ZERO;
    Load(captured.saved);
    return captured;
}

#else

void Load(const FloatEnvironment &e) { std::fesetenv(&e.environment); }

// feholdexcept clears the status flags, so the bytes hold control state only.
bool SameEnvironment(const FloatEnvironment &a, const FloatEnvironment &b)
{
    return std::memcmp(&a.environment, &b.environment, sizeof a.environment) == 0;
}

FloatEnvironments CaptureEnvironments()
{
    // feholdexcept installs the non-stop mode: every exception masked, on
    // both the x87 and the SSE unit where there are two.
    FloatEnvironments captured;
    // Zeroed so that bytes fegetenv leaves unwritten still match in the memcmp.
    std::memset(&captured, 0, sizeof captured);
    std::fenv_t before;
    std::feholdexcept(&before);
    std::fegetenv(&captured.saved.environment);
    std::fesetround(FE_TOWARDZERO);
    std::fegetenv(&captured.design.environment);
    std::fesetenv(&captured.saved.environment);
    return captured;
}

#endif

} // namespace

bool SameEnvironments(const FloatEnvironments &a, const FloatEnvironments &b)
{
    return SameEnvironment(a.saved, b.saved) && SameEnvironment(a.design, b.design);
}

FloatEnvironments CaptureFloatEnvironments() { return CaptureEnvironments(); }

#if !(defined(__i386__) || defined(__x86_64__))
void EnterDesignRounding(const FloatEnvironments &environments)
{
    __asm__ __volatile__("" : : : "memory");
    Load(environments.design);
    __asm__ __volatile__("" : : : "memory");
}

void RestoreSavedEnvironment(const FloatEnvironments &environments)
{
    __asm__ __volatile__("" : : : "memory");
    Load(environments.saved);
    __asm__ __volatile__("" : : : "memory");
}
#endif

} // namespace calvex
