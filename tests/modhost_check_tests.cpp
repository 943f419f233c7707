// modhost check from the outside: the built tool runs as a child process on
// our two modules and on the known-bad test modules, and its JSON report is
// read back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "check_report.h"
#include "cli_harness.h"
#include "shared_library.h"
#include "support/known_bad_modules.h"

using nlohmann::json;
using namespace modhost::check_report;
using namespace modhost::cli_harness;
using namespace modhost::known_bad;

namespace {

constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_CHECK_FAILED = 3;

// Every check the report must list, in order.
const std::vector<std::string> CHECK_NAMES = {
    "open_close",     "sample_rates",  "bad_rates",       "block_sizes",
    "block_partition", "pin_counts",   "automation",      "hostile_automation",
    "events",         "resume",        "two_instances",   "same_input_same_output",
    "many_instances", "threads",       "no_allocation",   "timing",
    "sleep"};

std::string Built(const std::string &name) { return modhost::ExecutableDir() + name; }

class ModhostCheck : public ::testing::Test {
protected:
    RunResult Run(const std::vector<std::string> &args) { return RunTool(args); }

    // Runs the check with a JSON report and reads it back; null JSON when
    // there is none or it does not parse.
    json Check(const std::string &library, const std::vector<std::string> &options, RunResult *run)
    {
        const auto run_tool = [this](const std::vector<std::string> &args) { return Run(args); };
        return CheckWithReport(run_tool, library, options, m_root / "report.json", run);
    }

    TempFolder m_folder{"modhost-check"};
    const fs::path m_root = m_folder.Path();
};

std::vector<std::string> Names(const json &report)
{
    std::vector<std::string> names;
    for (const json &check : report["checks"])
        names.push_back(check["name"].get<std::string>());
    return names;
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

// The timing check's verdict belongs to the machine (a busy neighbour slows
// one input more than the other), so no test asserts it; whichever verdict it
// gives must agree with the figures it reports. Answers whether it passed.
bool TimingAgreesWithItsFigures(const json &check)
{
    EXPECT_EQ(check["name"], "timing");
    const json &timing = check["timing"];
    EXPECT_GT(timing["ns_per_sample"].get<double>(), 0.0) << check.dump();
    EXPECT_GT(timing["denormal_ns_per_sample"].get<double>(), 0.0) << check.dump();
    const double ratio = timing["denormal_cost_ratio"].get<double>();
    const bool passed = check["status"] == "PASS";
    if (passed) {
        EXPECT_LE(ratio, 2.0) << check.dump();
    } else {
        EXPECT_EQ(check["status"], "FAIL") << check.dump();
        EXPECT_GT(ratio, 2.0) << check.dump();
        EXPECT_NE(check["reason"].get<std::string>().find("denormal-size input costs"),
                  std::string::npos)
            << check.dump();
        EXPECT_EQ(timing["attempts"], 2) << "a failure counts only once measured again";
    }
    return passed;
}

// Every check but timing passes (or is not measurable here); answers
// timing's verdict.
bool AllButTimingPass(const json &report)
{
    bool timing_passed = true;
    for (const json &check : report["checks"]) {
        if (check["name"] == "timing")
            timing_passed = TimingAgreesWithItsFigures(check);
        else
            EXPECT_TRUE(Passed(check)) << check.dump().substr(0, 2000);
    }
    return timing_passed;
}

// ---- Our modules ----

TEST_F(ModhostCheck, OurModulesPassLevelsOneAndTwoAndTheReportListsEveryCheck)
{
    std::map<std::string, std::vector<std::map<std::string, json>>> details; // by level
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
                    timing_passed = TimingAgreesWithItsFigures(check);
                    continue;
                }
                EXPECT_TRUE(Passed(check)) << check.dump();
            }
            EXPECT_EQ(run.exit_code, timing_passed ? 0 : EXIT_CHECK_FAILED) << run.out;
            EXPECT_EQ(report["passed"], timing_passed);
            details[module].push_back(ChecksByName(report));
        }
    // A higher level does more work and draws more random cases.
    for (auto &[module, levels] : details) {
        SCOPED_TRACE(module);
        ASSERT_EQ(levels.size(), 2u);
        auto more = [&](const std::string &check, const std::string &what) {
            const json &one = levels[0][check]["details"][what];
            const json &two = levels[1][check]["details"][what];
            if (one.is_array())
                EXPECT_GT(two.size(), one.size()) << check << " " << what;
            else
                EXPECT_GT(two.get<int>(), one.get<int>()) << check << " " << what;
        };
        more("open_close", "cycles");
        more("sample_rates", "rates");
        more("block_sizes", "changing_calls");
        more("events", "episodes");
        more("two_instances", "pairs");
        more("sleep", "scenes");
        more("block_partition", "samples");
        more("hostile_automation", "recoveries");
        more("many_instances", "episodes");
        more("threads", "episodes");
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

    // The extremes of the seed replay too.
    for (const std::string extreme : {"0", "9223372036854775807"}) {
        RunResult run;
        const json report = Check(Built("Module.dll"), {"--seed", extreme}, &run);
        ASSERT_TRUE(report.is_object()) << run.err;
        EXPECT_EQ(std::to_string(report["seed"].get<uint64_t>()), extreme);
        EXPECT_NE(run.out.find("--seed " + extreme + ")"), std::string::npos) << run.out;
    }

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

TEST_F(ModhostCheck, EachKnownBadModuleFailsTheCheckMeantForItAndNoOther)
{
    const std::vector<BadModule> cases = KnownBadModulesOn(System::LINUX);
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
            if (name == bad.also_fails) {
                EXPECT_EQ(check["status"], "FAIL") << check.dump();
                continue;
            }
            if (bad.check == "open_close")
                EXPECT_EQ(check["status"], "SKIPPED") << name;
            else if (name == "timing")
                TimingAgreesWithItsFigures(check);
            else
                EXPECT_TRUE(Passed(check)) << name << ": " << check.dump();
        }
        EXPECT_EQ(run.exit_code, EXIT_CHECK_FAILED);
        EXPECT_EQ(report["passed"], false);
        EXPECT_NE(run.out.find(bad.check), std::string::npos);
        EXPECT_NE(run.out.find("FAIL"), std::string::npos) << run.out;
    }
}

// A module many times slower on tiny input than on normal input: what the
// timing check is for. Its verdict is still the machine's, so the test holds
// the check to its figures and every other check to a pass.
TEST_F(ModhostCheck, AModuleSlowOnTinyInputIsTimedAndNothingElseFails)
{
    RunResult run;
    const json report = Check(Built("bad_slow_on_tiny.dll"), {}, &run);
    ASSERT_TRUE(report.is_object()) << run.err;
    EXPECT_EQ(Names(report), CHECK_NAMES);
    const bool timing_passed = AllButTimingPass(report);
    EXPECT_EQ(run.exit_code, timing_passed ? 0 : EXIT_CHECK_FAILED) << run.out;
    EXPECT_EQ(report["passed"], timing_passed);
}

TEST_F(ModhostCheck, ACrashNamesTheSignal)
{
    RunResult run;
    const json report = Check(Built("bad_open_crash.dll"), {}, &run);
    ASSERT_TRUE(report.is_object());
    const std::string reason = report["checks"][0]["reason"];
    // A sanitizer catches the signal itself, reports and exits.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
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
        {{"check", lfo, "--seed", "18446744073709551616", "--json", report},
         "--seed 18446744073709551616: expected a whole number from 0 to 9223372036854775807",
         refused},
        {{"check", lfo, "--timeout", "0", "--json", report}, "--timeout 0: expected a number",
         refused},
        {{"check", lfo, "--timeout", "-1", "--json", report}, "--timeout -1: expected a number",
         refused},
        {{"check", lfo, "--timeout", "nan", "--json", report}, "--timeout nan", refused},
        {{"check", lfo, "--timeout", "inf", "--json", report}, "--timeout inf", refused},
        {{"check", lfo, "--timeout", "86401", "--json", report}, "at most 86400", refused},
        {{"check", (m_root / "none.sep").string(), "--json", report}, "none.sep': no such file",
         refused},
        {{"check", m_root.string(), "--json", report}, "': a folder, not a file", refused},
        {{"check", text_file.string(), "--json", report}, "notes.txt", refused},
        {{"check", Built("not_a_module.so"), "--json", report},
         "exports neither getModuleProperties and makeModule nor main", refused},
        {{"check", lfo, "--json", missing_folder}, "cannot write", refused},
        {{"check", lfo, "--json", m_root.string()}, "names a folder, not a file", refused},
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
        EXPECT_EQ(FolderEntries(m_root), std::vector<std::string>{"notes.txt"});
    }
}

// ---- Attacks on the tool itself ----

TEST_F(ModhostCheck, AModuleThatHangsInOpenOrExitsInProcessFailsOpenClose)
{
    struct Case {
        std::string library;
        std::string timeout; // the hang's wait; the exit needs none
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"bad_open_hangs.dll", "5", "hung: no answer within 5 s, killed"},
        {"bad_exits.dll", "60", "exited before it finished"},
    };
    for (const Case &bad : cases) {
        SCOPED_TRACE(bad.library);
        RunResult run;
        const json report = Check(Built(bad.library), {"--timeout", bad.timeout}, &run);
        ASSERT_TRUE(report.is_object()) << run.err;
        EXPECT_EQ(run.exit_code, EXIT_CHECK_FAILED);
        EXPECT_EQ(report["checks"][0]["status"], "FAIL");
        EXPECT_EQ(report["checks"][0]["reason"], bad.reason);
        for (size_t i = 1; i < report["checks"].size(); ++i)
            EXPECT_EQ(report["checks"][i]["status"], "SKIPPED");
        const std::string all = std::to_string(CHECK_NAMES.size());
        EXPECT_NE(run.out.find("FAILED: " + all + " of " + all), std::string::npos) << run.out;
    }
}

// Rude but not wrong: what a module does to its own streams is no fault, and
// neither reaches the tool's table nor fills the disk.
TEST_F(ModhostCheck, AModuleThatClosesOrFloodsItsStreamsLeavesTheTableWhole)
{
    for (const std::string library : {"bad_closes_stdout.dll", "bad_floods_stderr.dll"}) {
        SCOPED_TRACE(library);
        const RunResult run = Run({"check", Built(library), "--json", "-"});
        const json report = json::parse(run.out, nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << run.out.substr(0, 2000);
        EXPECT_EQ(Names(report), CHECK_NAMES);
        // Timing alone may fail: a write per call to a closed stream costs what
        // the machine says, and the summary follows its verdict.
        const bool timing_passed = AllButTimingPass(report);
        const std::string summary = timing_passed ? "PASSED: 17 checks" : "FAILED: 1 of 17 (timing)";
        EXPECT_NE(run.err.find(summary), std::string::npos) << run.err.substr(0, 2000);
        EXPECT_EQ(report["passed"], timing_passed);
        EXPECT_LT(run.err.size(), 10000u); // the table, not the flood
        EXPECT_EQ(run.out.find("halved"), std::string::npos);
        if (library == "bad_floods_stderr.dll") {
            // Each quarter-megabyte line counted once, kept cut short, and the
            // child's log capped well before it could fill a disk.
            const json &first = report["checks"][0];
            EXPECT_GT(first["diagnostic_lines"].get<int>(), 0);
            EXPECT_LT(first["first_diagnostics"].get<std::string>().size(), 4000u);
            for (const json &check : report["checks"])
                EXPECT_LE(check["diagnostic_lines"].get<int>(), 256 + 1000) << check["name"];
        }
    }
}

// Children in /proc/PID/task/PID/children: the checks the tool runs now.
std::vector<pid_t> ChildrenOf(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                             "/children";
    std::istringstream listed(ReadFile(path));
    std::vector<pid_t> children;
    for (pid_t child; listed >> child;)
        children.push_back(child);
    return children;
}

// A process's state letter and the clock ticks it has run; state 0 when gone.
struct ProcessStat {
    char state = 0;
    long ticks = 0;
};

ProcessStat StatOf(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t name_end = stat.rfind(')');
    ProcessStat result;
    if (name_end == std::string::npos)
        return result;
    std::istringstream fields(stat.substr(name_end + 2));
    std::string skipped;
    fields >> result.state;
    for (int field = 4; field <= 13; ++field) // ppid .. cmajflt
        fields >> skipped;
    long user = 0;
    long system = 0;
    fields >> user >> system;
    result.ticks = user + system;
    return result;
}

TEST_F(ModhostCheck, AHangingCheckDiesWithTheToolWhenTheToolIsKilled)
{
    ToolProcess tool({"check", Built("bad_hangs.dll"), "--timeout", "600"});
    ASSERT_TRUE(tool.Started());
    // The check that spins, not the quick look at the library before it.
    pid_t spinning = 0;
    ASSERT_TRUE(PollUntil([&] {
        for (pid_t child : ChildrenOf(tool.Pid()))
            if (StatOf(child).ticks >= 20)
                spinning = child;
        return spinning != 0;
    })) << "no check started";
    kill(tool.Pid(), SIGKILL);
    tool.Wait();
    EXPECT_TRUE(PollUntil([&] {
        const char state = StatOf(spinning).state;
        return state == 0 || state == 'Z'; // gone, or not yet reaped by its new parent
    })) << "check " << spinning << " still runs";
    if (StatOf(spinning).state == 'R')
        kill(spinning, SIGKILL);
}

} // namespace
