// bad_open_rebuilds: a known-bad test module on the version-1 framework. It
// halves "In" into "Out" with the gain of the last entry of a table all its
// instances share, and every open builds that table anew in place, in two
// passes: a ramp from the top down, then each entry divided back down to one
// half from the bottom up. One thread at a time it is right; an open while
// another instance processes hands that instance the ramp's value for as
// long as the open takes.
#include <atomic>

#include "bad_module1.h"

namespace {

constexpr int32_t TABLE_SIZE = 1 << 16;
constexpr int32_t GAIN_ENTRY = TABLE_SIZE - 1;
float g_gains[TABLE_SIZE];

void BuildGains()
{
    for (int32_t i = TABLE_SIZE - 1; i >= 0; --i)
        g_gains[i] = 1.0f + static_cast<float>(i);
    std::atomic_signal_fence(std::memory_order_seq_cst); // two passes, as written
    for (int32_t i = 0; i < TABLE_SIZE; ++i)
        g_gains[i] = 0.5f * g_gains[i] / (1.0f + static_cast<float>(i)); // exactly 0.5
}

class BadOpenRebuilds : public bad1::HalvingModule {
public:
    explicit BadOpenRebuilds(se1::SE1HostCallback callback)
        : HalvingModule(callback, "Bad open rebuilds", "Calvex test Bad open rebuilds")
    {
    }

    void Open() override
    {
        BuildGains(); // the fault: in place, under instances that read it
        HalvingModule::Open();
    }

private:
    void Halve(int32_t start, int32_t count) override
    {
        const volatile float *gain = &g_gains[GAIN_ENTRY]; // read at every sample
        for (int32_t i = start; i < start + count; ++i)
            m_out[i] = m_in[i] * *gain;
    }
};

} // namespace

BAD_MODULE1_MAIN(BadOpenRebuilds)
