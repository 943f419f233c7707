// bad_writes_nan: a known-bad test module on the version-1 framework. It halves "In" into "Out",
// and its gain comes from a table that covers sample rates up to 48000 only: above, it reads a NaN
// and writes NaN samples.
#include <limits>

#include "bad_module1.h"

namespace {

class BadWritesNan : public bad1::HalvingModule {
public:
    explicit BadWritesNan(se1::SE1HostCallback callback)
        : HalvingModule(callback, "Bad writes NaN", "Calvex test Bad writes NaN")
    {
    }

    void Open() override
    {
        HalvingModule::Open();
        m_gain = SampleRate() <= 48000.0f ? 0.5f : std::numeric_limits<float>::quiet_NaN();
    }

private:
    void Halve(int32_t start, int32_t count) override
    {
        for (int32_t i = start; i < start + count; ++i)
            m_out[i] = m_in[i] * m_gain;
    }

    float m_gain = 0.5f;
};

} // namespace

BAD_MODULE1_MAIN(BadWritesNan)
