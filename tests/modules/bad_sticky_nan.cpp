// bad_sticky_nan: a known-bad test module on the version-1 framework. It
// smooths "In" into "Out" (half the new sample, half the last output), and
// a NaN or an infinity that reaches its last output stays there for good,
// whatever comes in after it.
#include <cfloat>
#include <cmath>

#include "bad_module1.h"

namespace {

class BadStickyNan : public bad1::HalvingModule {
public:
    explicit BadStickyNan(se1::SE1HostCallback callback)
        : HalvingModule(callback, "Bad sticky NaN", "Calvex test Bad sticky NaN")
    {
    }

private:
    void Halve(int32_t start, int32_t count) override
    {
        for (int32_t i = start; i < start + count; ++i) {
            m_last = 0.5f * m_in[i] + 0.5f * m_last; // the fault: never cleared
            if (std::fabs(m_last) < FLT_MIN)
                m_last = 0.0f; // no subnormals once the input falls silent
            m_out[i] = m_last;
        }
    }

    float m_last = 0.0f;
};

} // namespace

BAD_MODULE1_MAIN(BadStickyNan)
