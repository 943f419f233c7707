// bad_hangs: a known-bad test module on the version-1 framework. It halves "In" into "Out", and
// then its process call never returns.
#include "bad_module1.h"

namespace {

class BadHangs : public bad1::HalvingModule {
public:
    explicit BadHangs(se1::SE1HostCallback callback)
        : HalvingModule(callback, "Bad hangs", "Calvex test Bad hangs")
    {
    }

private:
    void Halve(int32_t start, int32_t count) override
    {
        HalvingModule::Halve(start, count);
        for (;;) // the fault: it waits for something that never comes
            m_spins = m_spins + 1;
    }

    volatile int64_t m_spins = 0;
};

} // namespace

BAD_MODULE1_MAIN(BadHangs)
