// bad_writes_nan: a known-bad test module on the version-1 framework. It halves "In" into "Out",
// and its gain comes from a table that covers sample rates up to 48000 only: above, it reads a NaN
// and writes NaN samples.
#include <cstdint>
#include <limits>

#include "SEModule_base.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

using namespace se1;

class HalvingModule : public SEModule_base {
public:
    explicit HalvingModule(SE1HostCallback callback) : SEModule_base(callback) {}

    void Open() override
    {
        m_process_function = static_cast<ProcessFunction>(&HalvingModule::Halve);
        SEModule_base::Open();
        m_gain = SampleRate() <= 48000.0f ? 0.5f : std::numeric_limits<float>::quiet_NaN();
    }

    bool GetModuleProperties(ModuleInfo *info) override
    {
        if (info == nullptr)
            return false;
        info->name = "Bad writes NaN";
        info->unique_id = "Calvex test Bad writes NaN";
        info->about_text = "A known-bad test module.\n";
        return true;
    }

    bool GetPinProperties(int32_t index, PlugDescription *d) override
    {
        if (d == nullptr || index < 0 || index > 1)
            return false;
        d->name = index == 0 ? "In" : "Out";
        d->variable = index == 0 ? static_cast<void *>(&m_in) : static_cast<void *>(&m_out);
        d->direction = index == 0 ? DIR_IN : DIR_OUT;
        d->datatype = DT_FSAMPLE;
        d->default_value = "5";
        return true;
    }

private:
    void Halve(int32_t start, int32_t count)
    {
        for (int32_t i = start; i < start + count; ++i)
            m_out[i] = m_in[i] * m_gain;
    }

    float *m_in = nullptr;
    float *m_out = nullptr;
    float m_gain = 0.5f;
};

} // namespace

SE1_DEFINE_MAIN(HalvingModule)

#if defined(_WIN32)
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
