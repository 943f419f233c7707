// bad_voice_pool: a known-bad test module on the version-2 framework. It
// smooths "In" into "Out" (half the new sample, half the last output), and
// keeps each instance's last output in a slot of a pool that all its
// instances share. The pool has 16 slots: when they are all taken, an open
// takes the first one again and clears it under the instance that holds it.
#include <cmath>
#include <cfloat>

#include "bad_module2.h"

namespace {

constexpr int POOL_SLOTS = 16;

struct Slot {
    bool taken = false;
    float last = 0.0f;
};
Slot g_pool[POOL_SLOTS];

Slot *TakeSlot()
{
    for (Slot &slot : g_pool)
        if (!slot.taken) {
            slot.taken = true;
            return &slot;
        }
    return &g_pool[0]; // the fault: a full pool hands out a slot in use
}

class BadVoicePool : public bad2::HalvingModule {
public:
    using HalvingModule::HalvingModule;

    void Open() override
    {
        m_slot = TakeSlot();
        m_slot->last = 0.0f;
        HalvingModule::Open();
    }

    void Close() override
    {
        if (m_slot != nullptr)
            m_slot->taken = false;
        m_slot = nullptr;
        HalvingModule::Close();
    }

private:
    void Halve(const float *in, float *out, int32_t count) override
    {
        if (m_slot == nullptr)
            return;
        float last = m_slot->last;
        for (int32_t i = 0; i < count; ++i) {
            last = 0.5f * in[i] + 0.5f * last;
            if (std::fabs(last) < FLT_MIN)
                last = 0.0f; // no subnormals once the input falls silent
            out[i] = last;
        }
        m_slot->last = std::isfinite(last) ? last : 0.0f; // a NaN would stay for good
    }

    Slot *m_slot = nullptr;
};

} // namespace

BAD_MODULE2_EXPORTS(BadVoicePool, "Bad voice pool", "Undulo test bad voice pool",
                    "Shares a pool of 16 slots among its instances, and hands out a taken one "
                    "when it is full.\n")
