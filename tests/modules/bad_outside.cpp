// bad_outside: known-bad test modules on the version-1 framework that attack
// the validator itself rather than break an audio promise. Each halves "In"
// into "Out"; BAD_KIND picks what else it does:
//   1 its open never returns;
//   2 its first process call ends the whole process with exit(0);
//   3 its (first) open closes stdout and stderr, and its process calls print anyway
//     (a rude module, not a wrong one: every check must still pass);
//   4 every process call writes a quarter of a megabyte to stderr (also
//     rude, not wrong);
//   5 a sample near the smallest normal float takes a slow path, many times
//     the cost of a normal one, on any processor.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SEModule_base.h"

#ifndef BAD_KIND
#error "BAD_KIND must be defined"
#endif

namespace {

using namespace se1;

constexpr int OPEN_HANGS = 1;
constexpr int EXITS_IN_PROCESS = 2;
constexpr int CLOSES_STDOUT = 3;
constexpr int FLOODS_STDERR = 4;
constexpr int SLOW_ON_TINY = 5;
constexpr float TINY_LEVEL = 1e-30f;
constexpr int SLOW_PATH_STEPS = 20;
constexpr size_t FLOOD_BYTES_PER_CALL = 256 * 1024;
char g_flood[FLOOD_BYTES_PER_CALL]; // one long line

bool PrepareProcess()
{
    if (BAD_KIND == FLOODS_STDERR) { // made here: a process call may not allocate
        std::memset(g_flood, 'x', sizeof g_flood);
        g_flood[sizeof g_flood - 1] = '\n';
    }
    if (BAD_KIND == CLOSES_STDOUT) {
        std::fclose(stdout);
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
    }
    return true;
}

class HalvingModule : public SEModule_base {
public:
    explicit HalvingModule(SE1HostCallback callback) : SEModule_base(callback) {}

    void Open() override
    {
        m_process_function = static_cast<ProcessFunction>(&HalvingModule::Halve);
        SEModule_base::Open();
        if (BAD_KIND == OPEN_HANGS)
            for (;;) // the fault: it waits for something that never comes
                m_spins = m_spins + 1;
        // The streams and the flood line belong to the process: done by the
        // first open only, so that an open on a host's loader thread never
        // rewrites what another instance's process call is using meanwhile.
        static const bool prepared = PrepareProcess();
        (void)prepared;
    }

    bool GetModuleProperties(ModuleInfo *info) override
    {
        if (info == nullptr)
            return false;
        info->name = "Bad outside";
        info->unique_id = "Calvex test Bad outside";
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

private:
    void Halve(int32_t start, int32_t count)
    {
        for (int32_t i = start; i < start + count; ++i) {
            m_out[i] = m_in[i] * 0.5f;
            if (BAD_KIND == SLOW_ON_TINY && std::fabs(m_in[i]) < TINY_LEVEL)
                for (int step = 0; step < SLOW_PATH_STEPS; ++step)
                    m_spins = m_spins + 1;
        }
        if (BAD_KIND == EXITS_IN_PROCESS)
            std::exit(0);
        if (BAD_KIND == CLOSES_STDOUT)
            (void)!write(STDOUT_FILENO, "halved\n", 7);
        if (BAD_KIND == FLOODS_STDERR)
            (void)!write(STDERR_FILENO, g_flood, sizeof g_flood);
    }

    float *m_in = nullptr;
    float *m_out = nullptr;
    volatile int64_t m_spins = 0;
};

} // namespace

SE1_DEFINE_MAIN(HalvingModule)
