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
    // Lines the module or its framework printed (stdout and stderr of the
    // check's child), the first of them kept; not counted in-process, where
    // they go straight to the tool's own streams.
    int diagnostic_lines = 0;
    std::string diagnostics;
    bool output_captured = true; // false in-process
    bool log_capped = false;     // more lines were printed than counted
    std::vector<std::string> saved_files; // --save-failures: what was written
    std::string not_saved;                // --save-failures: why nothing was
    double seconds = 0.0;
};

// One check as `check --list` shows it.
struct CheckListing {
    const char *name;
    const char *what; // what it checks, in one line
};

const std::vector<CheckListing> &ListChecks();

// Levels every check runs at; a higher one drives more.
constexpr const char *CHECK_LEVELS = "1-5";

struct BatteryRequest {
    std::string library_path;
    int level = 1;
    uint64_t seed = 1;
    double timeout_seconds = 0.0; // per check; 0: DefaultCheckTimeout(level)
    std::vector<std::string> names; // the checks to run, in battery order; empty: all
    bool in_process = false;        // no children: a crash or hang takes the tool with it
    int lines_kept = 3;             // of each check's diagnostics
    std::string save_folder;        // --save-failures DIR, or empty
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
// The same, loaded in this process (--in-process): a crash is the tool's.
LibraryReport ProbeLibraryHere(const std::string &path);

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
