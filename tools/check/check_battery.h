// The validator's checks. Each runs in a child process of its own against
// fresh instances of the module, driven by a random generator seeded from
// the run's seed and the check's name, so that a run can be replayed.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "loaded_module.h"

namespace modhost::tools {

constexpr int MIN_CHECK_LEVEL = 1;
constexpr int MAX_CHECK_LEVEL = 5;

enum class CheckStatus { PASS, FAIL, NOT_MEASURED, SKIPPED };

const char *StatusName(CheckStatus status); // "PASS", "FAIL", "NOT MEASURED", "SKIPPED"

struct CheckResult {
    std::string name;
    CheckStatus status = CheckStatus::PASS;
    std::string reason;
    nlohmann::json details = nlohmann::json::object(); // the same on a replay
    nlohmann::json timing = nlohmann::json::object();  // measured times: differ from run to run
    int diagnostic_lines = 0;   // lines the module or its framework wrote to stderr
    std::string diagnostics;    // the first of them
    double seconds = 0.0;
};

struct BatteryRequest {
    std::string library_path;
    int level = 1;
    uint64_t seed = 1;
    double timeout_seconds = 0.0; // per check; 0: DefaultCheckTimeout(level)
};

// Far above what a check takes, even in a sanitizer build at level 5.
double DefaultCheckTimeout(int level);

// What loading the library showed, from a child of its own.
struct LibraryReport {
    bool loaded = false;      // false: refused, with error; or crashed, with the check's reason
    bool crashed = false;
    std::string error;
    int32_t version = 0;
    std::vector<std::string> plug_names;
};

LibraryReport ProbeLibrary(const std::string &path, double timeout_seconds);

// Loads the library in a child first: one that crashes or hangs while it
// loads (a truncated file, say) takes the child down, not the tool, and is
// refused with one line naming it (false). Other refusals are left to the
// load that follows, LoadModule's, worded as ever.
bool LoadsInAChild(const std::string &path, std::string *error);

// The library's module, loaded here once LoadsInAChild has passed.
std::optional<LoadedModule> LoadProbedModule(const std::string &path, std::string *error);

// Every check, in order. A module that fails "open_close" gets the others
// skipped: nothing else can run without it.
std::vector<CheckResult> RunBattery(const BatteryRequest &request);

// What a child process of the battery answers for the words it was started
// with (see RunInChild); empty for words it does not know.
std::string AnswerChildRequest(const std::vector<std::string> &request);

} // namespace modhost::tools
