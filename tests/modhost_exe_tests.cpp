// modhost.exe from the outside, under wine: the Windows build of the tool
// checks the shipped DLLs and the known-bad test modules, each check in a
// child process, renders, runs patches and measures responses as the Linux
// build does, and refuses bad input with one line.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "check_report.h"
#include "cli_reference_renders.h"
#include "exe_harness.h"
#include "shared_library.h"
#include "support/known_bad_modules.h"
#include "wav_file.h"
#include "windows_text.h"

using nlohmann::json;
using namespace modhost::check_report;
using namespace modhost::exe_harness;
using namespace modhost::known_bad;

namespace {

// Exit status for input or options that the tool turns down. It differs from 3, which means that
// the check ran and at least one module check failed.
constexpr int64_t EXIT_REFUSED = 1;
constexpr int64_t EXIT_CHECK_FAILED = 3;

// Joins the name straight onto the folder of the running test executable, so the folder string has
// to end in a separator and the modules have to be built beside the tests.
std::string Built(const std::string &name) { return modhost::ExecutableDir() + name; }

// GoogleTest constructs a new fixture for each test, so the folder and the files in it are not
// shared between tests.
class ModhostExe : public ::testing::Test {
protected:
    // Runs the check with a JSON report and reads it back; null JSON when
    // there is none or it does not parse.
    json Check(const std::string &library, const std::vector<std::string> &options, RunResult *run)
    {
        const auto run_tool = [](const std::vector<std::string> &args) { return RunTool(args); };
        // A test that calls this in a loop uses the same report path each time. Take the results
        // from the returned JSON, since the file belongs to the latest run.
        return CheckWithReport(run_tool, library, options, m_folder.Path() / "report.json", run);
    }

    TempFolder m_folder{"modhost-exe"};
};

// The timing check runs and reports its figures; its verdict belongs to the
// machine (two busy cores can fail it) and is not asserted.
void ExpectTimingReported(const json &timing)
{
    // The argument is const, so operator[] cannot add a missing key: the entry passed in has to
    // hold "status" and a nested "timing" object. A status such as SKIPPED fails here.
    EXPECT_TRUE(timing["status"] == "PASS" || timing["status"] == "FAIL") << timing.dump();
    EXPECT_TRUE(timing["timing"].contains("ns_per_sample")) << timing.dump();
}

// Runs both shipped modules through the level 2 check and derives the expected exit code from the
// one verdict that may vary.
TEST_F(ModhostExe, TheShippedDllsPassEveryCheckAtLevelTwo)
{
    for (const std::string module : {"Module.sep", "Module.dll"}) {
        SCOPED_TRACE(module);
        RunResult run;
        const json report = Check(Built(module), {"--level", "2"}, &run);
        ASSERT_TRUE(report.is_object()) << run.err;
        // The seed goes into the trace so that a failure can be repeated with the same inputs.
        SCOPED_TRACE("replay with --seed " + report["seed"].dump());
        EXPECT_EQ(report["version"], module == "Module.sep" ? 2 : 1);
        auto checks = ChecksByName(report);
        // These names are looked up before the loop because a later checks["timing"] must find a
        // real entry. An empty or partial report would otherwise let the loop pass with little or
        // nothing compared.
        ASSERT_TRUE(checks.count("open_close") && checks.count("timing") &&
                    checks.count("no_allocation"))
            << report.dump();
        for (const auto &[name, check] : checks) {
            if (name != "timing") {
                EXPECT_EQ(check["status"], "PASS") << name << ": " << check.dump();
            }
        }
        ExpectTimingReported(checks["timing"]);
        // With the other checks expected to pass, timing alone decides the exit code: 0 when it
        // passed, 3 when it failed.
        const bool timing_passed = checks["timing"]["status"] == "PASS";
        EXPECT_EQ(run.exit_code, timing_passed ? 0 : EXIT_CHECK_FAILED) << run.out;
    }
}

// Driven by a table: each entry names a library, its options, the check that must fail, part of
// the reason and possibly a second check that fails with it. A new bad module needs an entry
// there, not code here.
TEST_F(ModhostExe, EachKnownBadModuleFailsTheCheckMeantForItAndNoOther)
{
    const std::vector<BadModule> cases = KnownBadModulesOn(System::WINDOWS);
    for (const BadModule &bad : cases) {
        SCOPED_TRACE(bad.library);
        RunResult run;
        const json report = Check(Built(bad.library), bad.options, &run);
        ASSERT_TRUE(report.is_object()) << run.err;
        auto checks = ChecksByName(report);
        const json &meant = checks[bad.check];
        EXPECT_EQ(meant["status"], "FAIL") << meant.dump();
        // The conversion throws if the reason is not a string, so a failed check without a written
        // reason also fails the test.
        const std::string reason = meant["reason"];
        EXPECT_NE(reason.find(bad.reason_part), std::string::npos) << reason;
        for (const auto &[name, check] : checks) {
            // The meant check is already judged above, and a timing verdict depends on the
            // machine, so neither takes part in the comparison with the rest.
            if (name == bad.check || name == "timing")
                continue;
            // Some faults are bound to show in a second check too. That one must fail as well, so
            // an outdated entry in the table is noticed.
            if (name == bad.also_fails) {
                EXPECT_EQ(check["status"], "FAIL") << check.dump();
                continue;
            }
            // When opening and closing the module is what fails, the remaining checks have nothing
            // to work on and must be reported as SKIPPED. For other faults they still run and must
            // pass.
            if (bad.check == "open_close")
                EXPECT_EQ(check["status"], "SKIPPED") << name;
            else
                EXPECT_TRUE(Passed(check)) << name << ": " << check.dump();
        }
        EXPECT_EQ(run.exit_code, EXIT_CHECK_FAILED);
        EXPECT_EQ(report["passed"], false);
        EXPECT_NE(run.out.find(bad.check), std::string::npos) << run.out;
    }
}

// Rude but not wrong: a module that closes its streams or floods stderr
// leaves the table whole, and its log is capped.
TEST_F(ModhostExe, AModuleThatClosesOrFloodsItsStreamsLeavesTheTableWhole)
{
    for (const std::string library : {"bad_closes_stdout.dll", "bad_floods_stderr.dll"}) {
        SCOPED_TRACE(library);
        // With "-" the JSON report goes to stdout, the very stream one of these modules closes.
        // The report must still arrive whole.
        const RunResult run = RunTool({"check", Built(library), "--json", "-"});
        // The false argument turns off exceptions: bad JSON gives a discarded value, which the
        // next line reports with the start of the output.
        const json report = json::parse(run.out, nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << run.out.substr(0, 2000);
        for (const json &check : report["checks"])
            EXPECT_TRUE(Passed(check) || check["name"] == "timing") << check.dump().substr(0, 2000);
        EXPECT_LT(run.err.size(), 10000u); // the table, not the flood
        EXPECT_EQ(run.out.find("halved"), std::string::npos);
        // Only the flooding module has diagnostics to count. Its first check must show that some
        // were caught, yet quote less than 4000 characters of them.
        if (library == "bad_floods_stderr.dll") {
            const json &first = report["checks"][0];
            EXPECT_GT(first["diagnostic_lines"].get<int>(), 0);
            EXPECT_LT(first["first_diagnostics"].get<std::string>().size(), 4000u);
            // The bound of 1256 lines is applied to each check separately, so the cap has to work
            // for all of them and not just for the first.
            for (const json &check : report["checks"])
                EXPECT_LE(check["diagnostic_lines"].get<int>(), 256 + 1000) << check["name"];
        }
    }
}

// A PE32+ image for x86-64: headers and one section holding a return.
void WriteSixtyFourBitDll(const fs::path &path)
{
    // The image is 1024 zeroed bytes: the first 0x200 hold the headers and the second 0x200 hold
    // the section. Fields not written below stay zero.
    std::vector<unsigned char> image(0x400, 0);
    // Writes the low bytes of a value in little-endian order, whatever the host's order. For
    // example put(0x44, 0x8664, 2) stores 0x64 at 0x44 and 0x86 at 0x45. The value is 64 bits wide
    // so that an eight-byte field can be shifted out too.
    auto put = [&](size_t at, uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            image[at + i] = static_cast<unsigned char>(value >> (8 * i));
    };
    image[0] = 'M';
    image[1] = 'Z';
    // The field at 0x3C holds the file offset of the PE signature, here 0x40. The signature write
    // below must use the same offset.
    put(0x3C, 0x40, 4);
    put(0x40, 0x00004550, 4);      // "PE\0\0"
    put(0x44, 0x8664, 2);          // machine: x86-64
    put(0x46, 1, 2);               // sections
    put(0x54, 0xF0, 2);            // optional header size
    put(0x56, 0x2022, 2);          // a DLL, executable
    // The optional header follows the 4-byte signature and the 20-byte file header: 0x40 + 4 + 20
    // = 0x58.
    const size_t optional = 0x58;
    put(optional, 0x20B, 2);       // PE32+
    // The entry address equals the section's virtual address, 0x1000. The section's bytes start at
    // file offset 0x200, so the entry falls on the return instruction stored there.
    put(optional + 16, 0x1000, 4); // entry
    put(optional + 24, 0x180000000ull, 8);
    put(optional + 32, 0x1000, 4);
    put(optional + 36, 0x200, 4);
    put(optional + 48, 6, 2);
    // The image size in memory covers the header page and the section: 0x1000 + 0x1000 = 0x2000.
    put(optional + 56, 0x2000, 4);
    put(optional + 60, 0x200, 4);
    put(optional + 68, 2, 2);
    put(optional + 108, 16, 4);
    // The section table starts right after the optional header, whose size was given above as
    // 0xF0: 0x58 + 0xF0 = 0x148. Change one and the other has to follow.
    const size_t section = optional + 0xF0;
    std::memcpy(&image[section], ".text", 5);
    put(section + 8, 0x1000, 4);
    put(section + 12, 0x1000, 4);
    put(section + 16, 0x200, 4);
    // Raw data at file offset 0x200 with a size of 0x200 ends at 0x400, exactly the size of the
    // image, so this file does not count as cut short.
    put(section + 20, 0x200, 4);
    put(section + 36, 0x60000020, 4);
    image[0x200] = 0xC3;
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // on disk before a caller hands it to the tool.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
}

// check --html in the Windows build: the page holds the module and every
// check; one that cannot be written refuses the check and leaves no file.
TEST_F(ModhostExe, CheckWritesItsReportPageOrRefusesWithNoFile)
{
    const fs::path page = m_folder.Path() / "check.html";
    const RunResult run = RunTool({"check", Built("Module.sep"), "--html", page.string()});
    // Either code will do, because the timing check may fail on a busy machine and the page has to
    // be written in both cases.
    ASSERT_TRUE(run.exit_code == 0 || run.exit_code == EXIT_CHECK_FAILED) << run.err;
    const std::string text = ReadFile(page);
    // The page carries its data as JSON in this script element. The text must match the page's
    // markup character for character, or the data is not found.
    const std::string open = "<script type=\"application/json\" id=\"report-data\">";
    const size_t start = text.find(open);
    ASSERT_NE(start, std::string::npos);
    // Cuts out what lies between the opening tag and the next closing tag. If the closing tag were
    // missing, find would give npos, substr would run to the end of the page, and the parse would
    // yield a discarded value that the next assertion catches.
    const json data = json::parse(text.substr(start + open.size(), text.find("</script>", start) - start -
                                                                      open.size()),
                                  nullptr, false);
    ASSERT_TRUE(data.is_object());
    EXPECT_EQ(data.value("kind", ""), "check");
    EXPECT_EQ(data["checks"].size(), 17u);
    EXPECT_EQ(data["module"].value("name", ""), "Undulo");
    // The command gave neither option, so the replay line has to spell out the defaults in force,
    // level 1 and seed 1.
    EXPECT_NE(data.value("replay", "").find("--level 1 --seed 1"), std::string::npos);
    EXPECT_FALSE(data.value("version", "").empty());

    // The parent folder is deliberately not created. The tool has to refuse, and the last
    // assertion also makes sure that it did not create the folder itself.
    const fs::path missing = m_folder.Path() / "missing" / "check.html";
    const RunResult refused = RunTool({"check", Built("Module.sep"), "--html", missing.string()});
    EXPECT_EQ(refused.exit_code, EXIT_REFUSED);
    EXPECT_NE(refused.err.find("there is no folder"), std::string::npos) << refused.err;
    EXPECT_TRUE(refused.out.empty());
    EXPECT_FALSE(fs::exists(missing.parent_path()));
}

// One refused input. The path is handed to the tool as it stands and must come back in the error
// line.
struct BadInput {
    std::string path;
    std::string problem; // in the one line
};

TEST_F(ModhostExe, BadInputIsRefusedWithOneLineNamingTheFile)
{
    // The file has a library's extension but holds plain text, so the refusal has to come from the
    // content and not from the name.
    const fs::path text = m_folder.Path() / "notes.dll";
    std::ofstream(text) << "not a library";
    const fs::path wide = m_folder.Path() / "x64.dll";
    WriteSixtyFourBitDll(wide);
    const fs::path truncated = m_folder.Path() / "truncated.dll";
    // The first 20000 bytes of a real module keep its headers intact while the data they describe
    // is missing. This needs a module longer than 20000 bytes.
    std::ofstream(truncated, std::ios::binary) << ReadFile(Built("Module.dll")).substr(0, 20000);
    // The render commands share this output path. It is never created by the test, so its
    // existence would mean that a refused command wrote something.
    const std::string wav = (m_folder.Path() / "out.wav").string();
    const std::vector<BadInput> both = {
        {text.string(), "not a Windows DLL"},
        {wide.string(), "a 64-bit DLL"},
        {Built("not_a_module.dll"), "exports neither getModuleProperties and makeModule nor main"},
        {(m_folder.Path() / "missing.dll").string(), "no such file"},
        {m_folder.Path().string(), "a folder"},
        {Built("bad_load_crashes.dll"), "crashed while loading"},
        {truncated.string(), "damaged or cut short"},
    };
    // Crosses 7 inputs with 4 commands into 28 runs. The library path must stay at index 1 of each
    // command, since the loop below reads it from there.
    std::vector<std::vector<std::string>> commands;
    for (const BadInput &bad : both) {
        commands.push_back({"info", bad.path});
        commands.push_back({"check", bad.path});
        commands.push_back({"render", bad.path, "-o", wav});
        commands.push_back({"response", bad.path});
    }
    for (const auto &command : commands) {
        SCOPED_TRACE(command[0] + " " + command[1]);
        const RunResult run = RunTool(command);
        EXPECT_EQ(run.exit_code, EXIT_REFUSED);
        EXPECT_EQ(run.out, "");
        const std::vector<std::string> lines = Lines(run.err);
        // An assertion that stops the test, because the lines after it index the first element. It
        // also rules out a second message after the refusal.
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_NE(lines[0].find(command[1]), std::string::npos) << lines[0];
        // The system's words come with their placeholders filled.
        EXPECT_EQ(lines[0].find('%'), std::string::npos) << lines[0];
        EXPECT_FALSE(fs::exists(wav));
        // Finds the expected problem by comparing paths. The paths in the table are distinct, so
        // exactly one entry matches each command.
        for (const BadInput &bad : both) {
            if (bad.path == command[1]) {
                EXPECT_NE(lines[0].find(bad.problem), std::string::npos) << lines[0];
            }
        }
    }
}

// A library that never finishes loading: info and check give up on it with
// one line.
TEST_F(ModhostExe, ALibraryThatHangsWhileLoadingIsGivenUpOn)
{
    // The info command gets no --timeout and has to stop at a limit of its own, while check is
    // given 5 seconds. Both must use the same words for the problem.
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{"info", Built("bad_load_hangs.dll")},
          std::vector<std::string>{"check", Built("bad_load_hangs.dll"), "--timeout", "5"}}) {
        SCOPED_TRACE(command[0]);
        const RunResult run = RunTool(command);
        EXPECT_EQ(run.exit_code, EXIT_REFUSED);
        EXPECT_EQ(run.out, "");
        const std::vector<std::string> lines = Lines(run.err);
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_NE(lines[0].find("bad_load_hangs.dll': hung while loading: "), std::string::npos)
            << lines[0];
    }
}

// Calls the message function directly in the test process, without starting the tool.
TEST_F(ModhostExe, SystemMessagesComeWithTheirPlaceholdersFilled)
{
    // Windows says "%1 is not a valid Win32 application", wine "Bad EXE
    // format for %1".
    const std::string text = modhost::WindowsErrorText(ERROR_BAD_EXE_FORMAT, "C:\\x.dll");
    EXPECT_NE(text.find("C:\\x.dll"), std::string::npos) << text;
    EXPECT_EQ(text.find('%'), std::string::npos) << text;
    // ERROR_BAD_EXE_FORMAT is 193. The number must follow the system's words, which differ between
    // Windows and wine, so the error can be recognised under both.
    EXPECT_NE(text.find("(error 193)"), std::string::npos) << text;
}

// The search text has a line break and two spaces before the name and one space after it. A
// mention of "run" inside a sentence or a longer word therefore does not count as an entry.
TEST_F(ModhostExe, EveryCommandIsThere)
{
    const RunResult help = RunTool({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    // Each command's line in the list of subcommands.
    for (const std::string command : {"info", "render", "response", "run", "check"})
        EXPECT_NE(help.out.find("\n  " + command + " "), std::string::npos) << command << "\n" << help.out;
}

// The same commands as in modhost_cli_tests give the same samples: a render
// of each module (the filter's input noise and a sweep made by the tool) and
// patches of several modules.
TEST_F(ModhostExe, ReferenceRendersMatchTheLinuxBuildBitForBit)
{
    // The expected samples and commands live in the shared helper. This test supplies the two
    // modules, a folder for the output, a way to run the tool and a way to read a WAV file.
    modhost::reference_renders::ExpectReferenceRenders(
        Built("Module.sep"), Built("Module.dll"), m_folder.Path(),
        [](const std::vector<std::string> &args) { return RunTool(args); },
        [](const std::string &path) { return modhost::test_files::ReadWavFile(path); });
}

// The figures after a summary line's label: "notch: 1000.5 Hz, -128.43 dB".
std::vector<double> FiguresAfter(const std::string &out, const std::string &label)
{
    // The result is empty when no line starts with the label, so callers have to assert the size
    // before they index it.
    std::vector<double> figures;
    // The line break in front ties the label to the start of a line. A label on the very first
    // line of the output would not be found.
    const size_t at = out.find("\n" + label);
    if (at == std::string::npos)
        return figures;
    // If the last line has no line break, end is npos and the length below becomes huge, but
    // substr stops at the end of the text.
    const size_t end = out.find('\n', at + 1);
    std::string line = out.substr(at + 1 + label.size(), end - at - 1 - label.size());
    // Drops the text up to and including "):", because a number within the parentheses would
    // otherwise be returned as a figure.
    if (const size_t colon = line.find("):"); colon != std::string::npos)
        line = line.substr(colon + 2); // past the -3 dB line's reference
    const char *cursor = line.c_str();
    // Tries to read a number at each position. Where strtod consumes nothing, the cursor moves one
    // character on; otherwise it jumps past the number. The text " 1000.5 Hz, -128.43 dB" gives
    // 1000.5 and -128.43. Since strtod also reads "-inf", an infinitely deep notch would still
    // give a figure.
    while (*cursor != '\0') {
        char *after = nullptr;
        const double figure = std::strtod(cursor, &after);
        if (after == cursor) {
            ++cursor;
            continue;
        }
        figures.push_back(figure);
        cursor = after;
    }
    return figures;
}

TEST_F(ModhostExe, ResponseMeasuresTheFilterAsOnLinux)
{
    const std::string csv = (m_folder.Path() / "notch.csv").string();
    const RunResult notch = RunTool({"response", Built("Module.dll"), "--set", "Filter Type=Notch",
                                     "--set", "Center Freq=1000", "--set", "Bandwidth=1", "--csv", csv});
    ASSERT_EQ(notch.exit_code, 0) << notch.err;
    const std::vector<double> found = FiguresAfter(notch.out, "notch:");
    // Both the frequency and the level are indexed below, so two figures are required first.
    ASSERT_GE(found.size(), 2u) << notch.out;
    EXPECT_NEAR(found[0], 1000.0, 1.0);
    EXPECT_LT(found[1], -60.0);
    const std::vector<std::string> rows = Lines(ReadFile(csv));
    // One heading plus 65536 / 2 + 1 = 32769 data rows, the number of bins from DC up to and
    // including half the sample rate in a 65536-point transform. That makes 32770 lines.
    ASSERT_EQ(rows.size(), 1u + 65536 / 2 + 1);
    EXPECT_EQ(rows[0], "frequency_hz,magnitude_db,phase_deg");

    const RunResult low_pass = RunTool({"response", Built("Module.dll"), "--set", "Filter Type=LP",
                                        "--set", "Center Freq=1000", "--set", "Bandwidth=1.9"});
    ASSERT_EQ(low_pass.exit_code, 0) << low_pass.err;
    const std::vector<double> points = FiguresAfter(low_pass.out, "-3 dB points");
    // A low-pass falls through its -3 dB level once, so exactly one frequency is expected. A
    // second figure would also mean that text from the reference was read as a number.
    ASSERT_EQ(points.size(), 1u) << low_pass.out;
    EXPECT_NEAR(points[0], 1000.0, 20.0);
    EXPECT_NE(low_pass.out.find("3 dB below the gain at DC"), std::string::npos) << low_pass.out;
}

// Plots need Python with matplotlib, which this build does not start: one
// line says so and names the browser report, before any work.
TEST_F(ModhostExe, PlotIsRefusedWithOneLineAndNoFile)
{
    // A folder of its own, kept apart from the fixture's, so that being empty proves that no WAV,
    // plot or other file was written.
    const fs::path out = m_folder.Path() / "out";
    fs::create_directory(out);
    const std::string png = (out / "x.png").string();
    // For render and response, --plot takes the path of an image. For run it stands alone, and the
    // folder comes from -o.
    const std::vector<std::vector<std::string>> commands = {
        {"render", Built("Module.sep"), "-o", (out / "x.wav").string(), "--plot", png},
        {"response", Built("Module.dll"), "--plot", png},
        {"run", std::string(MODHOST_EXAMPLES_DIR) + "/tremolo.json", "-o", out.string(), "--plot"},
    };
    for (const auto &command : commands) {
        SCOPED_TRACE(command[0]);
        const RunResult run = RunTool(command);
        EXPECT_EQ(run.exit_code, EXIT_REFUSED);
        const std::vector<std::string> lines = Lines(run.err);
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_NE(lines[0].find("--plot: "), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("--html"), std::string::npos) << lines[0];
        EXPECT_TRUE(fs::is_empty(out));
    }
}

// A patch whose library is cut short is refused at its place in the patch.
TEST_F(ModhostExe, RunRefusesATruncatedLibraryAtItsPlace)
{
    const fs::path truncated = m_folder.Path() / "truncated.dll";
    std::ofstream(truncated, std::ios::binary) << ReadFile(Built("Module.dll")).substr(0, 20000);
    const fs::path patch = m_folder.Path() / "patch.json";
    // The patch names the library without a folder, and the cut file lies beside the patch.
    std::ofstream(patch) << R"({"modules": {"wah": {"library": "truncated.dll"}},
        "outputs": [{"file": "x.wav", "channels": ["wah.Output"]}]})";
    const RunResult run = RunTool({"run", patch.string(), "-o", (m_folder.Path() / "out").string()});
    EXPECT_EQ(run.exit_code, EXIT_REFUSED);
    const std::vector<std::string> lines = Lines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    // The place is written as a path through the patch's JSON, so a patch with several modules
    // shows which entry is at fault.
    EXPECT_NE(lines[0].find("/modules/wah/library: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("truncated.dll"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("damaged or cut short"), std::string::npos) << lines[0];
    // The test never creates this folder. Its absence shows that the refusal came before any
    // output was prepared.
    EXPECT_FALSE(fs::exists(m_folder.Path() / "out"));
}

// The processes whose parent is `parent`, each opened to be waited on.
std::vector<HANDLE> ChildrenOf(DWORD parent)
{
    // The caller owns the returned handles and must close each of them.
    std::vector<HANDLE> children;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    // A failed snapshot is reported by this value and not by null. The empty result looks the same
    // as having no children, which suits a caller that asks again.
    if (snapshot == INVALID_HANDLE_VALUE)
        return children;
    PROCESSENTRY32 entry = {};
    // Process32First fails unless the structure's size has been filled in beforehand.
    entry.dwSize = sizeof entry;
    // A process that ended after the snapshot was taken cannot be opened and is left out. The
    // rights asked for match the later use: waiting for its end, reading its processor time and
    // terminating it.
    for (bool more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        if (entry.th32ParentProcessID == parent)
            if (HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE,
                                           FALSE, entry.th32ProcessID))
                children.push_back(child);
    CloseHandle(snapshot);
    return children;
}

// Adds kernel and user time. A failed query gives 0, so the caller takes that process for one that
// is not spinning.
double CpuSeconds(HANDLE process)
{
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(process, &created, &ended, &kernel, &user))
        return 0.0;
    // Joins the two 32-bit halves and scales from units of 100 ns, so 2000000 units give 0.2 s.
    // The cast has to come before the shift, because shifting a 32-bit value by 32 bits is
    // undefined.
    auto seconds = [](FILETIME time) {
        return (static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime) * 1e-7;
    };
    return seconds(kernel) + seconds(user);
}

TEST_F(ModhostExe, AHangingCheckDiesWithTheToolWhenTheToolIsKilled)
{
    // The limit of 600 seconds is far beyond the waits in this test, so the check cannot end
    // through the tool's own timeout and hide a child that was left behind.
    ToolProcess tool({"check", Built("bad_hangs.dll"), "--timeout", "600"});
    ASSERT_TRUE(tool.Started());
    // The check that spins, not the quick look at the library before it.
    HANDLE spinning = nullptr;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (spinning == nullptr && std::chrono::steady_clock::now() < give_up) {
        // Each round opens new handles. The one kept in spinning is closed at the end of the test,
        // and the others are closed here, including those seen after the match in the same round.
        for (HANDLE child : ChildrenOf(tool.Id())) {
            // Having used 0.2 s of processor time tells the spinning check from a short-lived
            // child. Elapsed time would not, since a child may just be waiting.
            if (spinning == nullptr && CpuSeconds(child) >= 0.2)
                spinning = child;
            else
                CloseHandle(child);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(spinning, nullptr) << "no check started";
    // TerminateProcess gives the tool no chance to clean up, so the child's end cannot depend on
    // code that the tool runs on its way out.
    TerminateProcess(tool.Process(), 9);
    tool.Wait();
    // The handle was opened while the child was alive and keeps referring to that process even if
    // its id is given to another one.
    const bool gone = WaitForSingleObject(spinning, 10000) == WAIT_OBJECT_0;
    // Ends a surviving child before the verdict, so that a failing test does not leave a process
    // using up a processor.
    if (!gone)
        TerminateProcess(spinning, 1);
    CloseHandle(spinning);
    EXPECT_TRUE(gone) << "the check still runs";
}

} // namespace

// ---- warnings, formats and what patches can say, as on Linux ----

namespace {

// Returns the warnings in the order printed, without their prefix. The prefix is 18 characters
// long, which is the offset cut off, so changing one means changing the other. Lines that do not
// start with it are ignored.
std::vector<std::string> WarningLines(const std::string &err)
{
    std::vector<std::string> warnings;
    for (const std::string &line : Lines(err))
        if (line.rfind("modhost: warning: ", 0) == 0)
            warnings.push_back(line.substr(18));
    return warnings;
}

} // namespace

TEST_F(ModhostExe, RenderWarnsAndWritesTheFormatAsked)
{
    const std::string wav = (m_folder.Path() / "lfo.wav").string();
    const RunResult idle = RunTool({"render", Built("Module.sep"), "--seconds", "0.1", "-o", wav});
    ASSERT_EQ(idle.exit_code, 0) << idle.err;
    // Compares the whole list, so an additional warning fails the test as well as a missing one.
    EXPECT_EQ(WarningLines(idle.err),
              std::vector<std::string>{"\"Out\" is silent throughout: Undulo at or below 0.1 Hz "
                                       "passes In x Offset, and its \"Freq\" stays at 0.001 Hz "
                                       "(its default) while \"Offset\" is 0"});
    // Depth 15 gives a square wave with a peak of 1.5, and 20 log10(1.5) is about 3.5 dB. Each
    // sample lies beyond full scale, so at 44100 Hz all 0.5 x 44100 = 22050 are clipped. The run
    // writes over the first render's file.
    const RunResult loud = RunTool({"render", Built("Module.sep"), "--set", "Wave=square", "--set",
                                    "Freq=100", "--set", "Depth=15", "--seconds", "0.5", "--format",
                                    "pcm16", "-o", wav});
    ASSERT_EQ(loud.exit_code, 0) << loud.err;
    EXPECT_EQ(WarningLines(loud.err),
              (std::vector<std::string>{
                  "\"Out\" goes above 0 dBFS: it peaks at +3.5 dBFS (1.5) at 0.000 s (sample 0)",
                  "\"Depth\" is 15, outside its range 0 to 10",
                  wav + ": 22050 sample(s) beyond -1 to 1 clipped to full scale in pcm16 (the "
                        "float format keeps them)"}));
    const modhost::test_files::Wav file = modhost::test_files::ReadWavFile(wav);
    EXPECT_EQ(file.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_EQ(file.frames, 22050);
    EXPECT_GT(file.samples[0], 0.99f); // clipped, not wrapped round
}

TEST_F(ModhostExe, RunChangesAListPlugAndRampsAsOnLinux)
{
    const fs::path patch = m_folder.Path() / "patch.json";
    // At 1000 samples a second, 0.6 s gives 600 frames. The change at 0.25 s falls on frame 250,
    // inside the 64-frame block from 192 to 255, so it has to take effect within a block. The
    // modules are named without a folder and are not placed beside the patch.
    std::ofstream(patch) << R"({"rate": 1000, "block": 64, "seconds": 0.6,
      "modules": {"lfo": {"library": "Module.sep", "set": {"Freq": 10, "Depth": 10}},
                  "spare": {"library": "Module.dll"}},
      "changes": [{"at": 0.25, "plug": "lfo.Wave", "value": "square"},
                  {"at": 0.4, "plug": "lfo.Depth", "value": 5, "over": 0.1}],
      "outputs": [{"file": "a.wav", "channels": ["lfo.Out"]}]})";
    const fs::path out = m_folder.Path() / "out";
    const fs::path report = m_folder.Path() / "report.json";
    const RunResult run = RunTool({"run", patch.string(), "-o", out.string(), "--report",
                                   report.string(), "--format", "pcm24"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(WarningLines(run.err),
              std::vector<std::string>{"module \"spare\": its output goes nowhere (no connection "
                                       "or output file reads it)"});
    const json numbers = json::parse(ReadFile(report), nullptr, false);
    ASSERT_TRUE(numbers.is_object());
    EXPECT_EQ(numbers["format"], "pcm24");
    ASSERT_EQ(numbers["warnings"].size(), 1u);
    EXPECT_EQ(numbers["warnings"][0]["kind"], "unused_output");
    const modhost::test_files::Wav wav = modhost::test_files::ReadWavFile(out / "a.wav");
    EXPECT_EQ(wav.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    ASSERT_EQ(wav.frames, 600);
    // A 100-sample cycle: the sine until frame 250, then the square's second
    // half; the ramp takes Depth from 1 to 0.5 over frames 400 to 500.
    EXPECT_GT(wav.samples[249], 0.0f);
    // Frame 249 lies 49 samples into its cycle, where the sine is sin(2 pi x 0.49), about 0.063:
    // just above zero, which a square wave would not give.
    EXPECT_LT(wav.samples[249], 0.1f);
    // The very next frame must already show the square wave. A change put off to the next block
    // would still give a sine value near 0 here. Full negative scale is exact in 24 bits, so no
    // tolerance is needed.
    EXPECT_EQ(wav.samples[250], -1.0f);
    EXPECT_NEAR(wav.samples[300], 1.0f, 1e-6f); // full scale, one step below 1
    // Frame 450 is halfway through the ramp, where the level is 0.75, and in the negative half of
    // the cycle.
    EXPECT_NEAR(wav.samples[450], -0.75f, 1e-6f);
    // The ramp has ended and a new cycle begins in its positive half, at the final level of 0.5.
    EXPECT_NEAR(wav.samples[500], 0.5f, 1e-6f);
}

TEST_F(ModhostExe, BadOutputNamesFormatsAndRepeatedSetsAreRefused)
{
    const fs::path out = m_folder.Path() / "out";
    fs::create_directory(out);
    const std::string wav = (out / "x.wav").string();
    // Pairs a command with the words its refusal must contain. The second and third name a valid
    // WAV path, so the folder stays empty only if the options are judged before the file is
    // opened.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"render", Built("Module.sep"), "-o", (out / "x.mp3").string()}, "modhost writes WAV files only"},
        {{"render", Built("Module.sep"), "-o", wav, "--format", "pcm8"}, "--format pcm8: expected float, pcm24 or pcm16"},
        {{"render", Built("Module.sep"), "-o", wav, "--set", "Freq=5", "--set", "Freq=6"},
         "--set Freq=6: plug \"Freq\" is already set by --set Freq=5"},
    };
    for (const auto &[command, message] : cases) {
        SCOPED_TRACE(message);
        const RunResult run = RunTool(command);
        EXPECT_EQ(run.exit_code, EXIT_REFUSED);
        const std::vector<std::string> lines = Lines(run.err);
        ASSERT_EQ(lines.size(), 1u) << run.err;
        EXPECT_NE(lines[0].find(message), std::string::npos) << lines[0];
        EXPECT_TRUE(fs::is_empty(out));
    }
}
