// bad_sleep_liar: a known-bad test module on the version-1 framework. It halves "In" into "Out",
// and asks the host to let it sleep in every call while it adds a sawtooth that never settles.
#include "bad_module1.h"

namespace {

class BadSleepLiar : public bad1::HalvingModule {
public:
    explicit BadSleepLiar(se1::SE1HostCallback callback)
        : HalvingModule(callback, "Bad sleep liar", "Calvex test Bad sleep liar")
    {
    }

private:
    void Halve(int32_t start, int32_t count) override
    {
        for (int32_t i = start; i < start + count; ++i)
            m_out[i] = m_in[i] * 0.5f + Saw();
        HostRequest(se1::HOSTOP_SLEEP, 0, 0, 0, 0.0f); // the fault: its output keeps moving
    }

    float Saw()
    {
        m_phase = (m_phase + 1) % 100;
        return static_cast<float>(m_phase) * 0.01f;
    }

    int32_t m_phase = 0;
};

} // namespace

BAD_MODULE1_MAIN(BadSleepLiar)
