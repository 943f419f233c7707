// bad_hangs: a known-bad test module on the version-1 framework. It halves "In" into "Out", and
// then its process call never returns.
#include <cstdint>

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
        info->name = "Bad hangs";
        info->unique_id = "Calvex test Bad hangs";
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
            m_out[i] = m_in[i] * 0.5f;
        for (;;) // the fault: it waits for something that never comes
            m_spins = m_spins + 1;
    }

    float *m_in = nullptr;
    float *m_out = nullptr;
    volatile int64_t m_spins = 0;
};

} // namespace

SE1_DEFINE_MAIN(HalvingModule)

#if defined(_WIN32)
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
