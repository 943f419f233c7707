// The skeleton every known-bad version-1 test module shares: it halves "In"
// into "Out" (both with the default "5"), names itself and exports `main`. A
// bad module derives from bad1::HalvingModule, overrides only what breaks its
// one promise, and ends with BAD_MODULE1_MAIN(its type).
#pragma once

#include <cstdint>

#include "SEModule_base.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace bad1 {

class HalvingModule : public se1::SEModule_base {
public:
    // The texts are static, as the host expects them.
    HalvingModule(se1::SE1HostCallback callback, const char *name, const char *unique_id)
        : SEModule_base(callback), m_name(name), m_unique_id(unique_id)
    {
    }

    void Open() override
    {
        m_process_function = static_cast<ProcessFunction>(&HalvingModule::Halve);
        SEModule_base::Open();
    }

    bool GetModuleProperties(se1::ModuleInfo *info) override
    {
        if (info == nullptr)
            return false;
        info->name = m_name;
        info->unique_id = m_unique_id;
        info->about_text = "A known-bad test module.\n";
        return true;
    }

    bool GetPinProperties(int32_t index, se1::PlugDescription *d) override
    {
        if (d == nullptr || index < 0 || index > 1)
            return false;
        d->name = index == 0 ? "In" : "Out";
        d->variable = index == 0 ? static_cast<void *>(&m_in) : static_cast<void *>(&m_out);
        d->direction = index == 0 ? se1::DIR_IN : se1::DIR_OUT;
        d->datatype = se1::DT_FSAMPLE;
        d->default_value = "5";
        return true;
    }

protected:
    // The process function; virtual, so a bad module's own loop runs instead.
    virtual void Halve(int32_t start, int32_t count)
    {
        for (int32_t i = start; i < start + count; ++i)
            m_out[i] = m_in[i] * 0.5f;
    }

    float *m_in = nullptr;
    float *m_out = nullptr;

private:
    const char *m_name;
    const char *m_unique_id;
};

} // namespace bad1

#if defined(_WIN32)
#define BAD_MODULE1_DLL_MAIN \
    BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#else
#define BAD_MODULE1_DLL_MAIN
#endif

#define BAD_MODULE1_MAIN(T) \
    SE1_DEFINE_MAIN(T)      \
    BAD_MODULE1_DLL_MAIN
