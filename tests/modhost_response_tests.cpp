// modhost response and --plot from the outside: the tool runs as a child
// process on the built LFO and filter libraries, and what it prints and
// writes is read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "shared_library.h"

using namespace modhost::cli_harness;

namespace {

// A newline at the end of the text adds no empty line and an empty text gives no lines, so a
// message of one terminated line counts as 1. The size checks on CSV files and on stderr rest on
// that.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// Cuts at every comma and knows nothing of quoted cells, so it suits rows of plain numbers. An
// empty cell after a trailing comma is dropped: "1,2," gives two cells, and a check for three
// fails on it.
std::vector<std::string> Cells(const std::string &line)
{
    std::vector<std::string> cells;
    std::istringstream stream(line);
    for (std::string cell; std::getline(stream, cell, ',');)
        cells.push_back(cell);
    return cells;
}

// The numbers in a summary line after its label: "peak: 1000.5 Hz, +12.00 dB, ..."
// gives {1000.5, 12.0, ...}; null when the line is missing or says "none".
std::optional<std::vector<double>> Numbers(const std::string &out, const std::string &label)
{
    for (const std::string &line : Lines(out)) {
        // The label has to open the line, and the first line that does decides the result; later
        // ones with the same label are not looked at.
        if (line.rfind(label, 0) != 0)
            continue;
        // The label is cut off first so that digits of its own, such as the 3 in "-3 dB points",
        // do not land in the list.
        std::string rest = line.substr(label.size());
        if (rest.find("none") != std::string::npos)
            return std::nullopt;
        // The -3 dB line names its reference in brackets before the list.
        if (const size_t colon = rest.find("):"); label.rfind("-3 dB", 0) == 0 && colon != std::string::npos)
            rest = rest.substr(colon + 2);
        std::vector<double> numbers;
        // Tries a number at each position: on success the scan jumps behind it, otherwise it moves
        // on by one character. In " 1000.5 Hz, +12.00 dB" it steps over the blank, takes 1000.5,
        // walks through " Hz, " and takes +12.00.
        for (const char *p = rest.c_str(); *p;) {
            char *end = nullptr;
            const double value = std::strtod(p, &end);
            // strtod skips leading blanks and also reads words such as "inf" and "nan". Asking for
            // a digit or a sign at p itself keeps unsigned words out and makes a number start
            // exactly where it is found.
            if (end != p && (std::isdigit(static_cast<unsigned char>(*p)) || *p == '+' || *p == '-')) {
                numbers.push_back(value);
                p = end;
            } else {
                ++p;
            }
        }
        // A matched line without a number gives an empty list, not null, which is why tests that
        // index into the list check its size too.
        return numbers;
    }
    // No line with the label gives the same null as a line that says "none"; a caller that expects
    // no peak or notch accepts both.
    return std::nullopt;
}

// Asks the interpreter at its fixed path, not the one found through PATH. A missing interpreter
// and a failing import both end in a non-zero status, so both answer false; the output is
// discarded to keep it out of the test log.
bool HaveMatplotlib()
{
    return std::system("/usr/bin/python3 -c 'import matplotlib' >/dev/null 2>&1") == 0;
}

// Compares the eight bytes of the PNG signature and also wants more than 1000 bytes, so a file
// that was begun but holds little beyond its header does not pass.
bool IsPng(const fs::path &path)
{
    const std::string bytes = ReadFile(path);
    return bytes.size() > 1000 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}

// GoogleTest builds a new fixture for each test, so each starts with its own folder and an empty
// "out" in it. Tests may therefore compare the complete contents of Out() with what they expect.
class ModhostResponse : public ::testing::Test {
protected:
    // The folder has to exist before the tool runs: the refusals below show that a file in a
    // missing folder is turned down, and one case passes the folder itself as the CSV file.
    void SetUp() override { fs::create_directory(Out()); }

    fs::path Out() const { return m_root / "out"; }
    // The module libraries are looked up beside the test program. The file name is appended
    // directly, so ExecutableDir() has to end in a separator.
    static std::string Lfo() { return modhost::ExecutableDir() + "Module.sep"; }
    static std::string Filter() { return modhost::ExecutableDir() + "Module.dll"; }
    // Used for its two sample outputs, "Out" and "Extra", which leave the tool unable to pick one
    // by itself.
    static std::string Probe() { return modhost::ExecutableDir() + "probe2.sep"; }

    RunResult Run(const std::vector<std::string> &words) { return RunTool(words); }

    // The filter's response with these --set texts (and any further words).
    RunResult FilterResponse(const std::vector<std::string> &settings,
                             const std::vector<std::string> &more = {})
    {
        // Each setting becomes a pair of words, "--set" and its text, with no shell in the text's
        // way: "Filter Type=Notch" stays one word in spite of its blank.
        std::vector<std::string> words = {"response", Filter()};
        for (const std::string &setting : settings)
            words.insert(words.end(), {"--set", setting});
        words.insert(words.end(), more.begin(), more.end());
        return Run(words);
    }

    // Has to be declared before m_root: members are initialised in the order of their declaration,
    // and m_root takes its path from this one.
    TempFolder m_folder{"modhost-response"};
    const fs::path m_root = m_folder.Path();
};

// ---- what the response reports ----

struct Designed {
    const char *type;
    double hz;
    double octaves;
    double db;         // the gain plug, for the types that read it
    double tolerance;  // relative, for the frequency found
};

// Notches and peaks where they were designed. Below a few hundred hertz the
// interpolated cosine table moves the design itself (100 Hz lands near
// 106 Hz), so the cases stay where the tables are close.
TEST_F(ModhostResponse, FindsTheNotchAndThePeakWhereDesigned)
{
    // The tolerance is a share of the frequency: 0.005 allows 5 Hz at 1000 Hz and 25 Hz at 5000
    // Hz. The case at 250 Hz is near the range where the tables shift the design, so it gets 0.01,
    // which is 2.5 Hz.
    const Designed notches[] = {{"Notch", 1000, 1, 0, 0.005}, {"Notch", 5000, 2, 0, 0.005},
                                {"Notch", 250, 1, 0, 0.01}};
    for (const Designed &d : notches) {
        SCOPED_TRACE(std::string(d.type) + " " + std::to_string(d.hz));
        const RunResult result = FilterResponse({std::string("Filter Type=") + d.type,
                                                 "Center Freq=" + std::to_string(d.hz),
                                                 "Bandwidth=" + std::to_string(d.octaves)});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const auto notch = Numbers(result.out, "notch:");
        ASSERT_TRUE(notch && notch->size() >= 2) << result.out;
        // The summary line gives the frequency first and the level in dB second; the peak line has
        // the same order.
        EXPECT_NEAR((*notch)[0], d.hz, d.hz * d.tolerance);
        EXPECT_LT((*notch)[1], -50.0);
        // Away from the notch the response is level, so nothing may be reported as a peak.
        EXPECT_FALSE(Numbers(result.out, "peak:")) << result.out;
    }
    // The band-pass rows carry a gain of 0 because their level at the centre is expected at 0 dB.
    // The db field thus serves both as the setting and as the level to find.
    const Designed peaks[] = {{"EQ Peak", 1000, 1, 12, 0.005}, {"EQ Peak", 3000, 0.5, -6, 0.005},
                              {"BP", 1000, 1, 0, 0.005},       {"BP", 8000, 1, 0, 0.005}};
    for (const Designed &d : peaks) {
        SCOPED_TRACE(std::string(d.type) + " " + std::to_string(d.hz) + " " + std::to_string(d.db));
        const RunResult result = FilterResponse(
            {std::string("Filter Type=") + d.type, "Center Freq=" + std::to_string(d.hz),
             "Bandwidth=" + std::to_string(d.octaves), "Gain=" + std::to_string(d.db)});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        // A cut is a dip below 0 dB: the notch line reports it.
        const auto feature = Numbers(result.out, d.db < 0 ? "notch:" : "peak:");
        ASSERT_TRUE(feature && feature->size() >= 2) << result.out;
        EXPECT_NEAR((*feature)[0], d.hz, d.hz * d.tolerance);
        EXPECT_NEAR((*feature)[1], d.db, 0.1);
        // -3 dB from the peak: one point on each side of it.
        const auto points = Numbers(result.out, "-3 dB points");
        // The cut of -6 dB is left out, as it has no peak from which to go down 3 dB.
        if (d.db >= 0) {
            ASSERT_TRUE(points && points->size() == 2) << result.out;
            // The points come in rising order, so the first has to lie below the peak and the
            // second above it.
            EXPECT_LT((*points)[0], d.hz);
            EXPECT_GT((*points)[1], d.hz);
            EXPECT_NE(result.out.find("3 dB below the peak"), std::string::npos);
        }
    }
}

// Low- and high-pass at a bandwidth of 1.9 octaves (Q near 0.707): their one
// -3 dB point lies at the designed frequency, measured from the pass band.
TEST_F(ModhostResponse, LowAndHighPassCrossMinus3DbNearTheDesignedFrequency)
{
    struct Case {
        const char *type;
        double hz;
        double tolerance;
        // The words that name the level the 3 dB are counted from: the end of the spectrum that
        // the type lets through, DC for LP and half the sample rate for HP.
        const char *reference;
    };
    const Case cases[] = {
        {"LP", 1000, 0.02, "3 dB below the gain at DC"},
        {"LP", 300, 0.03, "3 dB below the gain at DC"},
        {"HP", 1000, 0.02, "3 dB below the gain at half the sample rate"},
        {"HP", 300, 0.03, "3 dB below the gain at half the sample rate"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.hz));
        // 1.9 octaves give Q = sqrt(2^1.9) / (2^1.9 - 1) = 1.932 / 2.732 = 0.707. At that Q a
        // second-order low- or high-pass is 3.01 dB down at its designed frequency and has no hump
        // before it, hence the check further down that no peak is reported.
        const RunResult result = FilterResponse({std::string("Filter Type=") + c.type,
                                                 "Center Freq=" + std::to_string(c.hz), "Bandwidth=1.9"});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        const auto points = Numbers(result.out, "-3 dB points");
        // Exactly one point: the response crosses the level once and does not come back.
        ASSERT_TRUE(points && points->size() == 1) << result.out;
        EXPECT_NEAR(points->front(), c.hz, c.hz * c.tolerance);
        EXPECT_NE(result.out.find(c.reference), std::string::npos) << result.out;
        EXPECT_FALSE(Numbers(result.out, "peak:")) << result.out;
        // Rounding residue at the stopped end is no notch.
        EXPECT_FALSE(Numbers(result.out, "notch:")) << result.out;
    }
}

TEST_F(ModhostResponse, PrintsTheUsualFrequenciesAndBothEnds)
{
    // A low shelf of 12 dB raises the bottom and leaves the top alone, so the two ends have
    // different levels and a mix-up between them would show.
    const RunResult result =
        FilterResponse({"Filter Type=Low Shelf", "Center Freq=1000", "Gain=12"}, {"--rate", "22050"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // 10 kHz is below half of 22050, 20 kHz is not.
    for (const char *row : {"20.0 Hz", "1000.0 Hz", "10000.0 Hz"})
        EXPECT_NE(result.out.find(row), std::string::npos) << row << " in\n" << result.out;
    EXPECT_EQ(result.out.find("20000.0 Hz"), std::string::npos) << result.out;
    const auto dc = Numbers(result.out, "gain at DC");
    const auto top = Numbers(result.out, "gain at half the sample rate");
    ASSERT_TRUE(dc && top) << result.out;
    // The level is the last number on both lines. The line for the upper end names its frequency
    // before it, 22050 / 2 = 11025, and that is read with front().
    EXPECT_NEAR(dc->back(), 12.0, 0.1);
    EXPECT_NEAR(top->front(), 11025.0, 0.1);
    EXPECT_NEAR(top->back(), 0.0, 0.1);
}

// The LFO's "In" to "Out" at rest is In x Offset: flat, at the offset.
TEST_F(ModhostResponse, MeasuresTheLfoFromInToOut)
{
    const RunResult result = Run({"response", Lfo(), "--set", "Offset=5"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("\"In\" to \"Out\""), std::string::npos) << result.out;
    const auto dc = Numbers(result.out, "gain at DC");
    ASSERT_TRUE(dc) << result.out;
    // An offset of 5 is expected as a gain of 0.5, and 20 log10(0.5) = -6.02 dB.
    EXPECT_NEAR(dc->back(), 20.0 * std::log10(0.5), 0.01);
    EXPECT_FALSE(Numbers(result.out, "peak:"));
    EXPECT_FALSE(Numbers(result.out, "notch:"));
}

// A narrow low resonance has not died away in 4096 samples: said on stderr,
// and still measured.
TEST_F(ModhostResponse, WarnsWhenTheResponseIsCutShort)
{
    // 0.05 octaves at 300 Hz are a band about 10.4 Hz wide, which decays with a time constant of 1
    // / (pi x 10.4), about 31 ms. At 44100 Hz, 4096 samples last 93 ms, or three time constants,
    // so about 5 percent of the ringing is left at the end.
    const RunResult result =
        FilterResponse({"Filter Type=BP", "Center Freq=300", "Bandwidth=0.05"}, {"--length", "4096"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // The warning does not change the exit code, and it has to name the option that gives the
    // response more room.
    EXPECT_NE(result.err.find("still rings"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("--length"), std::string::npos) << result.err;
    EXPECT_TRUE(Numbers(result.out, "peak:"));
}

// ---- files ----

TEST_F(ModhostResponse, CsvHoldsEveryBinOnce)
{
    const fs::path csv = Out() / "notch.csv";
    const RunResult result = FilterResponse({"Filter Type=Notch", "Center Freq=1000", "Bandwidth=1"},
                                            {"--length", "4096", "--rate", "48000", "--csv", csv.string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // Nothing else may lie in the folder: no plot that was not asked for and no temporary file.
    EXPECT_EQ(FolderEntries(Out()), std::vector<std::string>{"notch.csv"});
    const std::vector<std::string> lines = Lines(ReadFile(csv));
    // An even length of 4096 has the bins 0 to 2048, both ends included: 2049 rows and the header
    // make 2050 lines.
    ASSERT_EQ(lines.size(), 1u + 4096 / 2 + 1);
    EXPECT_EQ(lines[0], "frequency_hz,magnitude_db,phase_deg");
    double lowest_db = 0.0, lowest_hz = 0.0;
    for (size_t row = 1; row < lines.size(); ++row) {
        const std::vector<std::string> cells = Cells(lines[row]);
        ASSERT_EQ(cells.size(), 3u) << lines[row];
        const double hz = std::stod(cells[0]), db = std::stod(cells[1]), degrees = std::stod(cells[2]);
        // Row 1 is bin 0, hence row - 1. The bins are 48000 / 4096 = 11.71875 Hz apart, which puts
        // the last one, 2048, at 24000 Hz. The check in each row catches a bin that is missing,
        // doubled or out of order.
        ASSERT_NEAR(hz, (row - 1) * 48000.0 / 4096.0, 1e-3) << lines[row];
        // std::stod also accepts "inf" and "nan", so a cell that parses is not yet a finite
        // number.
        ASSERT_TRUE(std::isfinite(db) && std::isfinite(degrees)) << lines[row];
        ASSERT_LE(std::fabs(degrees), 180.0) << lines[row];
        if (db < lowest_db) {
            lowest_db = db;
            lowest_hz = hz;
        }
    }
    // The comma belongs to the comparison: it shows that the cell ends there and holds 24000
    // without decimals.
    EXPECT_EQ(lines.back().substr(0, 6), "24000,");
    // 1000 Hz falls between bin 85 at 996.1 Hz and bin 86 at 1007.8 Hz. A tolerance of one bin
    // spacing admits these two and no others.
    EXPECT_NEAR(lowest_hz, 1000.0, 48000.0 / 4096.0); // the bin nearest the notch
}

// A Custom FIR set, y[n] = x[n] + 0.5 x[n-1] + 0.25 x[n-2]: every bin of the
// CSV is its transfer function, to the CSV's digits. The lengths take each
// way through the FFT: a power of two, twice a small prime (3 x 683 halves),
// and twice a large prime (4099), which goes through power-of-two transforms.
TEST_F(ModhostResponse, EveryBinOfAnFirSetIsItsTransferFunction)
{
    constexpr double PI = 3.14159265358979323846;
    for (const int length : {8192, 4098, 8198}) {
        SCOPED_TRACE(length);
        const fs::path csv = Out() / ("fir-" + std::to_string(length) + ".csv");
        const RunResult result =
            FilterResponse({"Filter Type=Custom", "a0=1", "a1=0.5", "a2=0.25"},
                           {"--length", std::to_string(length), "--csv", csv.string()});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        const std::vector<std::string> lines = Lines(ReadFile(csv));
        ASSERT_EQ(lines.size(), 1u + length / 2 + 1);
        for (size_t row = 1; row < lines.size(); ++row) {
            const std::vector<std::string> cells = Cells(lines[row]);
            ASSERT_EQ(cells.size(), 3u) << lines[row];
            const double omega = 2.0 * PI * static_cast<double>(row - 1) / length;
            const std::complex<double> h =
                1.0 + 0.5 * std::polar(1.0, -omega) + 0.25 * std::polar(1.0, -2.0 * omega);
            ASSERT_NEAR(std::stod(cells[1]), 20.0 * std::log10(std::abs(h)), 2e-6) << lines[row];
            ASSERT_NEAR(std::stod(cells[2]), std::arg(h) * 180.0 / PI, 2e-4) << lines[row];
        }
    }
}

TEST_F(ModhostResponse, PlotsTheResponseAndARender)
{
    if (!HaveMatplotlib())
        GTEST_SKIP() << "/usr/bin/python3 has no matplotlib";
    const fs::path png = Out() / "eq.png";
    // Only --plot is given here; the CSV file with the same stem has to appear without --csv.
    RunResult result = FilterResponse({"Filter Type=EQ Peak", "Gain=6"}, {"--plot", png.string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(IsPng(png));
    // The data it was drawn from, beside it.
    EXPECT_EQ(Lines(ReadFile(Out() / "eq.csv")).front(), "frequency_hz,magnitude_db,phase_deg");

    result = Run({"render", Lfo(), "--set", "Freq=441", "--set", "Offset=0", "--seconds", "0.1",
                  "-o", (Out() / "lfo.wav").string(), "--plot", (Out() / "lfo.png").string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(IsPng(Out() / "lfo.png"));
    const std::vector<std::string> lines = Lines(ReadFile(Out() / "lfo.csv"));
    // No rate is given, and 4410 rows for 0.1 s mean a default of 44100 Hz. The extra line is the
    // header.
    ASSERT_EQ(lines.size(), 1u + 4410);
    EXPECT_EQ(lines[0], "time_s,\"Out\"");
    std::vector<std::string> entries = FolderEntries(Out());
    std::sort(entries.begin(), entries.end());
    // Both runs wrote into the same folder, so the list holds the files of the first as well.
    EXPECT_EQ(entries, (std::vector<std::string>{"eq.csv", "eq.png", "lfo.csv", "lfo.png", "lfo.wav"}));
}

TEST_F(ModhostResponse, HelpExplainsResponseAndPlot)
{
    // Pairs of a command line and the texts its help has to contain. Help goes to stdout and ends
    // with exit code 0.
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
        {{"--help"}, {"response"}},
        {{"response", "--help"}, {"--set", "--input", "--output", "--rate", "--length", "--csv", "--plot",
                                  "frequency_hz, magnitude_db, phase_deg", "Filter Type=Notch"}},
        {{"render", "--help"}, {"--plot", "FILE.png"}},
    };
    for (const auto &[args, words] : cases) {
        const RunResult result = Run(args);
        EXPECT_EQ(result.exit_code, 0) << args.front();
        for (const std::string &word : words)
            EXPECT_NE(result.out.find(word), std::string::npos) << args.front() << " help lacks " << word;
    }
}

// ---- refusals ----

TEST_F(ModhostResponse, RefusalsNameTheProblemAndWriteNothing)
{
    struct Refusal {
        std::vector<std::string> words; // after "response LIB", or whole when starting with "render"
        std::string library;            // empty: the filter
        // A part of the one line expected on stderr; the rest of that line is free to change.
        std::string message;
    };
    // For the case with b1 = -20 and b2 = 10: its larger pole lies near 19.5, so the output grows
    // by that factor per sample and leaves even the range of a double after about 240 samples.
    const std::string unstable = "is not finite from sample";
    const std::vector<Refusal> cases = {
        {{}, Probe(), "several sample outputs (\"Out\", \"Extra\"); name the one to measure with --output"},
        {{"--output", "Nope"}, "", "--output Nope: the module has no sample output \"Nope\""},
        {{"--input", "Filter Type"}, "", "--input Filter Type: the module has no sample input \"Filter Type\""},
        {{"--set", "Input=1"}, "", "plug \"Input\" takes the impulse"},
        {{"--set", "Nope=1"}, "", "the module has no plug \"Nope\""},
        {{"--set", "Filter Type=Bandstop"}, "", "--set Filter Type=Bandstop"},
        {{"--set", "Center Freq"}, "", "expected NAME=VALUE"},
        {{"--rate", "0"}, "", "--rate 0: the sample rate must be above 0"},
        {{"--rate", "44.1k"}, "", "--rate 44.1k: not a finite number"},
        {{"--length", "100"}, "", "--length 100: the length must be an even whole number"},
        {{"--length", "4097"}, "", "--length 4097"},
        {{"--plot", "$OUT/response.jpg"}, "", "must end in .png"},
        {{"--plot", "$OUT/missing/r.png"}, "", "missing/r.png': there is no folder"},
        {{"--csv", "$OUT"}, "", "it names a folder"},
        {{"--set", "Filter Type=Custom", "--set", "a0=1", "--set", "b1=-20", "--set", "b2=10"}, "", unstable},
        // Poles just outside the unit circle: finite for a while, growing.
        {{"--set", "Filter Type=Custom", "--set", "a0=1", "--set", "b1=-2", "--set", "b2=1.0001"},
         "",
         "grows instead of dying away: the module is unstable"},
        // The LFO's defaults idle it at an offset of 0: nothing comes out.
        {{}, Lfo(), "\"Out\" stays at 0 after an impulse on \"In\""},
        {{}, "$OUT/missing.dll", "library"},
    };
    for (const Refusal &c : cases) {
        std::vector<std::string> words = {"response", c.library.empty() ? Filter() : c.library};
        words.insert(words.end(), c.words.begin(), c.words.end());
        // Every case asks for both files, which must not appear.
        for (const char *option : {"--csv", "--plot"})
            if (std::find(c.words.begin(), c.words.end(), option) == c.words.end())
                words.insert(words.end(), {option, (Out() / (option[2] == 'c' ? "r.csv" : "r.png")).string()});
        // Runs over the finished command line so that it also reaches a library given as
        // "$OUT/...". Only a word that begins with the mark is changed, and the 4 is the mark's
        // length.
        for (std::string &word : words)
            if (word.rfind("$OUT", 0) == 0)
                word = Out().string() + word.substr(4);
        SCOPED_TRACE(words[1] + " " + (c.words.empty() ? "" : c.words.front()));
        const RunResult result = Run(words);
        EXPECT_EQ(result.exit_code, 1) << result.out;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        // Exactly one line: a refusal is neither silent nor followed by a second message.
        EXPECT_EQ(Lines(result.err).size(), 1u) << result.err;
        EXPECT_TRUE(FolderEntries(Out()).empty());
        EXPECT_EQ(result.out, "");
    }
}

// A render whose plot cannot be made leaves no WAV file behind either.
TEST_F(ModhostResponse, RenderWithABadPlotWritesNothing)
{
    // The WAV path itself is good, so the plot path is the one thing that can stop the run.
    const std::string wav = (Out() / "lfo.wav").string();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {(Out() / "lfo.svg").string(), "must end in .png"},
        {(Out() / "missing" / "lfo.png").string(), "cannot write"},
    };
    for (const auto &[plot, message] : cases) {
        SCOPED_TRACE(plot);
        const RunResult result =
            Run({"render", Lfo(), "--set", "Freq=441", "--seconds", "0.1", "-o", wav, "--plot", plot});
        // Both cases use the same WAV name and folder, so a file left by the first would also fail
        // the check of the second.
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
        EXPECT_TRUE(FolderEntries(Out()).empty());
    }
}

} // namespace
