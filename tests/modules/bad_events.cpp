// bad_events: a known-bad test module on the version-1 framework. It halves "In" into "Out", and
// it reads its own copy of a status event's plug value by the event's pin index, unchecked: a pin
// it does not have reads far outside the copy.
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
        info->name = "Bad events";
        info->unique_id = "Calvex test Bad events";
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

    void CarryOutEvent(SeEvent *e) override
    {
        if (e != nullptr && e->event_kind == EVENT_PIN_STATUS)
            m_last_value = m_values[e->ptr_param]; // the fault: no check of the index
        SEModule_base::CarryOutEvent(e);
    }

private:
    void Halve(int32_t start, int32_t count)
    {
        for (int32_t i = start; i < start + count; ++i)
            m_out[i] = m_in[i] * 0.5f;
    }

    float *m_in = nullptr;
    float *m_out = nullptr;
    int32_t m_values[2] = {};
    volatile int32_t m_last_value = 0;
};

} // namespace

SE1_DEFINE_MAIN(HalvingModule)

#if defined(_WIN32)
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
