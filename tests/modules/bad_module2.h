// The skeleton every known-bad version-2 test module shares: it halves "In"
// into "Out" and exports getModuleProperties and makeModule. A bad module
// derives from bad2::HalvingModule, overrides only the loop that breaks its
// one promise, and ends with BAD_MODULE2_EXPORTS(its type, its texts).
#pragma once

#include <cstdint>
#include <new>

#include "SEModule_base.h"

namespace bad2 {

class HalvingModule : public se2::SEModule_base {
public:
    HalvingModule(se2::SE2HostCallback callback, void *host_handle)
        : SEModule_base(callback, host_handle)
    {
    }

    void Open() override
    {
        SetProcessFunction(&Process);
        SEModule_base::Open();
    }

    bool GetPinProperties(int32_t index, se2::PlugDescription *d) override
    {
        if (d == nullptr || index < 0 || index > 1)
            return false;
        d->name = index == 0 ? "In" : "Out";
        d->variable = index == 0 ? static_cast<void *>(&m_in) : static_cast<void *>(&m_out);
        d->direction = index == 0 ? se2::DIR_IN : se2::DIR_OUT;
        d->datatype = se2::DT_FSAMPLE;
        return true;
    }

protected:
    // `count` samples of the block, from its first sample to be made on.
    virtual void Halve(const float *in, float *out, int32_t count) = 0;
    // The whole buffers and the call's range in them; a module that gets the
    // range wrong overrides this.
    virtual void HalveRange(const float *in, float *out, int32_t start, int32_t count)
    {
        Halve(in + start, out + start, count);
    }

private:
    SE2_HOST_ENTRY static void SE2_CALL Process(void *object, int32_t start, int32_t count)
    {
        auto *self = static_cast<HalvingModule *>(FromObject(object));
        if (self->m_in == nullptr || self->m_out == nullptr)
            return;
        self->HalveRange(self->m_in, self->m_out, start, count);
    }

    float *m_in = nullptr;
    float *m_out = nullptr;
};

} // namespace bad2

#define BAD_MODULE2_EXPORTS(T, NAME, UNIQUE_ID, ABOUT_TEXT)                                      \
    extern "C" SE2_EXPORT SE2_HOST_ENTRY int32_t SE2_CALL getModuleProperties(                  \
        int32_t index, se2::ModuleInfo *info)                                                   \
    {                                                                                            \
        if (info == nullptr)                                                                     \
            return 0;                                                                            \
        info->interface_version = se2::SE2_INTERFACE_VERSION;                                    \
        if (index != 0)                                                                          \
            return 0;                                                                            \
        info->name = NAME;                                                                       \
        info->unique_id = UNIQUE_ID;                                                             \
        info->about_text = ABOUT_TEXT;                                                           \
        return 1;                                                                                \
    }                                                                                            \
    extern "C" SE2_EXPORT SE2_HOST_ENTRY se2::HostModuleRecord *SE2_CALL makeModule(            \
        int32_t index, int32_t type, se2::SE2HostCallback callback, void *host_handle)           \
    {                                                                                            \
        if (index != 0 || type != 1)                                                             \
            return nullptr;                                                                      \
        return se2::MakeModuleRecord<T>(callback, host_handle);                                  \
    }
