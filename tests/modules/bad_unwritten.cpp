// bad_unwritten: a known-bad test module on the version-2 framework. It halves
// "In" into "Out" four samples at a time and forgets the last one to three
// samples of a call whose length is no multiple of four.
#include "bad_module2.h"

namespace {

class BadUnwritten : public bad2::HalvingModule {
public:
    using HalvingModule::HalvingModule;

private:
    void Halve(const float *in, float *out, int32_t count) override
    {
        for (int32_t i = 0; i + 4 <= count; i += 4) // the fault: no loop for the tail
            for (int32_t k = 0; k < 4; ++k)
                out[i + k] = in[i + k] * 0.5f;
    }
};

} // namespace

BAD_MODULE2_EXPORTS(BadUnwritten, "Bad unwritten", "Undulo test bad unwritten",
                    "Leaves the tail of a call unwritten.\n")
