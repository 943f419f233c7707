// bad_buffer_start: a known-bad test module on the version-2 framework. It
// halves "In" into "Out", but counts its samples from the start of the host's
// buffers instead of from the call's first sample: right for a call that
// begins a buffer, wrong for the rest of a buffer an event cut.
#include "bad_module2.h"

namespace {

class BadBufferStart : public bad2::HalvingModule {
public:
    using HalvingModule::HalvingModule;

private:
    void Halve(const float *in, float *out, int32_t count) override
    {
        for (int32_t i = 0; i < count; ++i)
            out[i] = in[i] * 0.5f;
    }

    void HalveRange(const float *in, float *out, int32_t, int32_t count) override
    {
        Halve(in, out, count); // the fault: the call's start is dropped
    }
};

} // namespace

BAD_MODULE2_EXPORTS(BadBufferStart, "Bad buffer start", "Undulo test bad buffer start",
                    "Writes from the buffer's start instead of the call's.\n")
