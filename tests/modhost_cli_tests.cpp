// The modhost tool from the outside: it runs as a child process on the built
// LFO and filter libraries, and its WAV files are read back with libsndfile.
// The parsing of the host's texts is also tested directly.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "cli_reference_renders.h"
#include "plug_values.h"
#include "v2_host.h"

using namespace modhost;
using namespace modhost::cli_harness;

namespace {

// The file of the shared library that holds `function`: a real library that
// is no module.
std::string LibraryOf(void *function)
{
    Dl_info info{};
    // dladdr returns 0 when no loaded object holds the address, and then info is not read. An
    // empty string therefore means that the library could not be found, and callers must test for
    // it before using the path.
    return dladdr(function, &info) && info.dli_fname ? info.dli_fname : "";
}

// One command line that the tool must refuse. The message goes through the same placeholder
// replacement as the arguments, so an expected text may hold $ROOT where the tool prints the real
// path.
struct Refusal {
    std::vector<std::string> args; // $LIB, $OUT and $ROOT are replaced
    std::string message;           // part of the one line on stderr
};

// Every test gets a fresh folder: `out/` receives the tool's files and must
// hold nothing else.
class ModhostCli : public ::testing::Test {
protected:
    // The output folder is a child of the test's root, so a test can put its input files in the
    // root without upsetting the checks that list what the tool left in the output folder.
    void SetUp() override { fs::create_directory(Out()); }

    fs::path Out() const { return m_root / "out"; }
    static std::string Lfo() { return ExecutableDir() + "Module.sep"; }
    static std::string Filter() { return ExecutableDir() + "Module.dll"; }
    // The filter's own tests assert this and so fail when the library is absent. The test of
    // refused streams only leaves out its filter cases.
    static bool HaveFilter() { return fs::exists(Filter()); }

    RunResult Run(const std::vector<std::string> &args) { return RunTool(args); }

    RunResult Render(std::vector<std::string> args, const std::string &output = "lfo.wav")
    {
        return RenderWith(Lfo(), std::move(args), output);
    }
    RunResult RenderFilter(std::vector<std::string> args)
    {
        return RenderWith(Filter(), std::move(args), "filter.wav");
    }
    // Puts the caller's options between the command with its library and the output path:
    // {"--set", "Freq=441"} becomes render LIB --set Freq=441 -o OUT/lfo.wav. Callers pass options
    // only, never the command or -o.
    RunResult RenderWith(const std::string &library, std::vector<std::string> args,
                         const std::string &output)
    {
        args.insert(args.begin(), {"render", library});
        args.insert(args.end(), {"-o", (Out() / output).string()});
        return Run(args);
    }

    // Each case refused with one line on stderr naming the bad input, and no file.
    template <class Replace>
    void ExpectRefusals(const std::vector<Refusal> &cases, Replace replaced);

    // Must stay declared before m_root. Members are initialised in order of declaration, and
    // m_root takes its value from this folder's path.
    TempFolder m_folder{"modhost-cli"};
    const fs::path m_root = m_folder.Path();
};

// ---- info ----

TEST_F(ModhostCli, InfoShowsTheModuleTextsAndEveryPlug)
{
    const RunResult result = Run({"info", Lfo()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find("Undulo v.1.0"), std::string::npos);
    EXPECT_NE(result.out.find("ZEM Undulo"), std::string::npos);

    // Each plug's row: its name, then direction, datatype, default, range.
    const std::map<std::string, std::vector<std::string>> rows = {
        {"\"In\"", {"in", "sample", "10"}},
        {"\"Depth\"", {"in", "sample", "5", "0 to 10"}},
        {"\"Offset\"", {"in", "sample", "0", "0 to 10"}},
        {"\"Freq\"", {"in", "sample", ".001", "0.0001 to 20"}},
        {"\"Phase\"", {"in", "sample", "0", "0 to 360"}},
        {"\"Wave\"", {"in", "list", "sine (0)", "sine=0, triangle=1, square=2"}},
        {"\"Out\"", {"out", "sample"}},
        {"\"Freq scale\"", {"setting", "list", "Hz (0)", "Hz=0, kHz=1"}},
    };
    std::istringstream lines(result.out);
    std::map<std::string, std::string> found;
    for (std::string line; std::getline(lines, line);)
        for (const auto &[name, cells] : rows)
            if (line.find(name) != std::string::npos)
                found[name] = line;
    for (const auto &[name, cells] : rows) {
        ASSERT_TRUE(found.count(name)) << "no row for " << name << " in\n" << result.out;
        size_t at = found[name].find(name);
        for (const std::string &cell : cells) {
            at = found[name].find(cell, at);
            EXPECT_NE(at, std::string::npos) << name << " row lacks " << cell << ": " << found[name];
        }
    }
}

TEST_F(ModhostCli, HelpExplainsEachCommand)
{
    // Each pair holds the arguments and then the words that their help text must contain, in any
    // order.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{"--help"}, {"info", "render"}},
        {{"info", "--help"}, {"LIB"}},
        {{"render", "--help"}, {"--set", "NAME=VALUE", "--rate", "--block", "--seconds", "-o",
                                "one tenth", "Wave=triangle"}},
    };
    for (const auto &[args, words] : cases) {
        const RunResult result = Run(args);
        EXPECT_EQ(result.exit_code, 0) << args.back();
        for (const std::string &word : words)
            EXPECT_NE(result.out.find(word), std::string::npos) << args[0] << " help lacks " << word;
    }
}

// The one version set in CMake: --version prints it, and each JSON report
// names the modhost that wrote it, beside its own figures.
TEST_F(ModhostCli, VersionIsPrintedAndCarriedByEveryJsonReport)
{
    const RunResult version = Run({"--version"});
    EXPECT_EQ(version.exit_code, 0) << version.err;
    EXPECT_EQ(version.out, "modhost " MODHOST_VERSION "\n");
    EXPECT_NE(Run({"--help"}).out.find("--version"), std::string::npos);

    const RunResult check = Run({"check", Filter(), "--json", "-"});
    const nlohmann::json check_report = nlohmann::json::parse(check.out, nullptr, false);
    ASSERT_TRUE(check_report.is_object()) << check.out << check.err;
    EXPECT_EQ(check_report.value("modhost_version", ""), MODHOST_VERSION);
    EXPECT_EQ(check_report["version"], 1) << "the library's interface version stays beside it";

    const fs::path patch = m_root / "patch.json";
    std::ofstream(patch) << R"({"seconds": 0.01, "modules": {"lfo": {"library": ")" << Lfo()
                         << R"("}}, "outputs": [{"file": "lfo.wav", "channels": ["lfo.Out"]}]})";
    const fs::path report_path = m_root / "report.json";
    const RunResult run = Run({"run", patch.string(), "-o", Out().string(), "--report",
                               report_path.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const nlohmann::json run_report = nlohmann::json::parse(ReadFile(report_path), nullptr, false);
    ASSERT_TRUE(run_report.is_object());
    EXPECT_EQ(run_report.value("modhost_version", ""), MODHOST_VERSION);
}

// ---- render ----

TEST_F(ModhostCli, RendersA441HzSquareAsFloatWav)
{
    // Depth and In are displayed as 10, which reaches the module as a sample of 1, and Offset is
    // 0, so the square swings between exactly +1 and -1.
    const RunResult result = Render(
        {"--set", "Wave=square", "--set", "Freq=441", "--set", "Depth=10", "--set", "Offset=0",
         "--set", "In=10", "--rate", "44100", "--seconds", "1"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const Wav wav = ReadWav(Out() / "lfo.wav");
    EXPECT_EQ(wav.rate, 44100);
    EXPECT_EQ(wav.channels, 1);
    // Stops the test here on a wrong length, because the loops below index the samples directly.
    // The highest index they use is 44099, the last frame of one second.
    ASSERT_EQ(wav.frames, 44100);
    // 441 Hz at 44100 is a 100-sample cycle: +1 for 50 samples, then -1.
    for (int64_t i : {0, 1, 49, 100, 149, 44000, 44049})
        EXPECT_EQ(wav.samples[i], 1.0f) << "sample " << i;
    for (int64_t i : {50, 99, 150, 44050, 44099})
        EXPECT_EQ(wav.samples[i], -1.0f) << "sample " << i;
    // Listing the whole folder also proves that no temporary file stays behind after a successful
    // render.
    EXPECT_EQ(FolderEntries(Out()), std::vector<std::string>{"lfo.wav"});
}

// One render and what its file must hold. The map goes from frame index to expected sample, so a
// case lists only the frames that tell right from wrong, and each index must be below the expected
// frame count.
struct RenderCase {
    const char *what;
    std::vector<std::string> args;
    int rate;
    int64_t frames;
    std::map<int64_t, float> samples;
};

TEST_F(ModhostCli, DisplayedValuesReachTheModuleAsSamples)
{
    // The indices follow from rate divided by frequency. At 22050 samples per second, 441 Hz is a
    // 50-sample cycle, so frame 10999 is place 49 of its cycle and negative, while frame 11024 is
    // place 24 and positive. Those 11025 frames in blocks of 100 make 110 full blocks and a last
    // one of 25, which tests the short final block.
    const std::vector<RenderCase> cases = {
        {"unset inputs take their defaults: Depth 5, In 10 give +-0.5",
         {"--set", "Wave=square", "--set", "Freq=441"}, 44100, 44100, {{0, 0.5f}, {50, -0.5f}}},
        {"a control sample is one tenth: Depth=1 In=10 give +-0.1",
         {"--set", "Wave=square", "--set", "Freq=441", "--set", "Depth=1", "--set", "In=10"},
         44100, 44100, {{0, 0.1f}, {50, -0.1f}}},
        {"a choice by its number", {"--set", "Wave=2", "--set", "Freq=441", "--set", "Depth=10"},
         44100, 44100, {{0, 1.0f}, {50, -1.0f}}},
        {"a setting with a space in its name",
         {"--set", "Freq scale=kHz", "--set", "Freq=0.441", "--set", "Wave=square", "--set",
          "Depth=10"},
         44100, 44100, {{0, 1.0f}, {50, -1.0f}, {100, 1.0f}}},
        {"triangle, 2 Hz at 800 per second: a 400-sample cycle",
         {"--set", "Wave=triangle", "--set", "Freq=2", "--set", "Depth=10", "--rate", "800"}, 800,
         800, {{0, 0.0f}, {50, 0.5f}, {100, 1.0f}, {200, 0.0f}, {300, -1.0f}, {450, 0.5f}}},
        {"rate, a block that does not divide the length, and half a second",
         {"--set", "Wave=square", "--set", "Freq=441", "--set", "Depth=10", "--rate", "22050",
          "--block", "100", "--seconds", "0.5"},
         22050, 11025, {{0, 1.0f}, {25, -1.0f}, {50, 1.0f}, {10999, -1.0f}, {11024, 1.0f}}},
        {"negative values", {"--set", "Depth=0", "--set", "Offset=-5", "--set", "Freq=441"}, 44100,
         44100, {{0, -0.5f}, {44099, -0.5f}}},
        {"the default frequency idles: In x Offset", {}, 44100, 44100, {{0, 0.0f}, {44099, 0.0f}}},
        {"zero seconds: an empty file", {"--seconds", "0"}, 44100, 0, {}},
    };
    for (const RenderCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case writes to the same file name, so from the second case on the render also has
        // to replace the file of the one before.
        const RunResult result = Render(c.args);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        const Wav wav = ReadWav(Out() / "lfo.wav");
        EXPECT_EQ(wav.rate, c.rate);
        EXPECT_EQ(wav.channels, 1);
        ASSERT_EQ(wav.frames, c.frames);
        for (const auto &[index, sample] : c.samples)
            EXPECT_EQ(wav.samples[static_cast<size_t>(index)], sample) << "sample " << index;
    }
}

// The WAV files of these commands are stored as hashes, which the Windows
// build under wine must match too (modhost_exe_tests).
TEST_F(ModhostCli, ReferenceRendersAreWrittenBitForBit)
{
    modhost::reference_renders::ExpectReferenceRenders(
        Lfo(), Filter(), m_root, [this](const std::vector<std::string> &args) { return Run(args); },
        [](const std::string &path) { return ReadWav(path); });
}

TEST_F(ModhostCli, ReplacesAnExistingFileOnSuccess)
{
    // The stream is a temporary, destroyed at the end of this statement, so the old text is
    // written and the file closed before the tool starts.
    std::ofstream(Out() / "lfo.wav") << "old";
    ASSERT_EQ(Render({"--seconds", "0.01"}).exit_code, 0);
    // 0.01 seconds at the default 44100 samples per second is 441 frames. Reading them back shows
    // that the old text is gone and not merely overwritten at its start.
    EXPECT_EQ(ReadWav(Out() / "lfo.wav").frames, 441);
    EXPECT_EQ(FolderEntries(Out()), std::vector<std::string>{"lfo.wav"});
}

// ---- refusals ----

template <class Replace>
void ModhostCli::ExpectRefusals(const std::vector<Refusal> &cases, Replace replaced)
{
    // The cases share one output folder, which is not emptied between them. A file left by one
    // case therefore makes the later ones fail too, and the first failure is the one to look at.
    for (const Refusal &c : cases) {
        std::vector<std::string> args;
        std::string shown;
        for (const std::string &arg : c.args) {
            args.push_back(replaced(arg));
            shown += " " + arg;
        }
        // The trace shows the placeholders as written in the table, which makes the failing case
        // easy to find there.
        SCOPED_TRACE("modhost" + shown);
        const RunResult result = Run(args);
        EXPECT_GT(result.exit_code, 0);
        EXPECT_EQ(result.out, "");
        // Searching backwards from position 0 can match only at the very start, so this tests for
        // a prefix.
        EXPECT_EQ(result.err.rfind("modhost: ", 0), 0u) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_NE(result.err.find(replaced(c.message)), std::string::npos) << result.err;
        // Covers temporary files as well as the finished one: a refused request may not leave
        // anything in the output folder.
        EXPECT_TRUE(FolderEntries(Out()).empty());
    }
}

TEST_F(ModhostCli, RefusesBadInputWithOneMessageAndNoFile)
{
    std::ofstream(m_root / "text.sep") << "not a library";
    // A library cut short: loading it here ends in SIGBUS.
    std::ofstream(m_root / "truncated.dll", std::ios::binary) << ReadFile(Filter()).substr(0, 20000);
    ASSERT_NE(LibraryOf(reinterpret_cast<void *>(&cbrt)), "");
    const std::vector<std::string> render = {"render", "$LIB", "-o", "$OUT"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = render;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    const std::vector<Refusal> cases = {
        {with({"--set", "Nope=1"}), "no plug \"Nope\"; its plugs: In, Depth"},
        {with({"--set", "freq=5"}), "no plug \"freq\""},
        {with({"--set", "Freq=abc"}), "--set Freq=abc: \"abc\" is not a number"},
        {with({"--set", "Freq=5V"}), "\"5V\" is not a number"},
        {with({"--set", "Freq=1e40"}), "\"1e40\" is too large"},
        {with({"--set", "Wave=saw"}), "\"saw\" is not a choice of plug \"Wave\"; choices: sine, triangle, square"},
        {with({"--set", "Wave=7"}), "\"7\" is not a choice of plug \"Wave\""},
        {with({"--set", "Freq scale=MHz"}), "choices: Hz, kHz"},
        {with({"--set", "Out=1"}), "\"Out\" is an output"},
        {with({"--set", "Freq"}), "--set Freq: expected NAME=VALUE"},
        {with({"--rate", "0"}), "--rate 0:"},
        {with({"--rate", "-44100"}), "--rate -44100:"},
        {with({"--rate", "nan"}), "--rate nan:"},
        {with({"--rate", "inf"}), "--rate inf:"},
        {with({"--rate", "fast"}), "--rate fast:"},
        {with({"--rate", "44100.5"}), "--rate 44100.5: the sample rate must be a whole number"},
        {with({"--rate", "1e9"}), "--rate 1e9:"},
        {with({"--block", "0"}), "--block 0:"},
        {with({"--block", "-1"}), "--block -1:"},
        {with({"--block", "2000000"}), "--block 2000000:"},
        {with({"--block", "99999999999999999999"}), "--block 99999999999999999999:"},
        {with({"--block", "1.5"}), "--block 1.5:"},
        {with({"--seconds", "-1"}), "--seconds -1: the length must not be negative"},
        {with({"--seconds", "nan"}), "--seconds nan:"},
        {with({"--seconds", "long"}), "--seconds long:"},
        {with({"--seconds", "1e12"}), "--seconds 1e12: 1 channel(s) at 44100"},
        {{"render", "$ROOT/none.sep", "-o", "$OUT"}, "none.sep"},
        {{"render", "$ROOT/text.sep", "-o", "$OUT"}, "text.sep"},
        {{"render", "$LIBM", "-o", "$OUT"},
         "': not a module library: it exports neither getModuleProperties and makeModule nor main"},
        {{"info", "$ROOT/none.sep"}, "none.sep"},
        // Its crash is the child's, looking at it first: a signal ("crashed
        // while loading"), or the sanitizers' report and exit ("failed").
        {{"info", "$BUILT/bad_load_crashes.dll"}, "bad_load_crashes.dll': "},
        {{"info", "$BUILT/bad_load_crashes.dll"}, " while loading: "},
        {{"check", "$BUILT/bad_load_crashes.dll"}, " while loading: "},
        // Its headers name more than the file holds: refused before the
        // loader, which would crash on it.
        {{"info", "$ROOT/truncated.dll"}, "truncated.dll': damaged or cut short: "},
        {{"render", "$ROOT/truncated.dll", "-o", "$OUT"}, "truncated.dll': damaged or cut short: "},
        {{"response", "$ROOT/truncated.dll"}, "truncated.dll': damaged or cut short: "},
        {{"render", "$BUILT/bad_load_crashes.dll", "-o", "$OUT"}, " while loading: "},
        {{"render", "$LIB", "-o", "$ROOT/out/missing/lfo.wav"}, "cannot write '$ROOT/out/missing/lfo.wav'"},
        {{"render", "$LIB", "-o", "$ROOT/out"}, "it names a folder"},
        {{"render", "$LIB"}, "--output is required"},
        {with({"--bogus"}), "--bogus"},
        {{"play", "$LIB"}, "unknown command 'play'"},
        {{}, "a command is required"},
    };
    auto replaced = [&](std::string text) {
        // $LIBM before $LIB, which it begins with.
        const std::vector<std::pair<std::string, std::string>> names = {
            {"$LIBM", LibraryOf(reinterpret_cast<void *>(&cbrt))},
            {"$LIB", Lfo()}, {"$OUT", (Out() / "lfo.wav").string()}, {"$ROOT", m_root.string()},
            {"$BUILT", fs::path(ToolPath()).parent_path().string()}};
        for (const auto &[name, value] : names)
            for (size_t at; (at = text.find(name)) != std::string::npos;)
                text.replace(at, name.size(), value);
        return text;
    };
    ExpectRefusals(cases, replaced);
}

TEST_F(ModhostCli, FailedRenderLeavesAnExistingFileAlone)
{
    // The old content has to survive byte for byte, so a render may not open or empty the target
    // before its arguments have been accepted.
    std::ofstream(Out() / "lfo.wav") << "old";
    EXPECT_NE(Render({"--set", "Wave=saw"}).exit_code, 0);
    EXPECT_EQ(ReadFile(Out() / "lfo.wav"), "old");
    EXPECT_EQ(FolderEntries(Out()), std::vector<std::string>{"lfo.wav"});
}

TEST_F(ModhostCli, InterruptedRenderRemovesItsTemporaryFile)
{
    // Long enough that it is still writing when the signal comes.
    ToolProcess tool({"render", Lfo(), "--rate", "1", "--seconds", "100000000", "--block", "1",
                      "-o", (Out() / "lfo.wav").string()});
    ASSERT_TRUE(tool.Started());
    // A file in the output folder proves that the render has begun to write. A signal sent earlier
    // could end the tool before it had anything to remove, and the test would pass without testing
    // the cleanup.
    const bool started = PollUntil([&] { return !FolderEntries(Out()).empty(); });
    kill(tool.Pid(), SIGTERM);
    const RunResult result = tool.Wait();
    // Checked only after the signal and the wait, so that the long render is ended even when the
    // file never appeared.
    EXPECT_TRUE(started);
    // The cleanup may not turn the signal into an ordinary exit: whoever started the tool must
    // still see that SIGTERM ended it.
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_TRUE(FolderEntries(Out()).empty());
}

// ---- streamed inputs, on the LFO (no filter needed) ----

// With the LFO idling at its default frequency its output is In x Offset;
// Offset=10 makes that In itself, so the file shows what --in fed.
TEST_F(ModhostCli, InFeedsASampleInputBlockByBlock)
{
    // Three stereo frames, with the samples of the two channels in turn. The second channel holds
    // 9 throughout, a value that none of the cases expects, so reading the wrong channel or mixing
    // the two shows at once.
    WriteWav(m_root / "in.wav", 44100, 2, {0.25f, 9.0f, -0.75f, 9.0f, 0.5f, 9.0f});
    WriteWav(m_root / "in48k.wav", 48000, 1, {0.25f});
    // The block sizes are chosen against the signal. With blocks of 3, frame 3 opens the second
    // block, so an impulse repeated in each block would show there. A 441 Hz sine at 44100 has a
    // 100-sample cycle, which blocks of 7 do not divide, so a phase restarted at a block edge
    // would miss the peaks at 25, 75 and 125.
    const std::vector<RenderCase> cases = {
        {"impulse: 1, then zeros, across blocks",
         {"--in", "In=impulse", "--block", "3"}, 44100, 441, {{0, 1.0f}, {1, 0.0f}, {3, 0.0f}, {440, 0.0f}}},
        {"sine:441 of amplitude 0.5, phase continuing over blocks",
         {"--in", "In=sine:441", "--block", "7"}, 44100, 441, {{0, 0.0f}, {25, 0.5f}, {75, -0.5f}, {125, 0.5f}}},
        {"a WAV file: its first channel, then silence",
         {"--in", "In=" + (m_root / "in.wav").string()}, 44100, 441,
         {{0, 0.25f}, {1, -0.75f}, {2, 0.5f}, {3, 0.0f}, {440, 0.0f}}},
        {"a WAV file at another rate, when the render takes that rate",
         {"--in", "In=" + (m_root / "in48k.wav").string(), "--rate", "48000"}, 48000, 480, {{0, 0.25f}, {1, 0.0f}}},
    };
    for (const RenderCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        // 0.01 seconds gives 441 frames at 44100 and 480 at 48000, which are the lengths the cases
        // expect.
        args.insert(args.end(), {"--set", "Offset=10", "--seconds", "0.01"});
        const RunResult result = Render(args);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        const Wav wav = ReadWav(Out() / "lfo.wav");
        EXPECT_EQ(wav.rate, c.rate);
        ASSERT_EQ(wav.frames, c.frames);
        for (const auto &[index, sample] : c.samples)
            EXPECT_NEAR(wav.samples[static_cast<size_t>(index)], sample, 1e-6) << "sample " << index;
    }
}

TEST_F(ModhostCli, NoiseIsTheSameOnEveryRunAndStaysBelowMinus6Dbfs)
{
    std::vector<float> runs[2];
    for (std::vector<float> &run : runs) {
        ASSERT_EQ(Render({"--in", "In=noise", "--set", "Offset=10", "--seconds", "0.1"}).exit_code, 0);
        run = ReadWav(Out() / "lfo.wav").samples;
    }
    // Two empty renders would compare equal, so the length has to be settled first: 0.1 seconds at
    // 44100 is 4410 frames.
    ASSERT_EQ(runs[0].size(), 4410u);
    EXPECT_EQ(runs[0], runs[1]);
    float peak = 0.0f;
    double sum = 0.0;
    for (float sample : runs[0]) {
        peak = std::max(peak, std::fabs(sample));
        sum += sample;
    }
    // -6 dBFS is about half of full scale. The lower bound below keeps a source that is silent or
    // much too quiet from passing.
    EXPECT_LE(peak, 0.5f);
    EXPECT_GT(peak, 0.45f);
    EXPECT_LT(std::fabs(sum / 4410.0), 0.02) << "no offset";
}

// Offset streams while In stays at its default 10 (a sample of 1): the file
// is the Offset sample itself, one tenth of the swept displayed value.
TEST_F(ModhostCli, SweepMovesAPlugBetweenTwoDisplayedValues)
{
    // The sweep reaches its end at frame 800, one second in. Halfway, the linear sweep from 0 to
    // 10 shows 5, a sample of 0.5, while the geometric one from 1 to 10 shows the square root of
    // 10, a sample of 0.3162. At 2 Hz a cycle is 400 frames, so the sine-shaped sweep is at TO on
    // frame 200 and back at FROM on frame 400.
    const std::vector<RenderCase> cases = {
        {"linear when an end is 0", {"--sweep", "Offset=0:10"}, 800, 801,
         {{0, 0.0f}, {400, 0.5f}, {800, 1.0f}}},
        {"geometric when both ends are above 0", {"--sweep", "Offset=1:10"}, 800, 801,
         {{0, 0.1f}, {400, 0.316227766f}, {800, 1.0f}}},
        {"downwards", {"--sweep", "Offset=10:-10"}, 800, 801, {{0, 1.0f}, {400, 0.0f}, {800, -1.0f}}},
        {"sine-shaped at 2 Hz: from FROM to TO and back", {"--sweep", "Offset=0:10:2"}, 800, 801,
         {{0, 0.0f}, {100, 0.5f}, {200, 1.0f}, {400, 0.0f}, {600, 1.0f}}},
    };
    for (const RenderCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        // 1.00125 seconds at 800 per second is 801 frames, one more than a second, so that frame
        // 800 exists. In blocks of 64 that is 12 full blocks and a last one of 33, so the sweep
        // has to carry on across block edges.
        args.insert(args.end(), {"--rate", "800", "--seconds", "1.00125", "--block", "64"});
        const RunResult result = Render(args);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        const Wav wav = ReadWav(Out() / "lfo.wav");
        ASSERT_EQ(wav.frames, c.frames);
        for (const auto &[index, sample] : c.samples)
            EXPECT_NEAR(wav.samples[static_cast<size_t>(index)], sample, 1e-5) << "sample " << index;
    }
}

// ---- the version-1 filter ----

TEST_F(ModhostCli, InfoShowsTheFilterAsAVersion1Module)
{
    ASSERT_TRUE(HaveFilter()) << "no Module.dll beside the test";
    const RunResult result = Run({"info", Filter()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    for (const char *text : {"Module:     Calvex", "morvane Calvex", "version 1", "CalvexV1.2",
                             "\"  Output\"", "\"Filter Type\"", "LP (0)", "EQ Peak=4",
                             "\"Quality\"", "Fast Modulation=1", "0 to 20000", "-30 to 30"})
        EXPECT_NE(result.out.find(text), std::string::npos) << text << " not in\n" << result.out;
}

// The impulse response's sum is the filter's gain at 0 Hz: 1 for a low-pass
// and a notch, 0 for a high-pass and a band-pass. It shows that the type
// reached the module through its status event.
TEST_F(ModhostCli, AnImpulseThroughTheFilterReadsBackWithTheTypesDcGain)
{
    ASSERT_TRUE(HaveFilter()) << "no Module.dll beside the test";
    // The last case picks the type by its number instead of its name.
    const std::vector<std::pair<std::string, double>> cases = {
        {"LP", 1.0}, {"HP", 0.0}, {"BP", 0.0}, {"Notch", 1.0}, {"1", 0.0}};
    for (const auto &[type, dc_gain] : cases) {
        SCOPED_TRACE(type);
        const RunResult result = RenderFilter(
            {"--in", "Input=impulse", "--set", "Filter Type=" + type, "--seconds", "0.1", "--block", "100"});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const Wav wav = ReadWav(Out() / "filter.wav");
        EXPECT_EQ(wav.channels, 1);
        ASSERT_EQ(wav.frames, 4410);
        double sum = 0.0;
        for (float sample : wav.samples)
            sum += sample;
        EXPECT_NEAR(sum, dc_gain, 1e-3);
        // The response has to begin on the very frame of the impulse, so a delay added between
        // input and output would fail here.
        EXPECT_NE(wav.samples[0], 0.0f);
        // The sum stands for the gain at 0 Hz only if the response has ended within the file. A
        // tail still running at the last frame would be cut off and falsify the sum.
        EXPECT_LT(std::fabs(wav.samples[4409]), 1e-6f) << "the response has died away";
    }
}

TEST_F(ModhostCli, SweptFilterSettingsRender)
{
    ASSERT_TRUE(HaveFilter()) << "no Module.dll beside the test";
    // Between them the cases cover a sweep from one end to the other and one that swings back and
    // forth at 3 Hz. Each case must begin with --set, because the trace below takes its second
    // argument as the label.
    const std::vector<std::vector<std::string>> cases = {
        {"--set", "Quality=Fast Modulation", "--in", "Input=noise", "--sweep", "Center Freq=200:5000"},
        {"--set", "Quality=Fast Modulation", "--set", "Filter Type=EQ Peak", "--set", "Gain=12",
         "--in", "Input=sine:440", "--sweep", "Center Freq=300:600:3"},
        {"--set", "Input Mode=SE 0 - 10 volts", "--in", "Input=noise", "--sweep", "Center Freq=2:8"},
    };
    for (const std::vector<std::string> &args : cases) {
        SCOPED_TRACE(args[1] + " " + args.back());
        std::vector<std::string> all = args;
        all.insert(all.end(), {"--seconds", "0.5"});
        const RunResult result = RenderFilter(all);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        const Wav wav = ReadWav(Out() / "filter.wav");
        ASSERT_EQ(wav.frames, 22050);
        float peak = 0.0f;
        for (float sample : wav.samples) {
            // Has to be tested for each sample: std::max keeps the old peak when it is compared
            // with a NaN, so the peak alone would hide one.
            ASSERT_TRUE(std::isfinite(sample));
            peak = std::max(peak, std::fabs(sample));
        }
        // An all-zero file is finite too, so this is what catches a render that produced silence.
        EXPECT_GT(peak, 0.01f);
    }
}

TEST_F(ModhostCli, RefusesBadStreamsWithOneMessageAndNoFile)
{
    WriteWav(m_root / "in48k.wav", 48000, 1, {0.25f});
    std::ofstream(m_root / "text.wav") << "not a wav file";
    const bool filter = HaveFilter();
    const std::vector<std::string> lfo = {"render", Lfo(), "-o", "$OUT"};
    const std::vector<std::string> calvex = {"render", Filter(), "-o", "$OUT"};
    auto with = [](std::vector<std::string> args, std::vector<std::string> extra) {
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    std::vector<Refusal> cases = {
        {with(lfo, {"--in", "Nope=noise"}), "--in Nope=noise: the module has no plug \"Nope\""},
        {with(lfo, {"--in", "Out=noise"}), "plug \"Out\" is no sample input (it is an output)"},
        {with(lfo, {"--in", "Wave=noise"}), "plug \"Wave\" is no sample input (it is a list plug)"},
        {with(lfo, {"--in", "In"}), "--in In: expected PLUG=SOURCE"},
        {with(lfo, {"--in", "In=hiss"}), "\"hiss\" is no source; use noise, impulse, sine:HZ"},
        {with(lfo, {"--in", "In=sine:fast"}), "--in In=sine:fast: \"fast\" is not a frequency"},
        {with(lfo, {"--in", "In=sine:-5"}), "\"-5\" is not a frequency"},
        {with(lfo, {"--in", "In=$ROOT/none.wav"}), "WAV file '$ROOT/none.wav': no such file"},
        {with(lfo, {"--in", "In=$ROOT/text.wav"}), "WAV file '$ROOT/text.wav': libsndfile cannot read it: "},
        {with(lfo, {"--in", "In=$ROOT/in48k.wav"}), "has 48000 samples per second, the render 44100"},
        {with(lfo, {"--in", "In=noise", "--sweep", "In=0:10"}), "plug \"In\" is already given a value"},
        {with(lfo, {"--set", "In=5", "--in", "In=noise"}), "plug \"In\" is already given a value"},
        {with(lfo, {"--sweep", "Offset=0"}), "--sweep Offset=0: expected FROM:TO or FROM:TO:HZ"},
        {with(lfo, {"--sweep", "Offset=0:1:2:3"}), "expected FROM:TO or FROM:TO:HZ"},
        {with(lfo, {"--sweep", "Offset=low:10"}), "--sweep Offset=low:10: \"low\" is not a number"},
        {with(lfo, {"--sweep", "Offset=0:1e40"}), "\"1e40\" is too large"},
        {with(lfo, {"--sweep", "Offset=0:10:-1"}), "\"-1\" is not a frequency"},
        {with(lfo, {"--sweep", "Freq scale=0:1"}), "plug \"Freq scale\" is no sample input"},
    };
    if (filter) {
        cases.push_back({with(calvex, {"--in", "  Output=noise"}), "plug \"  Output\" is no sample input"});
        cases.push_back({with(calvex, {"--sweep", "Filter Type=0:7"}), "plug \"Filter Type\" is no sample input"});
        cases.push_back({with(calvex, {"--set", "Filter Type=Comb"}), "choices: LP, HP, BP, Notch"});
        cases.push_back({with(calvex, {"--set", "Quality=Slow"}), "choices: Economy, Fast Modulation"});
        cases.push_back({with(calvex, {"--set", "Center Freq=1kHz"}), "\"1kHz\" is not a number"});
        cases.push_back({with(calvex, {"--sweep", "Centre Freq=1:2"}), "no plug \"Centre Freq\""});
    }
    ExpectRefusals(cases, [&](std::string text) {
        const std::vector<std::pair<std::string, std::string>> names = {
            {"$OUT", (Out() / "x.wav").string()}, {"$ROOT", m_root.string()}};
        for (const auto &[name, value] : names)
            for (size_t at; (at = text.find(name)) != std::string::npos;)
                text.replace(at, name.size(), value);
        return text;
    });
}

// ---- the host's texts, directly ----

TEST(PlugValues, DisplayedNumbersBecomeOneTenthSamples)
{
    // 1e39 is beyond the range of a float, but its tenth, 1e38, is not, so the limit applies to
    // the sample and not to the displayed number. 1e40 would give 1e39 and is refused below.
    const std::vector<std::pair<std::string, float>> good = {
        {"5", 0.5f},   {"10", 1.0f},   {".001", 0.0001f}, {"-3", -0.3f},  {"+7", 0.7f},
        {"1e3", 100.0f}, {"2.5E-1", 0.025f}, {" 2.5 ", 0.25f}, {"441", 44.1f}, {"360", 36.0f},
        {"1e39", 1e38f}, {"0", 0.0f},  {"5.", 0.5f},
    };
    for (const auto &[text, sample] : good) {
        const auto value = DisplayedToSample(text);
        ASSERT_TRUE(value) << text;
        // Compared exactly: the tenth must round to the same float as the literal, with no error
        // added on the way.
        EXPECT_EQ(*value, sample) << text;
    }
    // Stricter than strtod, which accepts hexadecimal, nan and inf, and stops without complaint at
    // the first character it cannot use, as in 5V or 1,5. Here the whole text must be a plain
    // decimal number.
    for (const char *text : {"", " ", "abc", "1x", "5V", "0x10", "nan", "inf", "-inf", "1e40", "1e",
                             "e5", ".", "+", "1..2", "1,5", "1e999999999999999999999"})
        EXPECT_FALSE(DisplayedToSample(text)) << '"' << text << '"';
}

TEST(PlugValues, ChoiceListsReadNamesAndValues)
{
    // Callers that do not need the reason for a failure may pass a null error pointer.
    auto lfo = ParseChoiceList("sine=0,triangle=1,square=2", nullptr);
    ASSERT_TRUE(lfo);
    ASSERT_EQ(lfo->size(), 3u);
    EXPECT_EQ((*lfo)[2].name, "square");
    EXPECT_EQ((*lfo)[2].value, 2);
    EXPECT_EQ(ChoiceNames(*lfo), "sine, triangle, square");

    // Blanks around items are not part of names; an item without a value
    // follows the one before it.
    auto loose = ParseChoiceList(" low = 5 , high,off=-1", nullptr);
    ASSERT_TRUE(loose);
    ASSERT_EQ(loose->size(), 3u);
    EXPECT_EQ((*loose)[0].name, "low");
    EXPECT_EQ((*loose)[0].value, 5);
    // The item "high" has no value of its own and comes after "low = 5", so it gets 6.
    EXPECT_EQ((*loose)[1].value, 6);
    EXPECT_EQ((*loose)[2].value, -1);

    for (const char *text : {"", "a=x", "=1", "a,,b", "a=1,", "a=99999999999"}) {
        // Declared inside the loop so that each text starts with an empty error, and a message
        // from an earlier text cannot pass for one of its own.
        std::string error;
        EXPECT_FALSE(ParseChoiceList(text, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

TEST(PlugValues, ValuesFollowThePlugDatatype)
{
    // The other plugs are copies of this one that differ only in their datatype, so a different
    // result can come only from the datatype.
    PlugInfo list;
    list.name = "Mode";
    list.datatype = se2::DT_LIST;
    PlugInfo word = list;
    word.datatype = se2::DT_WORD;
    PlugInfo flag = list;
    flag.datatype = se2::DT_FLAG;
    PlugInfo host_value = list;
    host_value.datatype = se2::DT_HOST_VALUE;

    // A list plug without a choice list takes any 16-bit number.
    EXPECT_EQ(ParsePlugValue(list, "-7", nullptr)->integer, -7);
    // 40000 is above 32767, the largest signed 16-bit number. The name below is refused because
    // this plug has no choices to look it up in.
    EXPECT_FALSE(ParsePlugValue(list, "40000", nullptr));
    EXPECT_FALSE(ParsePlugValue(list, "one", nullptr));
    // A word plug takes the full signed 32-bit range: the smallest value is accepted, and
    // 2147483648, one above the largest, is refused instead of wrapping round.
    EXPECT_EQ(ParsePlugValue(word, "-2147483648", nullptr)->integer, INT32_MIN);
    EXPECT_FALSE(ParsePlugValue(word, "2147483648", nullptr));
    EXPECT_EQ(ParsePlugValue(flag, "true", nullptr)->integer, 1);
    EXPECT_EQ(ParsePlugValue(flag, "0", nullptr)->integer, 0);
    EXPECT_FALSE(ParsePlugValue(flag, "2", nullptr));
    std::string error;
    // A datatype that cannot be set from text is refused even for a plain number, and the message
    // has to name the plug.
    EXPECT_FALSE(ParsePlugValue(host_value, "1", &error));
    EXPECT_NE(error.find("\"Mode\""), std::string::npos) << error;
}

} // namespace
