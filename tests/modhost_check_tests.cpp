// modhost check from the outside: the built tool runs as a child process on
// our two modules and on the known-bad test modules, and its JSON report is
// read back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "shared_library.h"

extern char **environ;

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_CHECK_FAILED = 3;

// Every check the report must list, in order.
const std::vector<std::string> CHECK_NAMES = {
    "open_close", "sample_rates", "bad_rates",     "block_sizes",
    "pin_counts", "automation",   "hostile_automation",
    "events",     "resume",       "two_instances", "same_input_same_output",
    "no_allocation", "timing",    "sleep"};

struct RunResult {
    int exit_code = -1; // -1 when ended by a signal
    std::string out;
    std::string err;
};

std::string ReadFile(const fs::path &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string Built(const std::string &name) { return modhost::ExecutableDir() + name; }

class ModhostCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/modhost-check-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        m_root = name;
    }
    void TearDown() override { fs::remove_all(m_root); }

    RunResult Run(const std::vector<std::string> &args)
    {
        std::vector<std::string> words = {Built("modhost")};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = (m_root / "stdout").string();
        const std::string err = (m_root / "stderr").string();
        const int flags = O_WRONLY | O_CREAT | O_TRUNC;
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), flags, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), flags, 0644);
        pid_t pid = -1;
        const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        RunResult result;
        EXPECT_EQ(failed, 0) << "cannot start " << argv[0];
        int status = 0;
        if (failed || waitpid(pid, &status, 0) != pid)
            return result;
        if (WIFEXITED(status))
            result.exit_code = WEXITSTATUS(status);
        result.out = ReadFile(out);
        result.err = ReadFile(err);
        return result;
    }

    // Runs the check with a JSON report and reads it back; null JSON when
    // there is none or it does not parse.
    json Check(const std::string &library, std::vector<std::string> options, RunResult *run)
    {
        const fs::path report = m_root / "report.json";
        fs::remove(report);
        std::vector<std::string> args = {"check", library, "--json", report.string()};
        args.insert(args.end(), options.begin(), options.end());
        *run = Run(args);
        if (!fs::exists(report))
            return nullptr;
        return json::parse(ReadFile(report), nullptr, false);
    }

    fs::path m_root;
};

std::map<std::string, json> ChecksByName(const json &report)
{
    std::map<std::string, json> checks;
    for (const json &check : report["checks"])
        checks[check["name"].get<std::string>()] = check;
    return checks;
}

std::vector<std::string> Names(const json &report)
{
    std::vector<std::string> names;
    for (const json &check : report["checks"])
        names.push_back(check["name"].get<std::string>());
    return names;
}

// Passing, or not measurable in this build (the sanitizers' allocator).
bool Passed(const json &check)
{
    const std::string status = check["status"];
    return status == "PASS" || status == "NOT MEASURED";
}

// What a replay must reproduce: all but measured times.
json WithoutTimes(json report)
{
    for (json &check : report["checks"]) {
        check.erase("seconds");
        check.erase("timing");
        if (check["name"] == "timing") {
            check.erase("status");
            check.erase("reason");
        }
    }
    return report;
}

// ---- Our modules ----

TEST_F(ModhostCheck, OurModulesPassLevelsOneAndTwoAndTheReportListsEveryCheck)
{
    for (const std::string module : {"Module.sep", "Module.dll"})
        for (const std::string level : {"1", "2"}) {
            SCOPED_TRACE(module + " at level " + level);
            RunResult run;
            const json report = Check(Built(module), {"--level", level}, &run);
            ASSERT_TRUE(report.is_object()) << run.err;
            SCOPED_TRACE("replay with --seed " + report["seed"].dump());
            EXPECT_EQ(Names(report), CHECK_NAMES);
            EXPECT_EQ(report["level"], std::stoi(level));
            EXPECT_EQ(report["version"], module == "Module.sep" ? 2 : 1);
            EXPECT_NE(run.out.find("seed " + std::to_string(report["seed"].get<uint64_t>())),
                      std::string::npos)
                << run.out;
            bool timing_passed = true;
            for (const json &check : report["checks"]) {
                EXPECT_FALSE(check["status"].get<std::string>().empty());
                EXPECT_TRUE(check["details"].is_object());
                if (check["name"] == "timing") {
                    // Measured and reported; its limit is a machine's matter, not a test's.
                    EXPECT_GT(check["timing"]["ns_per_sample"].get<double>(), 0.0);
                    EXPECT_GT(check["timing"]["denormal_ns_per_sample"].get<double>(), 0.0);
                    timing_passed = check["status"] == "PASS";
                    continue;
                }
                EXPECT_TRUE(Passed(check)) << check.dump();
            }
            EXPECT_EQ(run.exit_code, timing_passed ? 0 : EXIT_CHECK_FAILED) << run.out;
            EXPECT_EQ(report["passed"], timing_passed);
        }
}

TEST_F(ModhostCheck, LevelOneRepeatsItselfAndASeedReplaysAnyLevel)
{
    RunResult first_run;
    RunResult second_run;
    const json first = Check(Built("Module.dll"), {}, &first_run);
    const json second = Check(Built("Module.dll"), {}, &second_run);
    ASSERT_TRUE(first.is_object() && second.is_object());
    EXPECT_EQ(first["seed"], second["seed"]);
    EXPECT_EQ(WithoutTimes(first), WithoutTimes(second));

    // Level 2 takes its seed from the clock and prints it; that seed replays it.
    RunResult timed_run;
    const json timed = Check(Built("Module.sep"), {"--level", "2"}, &timed_run);
    ASSERT_TRUE(timed.is_object());
    const std::string seed = std::to_string(timed["seed"].get<uint64_t>());
    EXPECT_NE(timed_run.out.find("--seed " + seed), std::string::npos) << timed_run.out;
    RunResult replay_run;
    const json replay = Check(Built("Module.sep"), {"--level", "2", "--seed", seed}, &replay_run);
    ASSERT_TRUE(replay.is_object());
    EXPECT_EQ(WithoutTimes(timed), WithoutTimes(replay));

    // Another seed drives another run.
    RunResult other_run;
    const json other = Check(Built("Module.dll"), {"--level", "2", "--seed", "77"}, &other_run);
    RunResult again_run;
    const json again = Check(Built("Module.dll"), {"--level", "2", "--seed", "77"}, &again_run);
    EXPECT_EQ(WithoutTimes(other), WithoutTimes(again));
}

TEST_F(ModhostCheck, JsonOnStandardOutputLeavesTheTableOnStandardError)
{
    const RunResult run = Run({"check", Built("Module.sep"), "--json", "-"});
    const json report = json::parse(run.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << run.out;
    EXPECT_EQ(Names(report), CHECK_NAMES);
    EXPECT_NE(run.err.find("open_close"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("seed 1"), std::string::npos) << run.err;
}

// ---- The known-bad modules ----

struct BadModule {
    std::string library;
    std::string check;       // the one check that must fail
    std::string reason_part; // in its reason
    std::vector<std::string> options = {};
};

TEST_F(ModhostCheck, EachKnownBadModuleFailsTheCheckMeantForItAndNoOther)
{
    const std::vector<BadModule> cases = {
        // A crash is a signal natively; the sanitizers report it and exit.
        {"bad_open_crash.dll", "open_close", ""},
        {"bad_unwritten.sep", "block_sizes", "left unwritten"},
        {"bad_allocates.sep", "no_allocation", "heap allocations during process calls"},
        {"bad_writes_nan.dll", "sample_rates", "is nan"},
        {"bad_events.dll", "events", ""},
        {"bad_sleep_liar.dll", "sleep", "asked to sleep"},
        {"bad_hangs.dll", "open_close", "hung: no answer within 2 s, killed", {"--timeout", "2"}},
    };
    for (const BadModule &bad : cases) {
        SCOPED_TRACE(bad.library);
        RunResult run;
        const json report = Check(Built(bad.library), bad.options, &run);
        ASSERT_TRUE(report.is_object()) << run.err;
        EXPECT_EQ(Names(report), CHECK_NAMES);
        auto checks = ChecksByName(report);
        const json &meant = checks[bad.check];
        if (meant["status"] == "NOT MEASURED") { // allocations in a sanitizer build
            EXPECT_EQ(run.exit_code, 0);
            continue;
        }
        EXPECT_EQ(meant["status"], "FAIL") << meant.dump();
        const std::string reason = meant["reason"];
        EXPECT_NE(reason.find(bad.reason_part), std::string::npos) << reason;
        if (bad.reason_part.empty()) {
            EXPECT_TRUE(reason.rfind("crashed: SIG", 0) == 0 ||
                        reason.rfind("exited with code", 0) == 0)
                << reason;
        }
        for (const auto &[name, check] : checks) {
            if (name == bad.check)
                continue;
            if (bad.check == "open_close")
                EXPECT_EQ(check["status"], "SKIPPED") << name;
            else
                EXPECT_TRUE(Passed(check) || name == "timing") << name << ": " << check.dump();
        }
        EXPECT_EQ(run.exit_code, EXIT_CHECK_FAILED);
        EXPECT_EQ(report["passed"], false);
        EXPECT_NE(run.out.find(bad.check), std::string::npos);
        EXPECT_NE(run.out.find("FAIL"), std::string::npos) << run.out;
    }
}

TEST_F(ModhostCheck, ACrashNamesTheSignal)
{
    RunResult run;
    const json report = Check(Built("bad_open_crash.dll"), {}, &run);
    ASSERT_TRUE(report.is_object());
    const std::string reason = report["checks"][0]["reason"];
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(reason.rfind("exited with code", 0), 0u) << reason;
#else
    EXPECT_EQ(reason, "crashed: SIGSEGV");
#endif
}

// ---- Refusals ----

TEST_F(ModhostCheck, RefusesBadRequestsWithOneMessageAndNoReport)
{
    const fs::path text_file = m_root / "notes.txt";
    std::ofstream(text_file) << "no library\n";
    const std::string lfo = Built("Module.sep");
    const std::string report = (m_root / "report.json").string();
    struct Refusal {
        std::vector<std::string> args;
        std::string message;
        int exit_code;
    };
    const std::string missing_folder = (m_root / "missing" / "r.json").string();
    const int refused = EXIT_REFUSED;
    const std::vector<Refusal> cases = {
        {{"check", lfo, "--level", "0", "--json", report},
         "--level 0: expected a whole number from 1 to 5", refused},
        {{"check", lfo, "--level", "6", "--json", report}, "--level 6", refused},
        {{"check", lfo, "--level", "two", "--json", report}, "--level two", refused},
        {{"check", lfo, "--seed", "-3", "--json", report}, "--seed -3: expected a whole number",
         refused},
        {{"check", lfo, "--timeout", "0", "--json", report}, "--timeout 0: expected a number",
         refused},
        {{"check", (m_root / "none.sep").string(), "--json", report}, "none.sep': no such file",
         refused},
        {{"check", m_root.string(), "--json", report}, "no such file", refused},
        {{"check", text_file.string(), "--json", report}, "notes.txt", refused},
        {{"check", lfo, "--json", missing_folder}, "cannot write the file", refused},
        {{"check"}, "LIB is required", 2},
    };
    for (const Refusal &refusal : cases) {
        SCOPED_TRACE(refusal.message);
        const RunResult run = Run(refusal.args);
        EXPECT_EQ(run.exit_code, refusal.exit_code);
        EXPECT_NE(run.err.find(refusal.message), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_FALSE(fs::exists(report));
        EXPECT_FALSE(fs::exists(m_root / "missing"));
    }
}

} // namespace
