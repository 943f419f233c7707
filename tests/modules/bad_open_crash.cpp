// bad_open_crash: a known-bad test module on the version-1 framework. It halves "In" into "Out",
// and crashes in open: it writes through a table pointer it never set.
#include "bad_module1.h"

namespace {

class BadOpenCrash : public bad1::HalvingModule {
public:
    explicit BadOpenCrash(se1::SE1HostCallback callback)
        : HalvingModule(callback, "Bad open crash", "Calvex test Bad open crash")
    {
    }

    void Open() override
    {
        HalvingModule::Open();
        s_table[0] = 1.0f; // the fault: the table was never made
    }

private:
    static float *volatile s_table;
};

float *volatile BadOpenCrash::s_table = nullptr;

} // namespace

BAD_MODULE1_MAIN(BadOpenCrash)
