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
    __asm__ __volatile__("fnclex\n\tfldcw %0" : : "m"(e.x87_control) : "memory");
    __asm__ __volatile__("ldmxcsr %0" : : "m"(e.mxcsr) : "memory");
}

bool SameEnvironment(const FloatEnvironment &a, const FloatEnvironment &b)
{
    return a.x87_control == b.x87_control && a.mxcsr == b.mxcsr;
}

uint16_t X87ControlInForce()
{
    uint16_t word;
    __asm__ __volatile__("fnstcw %0" : "=m"(word));
    return word;
}

void LoadX87Control(uint16_t word) { __asm__ __volatile__("fnclex\n\tfldcw %0" : : "m"(word) : "memory"); }

void LoadMxcsr(uint32_t word) { __asm__ __volatile__("ldmxcsr %0" : : "m"(word) : "memory"); }

// The module's arithmetic runs on the SSE unit alone (x86-64, and the 32-bit
// build's -mfpmath=sse): its x87 instructions only move float values (the
// 32-bit ABI returns floats in st(0)), which no control word changes. So
// while the saved word (every exception masked) is in force on the x87
// unit, the design window needs no x87 switch: loading a control word that
// differs costs tens of nanoseconds, paid twice per Fast call. Either way
// the saved word is in force after the switch back.
void EnterDesign(const FloatEnvironments &e)
{
#if defined(__x86_64__) || defined(__SSE2_MATH__)
    if (X87ControlInForce() != e.saved.x87_control)
        LoadX87Control(e.design.x87_control);
#else
    LoadX87Control(e.design.x87_control);
#endif
    LoadMxcsr(e.design.mxcsr);
}

void RestoreSaved(const FloatEnvironments &e)
{
    if (X87ControlInForce() != e.saved.x87_control)
        LoadX87Control(e.saved.x87_control);
    LoadMxcsr(e.saved.mxcsr);
}

FloatEnvironments CaptureEnvironments()
{
    const FloatEnvironment now = CurrentEnvironment();
    FloatEnvironments captured;
    captured.saved.x87_control = static_cast<uint16_t>(now.x87_control | X87_EXCEPTION_MASKS);
    captured.saved.mxcsr = (now.mxcsr | SSE_EXCEPTION_MASKS) & ~SSE_EXCEPTION_FLAGS;
    captured.design.x87_control =
        static_cast<uint16_t>(captured.saved.x87_control | X87_ROUND_TOWARD_ZERO);
    captured.design.mxcsr = captured.saved.mxcsr | SSE_ROUND_TOWARD_ZERO;
    Load(captured.saved);
    return captured;
}

#else

void Load(const FloatEnvironment &e) { std::fesetenv(&e.environment); }

void EnterDesign(const FloatEnvironments &e) { Load(e.design); }

void RestoreSaved(const FloatEnvironments &e) { Load(e.saved); }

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

void EnterDesignRounding(const FloatEnvironments &environments)
{
    __asm__ __volatile__("" : : : "memory");
    EnterDesign(environments);
    __asm__ __volatile__("" : : : "memory");
}

void RestoreSavedEnvironment(const FloatEnvironments &environments)
{
    __asm__ __volatile__("" : : : "memory");
    RestoreSaved(environments);
    __asm__ __volatile__("" : : : "memory");
}

} // namespace calvex
