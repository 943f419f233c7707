// A sound module whose plug names differ only in the blanks around them:
// "Gain" and "Gain " besides "In" and "Out". A name typed as " Gain" could
// mean either, so every command must refuse it naming both.
#include "bad_module2.h"

namespace {

class TwinNames : public bad2::HalvingModule {
public:
    using HalvingModule::HalvingModule;

    bool GetPinProperties(int32_t index, se2::PlugDescription *d) override
    {
        if (index < 2)
            return HalvingModule::GetPinProperties(index, d);
        if (d == nullptr || index > 3)
            return false;
        d->name = index == 2 ? "Gain" : "Gain ";
        d->variable = &m_gains[index - 2];
        d->direction = se2::DIR_IN;
        d->datatype = se2::DT_FSAMPLE;
        d->default_value = "5";
        d->range_text = "10,0,10,0";
        return true;
    }

private:
    void Halve(const float *in, float *out, int32_t count) override
    {
        for (int32_t i = 0; i < count; ++i)
            out[i] = in[i] * 0.5f;
    }

    float *m_gains[2] = {nullptr, nullptr};
};

} // namespace

BAD_MODULE2_EXPORTS(TwinNames, "Twin names", "twin names test", "Two plugs named alike")
