// modhost run from the outside: small patches written into a fresh folder,
// the tool started as a child process on the built libraries, its WAV files
// read back with libsndfile and its report read as JSON.
#include <gtest/gtest.h>

#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "shared_library.h"

using namespace modhost::cli_harness;
using Json = nlohmann::json;
using modhost::ExecutableDir;

namespace {

constexpr double TWO_PI = 6.283185307179586476925286766559;

// |sum of w[n] x[n] e^(-i 2 pi f n / rate)| with a Hann window, normalised so
// that a sine of amplitude A reads A.
double Magnitude(const std::vector<double> &x, double hz, double rate)
{
    // The Hann weights average 0.5, and a real sine puts half its amplitude at +hz and half at
    // -hz. The sum for amplitude A is therefore about A * 0.5 * 0.5 * n, which the factor 4 / n
    // below turns back into A. The window divides by n - 1, so x needs at least two samples.
    std::complex<double> sum = 0.0;
    const size_t n = x.size();
    for (size_t i = 0; i < n; ++i) {
        const double window = 0.5 - 0.5 * std::cos(TWO_PI * static_cast<double>(i) / (n - 1));
        sum += window * x[i] * std::polar(1.0, -TWO_PI * hz * static_cast<double>(i) / rate);
    }
    return 4.0 * std::abs(sum) / static_cast<double>(n);
}

// The largest magnitude within +-1 Hz: the tone may sit off the exact value.
double PeakNear(const std::vector<double> &x, double hz, double rate)
{
    double peak = 0.0;
    // Steps of 0.25 Hz are fine enough for a two-second recording: there the main lobe of the Hann
    // window reaches 1 Hz to either side of a tone, so a probe always lands near its top.
    for (double f = hz - 1.0; f <= hz + 1.0; f += 0.25)
        peak = std::max(peak, Magnitude(x, f, rate));
    return peak;
}

// Each test gets a new fixture object and so its own folder, holding patch.json and the output
// folder "out". The usual order is WritePatch, then Run, then reading what lies under Out().
// Nothing here creates Out(), which is why the refusal tests can take its absence as proof that
// the tool made no output.
class ModhostRun : public ::testing::Test {
protected:
    fs::path Out() const { return m_root / "out"; }
    fs::path PatchFile() const { return m_root / "patch.json"; }

    // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
    // closed before a tool is started on it. Opening truncates, so a loop can write one patch over
    // another.
    void WritePatch(const std::string &text) { std::ofstream(PatchFile()) << text; }
    // Callers that go through Json::parse have their literal checked first: a typo in a test's own
    // JSON throws in the test and is not mistaken for a refusal by the tool. Patches that are
    // meant to be broken must use the string overload.
    void WritePatch(const Json &patch) { WritePatch(patch.dump(2)); }

    // Takes the extra options by value because it puts the fixed part in front of them: {"--plot"}
    // becomes run <patch> -o <out> --plot.
    RunResult Run(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"run", PatchFile().string(), "-o", Out().string()});
        return RunTool(args);
    }

    // Runs the patch with a report and answers the report.
    Json RunWithReport()
    {
        // EXPECT and not ASSERT, since a fatal gtest assertion can't be used in a function that
        // returns a value. The caller has to stop by itself when the report is no good.
        const RunResult result = Run({"--report", (m_root / "report.json").string()});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        m_summary = result.out;
        // With exceptions switched off, unreadable text gives a discarded value and no throw.
        // Callers test is_object() before they index into the report.
        return Json::parse(ReadFile(m_root / "report.json"), nullptr, false);
    }

    // Must stay declared before m_root: members are initialised in the order of declaration, and
    // m_root reads the path of this folder.
    TempFolder m_folder{"modhost-run"};
    const fs::path m_root = m_folder.Path();
    // Standard output of the last RunWithReport, kept because the function's return value is
    // already taken by the report.
    std::string m_summary;
};

// ---- files ----

TEST_F(ModhostRun, EveryOutputIsAWavFileOfThePatchRateLengthAndChannels)
{
    // The numbers are chosen to leave a remainder: 0.5 s at 22050 Hz is 11025 frames, 110 blocks
    // of 100 and then 25 more. The name "sub/three.wav" also asks for a subfolder that doesn't
    // exist yet.
    WritePatch(Json::parse(R"({
      "rate": 22050, "block": 100, "seconds": 0.5,
      "modules": {"lfo": {"library": "Module.sep", "set": {"Freq": 3}},
                  "lp": {"library": "Module.dll", "set": {"Filter Type": "LP"}}},
      "sources": {"noise": {"kind": "noise", "seed": 3}, "quiet": {"kind": "silence"}},
      "connections": [{"from": "noise", "to": "lp.Input"}],
      "outputs": [{"file": "mono.wav", "channels": ["lfo.Out"]},
                  {"file": "sub/three.wav", "channels": ["lp.Output", "noise", "quiet"]}]
    })"));
    const RunResult result = Run({});
    ASSERT_EQ(result.exit_code, 0) << result.err;

    const struct {
        const char *file;
        int channels;
    } expected[] = {{"mono.wav", 1}, {"sub/three.wav", 3}};
    for (const auto &file : expected) {
        const Wav wav = ReadWav(Out() / file.file);
        EXPECT_EQ(wav.rate, 22050) << file.file;
        EXPECT_EQ(wav.frames, 11025) << file.file; // 0.5 s, a last block of 25
        EXPECT_EQ(wav.channels, file.channels) << file.file;
    }
    const Wav three = ReadWav(Out() / "sub/three.wav");
    double filtered = 0.0;
    // Channels follow the order of the patch's list: 0 is lp.Output, 1 the noise, 2 the silence.
    // Silence is compared exactly, while the filter output is summed as absolute values so that
    // positive and negative samples can't cancel out.
    for (int64_t i = 0; i < three.frames; ++i) {
        EXPECT_EQ(three.At(i, 2), 0.0f);
        filtered += std::fabs(three.At(i, 0));
    }
    EXPECT_GT(filtered, 0.0);
    // Nothing but the outputs, no temporary file left.
    std::vector<std::string> names;
    // The recursive walk also yields the folder "sub" itself, hence three names for two files. Its
    // order is unspecified, so the names are sorted before the comparison.
    for (const auto &entry : fs::recursive_directory_iterator(Out()))
        names.push_back(fs::relative(entry.path(), Out()).string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"mono.wav", "sub", "sub/three.wav"}));
}

// Every output is open at once; an interrupt must take all their temporary
// files, not only the one opened last.
TEST_F(ModhostRun, InterruptedRunRemovesTheTemporaryFileOfEveryOutput)
{
    // One billion frames in blocks of a single frame: the run is still going when the signal
    // arrives, so the files found afterwards are those of an interrupted run and not of a finished
    // one.
    WritePatch(Json::parse(R"({
      "rate": 1000, "block": 1, "seconds": 1000000,
      "modules": {"lfo": {"library": "Module.sep"}},
      "outputs": [{"file": "a.wav", "channels": ["lfo.Out"]},
                  {"file": "b.wav", "channels": ["lfo.Out"]}]
    })"));
    // Started directly and not through Run, which only comes back with a result; the test needs
    // the process id while the tool is still working.
    ToolProcess tool({"run", PatchFile().string(), "-o", Out().string()});
    ASSERT_TRUE(tool.Started());
    // Both temporary files are there once the run writes.
    const bool started =
        PollUntil([&] { return fs::is_directory(Out()) && FolderEntries(Out()).size() == 2; });
    // Sent even if the two files never appeared, so that Wait has an end to wait for. That is why
    // the outcome of the polling is only checked further down.
    kill(tool.Pid(), SIGTERM);
    const RunResult result = tool.Wait();
    EXPECT_TRUE(started);
    // The tool must still die of the signal after cleaning up, so that whoever started it sees an
    // interruption and not an ordinary exit. The output folder may remain, but it has to be empty.
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_EQ(FolderEntries(Out()), std::vector<std::string>{});
}

// A WAV file played from 0.25 s on reaches the output channel sample for
// sample, silent before; --plot draws each output beside it.
TEST_F(ModhostRun, WavSourceStartsOnTimeAndPlotsLieBesideTheirFiles)
{
    std::vector<float> recorded(1000);
    for (size_t i = 0; i < recorded.size(); ++i)
        recorded[i] = static_cast<float>(std::sin(0.05 * static_cast<double>(i)) * 0.25);
    // A fatal assertion inside a helper only leaves the helper. The wrapper passes the failure on,
    // so the test doesn't go on to run a patch whose recording is missing.
    ASSERT_NO_FATAL_FAILURE(WriteWav(m_root / "take.wav", 8000, 1, recorded));
    WritePatch(Json::parse(R"({
      "rate": 8000, "block": 128, "seconds": 0.5,
      "sources": {"take": {"kind": "wav", "file": "take.wav", "start": 0.25}},
      "outputs": [{"file": "take-out.wav", "channels": ["take"]}]
    })"));
    const RunResult result = Run({"--plot"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const Wav wav = ReadWav(Out() / "take-out.wav");
    ASSERT_EQ(wav.frames, 4000);
    // At 8000 Hz the start of 0.25 s is frame 2000, and the 1000 recorded samples end at frame
    // 3000, with silence up to 4000. The recording and the patch share one rate, so the samples
    // are compared for exact equality. ASSERT stops at the first wrong frame and avoids thousands
    // of messages.
    for (int64_t i = 0; i < wav.frames; ++i) {
        const float expected =
            i >= 2000 && i < 3000 ? recorded[static_cast<size_t>(i - 2000)] : 0.0f;
        ASSERT_EQ(wav.At(i), expected) << "frame " << i;
    }
    EXPECT_TRUE(fs::is_regular_file(Out() / "take-out.png")) << result.err;
    EXPECT_TRUE(fs::is_regular_file(Out() / "take-out.csv")) << result.err;
}

// ---- what the graph computes ----

// One LFO at audio rate on the other's "Freq": a carrier of fc with a
// frequency swing of df at fm has its lines at fc + k fm, weighted by the
// Bessel functions of df / fm. Periods of whole samples (100 and 1000) keep
// the oscillators' own rounding out of the picture.
TEST_F(ModhostRun, FrequencyModulationPutsSidebandsAtTheCarrierPlusMultiplesOfTheModulator)
{
    // At 44100 Hz these give the whole periods named above: 44100 / 441 = 100 samples and 44100 /
    // 44.1 = 1000. The index is swing / fm = 88.2 / 44.1 = 2; changing either one changes the
    // Bessel values that the checks below rely on.
    const double fc = 441.0, fm = 44.1, swing = 88.2; // modulation index 2
    WritePatch(Json{{"rate", 44100},
                    {"block", 256},
                    {"seconds", 2},
                    {"modules",
                     {{"modulator",
                       {{"library", "Module.sep"},
                        {"set", {{"Freq", fm}, {"Depth", swing}, {"Offset", fc}}}}},
                      {"carrier", {{"library", "Module.sep"}, {"set", {{"Depth", 5}, {"Offset", 0}}}}}}},
                    {"connections", Json::array({{{"from", "modulator.Out"}, {"to", {"carrier.Freq"}}}})},
                    {"outputs", Json::array({{{"file", "fm.wav"}, {"channels", {"carrier.Out"}}}})}});
    const RunResult result = Run({});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const Wav wav = ReadWav(Out() / "fm.wav");
    const std::vector<double> x = wav.Channel(0);

    // Serves as the floor the real lines must rise above. With k from -4 to 3 the probes sit
    // around 286.65 to 595.35 Hz, enclosing the lines tested below, and each midpoint is 22.05 Hz
    // from its nearest lines, far outside the window's main lobe.
    double between = 0.0; // the largest line halfway between two sidebands
    for (int k = -4; k <= 3; ++k)
        between = std::max(between, PeakNear(x, fc + (k + 0.5) * fm, 44100.0));
    // J0(2) = 0.22, J1(2) = 0.58, J2(2) = 0.35, J3(2) = 0.13, of the amplitude 0.5.
    const double carrier = PeakNear(x, fc, 44100.0);
    // Tests the pairs from 396.9 and 485.1 Hz out to 308.7 and 573.3 Hz. The weakest, k = 3,
    // should read about 0.5 * 0.13 = 0.065, so the floor has to stay below roughly 0.013. Odd
    // lower sidebands have a negative sign, which the magnitude drops.
    for (int k = 1; k <= 3; ++k) {
        EXPECT_GT(PeakNear(x, fc + k * fm, 44100.0), 5.0 * between) << "k = " << k;
        EXPECT_GT(PeakNear(x, fc - k * fm, 44100.0), 5.0 * between) << "k = -" << k;
    }
    EXPECT_GT(carrier, 5.0 * between);
    // Only a modulation index near 2 makes the first sideband stronger than the carrier; a much
    // smaller swing would leave the carrier on top, even with sidebands in the right places.
    EXPECT_GT(PeakNear(x, fc + fm, 44100.0), 1.8 * carrier); // J1 / J0 = 2.6
    // The other checks compare lines with each other and would pass at any overall level. This one
    // fixes the absolute scale, at about 0.289.
    EXPECT_NEAR(PeakNear(x, fc + fm, 44100.0), 0.5 * 0.577, 0.05);
}

// The LFO sweeps a band-pass on noise in the volts mode: the brightness of
// the output (its spectral centroid, frame by frame) rises and falls at the
// LFO's rate.
TEST_F(ModhostRun, AutoWahCentroidMovesAtTheLfoRate)
{
    const double lfo_hz = 2.0;
    // Offset 6.5 with Depth 1.5 moves the centre input between 5 and 8, inside the 0 to 10 volts
    // of the chosen mode. Noise feeds the filter so that there is energy to pass wherever the band
    // stands.
    WritePatch(Json{{"rate", 44100},
                    {"block", 256},
                    {"seconds", 3},
                    {"modules",
                     {{"lfo",
                       {{"library", "Module.sep"},
                        {"set", {{"Freq", lfo_hz}, {"Depth", 1.5}, {"Offset", 6.5}}}}},
                      {"wah",
                       {{"library", "Module.dll"},
                        {"set",
                         {{"Filter Type", "BP"},
                          {"Input Mode", "SE 0 - 10 volts"},
                          {"Quality", "Fast Modulation"},
                          {"Bandwidth", 8}}}}}}},
                    {"sources", {{"noise", {{"kind", "noise"}, {"amplitude", 0.5}}}}},
                    {"connections",
                     Json::array({{{"from", "noise"}, {"to", "wah.Input"}},
                                  {{"from", "lfo.Out"}, {"to", {"wah.Center Freq"}}}})},
                    {"outputs", Json::array({{{"file", "wah.wav"}, {"channels", {"wah.Output"}}}})}});
    const RunResult result = Run({});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::vector<double> x = ReadWav(Out() / "wah.wav").Channel(0);

    // Centroids of 1024-sample frames every 441 samples: 100 per second.
    const size_t frame = 1024, hop = 441;
    const double frames_per_second = 44100.0 / hop;
    std::vector<double> centroids;
    // Only whole frames are taken: 3 s are 132300 samples, which gives 298 centroids, or about six
    // turns of the LFO.
    for (size_t start = 0; start + frame <= x.size(); start += hop) {
        const std::vector<double> piece(x.begin() + static_cast<long>(start),
                                        x.begin() + static_cast<long>(start + frame));
        // The centroid is the mean of the probed frequencies weighted by their magnitudes: 1 at
        // 1000 Hz and 3 at 2000 Hz would give 1750 Hz. Dividing by the total takes out the
        // loudness, so only a move of the band shows, not a change of level.
        double weighted = 0.0, total = 0.0;
        for (double hz = 100.0; hz <= 8000.0; hz += 100.0) {
            const double m = Magnitude(piece, hz, 44100.0);
            weighted += hz * m;
            total += m;
        }
        centroids.push_back(weighted / total);
    }
    // The mean has to go before the search for a rate. The constant part is larger than the swing,
    // and over three seconds the window spreads it past 0.5 Hz, where it could win over the LFO's
    // line.
    double mean = 0.0;
    for (double c : centroids)
        mean += c / static_cast<double>(centroids.size());
    for (double &c : centroids)
        c -= mean;
    double best_hz = 0.0, best = 0.0;
    // The centroids are now treated as a signal sampled 100 times per second, and the strongest
    // rate from 0.5 to 10 Hz is kept. Should a centroid be NaN, no comparison succeeds, both
    // results stay 0 and the checks below fail.
    for (double hz = 0.5; hz <= 10.0; hz += 0.25) {
        const double m = Magnitude(centroids, hz, frames_per_second);
        if (m > best) {
            best = m;
            best_hz = hz;
        }
    }
    // The tolerance is one step of the search, so 1.75, 2 and 2.25 Hz are accepted.
    EXPECT_NEAR(best_hz, lfo_hz, 0.25);
    EXPECT_GT(best, 0.2 * mean); // a swing of a good part of the mean, not jitter
}

// ---- sleeping ----

// The filter reads a source that starts late and stops, and a "Center Freq"
// that changes later: with no input streaming it asks to sleep, is left
// uncalled with its output held, and each change wakes it.
TEST_F(ModhostRun, FilterSleepsWithoutStreamingInputAndWakesOnTheNextChange)
{
    // 1.5 s are 12000 frames, or 187.5 blocks of 64, counted as 188. The start at frame 4000 and
    // the change at 10000 both fall inside a block, while the stop at 8000 falls exactly on a
    // block boundary, so both situations are covered.
    const int rate = 8000, block = 64;
    WritePatch(Json{{"rate", rate},
                    {"block", block},
                    {"seconds", 1.5},
                    {"modules",
                     {{"lp", {{"library", "Module.dll"}, {"set", {{"Filter Type", "LP"}, {"Center Freq", 500}}}}}}},
                    {"sources", {{"late", {{"kind", "sine"}, {"hz", 200}, {"start", 0.5}, {"stop", 1.0}}}}},
                    {"connections", Json::array({{{"from", "late"}, {"to", "lp.Input"}}})},
                    {"changes", Json::array({{{"at", 1.25}, {"plug", "lp.Center Freq"}, {"value", 1000}}})},
                    {"outputs", Json::array({{{"file", "lp.wav"}, {"channels", {"lp.Output"}}}})}});
    const Json report = RunWithReport();
    ASSERT_TRUE(report.is_object());
    const Json &lp = report["modules"]["lp"];
    const int64_t blocks = report["blocks"];
    EXPECT_EQ(blocks, 188);
    // A block is either processed or saved, with nothing counted twice or lost. The filter is the
    // only module, so its savings must also be the run's total and the number in the printed
    // summary.
    EXPECT_EQ(lp["process_calls"].get<int64_t>() + lp["calls_saved"].get<int64_t>(), blocks);
    EXPECT_EQ(report["calls_saved"], lp["calls_saved"]);
    EXPECT_NE(m_summary.find("sleeping saved " + std::to_string(lp["calls_saved"].get<int64_t>()) +
                             " process call(s)"),
              std::string::npos)
        << m_summary;

    // Asleep after its first block (a block size of samples idle); woken in
    // the block of the start (frame 4000), asleep a block after the stop
    // (frame 8000), woken in the block of the change (frame 10000), asleep again.
    const std::vector<std::pair<int64_t, int64_t>> expected = {
        {64, 3968}, {8064, 9984}, {10112, 12000}};
    // Fatal, because the loop below indexes the list by position. The edges are whole blocks:
    // frame 4000 lies in the block starting at 62 * 64 = 3968. After the change at 10000 a block's
    // worth of idle samples is complete at 10064, inside the block that ends at 10112, so that is
    // where the third sleep begins.
    ASSERT_EQ(lp["sleeps"].size(), expected.size()) << lp.dump();
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lp["sleeps"][i]["from_frame"], expected[i].first) << i;
        EXPECT_EQ(lp["sleeps"][i]["to_frame"], expected[i].second) << i;
    }
    // Three sleeps but two wakes: the last sleep lasts until the end of the run.
    EXPECT_EQ(lp["wakes"], 2);
    // Rounds up so that the short last block counts as a whole call: 3904 / 64 = 61, 1920 / 64 =
    // 30 and 1888 / 64 = 29.5, taken as 30. That makes 121 blocks saved and 67 processed.
    int64_t slept_blocks = 0; // the last block holds 32 frames
    for (const auto &[from, to] : expected)
        slept_blocks += (to - from + block - 1) / block;
    EXPECT_EQ(lp["calls_saved"], slept_blocks);

    // While asleep the output holds the last sample it made.
    const Wav wav = ReadWav(Out() / "lp.wav");
    // Frame from - 1 is the last one made while awake. The first sleep begins at 64, so the index
    // never goes below zero.
    for (const auto &[from, to] : expected)
        for (int64_t i = from; i < to; ++i)
            ASSERT_EQ(wav.At(i), wav.At(from - 1)) << "frame " << i;
    // Awake, it filters the tone.
    double loud = 0.0;
    // Begins 400 frames after the tone does, ten periods of 200 Hz, to leave the onset out. The
    // tone lies below the 500 Hz cutoff and should pass with a good part of its level.
    for (int64_t i = 4400; i < 8000; ++i)
        loud = std::max(loud, std::fabs(static_cast<double>(wav.At(i))));
    EXPECT_GT(loud, 0.3);
}

// The counterpart of the test above: the saw has neither start nor stop, so the filter's input
// streams throughout and a call must be made for each block. An engine that put modules to sleep
// too eagerly would pass the other test's held-output check but fail here.
TEST_F(ModhostRun, FilterWithAStreamingInputNeverSleeps)
{
    WritePatch(Json::parse(R"({
      "rate": 8000, "block": 64, "seconds": 1,
      "modules": {"lp": {"library": "Module.dll"}},
      "sources": {"tone": {"kind": "saw", "hz": 100}},
      "connections": [{"from": "tone", "to": "lp.Input"}],
      "outputs": [{"file": "lp.wav", "channels": ["lp.Output"]}]
    })"));
    const Json report = RunWithReport();
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["modules"]["lp"]["process_calls"], report["blocks"]);
    EXPECT_EQ(report["calls_saved"], 0);
}

// ---- refusals ----

struct Refusal {
    // Labels the case in failure messages, since the cases share one test body.
    const char *name;
    std::string patch;   // $LIBS is replaced by two modules: lfo and wah
    // Usually begins with the place of the problem as a path into the patch. A target given as
    // plain text is reported as /connections/0/to, one given in a list as /connections/0/to/0. The
    // text may stop early where the rest of the line varies, as with the folders searched for a
    // library.
    std::string message; // part of the one line on stderr
};

// A bare member without the enclosing braces, so the patch around it must supply those and the
// commas. The same holds for OUT.
const char *const MODULES = R"("modules": {"lfo": {"library": "Module.sep"},
                                           "wah": {"library": "Module.dll"}})";

// Replaces the first $LIBS only and hands back a patch without one unchanged, so cases that
// declare their own modules can go through it as well. The 5 is the length of the marker.
std::string WithModules(std::string patch)
{
    const size_t at = patch.find("$LIBS");
    if (at != std::string::npos)
        patch.replace(at, 5, MODULES);
    return patch;
}

// Reads wah.Output, so a patch using it is only complete when it has a module named wah. The cases
// with a missing or damaged library declare just "x": their expected messages also require that
// the library is reported before the output's unknown module.
const std::string OUT = R"("outputs": [{"file": "x.wav", "channels": ["wah.Output"]}])";

// Puts the separator between the copies, not after the last: three times "a" gives "a, a, a", and
// zero times gives an empty string.
std::string Repeated(const std::string &text, int times, const std::string &separator = ", ")
{
    std::string joined;
    for (int i = 0; i < times; ++i)
        joined += (i == 0 ? "" : separator) + text;
    return joined;
}

TEST_F(ModhostRun, RefusedPatchesNameTheProblemAndItsPlaceAndWriteNothing)
{
    // A library cut short: loading it here ends in SIGBUS.
    std::ofstream(m_root / "truncated.dll", std::ios::binary)
        << ReadFile(ExecutableDir() + "Module.dll").substr(0, 20000);
    // Where a limit is tested, the patch goes past it: 1025 channels against 1024, and 200000
    // nested objects against 64 levels. In the first case, 2:14 is the line and column of the
    // closing brace, after two spaces, the quoted key, a colon and a space.
    const std::vector<Refusal> cases = {
        {"syntax", "{\"rate\": 44100,\n  \"modules\": }", "patch.json:2:14: not valid JSON"},
        {"unknown module", "{$LIBS, \"connections\": [{\"from\": \"lfo.Out\", \"to\": [\"wha.Input\"]}], " + OUT + "}",
         "/connections/0/to/0: unknown module \"wha\"; the modules: lfo, wah"},
        {"unknown plug", "{$LIBS, \"connections\": [{\"from\": \"lfo.Out\", \"to\": [\"wah.Centre Freq\"]}], " + OUT + "}",
         "/connections/0/to/0: module \"wah\" has no plug \"Centre Freq\"; its plugs: Input, Center Freq"},
        {"unknown choice",
         R"({"modules": {"wah": {"library": "Module.dll", "set": {"Filter Type": "Bandpass"}}}, )" + OUT + "}",
         "/modules/wah/set/Filter Type: wah: "},
        {"unknown source", "{$LIBS, \"connections\": [{\"from\": \"tone\", \"to\": \"wah.Input\"}], " + OUT + "}",
         "/connections/0/from: \"tone\" is no source"},
        {"unknown source kind", "{$LIBS, \"sources\": {\"tone\": {\"kind\": \"square\"}}, " + OUT + "}",
         "/sources/tone/kind: unknown source kind \"square\""},
        {"output to output", "{$LIBS, \"connections\": [{\"from\": \"lfo.Out\", \"to\": [\"wah.  Output\"]}], " + OUT + "}",
         "/connections/0/to/0: \"wah.  Output\" is an output"},
        {"from an input", "{$LIBS, \"connections\": [{\"from\": \"wah.Input\", \"to\": [\"lfo.In\"]}], " + OUT + "}",
         "/connections/0/from: \"wah.Input\" is an input, not an output"},
        {"signal into a list", "{$LIBS, \"connections\": [{\"from\": \"lfo.Out\", \"to\": [\"wah.Filter Type\"]}], " + OUT + "}",
         "/connections/0/to/0: \"wah.Filter Type\" takes a list value, not a signal"},
        {"cycle",
         R"({"modules": {"a": {"library": "Module.dll"}, "b": {"library": "Module.dll"}, "c": {"library": "Module.sep"}},
             "connections": [{"from": "c.Out", "to": "a.Input"}, {"from": "a.Output", "to": "b.Input"},
                             {"from": "b.Output", "to": "a.Gain"}],
             "outputs": [{"file": "x.wav", "channels": ["a.Output"]}]})",
         "/connections/1: the connections make a cycle: b -> a -> b"},
        {"fed twice", "{$LIBS, \"sources\": {\"n\": {\"kind\": \"noise\"}}, \"connections\": [{\"from\": \"lfo.Out\", \"to\": \"wah.Input\"}, {\"from\": \"n\", \"to\": [\"wah.Input\"]}], " + OUT + "}",
         "/connections/1/to/0: input \"wah.Input\" is fed twice: also at /connections/0/to"},
        {"set and connected",
         R"({"modules": {"lfo": {"library": "Module.sep", "set": {"Freq": 2}}, "wah": {"library": "Module.dll"}},
             "connections": [{"from": "wah.Output", "to": "lfo.Freq"}], )" + OUT + "}",
         "/connections/0/to: input \"lfo.Freq\" is fed twice: also at /modules/lfo/set/Freq"},
        {"missing library", R"({"modules": {"x": {"library": "Nowhere.dll"}}, )" + OUT + "}",
         "/modules/x/library: library 'Nowhere.dll': no such file; looked for "},
        {"truncated library", R"({"modules": {"x": {"library": "$ROOT/truncated.dll"}}, )" + OUT + "}",
         "/modules/x/library: library '" + (m_root / "truncated.dll").string() + "': damaged or cut short: "},
        {"missing WAV", "{$LIBS, \"sources\": {\"rec\": {\"kind\": \"wav\", \"file\": \"gone.wav\"}}, " + OUT + "}",
         "/sources/rec/file: WAV file"},
        {"output of an unknown plug", R"({$LIBS, "outputs": [{"file": "x.wav", "channels": ["wah.Out"]}]})",
         "/outputs/0/channels/0: module \"wah\" has no plug \"Out\""},
        {"rate", "{\"rate\": 0, $LIBS, " + OUT + "}", "/rate: the sample rate must be"},
        {"block", "{\"block\": 1.5, $LIBS, " + OUT + "}", "/block: the block size must be"},
        {"seconds", "{\"seconds\": -1, $LIBS, " + OUT + "}", "/seconds: the length must be"},
        {"seconds too long", "{\"seconds\": 1e300, $LIBS, " + OUT + "}", "/seconds: a run that long does not fit"},
        {"seconds as text", "{\"seconds\": \"2\", $LIBS, " + OUT + "}", "/seconds: expected a finite number"},
        {"file outside", R"({$LIBS, "outputs": [{"file": "../x.wav", "channels": ["lfo.Out"]}]})",
         "/outputs/0/file: the file name \"../x.wav\" must be relative"},
        {"absolute file", R"({$LIBS, "outputs": [{"file": "$ROOT/x.wav", "channels": ["lfo.Out"]}]})",
         "/outputs/0/file: the file name"},
        {"no outputs", "{$LIBS}", "/: missing \"outputs\""},
        {"unknown key", "{$LIBS, \"conections\": [], " + OUT + "}", "/conections: unknown key"},
        {"module named twice", R"({"modules": {"wah": {"library": "Module.dll"}, "wah": {"library": "Module.sep"}}, )" + OUT + "}",
         "/modules/wah: the key is given twice"},
        {"change after the end", "{\"seconds\": 1, $LIBS, \"changes\": [{\"at\": 2, \"plug\": \"wah.Gain\", \"value\": 3}], " + OUT + "}",
         "/changes/0/at: the change falls after the end of the run"},
        {"change of a connected input", "{$LIBS, \"connections\": [{\"from\": \"lfo.Out\", \"to\": \"wah.Gain\"}], \"changes\": [{\"at\": 0.1, \"plug\": \"wah.Gain\", \"value\": 3}], " + OUT + "}",
         "/changes/0/plug: \"wah.Gain\" is fed by the connection at /connections/0/to"},
        {"file inside another output's file",
         R"({$LIBS, "outputs": [{"file": "x.wav", "channels": ["lfo.Out"]}, {"file": "x.wav/y/z.wav", "channels": ["lfo.Out"]}]})",
         "/outputs/1/file: the file \"x.wav/y/z.wav\" lies inside \"x.wav\", which the output at /outputs/0 writes"},
        {"more channels than a WAV file holds", "{$LIBS, \"outputs\": [{\"file\": \"x.wav\", \"channels\": [" + Repeated("\"lfo.Out\"", 1025) + "]}]}",
         "/outputs/0/channels: 1025 channels: a WAV file holds at most 1024"},
        // Deeply nested objects once ran the parser out of stack.
        {"nesting too deep", "{\"modules\": " + Repeated("{\"m\": ", 200000, "") + "1" + std::string(200000, '}') + ", " + OUT + "}",
         "patch.json: the JSON nests more than 64 levels deep"},
    };
    // Uses EXPECT throughout, so one failing case doesn't hide the ones after it. The cases share
    // one folder, so an output folder left by one refusal would also make the later absence checks
    // fail.
    for (const Refusal &refusal : cases) {
        std::string patch = WithModules(refusal.patch);
        // $ROOT stands for this test's folder, which is only known at run time. As with $LIBS,
        // just the first occurrence is replaced.
        if (const size_t at = patch.find("$ROOT"); at != std::string::npos)
            patch.replace(at, 5, m_root.string());
        WritePatch(patch);
        const RunResult result = Run({});
        EXPECT_EQ(result.exit_code, 1) << refusal.name;
        EXPECT_NE(result.err.find(refusal.message), std::string::npos)
            << refusal.name << ": " << result.err;
        // Exactly one line end: a refusal is a single line, without a second message following
        // from the first problem.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << refusal.name;
        EXPECT_FALSE(fs::exists(Out())) << refusal.name;
        // This is where "../x.wav" would land, seen from the output folder, and also where the
        // absolute path $ROOT/x.wav points. Looking at Out() alone would miss a file written
        // there.
        EXPECT_FALSE(fs::exists(m_root / "x.wav")) << refusal.name;
    }
}

TEST_F(ModhostRun, PatchPathThatIsAFolderIsRefusedAsAFolder)
{
    // A folder can often be opened like a file and fails only on reading, so the message has to
    // name the real cause and not complain about empty or invalid JSON.
    fs::create_directory(PatchFile());
    const RunResult result = Run({});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("patch '" + PatchFile().string() + "': a folder, not a file"), std::string::npos)
        << result.err;
    EXPECT_FALSE(fs::exists(Out()));
}

// --plot draws what a run makes, down to a single sample and a filter that
// blows up into infinities; a run of no samples has nothing to draw and is
// refused before any file is made.
TEST_F(ModhostRun, PlotsOfOneSampleAndOfAnOverflowingFilterAreDrawn)
{
    // The first case is 1 Hz for 1 s, a single sample. In the second, b1 and b2 act as feedback:
    // y[n] = x[n] + 2.5 y[n-1] - y[n-2] answers the impulse with 1, 2.5, 5.25 and so on, roughly
    // doubling. That passes the largest float after about 128 of the 4000 samples.
    const struct {
        const char *name;
        std::string patch;
    } cases[] = {
        {"one sample", R"({"rate": 1, "seconds": 1, "modules": {"lfo": {"library": "Module.sep"}},
                           "outputs": [{"file": "x.wav", "channels": ["lfo.Out"]}]})"},
        {"unstable Custom set",
         R"({"rate": 8000, "seconds": 0.5,
             "modules": {"f": {"library": "Module.dll",
                               "set": {"Filter Type": "Custom", "a0": 1, "b1": -2.5, "b2": 1}}},
             "sources": {"kick": {"kind": "impulse"}},
             "connections": [{"from": "kick", "to": "f.Input"}],
             "outputs": [{"file": "x.wav", "channels": ["f.Output", "kick"]}]})"},
    };
    for (const auto &plot : cases) {
        // Both cases write x.wav and x.png, so without this the files of the first would satisfy
        // the checks of the second.
        fs::remove_all(Out());
        WritePatch(plot.patch);
        const RunResult result = Run({"--plot"});
        EXPECT_EQ(result.exit_code, 0) << plot.name << ": " << result.err;
        EXPECT_TRUE(fs::is_regular_file(Out() / "x.wav")) << plot.name;
        EXPECT_TRUE(fs::is_regular_file(Out() / "x.png")) << plot.name;
    }

    // Cleared again so that the final check speaks about the empty run alone and not about plots
    // left by the loop.
    fs::remove_all(Out());
    WritePatch(WithModules("{\"seconds\": 0, $LIBS, " + OUT + "}"));
    const RunResult empty = Run({"--plot"});
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_NE(empty.err.find("--plot: the patch runs for 0 samples"), std::string::npos) << empty.err;
    EXPECT_FALSE(fs::exists(Out()));
}

// The report is written to a folder that doesn't exist. The tool has to find that out up front, or
// a long run would be lost at its very end; the empty standard output and the absent output folder
// show that nothing was run.
TEST_F(ModhostRun, ReportThatCannotBeWrittenRefusesTheRunBeforeItStarts)
{
    WritePatch(WithModules("{$LIBS, " + OUT + "}"));
    const RunResult result = Run({"--report", (m_root / "no-such-folder" / "report.json").string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("no-such-folder/report.json"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(Out()));
}

} // namespace
