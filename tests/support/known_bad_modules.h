// The known-bad test modules (tests/modules/) and the check each is built to
// fail, for the check tests of both systems: modhost_check_tests (Linux) and
// modhost_exe_tests (modhost.exe under wine), one row each, with a column
// for what differs between them.
#pragma once

#include <string>
#include <vector>

#include "../check_report.h"

namespace modhost::known_bad {

enum class System { LINUX, WINDOWS };

struct KnownBadModule {
    std::string library;
    std::string check;  // the check meant for it, which must fail
    std::string reason; // in that check's reason; empty: a crash (on Linux the
                        // signal, or the sanitizer's exit code)
    std::vector<std::string> options = {};
    std::string also_fails = {}; // a check its fault fails too, if any
    // What differs under wine: the reason there, where it is not `reason`.
    std::string windows_reason = {};
    // Linux holds it in a test of its own instead (its whole reason, every
    // later check skipped): AModuleThatHangsInOpenOrExitsInProcessFailsOpenClose.
    bool linux_in_own_test = false;
};

// Long enough for the quick look at the library before the checks on a loaded
// machine (where wine starts processes slowly); the hang itself never ends.
inline const std::vector<std::string> HANG_WAIT = {"--timeout", "5"};
// Windows reports the exception where Linux has a signal.
inline const std::string ACCESS_VIOLATION = "crashed: access violation (0xC0000005)";

inline const std::vector<KnownBadModule> &KnownBadModules()
{
    static const std::vector<KnownBadModule> modules = {
        {"bad_open_crash.dll", "open_close", "", {}, {}, ACCESS_VIOLATION},
        {"bad_hangs.dll", "open_close", "hung: no answer within 5 s, killed", HANG_WAIT},
        {"bad_open_hangs.dll", "open_close", "hung: no answer within 5 s, killed", HANG_WAIT, {}, {}, true},
        {"bad_exits.dll", "open_close", "exited before it finished", {}, {}, {}, true},
        // A tail left unwritten also makes the output depend on how a run is cut.
        {"bad_unwritten.sep", "block_sizes", "left unwritten", {}, "block_partition"},
        // Counted through the allocator natively, through the DLL's import table on Windows.
        {"bad_allocates.sep", "no_allocation", "heap allocations during process calls"},
        {"bad_writes_nan.dll", "sample_rates", "is nan"},
        {"bad_events.dll", "events", "", {}, {}, ACCESS_VIOLATION},
        {"bad_sleep_liar.dll", "sleep", "asked to sleep"},
        {"bad_sleeps_pending.dll", "sleep", "asked to sleep while an event it was handed was still pending"},
        {"bad_voice_pool.sep", "many_instances", "17 open, instance 1, call 17: output 0 sample 0 is"},
        // ThreadSanitizer stops the child at the race, before outputs are compared.
#if defined(__SANITIZE_THREAD__)
        {"bad_open_rebuilds.dll", "threads", "exited with code", {}, {},
         "differ from those of the same calls on one thread"},
#else
        {"bad_open_rebuilds.dll", "threads", "differ from those of the same calls on one thread"},
#endif
        {"bad_buffer_start.sep", "block_partition", "pieces of buffers"},
        {"bad_sticky_nan.dll", "hostile_automation",
         "the first call with every input back in range: output \"Out\" is still"},
    };
    return modules;
}

// The rows one system's table of known-bad modules checks, with that
// system's reasons.
inline std::vector<check_report::BadModule> KnownBadModulesOn(System system)
{
    std::vector<check_report::BadModule> rows;
    for (const KnownBadModule &bad : KnownBadModules()) {
        if (system == System::LINUX && bad.linux_in_own_test)
            continue;
        const bool differs = system == System::WINDOWS && !bad.windows_reason.empty();
        rows.push_back({bad.library, bad.check, differs ? bad.windows_reason : bad.reason, bad.options,
                        bad.also_fails});
    }
    return rows;
}

} // namespace modhost::known_bad
