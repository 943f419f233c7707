// bad_sleep_liar: a known-bad test module on the version-1 framework. It halves "In" into "Out",
// and asks the host to let it sleep in every call while it adds a sawtooth that never settles.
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
    }

    bool GetModuleProperties(ModuleInfo *info) override
    {
        if (info == nullptr)
            return false;
        info->name = "Bad sleep liar";
        info->unique_id = "Calvex test Bad sleep liar";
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
            m_out[i] = m_in[i] * 0.5f + Saw();
        HostRequest(HOSTOP_SLEEP, 0, 0, 0, 0.0f); // the fault: its output keeps moving
    }

    float *m_in = nullptr;
    float *m_out = nullptr;
    int32_t m_phase = 0;

    float Saw()
    {
        m_phase = (m_phase + 1) % 100;
        return static_cast<float>(m_phase) * 0.01f;
    }
};

} // namespace

SE1_DEFINE_MAIN(HalvingModule)

#if defined(_WIN32)
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
