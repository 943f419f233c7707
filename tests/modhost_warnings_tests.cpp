// What modhost render and run tell a patch builder, and what patches can say:
// warnings (stderr, the run's report, the page), sample formats, refused
// output names and repeated values, list plugs of a version-2 module changed
// during a run, and ramped changes. The built tool runs as a child process
// on the built modules; its files are read back with libsndfile.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "shared_library.h"

using namespace modhost::cli_harness;
using Json = nlohmann::json;
using modhost::ExecutableDir;

namespace {

// Only text that a newline ends counts as a line: "a\nb" gives just "a", and an empty line gives
// an empty string. The tests compare the size of the result with the number of warnings they
// expect.
std::vector<std::string> LinesOf(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// The messages of a report's or page's "warnings".
std::vector<std::string> Messages(const Json &warnings)
{
    std::vector<std::string> messages;
    // Each entry becomes "kind: message", and a key that is missing counts as empty text. Callers
    // that need the bare message cut at the first ": ", since messages hold further ones of their
    // own.
    for (const Json &warning : warnings)
        messages.push_back(warning.value("kind", "") + ": " + warning.value("message", ""));
    return messages;
}

// The data a report page carries.
Json PageData(const fs::path &page)
{
    const std::string text = ReadFile(page);
    const std::string open = "<script type=\"application/json\" id=\"report-data\">";
    const size_t start = text.find(open);
    // A page without the tag gives a null value, which fails the is_object() check of the caller.
    if (start == std::string::npos)
        return Json();
    // The search starts at the opening tag, so the end of an earlier script on the page cannot be
    // taken for this one's.
    const size_t end = text.find("</script>", start);
    // The false turns exceptions off: text that is not JSON gives a discarded value, which is no
    // object either, so a test fails on its own check rather than on a throw.
    return Json::parse(text.substr(start + open.size(), end - start - open.size()), nullptr, false);
}

// googletest makes a new fixture object for each test, so no test sees the patch or the output
// files of another. Within one test, however, the helpers write to fixed names, and a later call
// replaces what an earlier one left.
class ModhostWarnings : public ::testing::Test {
protected:
    fs::path Root() const { return m_folder.Path(); }
    // Only a name: no code here creates this folder. The refusal tests rely on that when they
    // check that a refused patch leaves no output folder behind.
    fs::path Out() const { return Root() / "out"; }
    // The file name is appended as it stands, so ExecutableDir() has to end in a separator.
    static std::string Lfo() { return ExecutableDir() + "Module.sep"; }

    RunResult Render(std::vector<std::string> args)
    {
        // The command and its fixed arguments go in front of the caller's options. args is the
        // function's own copy, so a caller's table of cases stays as it was and can be used again.
        args.insert(args.begin(), {"render", Lfo(), "-o", (Root() / "lfo.wav").string()});
        return RunTool(args);
    }
    // The stream is a temporary that is flushed and closed at the end of the statement, so the
    // patch is complete on disk before a tool started afterwards reads it.
    void WritePatch(const Json &patch) { std::ofstream(Root() / "patch.json") << patch.dump(2); }
    RunResult RunPatch(std::vector<std::string> args = {})
    {
        // WritePatch has to come first, since the command names the patch.json it leaves in the
        // folder. Options given by the caller follow the fixed arguments.
        args.insert(args.begin(), {"run", (Root() / "patch.json").string(), "-o", Out().string()});
        return RunTool(args);
    }

    TempFolder m_folder{"modhost-warnings"};
};

// ---- warnings ----

struct WarningCase {
    // Shown with a failure to tell which case it was; it is compared with nothing.
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> lines; // each a part of one stderr line, in order
};

// The peaks follow from (wave x Depth + Offset) x In / 100 with In at its default of 10. Depth 220
// gives 220 x 10 / 100 = 22, and 20 log10(22) is 26.8 dB. Depth 10 with Offset 10 gives 2, first
// reached a quarter of a 1 Hz cycle in, which is sample 250 at 1000 per second.
TEST_F(ModhostWarnings, RenderWarnsOnceALineAndStillWritesItsFile)
{
    const std::vector<WarningCase> cases = {
        {"the defaults idle: Undulo at or below 0.1 Hz passes In x Offset",
         {},
         {"\"Out\" is silent throughout: Undulo at or below 0.1 Hz passes In x Offset, and its "
          "\"Freq\" stays at 0.001 Hz (its default) while \"Offset\" is 0"}},
        {"the oscillator runs, but nothing scales it",
         {"--set", "Freq=5", "--set", "Depth=0"},
         {"\"Out\" is silent throughout: Undulo gives (wave x Depth + Offset) x In, and its "
          "\"Depth\" and \"Offset\" are 0"}},
        {"an input it multiplies is 0", {"--set", "Freq=5", "--set", "In=0"},
         {"\"Out\" is silent throughout: its \"In\" is 0 throughout"}},
        {"far outside the range, and loud: Depth 220 peaks at 22 = +26.8 dBFS",
         {"--set", "Freq=2", "--set", "Wave=square", "--set", "Depth=220"},
         {"\"Out\" goes above 0 dBFS: it peaks at +26.8 dBFS (22) at 0.000 s (sample 0)",
          "\"Depth\" is 220, outside its range 0 to 10"}},
        {"Offset 10 with Depth 10 peaks at 2, +6 dBFS, a quarter cycle in",
         {"--set", "Freq=1", "--set", "Depth=10", "--set", "Offset=10", "--rate", "1000"},
         {"\"Out\" goes above 0 dBFS: it peaks at +6.0 dBFS (2) at 0.250 s (sample 250)"}},
        {"a swept input leaves the range on one side",
         {"--set", "Freq=5", "--sweep", "Offset=-5:5"},
         {"\"Offset\" goes from -5 to 5, outside its range 0 to 10"}},
        {"Freq beyond half the rate",
         {"--set", "Freq=3000", "--set", "Wave=square", "--rate", "4000"},
         {"\"Freq\" reaches 3000 Hz, above half the sample rate (2000 Hz)"}},
        {"Freq below its range idles", {"--set", "Freq=-5", "--set", "Offset=1"},
         {"\"Freq\" is -5, below its range 0.0001 to 20"}},
        // An audio-rate Freq is what the module is for: its rules run it there.
        {"441 Hz at full scale: nothing to say",
         {"--set", "Wave=square", "--set", "Freq=441", "--set", "Depth=10"},
         {}},
    };
    for (const WarningCase &c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult result = Render(c.args);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        const std::vector<std::string> lines = LinesOf(result.err);
        // The counts must match before the loop below may index c.lines. It also makes an
        // unexpected extra warning a failure, and for the case without lines it demands that no
        // warning is printed.
        ASSERT_EQ(lines.size(), c.lines.size()) << result.err;
        for (size_t i = 0; i < lines.size(); ++i) {
            // rfind with position 0 can match only at the very start, so this asks whether the
            // line begins with the prefix.
            EXPECT_EQ(lines[i].rfind("modhost: warning: ", 0), 0u) << lines[i];
            EXPECT_NE(lines[i].find(c.lines[i]), std::string::npos) << lines[i];
        }
        EXPECT_GT(ReadWav(Root() / "lfo.wav").frames, 0);
    }
}

TEST_F(ModhostWarnings, RenderPageCarriesTheWarningsOfStderr)
{
    // No plug is set, so this is the idling default of the first case above and brings exactly one
    // warning.
    const RunResult result = Render({"--seconds", "0.1", "--html", (Root() / "lfo.html").string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const Json data = PageData(Root() / "lfo.html");
    ASSERT_TRUE(data.is_object());
    const std::vector<std::string> messages = Messages(data["warnings"]);
    ASSERT_EQ(messages.size(), 1u) << data["warnings"].dump();
    // The kind is cut off to rebuild the line on stderr: in "silent: ..." the first ": " is at 6,
    // so the message starts at 8. Comparing with the whole of stderr also shows that nothing else
    // was printed.
    EXPECT_EQ("modhost: warning: " + messages[0].substr(messages[0].find(": ") + 2) + "\n",
              result.err);
    EXPECT_EQ(messages[0].substr(0, 7), "silent:");
}

TEST_F(ModhostWarnings, RunWarnsOnStderrAndInItsReportAndPage)
{
    // One patch that brings up several kinds of warning at once. lfo peaks at 2 a quarter of its 2
    // Hz cycle in, which is 8000 / 2 / 4 = sample 1000. quiet is written as a channel and also
    // feeds lp, so one silent source leads to two warnings. spare is connected to nothing, and fm
    // gets its Freq from lfo but a Depth outside its range.
    WritePatch(Json::parse(R"({
      "rate": 8000, "block": 64, "seconds": 0.5,
      "modules": {
        "lfo": {"library": "Module.sep", "set": {"Freq": 2, "Depth": 10, "Offset": 10}},
        "spare": {"library": "Module.sep", "set": {"Freq": 2}},
        "lp": {"library": "Module.dll", "set": {"Center Freq": 500}},
        "fm": {"library": "Module.sep", "set": {"Depth": 220, "Offset": 0}}
      },
      "sources": {"quiet": {"kind": "silence"}},
      "connections": [{"from": "quiet", "to": "lp.Input"}, {"from": "lfo.Out", "to": "fm.Freq"}],
      "outputs": [{"file": "a.wav", "channels": ["lfo.Out", "lp.Output", "quiet"]},
                  {"file": "b.wav", "channels": ["fm.Out", "lfo.Out"]}]
    })"));
    const RunResult result = RunPatch({"--report", (Root() / "report.json").string(), "--html",
                                       (Root() / "run.html").string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // Parts of messages that must each turn up somewhere in the report, in whatever order. The
    // list sets no upper limit: a further warning would not fail the test as long as stderr and
    // the report agree on it.
    const std::vector<std::string> expected = {
        "above_0_dbfs: \"lfo.Out\" goes above 0 dBFS: it peaks at +6.0 dBFS (2) at 0.125 s "
        "(sample 1000)",
        "silent: \"lp.Output\" is silent throughout: its \"Input\" is 0 throughout",
        "silent: \"quiet\" is silent throughout: it is a \"silence\" source",
        "above_0_dbfs: \"fm.Out\" goes above 0 dBFS",
        "unused_output: module \"spare\": its output goes nowhere",
        "out_of_range: \"fm.Depth\" is 220, outside its range 0 to 10",
    };
    const Json report = Json::parse(ReadFile(Root() / "report.json"), nullptr, false);
    ASSERT_TRUE(report.is_object());
    const std::vector<std::string> reported = Messages(report["warnings"]);
    const std::vector<std::string> lines = LinesOf(result.err);
    // The loop below indexes reported by the line number, so the sizes have to agree first. From
    // there on the two must match message for message and in the same order.
    ASSERT_EQ(lines.size(), reported.size()) << result.err;
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], "modhost: warning: " + reported[i].substr(reported[i].find(": ") + 2));
    for (const std::string &part : expected)
        EXPECT_TRUE(std::any_of(reported.begin(), reported.end(),
                                [&](const std::string &m) { return m.find(part) != std::string::npos; }))
            << part << "\n" << result.err;
    // The page and the report are compared as parsed JSON, so kinds, messages and any other fields
    // must agree, while the spacing of the text does not matter.
    EXPECT_EQ(PageData(Root() / "run.html")["warnings"], report["warnings"]);
    // 0.5 s at 8000 per second is 4000 frames, which is 62 blocks of 64 and a half one: the last
    // block is cut to the length asked for.
    EXPECT_EQ(ReadWav(Out() / "b.wav").frames, 4000);
}

// ---- formats and refused outputs ----

TEST_F(ModhostWarnings, IntegerFormatsWriteTheirSamplesAndCountWhatTheyClip)
{
    struct FormatCase {
        std::string format;
        // The libsndfile code of the sample type alone, without the container.
        int subtype;
        std::string clipped; // part of the warning; empty: none
    };
    // The count in the warnings is the whole file: 0.5 s at 44100 per second is 22050 samples, and
    // each one of them lies at 1.5 or -1.5. Float can hold such values, so it clips nothing.
    const std::vector<FormatCase> cases = {
        {"float", SF_FORMAT_FLOAT, ""},
        {"pcm24", SF_FORMAT_PCM_24, "lfo.wav: 22050 sample(s) beyond -1 to 1 clipped to full scale in pcm24"},
        {"pcm16", SF_FORMAT_PCM_16, "lfo.wav: 22050 sample(s) beyond -1 to 1 clipped to full scale in pcm16"},
    };
    for (const FormatCase &c : cases) {
        SCOPED_TRACE(c.format);
        // A square of +-1.5 at 1 kHz: every sample lies beyond full scale.
        const RunResult result = Render({"--set", "Wave=square", "--set", "Freq=100", "--set",
                                         "Depth=15", "--seconds", "0.5", "--format", c.format});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        const Wav wav = modhost::test_files::ReadWavFile(Root() / "lfo.wav");
        // libsndfile packs the container and the sample type into one number; each mask picks out
        // one of the two.
        EXPECT_EQ(wav.format & SF_FORMAT_SUBMASK, c.subtype);
        EXPECT_EQ(wav.format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAV);
        ASSERT_EQ(wav.frames, 22050);
        // Clipped to full scale, not wrapped round to the other sign.
        EXPECT_GT(wav.At(0), 0.99f);
        // One check serves both kinds of case. Where clipping is expected, its text must be found;
        // where none is, the bare word "clipped" is looked for and must be missing.
        EXPECT_EQ(result.err.find(c.clipped.empty() ? "clipped" : c.clipped) != std::string::npos,
                  !c.clipped.empty())
            << result.err;
    }
    // A run writes every file in the format asked.
    WritePatch(Json::parse(R"({"rate": 8000, "seconds": 0.1,
      "modules": {"lfo": {"library": "Module.sep", "set": {"Freq": 441, "Depth": 5}}},
      "outputs": [{"file": "a.wav", "channels": ["lfo.Out"]}, {"file": "b/c.wav", "channels": ["lfo.Out"]}]})"));
    const RunResult run = RunPatch({"--format", "pcm16"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Depth 5 peaks at 0.5, so nothing is clipped and nothing is loud: the run must have no
    // warning to give.
    EXPECT_EQ(run.err, "");
    // The second name lies in a folder that the test does not make, so the run has to create it.
    // The format is compared whole here, container and sample type together.
    for (const char *file : {"a.wav", "b/c.wav"})
        EXPECT_EQ(modhost::test_files::ReadWavFile(Out() / file).format,
                  SF_FORMAT_WAV | SF_FORMAT_PCM_16)
            << file;
}

TEST_F(ModhostWarnings, BadFormatsNamesAndRepeatedValuesAreRefusedWithNoFile)
{
    const std::string wav = (Root() / "lfo.wav").string();
    struct Case {
        // The whole command line, since the cases go to different commands and the Render and
        // RunPatch helpers would fix too much of it.
        std::vector<std::string> args;
        std::string message;
    };
    // A plug counts as set twice whatever the form of its values and whatever stands between them:
    // Wave=2 is refused after Wave=sine even with Depth=1 in the middle. The message names both
    // settings, the refused one first.
    const std::vector<Case> cases = {
        {{"render", Lfo(), "-o", wav, "--format", "pcm8"}, "--format pcm8: expected float, pcm24 or pcm16"},
        {{"render", Lfo(), "-o", wav, "--format", ""}, "--format : expected float, pcm24 or pcm16"},
        {{"render", Lfo(), "-o", (Root() / "a.mp3").string()}, "a.mp3: modhost writes WAV files only"},
        {{"render", Lfo(), "-o", (Root() / "a").string()}, "a: modhost writes WAV files only, and a name without an extension"},
        {{"render", Lfo(), "-o", wav, "--set", "Freq=5", "--set", "Freq=6"},
         "--set Freq=6: plug \"Freq\" is already set by --set Freq=5; give each plug one value"},
        {{"render", Lfo(), "-o", wav, "--set", "Wave=sine", "--set", "Depth=1", "--set", "Wave=2"},
         "--set Wave=2: plug \"Wave\" is already set by --set Wave=sine"},
        {{"response", ExecutableDir() + "Module.dll", "--set", "Gain=1", "--set", "Gain=2"},
         "--set Gain=2: plug \"Gain\" is already set by --set Gain=1"},
        {{"run", (Root() / "patch.json").string(), "-o", Out().string(), "--format", "PCM16"},
         "--format PCM16: expected float, pcm24 or pcm16"},
    };
    // The patch itself is valid, so the run case can fail only on its format. It is written once
    // before the loop, as the check of the folder expects to find it in every case.
    WritePatch(Json::parse(R"({"modules": {"lfo": {"library": "Module.sep"}},
      "outputs": [{"file": "a.wav", "channels": ["lfo.Out"]}]})"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const RunResult result = RunTool(c.args);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        // Neither a WAV file nor the output folder may appear, not even an empty one. The render
        // to A.WAV has to stay after this loop, because its file would break this check.
        EXPECT_EQ(FolderEntries(Root()), std::vector<std::string>{"patch.json"});
    }
    // Any case of the extension is a WAV file's.
    EXPECT_EQ(RunTool({"render", Lfo(), "-o", (Root() / "A.WAV").string(), "--seconds", "0"}).exit_code, 0);
}

// ---- what patches can say ----

TEST_F(ModhostWarnings, AVersion2ListPlugChangesAtTheSampleItsChangeGives)
{
    // 10 Hz at 1000 per second, a 100-sample cycle: the sine turns into a
    // square at frame 250 (inside the block of 64 from 192), the square into
    // a triangle (by its number) at frame 450.
    WritePatch(Json::parse(R"({"rate": 1000, "block": 64, "seconds": 0.6,
      "modules": {"lfo": {"library": "Module.sep", "set": {"Freq": 10, "Depth": 10}}},
      "changes": [{"at": 0.25, "plug": "lfo.Wave", "value": "square"},
                  {"at": 0.45, "plug": "lfo.Wave", "value": 1}],
      "outputs": [{"file": "a.wav", "channels": ["lfo.Out"]}]})"));
    // Frame 250 is 58 frames into its block and frame 450 is 2 frames into the one from 448, so
    // neither change falls on the start of a block. A change applied only at block starts would
    // fail the comparison below.
    const RunResult result = RunPatch();
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const Wav run = ReadWav(Out() / "a.wav");
    ASSERT_EQ(run.frames, 600);
    // The same module rendered whole with each wave: the run follows each up
    // to its change, sample for sample, the cycle going on unbroken.
    const auto rendered = [&](const std::string &wave) {
        // Each wave gets a file of its own name. The check inside is an EXPECT because
        // googletest's ASSERT macros return without a value, which a function that returns a Wav
        // cannot do.
        const std::string file = (Root() / (wave + ".wav")).string();
        EXPECT_EQ(RunTool({"render", Lfo(), "--set", "Freq=10", "--set", "Depth=10", "--set",
                           "Wave=" + wave, "--rate", "1000", "--seconds", "0.6", "-o", file})
                      .exit_code,
                  0);
        return ReadWav(file);
    };
    const Wav sine = rendered("sine"), square = rendered("square"), triangle = rendered("triangle");
    for (int64_t i = 0; i < 600; ++i) {
        // The change counts from its own frame on: 249 is still the sine and 250 already the
        // square, 449 is the square and 450 the triangle.
        const Wav &expected = i < 250 ? sine : i < 450 ? square : triangle;
        // Exact equality, not nearness: both sides come from the same module with the same
        // settings. ASSERT stops at the first frame that differs instead of reporting hundreds.
        ASSERT_EQ(run.At(i), expected.At(i)) << "frame " << i;
    }
}

// Every value holds from its frame on in every later block too: a change
// within a block once left the block's earlier frames at the old value in
// each block after it.
TEST_F(ModhostWarnings, RampsGlideFromTheValueTheyFindAndHoldTheirTarget)
{
    // Offset passes straight to the output at Depth 0 (In 10 gives x 1).
    WritePatch(Json::parse(R"({"rate": 1000, "block": 64, "seconds": 1,
      "modules": {"lfo": {"library": "Module.sep", "set": {"Freq": 5, "Depth": 0, "Offset": 1}}},
      "changes": [{"at": 0.1, "plug": "lfo.Offset", "value": 3, "over": 0.2},
                  {"at": 0.5, "plug": "lfo.Offset", "value": 6, "over": 0.2, "curve": "exponential"},
                  {"at": 0.7, "plug": "lfo.Offset", "value": 5, "over": 0.1},
                  {"at": 0.7, "plug": "lfo.Offset", "value": 7},
                  {"at": 0.9, "plug": "lfo.Offset", "value": 2}],
      "outputs": [{"file": "a.wav", "channels": ["lfo.Out"]}]})"));
    const RunResult result = RunPatch();
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // No warning is due: the highest value, 7, comes out as 0.7, and each value lies within the
    // range of 0 to 10. Ramps that start just where the one before ends are accepted too.
    EXPECT_EQ(result.err, "");
    const Wav wav = ReadWav(Out() / "a.wav");
    ASSERT_EQ(wav.frames, 1000);
    const auto linear = [](double from, double to, double t) { return from + (to - from) * t; };
    // The output is Offset / 10. The linear ramp is halfway at frame 200, with 0.2. The
    // exponential one multiplies by equal factors in equal times, so halfway, at frame 600, it has
    // 0.3 x sqrt(2) = 0.424, not 0.45. At frame 700 a plain change to 7 and a ramp to 5 share one
    // time: the ramp starts from the 7, though the patch lists it first, and passes 0.6 at frame
    // 750.
    for (int64_t i = 0; i < 1000; ++i) {
        double expected = 0.1;
        if (i >= 100 && i < 300)
            expected = linear(0.1, 0.3, (i - 100) / 200.0);
        else if (i >= 300 && i < 500)
            expected = 0.3;
        else if (i >= 500 && i < 700)
            expected = 0.3 * std::pow(2.0, (i - 500) / 200.0);
        else if (i >= 700 && i < 800)
            expected = linear(0.7, 0.5, (i - 700) / 100.0); // from the change at its start
        else if (i >= 800 && i < 900)
            expected = 0.5;
        else if (i >= 900)
            expected = 0.2;
        // The tolerance leaves room for rounding along the glides. The checks after the loop ask
        // for exact values where a ramp has ended or has just begun.
        ASSERT_NEAR(wav.At(i), expected, 1e-6) << "frame " << i;
    }
    EXPECT_EQ(wav.At(300), 0.3f); // the target exactly, from the ramp's end on
    // The first frame of a ramp still has its start value, here the 7 set at the same time.
    EXPECT_EQ(wav.At(700), 0.7f);
    EXPECT_EQ(wav.At(999), 0.2f);
}

TEST_F(ModhostWarnings, ARampWakesASleepingFilterAndStreamsWhileItGlides)
{
    // No input streams: the filter sleeps, until the ramp of its gain starts.
    WritePatch(Json::parse(R"({"rate": 8000, "block": 64, "seconds": 1,
      "modules": {"eq": {"library": "Module.dll", "set": {"Filter Type": "EQ Peak"}}},
      "changes": [{"at": 0.5, "plug": "eq.Gain", "value": 12, "over": 0.25}],
      "outputs": [{"file": "eq.wav", "channels": ["eq.Output"]}]})"));
    // The report is what shows the sleeping: it lists for each module the stretches of frames it
    // slept through.
    const RunResult result = RunPatch({"--report", (Root() / "report.json").string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const Json report = Json::parse(ReadFile(Root() / "report.json"), nullptr, false);
    const Json &eq = report["modules"]["eq"];
    ASSERT_GE(eq["sleeps"].size(), 1u) << eq.dump();
    // A sleep ends at the start of a block: 4000 / 64 is 62.5, so the ramp starts within block 62,
    // which begins at 62 x 64 = 3968. The ramp ends at 0.75 s, frame 6000, the bound used below.
    EXPECT_EQ(eq["sleeps"][0]["to_frame"], 3968) << eq.dump(); // the block of frame 4000
    // Awake through the ramp: no sleep begins before it has ended.
    for (const Json &sleep : eq["sleeps"])
        EXPECT_TRUE(sleep["from_frame"] <= 3968 || sleep["from_frame"] >= 6000) << eq.dump();
}

TEST_F(ModhostWarnings, BadRampsAreRefusedAtTheirPlace)
{
    struct Case {
        // The inside of the "changes" list without its brackets, so that a case can give one
        // change or two.
        std::string changes;
        std::string message;
    };
    // At 1000 samples per second an "over" of 0.0001 s is a tenth of a sample. Offset starts from
    // its default of 0, which no exponential curve can leave. In the last two cases a ramp of 0.5
    // s from 0.1 or 0.3 overlaps the other change. The last one lists the later ramp first: places
    // in messages count by the list, while the overlap is judged by time.
    const std::vector<Case> cases = {
        {R"({"at": 0.1, "plug": "lfo.Offset", "value": 5, "over": 0})", "/changes/0/over: a ramp lasts more than 0 seconds"},
        {R"({"at": 0.1, "plug": "lfo.Offset", "value": 5, "over": "1"})", "/changes/0/over: expected a finite number"},
        {R"({"at": 0.1, "plug": "lfo.Offset", "value": 5, "over": 0.0001})", "/changes/0/over: the ramp is shorter than one sample"},
        {R"({"at": 0.1, "plug": "lfo.Offset", "value": 5, "curve": "linear"})", "/changes/0/curve: a \"curve\" shapes a ramp"},
        {R"({"at": 0.1, "plug": "lfo.Offset", "value": 5, "over": 1, "curve": "log"})", "/changes/0/curve: expected \"linear\" or \"exponential\""},
        {R"({"at": 0.1, "plug": "lfo.Offset", "value": 5, "over": 1, "curve": "exponential"})",
         "/changes/0/curve: an exponential ramp needs both ends above 0; \"lfo.Offset\" goes from 0 to 5"},
        {R"({"at": 0.1, "plug": "lfo.Wave", "value": "square", "over": 1})", "/changes/0/over: \"lfo.Wave\" is a list plug"},
        {R"({"at": 0.1, "plug": "lfo.Depth", "value": 1, "over": 0.5}, {"at": 0.3, "plug": "lfo.Depth", "value": 3})",
         "/changes/1/at: the change of \"lfo.Depth\" falls inside the ramp at /changes/0"},
        {R"({"at": 0.3, "plug": "lfo.Depth", "value": 1, "over": 0.5}, {"at": 0.1, "plug": "lfo.Depth", "value": 3, "over": 0.5})",
         "/changes/0/at: the ramp of \"lfo.Depth\" starts before the one before it ends"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // The case is pasted into the text and the whole is parsed here, so a slip in a case's own
        // JSON throws at this point and is not mistaken for a refusal by the tool.
        WritePatch(Json::parse(R"({"rate": 1000, "modules": {"lfo": {"library": "Module.sep"}}, "changes": [)" +
                               c.changes + R"(], "outputs": [{"file": "a.wav", "channels": ["lfo.Out"]}]})"));
        const RunResult result = RunPatch();
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        // The refusal has to come before any output is prepared: the folder itself must not exist.
        EXPECT_FALSE(fs::exists(Out()));
    }
}

} // namespace
