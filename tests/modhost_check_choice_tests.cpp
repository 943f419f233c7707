// modhost check for a module's writer: choosing checks (--list, --only,
// --skip), debugging them (--in-process, --verbose and the counts of what the
// module printed) and replaying a failure (--save-failures, then modhost run
// on the saved patch), from the outside, as the other check tests.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "check_report.h"
#include "cli_harness.h"
#include "shared_library.h"

using nlohmann::json;
using namespace modhost::check_report;
using namespace modhost::cli_harness;
using modhost::test_files::ReadWavFile;

namespace {

// Starts the modhost tool as a separate process on modules built beside the tests and judges it by
// exit code, stdout, stderr, the JSON report and the files it leaves. The fixture gives each test
// its own temporary folder, and its Check method fetches the report through one path there. Small
// parsers cut the printed table into lines and rows, so that text and report can be held against
// each other. The replay tests chain two runs: a failing check saves a patch with its recorded
// steps, and modhost run takes that patch and has to reach the same wrong samples or the same
// crash.
constexpr int EXIT_REFUSED = 1;
// Differs from EXIT_REFUSED, so a test can tell a module that failed its checks from arguments or
// a patch the tool would not accept.
constexpr int EXIT_CHECK_FAILED = 3;
// Changes together with the battery: the list test sizes its output by it, the skip-everything
// case spells out all 17 names, and "2 of 16" below is this count less timing.
constexpr size_t ALL_CHECKS = 17;

// Joins without adding a separator, so it relies on ExecutableDir() ending in one.
std::string Built(const std::string &name) { return modhost::ExecutableDir() + name; }

// A sanitizer catches the crash's signal itself, reports and exits (ASan
// with code 1, TSan with 66).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
// A constant rather than a macro at each use, so both branches of the two helpers below are
// compiled in every build.
constexpr bool SANITIZED = false;
#endif

// How the check reports its child's crash.
void ExpectCrashReason(const std::string &reason)
{
    // Under a sanitizer the child ends by an ordinary exit, so the reason names a code and no
    // signal. Just the prefix is compared, because the code differs between sanitizers.
    if (SANITIZED)
        EXPECT_EQ(reason.rfind("exited with code ", 0), 0u) << reason;
    else
        EXPECT_EQ(reason, "crashed: SIGSEGV");
}

// The tool itself came down the way a crash in the module takes it.
void ExpectCrashed(const RunResult &run)
{
    // A sanitizer turns the signal into an exit, so here signal stays 0 and any positive code
    // counts as the crash.
    if (SANITIZED)
        EXPECT_TRUE(run.signal == 0 && run.exit_code > 0) << run.out << run.err;
    else
        EXPECT_EQ(run.signal, SIGSEGV) << run.out << run.err;
}

// A final newline adds no empty line: "a\nb\n" gives two lines and an empty text gives none, which
// lets the tests count printed lines by size(). Blank lines in the middle are kept and counted.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Keeps the report's own order, so comparing the result with a list checks the order of the checks
// as well as the choice.
std::vector<std::string> Names(const json &report)
{
    std::vector<std::string> names;
    for (const json &check : report["checks"])
        names.push_back(check["name"].get<std::string>());
    return names;
}

// The table's row of one check and the lines beneath it, up to the next row.
std::vector<std::string> RowOf(const std::string &table, const std::string &check)
{
    // An empty row means the check's line has not been found yet; this one vector doubles as the
    // search state.
    std::vector<std::string> row;
    for (const std::string &line : Lines(table)) {
        // rfind with position 0 tests for a prefix. Lines beneath a row are indented by four
        // spaces, so the first line without that indent ends the row.
        if (!row.empty() && line.rfind("    ", 0) != 0)
            break;
        // The blank after the name makes the match exact: a name that merely begins with the
        // wanted one is passed over, and "automation" does not match "hostile_automation", which
        // has it further in.
        if (!row.empty() || line.rfind(check + " ", 0) == 0)
            row.push_back(line);
    }
    return row;
}

// Holds the temporary folder for one test. GoogleTest builds a new fixture for each test, so files
// saved by one are not seen by another.
class ModhostCheckChoice : public ::testing::Test {
protected:
    // Returns the parsed report and fills `run` with the exit code and printed text. Callers test
    // is_object() before reading fields, since a refused run yields null. Each call within a test
    // uses the same report path.
    json Check(const std::string &library, const std::vector<std::string> &options, RunResult *run)
    {
        return CheckWithReport([](const std::vector<std::string> &args) { return RunTool(args); },
                               library, options, m_root / "report.json", run);
    }

    TempFolder m_folder{"modhost-check-choice"};
    // Initialised from m_folder, so it has to stay declared after it: members are built in
    // declaration order.
    const fs::path m_root = m_folder.Path();
};

TEST_F(ModhostCheckChoice, ListNamesEveryCheckWithItsLevelsAndWhatItChecks)
{
    const RunResult run = RunTool({"check", "--list"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    // An ASSERT, because the lines below index up to ALL_CHECKS. With 17 checks that makes 19
    // lines: the header at 0, the checks at 1 to 17 and the note at 18.
    ASSERT_EQ(lines.size(), ALL_CHECKS + 2) << run.out; // a header and a closing note
    EXPECT_EQ(lines[1].rfind("open_close ", 0), 0u);
    EXPECT_EQ(lines[ALL_CHECKS].rfind("sleep ", 0), 0u);
    for (size_t i = 1; i <= ALL_CHECKS; ++i) {
        EXPECT_NE(lines[i].find(" 1-5 "), std::string::npos) << lines[i];
        // The longest name, same_input_same_output, takes 22 characters and the levels with their
        // blanks five more, so 45 is well beyond those two alone.
        EXPECT_GT(lines[i].size(), 45u) << "a description: " << lines[i];
    }
}

TEST_F(ModhostCheckChoice, OnlyAndSkipChooseChecksInTheBatteryOrder)
{
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> names;
    };
    // The first case names its checks in reverse and expects battery order. The second shows that
    // --skip takes away from what --only chose. The third skips 15 of the 17 and expects the two
    // left over.
    const std::vector<Case> cases = {
        {{"--only", "resume,events"}, {"events", "resume"}},
        {{"--only", "events,resume,sleep", "--skip", "resume"}, {"events", "sleep"}},
        {{"--skip", "open_close,timing,threads,many_instances,no_allocation,block_partition,"
                    "hostile_automation,automation,events,resume,two_instances,sleep,"
                    "same_input_same_output,pin_counts,block_sizes"},
         {"sample_rates", "bad_rates"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options[1]);
        RunResult run;
        const json report = Check(Built("Module.dll"), c.options, &run);
        ASSERT_TRUE(report.is_object()) << run.err;
        EXPECT_EQ(run.exit_code, 0) << run.out;
        EXPECT_EQ(Names(report), c.names);
        const std::string summary = "PASSED: " + std::to_string(c.names.size()) + " checks";
        // The newline is part of the search, so the printed summary has to end right after the
        // count, while the report holds the same text without it.
        EXPECT_NE(run.out.find(summary + "\n"), std::string::npos) << run.out;
        EXPECT_EQ(report["summary"], summary);
    }
}

// The summary counts what ran and names what failed; timing is left out, as
// its verdict belongs to the machine.
TEST_F(ModhostCheckChoice, TheSummaryNamesTheFailedChecks)
{
    RunResult run;
    const json report = Check(Built("bad_unwritten.sep"), {"--skip", "timing"}, &run);
    ASSERT_TRUE(report.is_object()) << run.err;
    EXPECT_EQ(run.exit_code, EXIT_CHECK_FAILED);
    // Skipping timing leaves 16 of the 17 checks. The names in brackets come in battery order,
    // block_sizes before block_partition.
    EXPECT_NE(run.out.find("\nFAILED: 2 of 16 (block_sizes, block_partition)\n"), std::string::npos)
        << run.out;
    const json crashed = Check(Built("bad_open_crash.dll"), {"--only", "open_close,events,sleep"}, &run);
    ASSERT_TRUE(crashed.is_object()) << run.err;
    // Once opening crashes, events and sleep are not run, yet they count towards the failures: one
    // failed plus two skipped gives 3 of 3. Just the check that really failed is named.
    EXPECT_NE(run.out.find("\nFAILED: 3 of 3 (open_close, and 2 skipped)\n"), std::string::npos)
        << run.out;
}

TEST_F(ModhostCheckChoice, BadChoicesAreRefusedInOneLineNamingTheOptionWithNoFileLeft)
{
    // Serves twice: as a plain file where --save-failures wants a folder, and as a parent under
    // which no folder can be made.
    const fs::path file = m_root / "a-file";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool looks at it.
    std::ofstream(file) << "x";
    struct Case {
        std::vector<std::string> options;
        std::string message;
    };
    // Each message is searched for as a part of the error line, so a case may stop early: the
    // first ends where the list of checks begins, and the last at the colon before the reason.
    const std::vector<Case> cases = {
        {{"--only", "events,bogus"}, "--only bogus: no such check; the checks are open_close, "},
        {{"--skip", "events,,resume"}, "--skip events,,resume: an empty name"},
        {{"--only", ""}, "--only: the value is empty"},
        {{"--skip", "open_close,sample_rates,bad_rates,block_sizes,block_partition,pin_counts,"
                    "automation,hostile_automation,events,resume,two_instances,"
                    "same_input_same_output,many_instances,threads,no_allocation,timing,sleep"},
         "no check is left to run"},
        {{"--in-process", "--timeout", "5"}, "--timeout 5: not with --in-process"},
        {{"--save-failures", ""}, "--save-failures: the value is empty"},
        {{"--save-failures", file.string()}, "--save-failures " + file.string() + ": a file, not a folder"},
        {{"--save-failures", (file / "below").string()}, "--save-failures " + (file / "below").string() + ": "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options[0] + " " + (c.options.size() > 1 ? c.options[1] : ""));
        RunResult run;
        const json report = Check(Built("Module.dll"), c.options, &run);
        EXPECT_EQ(run.exit_code, EXIT_REFUSED);
        EXPECT_TRUE(report.is_null()) << "no report";
        EXPECT_EQ(run.out, "") << "refused before any check ran";
        EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    // The file made above is the sole entry allowed, so neither a report nor a folder for failures
    // may have been created before the refusal.
    EXPECT_EQ(FolderEntries(m_root), std::vector<std::string>{"a-file"});
}

// What the module printed is counted truly, said to be the module's own, and
// shown beneath its row with --verbose; in-process it is not counted at all.
TEST_F(ModhostCheckChoice, TheModulesOwnOutputIsCountedTrulyAndShownWithVerbose)
{
    RunResult quiet;
    const json report = Check(Built("Module.dll"), {"--only", "events,timing"}, &quiet);
    ASSERT_TRUE(report.is_object()) << quiet.err;
    const json &events = report["checks"][0];
    const int lines = events["diagnostic_lines"].get<int>();
    // More than three, because the report keeps three lines without --verbose; with fewer printed,
    // the sizes checked next could not show that the list was cut while the count stayed whole.
    ASSERT_GT(lines, 3); // the framework's reports on the hostile events
    ASSERT_LT(lines, 1000);
    EXPECT_EQ(events["diagnostics"].size(), 3u);
    EXPECT_EQ(Lines(events["first_diagnostics"].get<std::string>()).size(), 3u);
    // Comparing the row with its own first line holds just when nothing is printed beneath it.
    EXPECT_EQ(RowOf(quiet.out, "events"),
              std::vector<std::string>{RowOf(quiet.out, "events").front()});
    EXPECT_NE(RowOf(quiet.out, "events").front().find(
                  "[the module printed " + std::to_string(lines) + " lines; --verbose shows them]"),
              std::string::npos)
        << quiet.out;
    EXPECT_EQ(quiet.out.find("on stderr"), std::string::npos);
    EXPECT_NE(report["diagnostics_note"].get<std::string>().find("not the check's verdict"),
              std::string::npos);
    // Timing keeps its verdict but says whose figure it is.
    const json &timing = report["checks"][1];
    EXPECT_EQ(timing["machine_dependent"], true);
    EXPECT_NE(RowOf(quiet.out, "timing").front().find("the figures depend on this machine"),
              std::string::npos);

    RunResult verbose;
    const json shown = Check(Built("Module.dll"), {"--only", "events", "--verbose"}, &verbose);
    ASSERT_TRUE(shown.is_object()) << verbose.err;
    // Ties this run to the quiet one: showing the lines must not change how many are counted, and
    // the module has to print the same number each time.
    EXPECT_EQ(shown["checks"][0]["diagnostic_lines"], lines) << "the same run, the same count";
    EXPECT_EQ(shown["checks"][0]["diagnostics"].size(), static_cast<size_t>(lines));
    const std::vector<std::string> row = RowOf(verbose.out, "events");
    // One line for the row itself plus one for each line the module printed, none cut.
    ASSERT_EQ(row.size(), static_cast<size_t>(lines) + 1) << verbose.out;
    EXPECT_EQ(row[1], "    | " + shown["checks"][0]["diagnostics"][0].get<std::string>());

    RunResult here;
    const json in_process = Check(Built("Module.dll"), {"--only", "events", "--in-process"}, &here);
    ASSERT_TRUE(in_process.is_object()) << here.err;
    EXPECT_EQ(in_process["checks"][0]["status"], "PASS");
    // Null and not 0: a zero would claim that the module printed nothing.
    EXPECT_TRUE(in_process["checks"][0]["diagnostic_lines"].is_null());
    EXPECT_EQ(in_process["in_process"], true);
    // Equality also means that the tool adds no stderr line of its own in this run.
    EXPECT_EQ(Lines(here.err).size(), static_cast<size_t>(lines)) << "straight to the tool's stderr";
}

// No child stands between the module and the tool: a crash ends the tool.
TEST_F(ModhostCheckChoice, InProcessACrashEndsTheTool)
{
    ExpectCrashed(RunTool({"check", Built("bad_open_crash.dll"), "--in-process"}));
    const RunResult child = RunTool({"check", Built("bad_open_crash.dll")});
    EXPECT_EQ(child.exit_code, EXIT_CHECK_FAILED) << "without it, the child's crash is a FAIL";
}

// Compares bytes because a NaN is unequal to itself under ==, which would make a faithful replay
// look different. The sizes are compared first, so memcmp reads no further than either vector
// holds.
bool SameBits(const std::vector<float> &a, const std::vector<float> &b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A known-bad module's saved failure, replayed by modhost run, gives the same
// wrong output bit for bit (the unwritten marker's NaN payload too).
TEST_F(ModhostCheckChoice, ASavedFailureReplaysToTheSameWrongOutput)
{
    struct Case {
        std::string library;
        std::string check;
        std::vector<std::string> options;
    };
    // The last case repeats a failure with --in-process, so saving and replaying are also covered
    // where no child process runs the check.
    const std::vector<Case> cases = {
        {"bad_writes_nan.dll", "sample_rates", {}},   // NaN above 48000 per second
        {"bad_unwritten.sep", "block_sizes", {}},     // the tail of a call left unwritten
        {"bad_buffer_start.sep", "block_partition", {}}, // offsets within a buffer
        {"bad_unwritten.sep", "block_partition", {"--in-process"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.library + " " + c.check);
        // Library and check together keep the cases apart, as bad_unwritten.sep appears more than
        // once. Neither this folder nor its parent exists yet, so the tool has to create both.
        const fs::path saved = m_root / (c.library + "-" + c.check) / "failures";
        std::vector<std::string> args = {"check", Built(c.library), "--only", c.check,
                                         "--save-failures", saved.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult check = RunTool(args);
        ASSERT_EQ(check.exit_code, EXIT_CHECK_FAILED) << check.out << check.err;
        const fs::path patch = saved / (c.check + ".json");
        ASSERT_TRUE(fs::exists(patch)) << check.out;
        EXPECT_NE(check.out.find("    saved " + patch.string()), std::string::npos) << check.out;
        const json written = json::parse(ReadFile(patch));
        EXPECT_TRUE(written["replay"]["steps"].front().contains("open")) << written.dump();
        EXPECT_TRUE(written["replay"]["steps"].back().contains("call")) << "the failing call last";

        const fs::path out = m_root / (c.library + "-" + c.check) / "replay";
        const RunResult replay = RunTool({"run", patch.string(), "-o", out.string()});
        // The replay exits with 0 although the module is faulty: its task is to reproduce the
        // failure, and the printed lines below say that it did.
        ASSERT_EQ(replay.exit_code, 0) << replay.err;
        EXPECT_NE(replay.out.find("broken again: call "), std::string::npos) << replay.out;
        EXPECT_NE(replay.out.find("equal the failing call's"), std::string::npos) << replay.out;
        const auto failing = ReadWavFile(saved / (c.check + ".failing-call.outputs.wav"));
        const auto inputs = ReadWavFile(saved / (c.check + ".failing-call.inputs.wav"));
        const auto replayed = ReadWavFile(out / (c.check + ".replay.wav"));
        ASSERT_GT(failing.frames, 0);
        EXPECT_EQ(inputs.frames, failing.frames);
        ASSERT_GE(replayed.frames, failing.frames);
        // The replay renders all the calls and the failing one comes last, so its samples are the
        // end of the file. The offset counts samples rather than frames and supposes equal channel
        // counts; the frame check above then keeps it from reaching before the beginning.
        const std::vector<float> tail(replayed.samples.end() - static_cast<long>(failing.samples.size()),
                                      replayed.samples.end());
        EXPECT_TRUE(SameBits(tail, failing.samples));
        bool wrong = false; // NaN or the unwritten marker: the fault itself
        for (float sample : failing.samples)
            wrong = wrong || std::isnan(sample);
        // Without this, two equal but healthy outputs would pass the comparison above. One NaN
        // among the samples is enough.
        EXPECT_TRUE(wrong);
    }
}

// A crash keeps the steps up to it (its child journals them as it goes), and
// the replay crashes the same way: a debugger can then take it from there.
TEST_F(ModhostCheckChoice, ACrashedCheckSavesTheStepsUpToTheCrashAndTheReplayCrashesToo)
{
    for (const std::string check : {"events", "open_close"}) {
        SCOPED_TRACE(check);
        // The two modules come down at different points, one in the events check and one at
        // opening, so the saved steps are tested for both.
        const std::string library = check == "events" ? "bad_events.dll" : "bad_open_crash.dll";
        const fs::path saved = m_root / (check + "-failures");
        RunResult run;
        const json report =
            Check(Built(library), {"--only", check, "--save-failures", saved.string()}, &run);
        ASSERT_TRUE(report.is_object()) << run.err;
        const std::string reason = report["checks"][0]["reason"];
        ExpectCrashReason(reason);
        const fs::path patch = saved / (check + ".json");
        ASSERT_TRUE(fs::exists(patch)) << run.out;
        EXPECT_FALSE(fs::exists(saved / (check + ".failing-call.outputs.wav"))) << "it never returned";
        const json written = json::parse(ReadFile(patch));
        // The note has to carry the reason from the report word for word, for example "crashed:
        // SIGSEGV in the last step" in a build without a sanitizer.
        EXPECT_NE(written["replay"]["note"].get<std::string>().find(reason + " in the last step"),
                  std::string::npos);
        // A name with a leading dot marks a journal, which has to be gone once its steps are in
        // the patch.
        for (const std::string &name : FolderEntries(saved))
            EXPECT_NE(name.front(), '.') << "no journal left: " << name;
        ExpectCrashed(RunTool({"run", patch.string(), "-o", (m_root / "out").string()}));
    }
    // A hang leaves the steps behind as a crash does: after the two seconds the check counts as
    // failed and its patch is still written.
    const RunResult hung = RunTool({"check", Built("bad_hangs.dll"), "--only", "open_close",
                                    "--timeout", "2", "--save-failures", (m_root / "hung").string()});
    EXPECT_EQ(hung.exit_code, EXIT_CHECK_FAILED);
    EXPECT_TRUE(fs::exists(m_root / "hung" / "open_close.json")) << hung.out;
}

// A replay patch is checked as any patch: a bad step is refused at its place.
TEST_F(ModhostCheckChoice, ABadReplayStepIsRefusedAtItsPlace)
{
    const fs::path saved = m_root / "failures";
    const RunResult check = RunTool({"check", Built("bad_unwritten.sep"), "--only", "block_sizes",
                                     "--save-failures", saved.string()});
    ASSERT_EQ(check.exit_code, EXIT_CHECK_FAILED) << check.err;
    // Starts from a patch the tool wrote itself, so the step appended below is the one thing wrong
    // with it.
    const json patch = json::parse(ReadFile(saved / "block_sizes.json"));
    // Steps are numbered from 0, so the old count is the index of the appended step: after five
    // steps, 0 to 4, the error has to point to /replay/steps/5.
    const size_t next = patch["replay"]["steps"].size();
    struct Case {
        json step;
        std::string message;
    };
    // Each message continues the step's path. The first three go on to the faulty field, as in
    // "/open/rate"; the unknown step has no field to blame, so its message begins at the colon.
    const std::vector<Case> cases = {
        {{{"call", 0}, {"offset", 0}, {"fresh", true}, {"rules", "full"}}, "/call: expected a whole number from 1"},
        {{{"set", "Nope"}, {"value", 1}, {"offset", 0}}, "/set: no such plug of the module: \"Nope\""},
        {{{"open", {{"rate", "fast"}, {"block", 64}}}}, "/open/rate: expected a number, \"nan\""},
        {{{"jump", 1}}, ": unknown step jump"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // A fresh copy for each case, so that bad steps do not pile up and the index stays the
        // same.
        json bad = patch;
        bad["replay"]["steps"].push_back(c.step);
        std::ofstream(saved / "bad.json") << bad.dump();
        const RunResult refused =
            RunTool({"run", (saved / "bad.json").string(), "-o", (m_root / "out").string()});
        EXPECT_EQ(refused.exit_code, EXIT_REFUSED);
        EXPECT_NE(refused.err.find("/replay/steps/" + std::to_string(next) + c.message), std::string::npos)
            << refused.err;
        EXPECT_FALSE(fs::exists(m_root / "out" / "block_sizes.replay.wav"));
    }
}

} // namespace
