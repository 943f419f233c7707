// modhost.exe check for a module's writer, under wine: choosing checks,
// debugging them in-process and with --verbose, and a saved failure that
// modhost.exe run replays to the same wrong output, as on Linux.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "check_report.h"
#include "exe_harness.h"
#include "shared_library.h"
#include "wav_file.h"

using nlohmann::json;
using namespace modhost::check_report;
using namespace modhost::exe_harness;
using modhost::test_files::ReadWavFile;

namespace {

// Refusal and failure have separate codes, so a test can tell arguments turned away with 1 from a
// check that ran and failed with 3.
constexpr int64_t EXIT_REFUSED = 1;
constexpr int64_t EXIT_CHECK_FAILED = 3;

// Joins without adding a separator, so the directory string has to end in one already.
std::string Built(const std::string &name) { return modhost::ExecutableDir() + name; }

class ModhostExeCheckChoice : public ::testing::Test {
protected:
    // Every call writes to the same report.json in the test's folder, so a test that calls this
    // twice should finish with the first report's file before the second call.
    json Check(const std::string &library, const std::vector<std::string> &options, RunResult *run)
    {
        const auto run_tool = [](const std::vector<std::string> &args) { return RunTool(args); };
        return CheckWithReport(run_tool, library, options, m_folder.Path() / "report.json", run);
    }

    // GoogleTest builds a new fixture object for each test, so reports and saved failures are not
    // shared between tests.
    TempFolder m_folder{"modhost-exe-choice"};
};

TEST_F(ModhostExeCheckChoice, ListOnlySkipAndVerboseWorkAsOnLinux)
{
    const RunResult list = RunTool({"check", "--list"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    // An exact count: adding or removing a check, or printing a heading, changes this number.
    EXPECT_EQ(Lines(list.out).size(), 19u) << list.out;

    RunResult run;
    // The names are given as resume,events, yet events is expected first in the report, so its
    // order does not follow the option's.
    const json report = Check(Built("Module.dll"), {"--only", "resume,events", "--verbose"}, &run);
    ASSERT_TRUE(report.is_object()) << run.err;
    ASSERT_EQ(report["checks"].size(), 2u);
    EXPECT_EQ(report["checks"][0]["name"], "events");
    EXPECT_EQ(report["summary"], "PASSED: 2 checks");
    const int lines = report["checks"][0]["diagnostic_lines"].get<int>();
    EXPECT_GT(lines, 3);
    EXPECT_EQ(report["checks"][0]["diagnostics"].size(), static_cast<size_t>(lines));
    size_t shown = 0;
    // rfind with position 0 matches only at the start of the line, and the bool adds 0 or 1 to the
    // count.
    for (const std::string &line : Lines(run.out))
        shown += line.rfind("    | ", 0) == 0;
    // Verbose output must show the lines of both checks: with 5 and 7 diagnostic lines, 12
    // prefixed lines are expected.
    EXPECT_EQ(shown, static_cast<size_t>(lines + report["checks"][1]["diagnostic_lines"].get<int>()));

    // One unknown name is enough to refuse the whole run, even beside a valid one.
    const RunResult refused = RunTool({"check", Built("Module.dll"), "--skip", "events,bogus"});
    EXPECT_EQ(refused.exit_code, EXIT_REFUSED);
    EXPECT_EQ(Lines(refused.err).size(), 1u) << refused.err;
    EXPECT_NE(refused.err.find("--skip bogus: no such check"), std::string::npos) << refused.err;
    EXPECT_TRUE(refused.out.empty());
}

TEST_F(ModhostExeCheckChoice, InProcessACrashEndsTheTool)
{
    const RunResult run = RunTool({"check", Built("bad_open_crash.dll"), "--in-process"});
    // 0xC0000005 is the Windows access violation status. The cast keeps the low 32 bits, so a
    // sign-extended -1073741819 compares equal too.
    EXPECT_EQ(static_cast<uint32_t>(run.exit_code), 0xC0000005u) << run.out << run.err;
}

// A crashed child's journal gives the patch, whose replay crashes the same way.
TEST_F(ModhostExeCheckChoice, ACrashedCheckIsSavedAndItsReplayCrashesToo)
{
    const fs::path saved = m_folder.Path() / "failures";
    const RunResult run = RunTool({"check", Built("bad_events.dll"), "--only", "events",
                                   "--save-failures", saved.string()});
    // Here the tool outlives the crash and reports an ordinary check failure, unlike the
    // in-process run.
    ASSERT_EQ(run.exit_code, EXIT_CHECK_FAILED) << run.out << run.err;
    ASSERT_TRUE(fs::exists(saved / "events.json")) << run.out;
    const RunResult replay =
        RunTool({"run", (saved / "events.json").string(), "-o", (m_folder.Path() / "out").string()});
    EXPECT_EQ(static_cast<uint32_t>(replay.exit_code), 0xC0000005u) << replay.out << replay.err;
}

TEST_F(ModhostExeCheckChoice, ASavedFailureReplaysToTheSameWrongOutput)
{
    for (const std::string library : {"bad_writes_nan.dll", "bad_unwritten.sep"}) {
        SCOPED_TRACE(library);
        const std::string check = library == "bad_writes_nan.dll" ? "sample_rates" : "block_sizes";
        const fs::path saved = m_folder.Path() / (library + "-failures");
        const RunResult run = RunTool({"check", Built(library), "--only", check, "--save-failures",
                                       saved.string()});
        ASSERT_EQ(run.exit_code, EXIT_CHECK_FAILED) << run.out << run.err;
        const fs::path patch = saved / (check + ".json");
        ASSERT_TRUE(fs::exists(patch)) << run.out;
        const fs::path out = m_folder.Path() / (library + "-replay");
        const RunResult replay = RunTool({"run", patch.string(), "-o", out.string()});
        // A replay that reproduces the wrong output still exits with 0, so the message below is
        // what proves the failure came back.
        ASSERT_EQ(replay.exit_code, 0) << replay.err;
        EXPECT_NE(replay.out.find("broken again: call "), std::string::npos) << replay.out;
        const auto failing = ReadWavFile(saved / (check + ".failing-call.outputs.wav"));
        const auto replayed = ReadWavFile(out / (check + ".replay.wav"));
        // Without frames the byte comparison would pass on nothing and front() would be undefined.
        ASSERT_GT(failing.frames, 0);
        ASSERT_GE(replayed.frames, failing.frames);
        // The failing call is the end of the replay, so only the tail is compared: with 1000
        // replayed and 256 failing samples, it starts at sample 744. Comparing bytes matters
        // because NaN never equals itself as a float.
        EXPECT_EQ(std::memcmp(replayed.samples.data() + replayed.samples.size() - failing.samples.size(),
                              failing.samples.data(), failing.samples.size() * sizeof(float)),
                  0);
        EXPECT_TRUE(std::isnan(failing.samples.front()));
    }
    // A folder that cannot take the files refuses the run before any check.
    const fs::path file = m_folder.Path() / "a-file";
    // The temporary stream closes at the end of this statement, so the file exists on disk before
    // the tool starts.
    std::ofstream(file) << "x";
    const RunResult refused = RunTool({"check", Built("Module.dll"), "--save-failures", file.string()});
    EXPECT_EQ(refused.exit_code, EXIT_REFUSED);
    EXPECT_NE(refused.err.find(": a file, not a folder"), std::string::npos) << refused.err;
    EXPECT_TRUE(refused.out.empty());
}

} // namespace
