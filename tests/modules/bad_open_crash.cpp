// bad_open_crash: a known-bad test module on the version-1 framework. It halves "In" into "Out",
// and crashes in open: it writes through a table pointer it never set.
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
        s_table[0] = 1.0f; // the fault: the table was never made
    }

    bool GetModuleProperties(ModuleInfo *info) override
    {
        if (info == nullptr)
            return false;
        info->name = "Bad open crash";
        info->unique_id = "Calvex test Bad open crash";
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
    }

    float *m_in = nullptr;
    float *m_out = nullptr;
    static float *volatile s_table;
};

float *volatile HalvingModule::s_table = nullptr;

} // namespace

SE1_DEFINE_MAIN(HalvingModule)

#if defined(_WIN32)
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
