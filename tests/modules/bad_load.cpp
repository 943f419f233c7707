// bad_load: known-bad test modules that fail while their library loads, in
// a static constructor, before the host can call anything. BAD_KIND picks
// the fault: 1 a crash (a write through a null pointer), 2 a hang.
#include <cstdint>

#include "SEModule_base.h"

#ifndef BAD_KIND
#error "BAD_KIND must be defined"
#endif

namespace {

using namespace se1;

constexpr int CRASHES = 1;
constexpr int HANGS = 2;

int32_t *volatile g_nowhere = nullptr;
volatile int64_t g_spins = 0;

struct FailsAtLoad {
    FailsAtLoad()
    {
        if (BAD_KIND == CRASHES)
            *g_nowhere = 1;
        if (BAD_KIND == HANGS)
            for (;;)
                g_spins = g_spins + 1;
    }
};

const FailsAtLoad g_fails_at_load;

// Never reached: the library does not finish loading.
class NeverMade : public SEModule_base {
public:
    explicit NeverMade(SE1HostCallback callback) : SEModule_base(callback) {}
};

} // namespace

SE1_DEFINE_MAIN(NeverMade)
