// bad_allocates: a known-bad test module on the version-2 framework. It halves
// "In" into "Out" through a scratch vector that it allocates in every process
// call.
#include <cstdint>
#include <new>
#include <vector>

#include "SEModule_base.h"

namespace {

using namespace se2;

class HalvingModule : public SEModule_base {
public:
    HalvingModule(SE2HostCallback callback, void *host_handle) : SEModule_base(callback, host_handle)
    {
    }

    void Open() override
    {
        SetProcessFunction(&Process);
        SEModule_base::Open();
    }

    bool GetPinProperties(int32_t index, PlugDescription *d) override
    {
        if (d == nullptr || index < 0 || index > 1)
            return false;
        d->name = index == 0 ? "In" : "Out";
        d->variable = index == 0 ? static_cast<void *>(&m_in) : static_cast<void *>(&m_out);
        d->direction = index == 0 ? DIR_IN : DIR_OUT;
        d->datatype = DT_FSAMPLE;
        return true;
    }

private:
    SE2_HOST_ENTRY static void SE2_CALL Process(void *object, int32_t start, int32_t count)
    {
        auto *self = static_cast<HalvingModule *>(FromObject(object));
        if (self->m_in == nullptr || self->m_out == nullptr)
            return;
        const float *in = self->m_in + start;
        float *out = self->m_out + start;
        std::vector<float> scratch(in, in + count); // the fault: a heap allocation per call
        for (int32_t i = 0; i < count; ++i)
            out[i] = scratch[static_cast<size_t>(i)] * 0.5f;
    }

    float *m_in = nullptr;
    float *m_out = nullptr;
};

} // namespace

extern "C" {

SE2_EXPORT SE2_HOST_ENTRY int32_t SE2_CALL getModuleProperties(int32_t index, se2::ModuleInfo *info)
{
    if (info == nullptr)
        return 0;
    info->interface_version = se2::SE2_INTERFACE_VERSION;
    if (index != 0)
        return 0;
    info->name = "Bad allocates";
    info->unique_id = "Undulo test bad allocates";
    info->about_text = "Allocates in every process call.\n";
    return 1;
}

SE2_EXPORT SE2_HOST_ENTRY se2::HostModuleRecord *SE2_CALL
makeModule(int32_t index, int32_t type, se2::SE2HostCallback callback, void *host_handle)
{
    if (index != 0 || type != 1)
        return nullptr;
    auto *module = new (std::nothrow) HalvingModule(callback, host_handle);
    return module ? module->Record() : nullptr;
}

} // extern "C"
