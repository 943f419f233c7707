// bad_allocates: a known-bad test module on the version-2 framework. It halves
// "In" into "Out" through a scratch vector that it allocates in every process
// call.
#include <vector>

#include "bad_module2.h"

namespace {

class BadAllocates : public bad2::HalvingModule {
public:
    using HalvingModule::HalvingModule;

private:
    void Halve(const float *in, float *out, int32_t count) override
    {
        std::vector<float> scratch(in, in + count); // the fault: a heap allocation per call
        for (int32_t i = 0; i < count; ++i)
            out[i] = scratch[static_cast<size_t>(i)] * 0.5f;
    }
};

} // namespace

BAD_MODULE2_EXPORTS(BadAllocates, "Bad allocates", "Undulo test bad allocates",
                    "Allocates in every process call.\n")
