// modhost.exe's words, under wine: info's JSON, compare, and one refusal per
// problem with a file, the same in every command, as in the Linux build.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "exe_harness.h"
#include "file_words.h"
#include "shared_library.h"

using nlohmann::json;
using namespace modhost::exe_harness;

namespace {

// The modules are expected in the folder of the running test executable. Its path must end in a
// separator, since nothing is put between the two parts.
std::string Built(const std::string &name) { return modhost::ExecutableDir() + name; }

// The tests compare this text with messages that begin at the file's name or kind, so it has to
// come without a program prefix or line ending.
std::string Refusal(const RunResult &run) { return modhost::file_words::RefusalLine(run); }

TEST(ModhostExeInfo, GivesTheSameJsonAsOnLinux)
{
    const RunResult lfo = RunTool({"info", Built("Module.sep"), "--json"});
    ASSERT_EQ(lfo.exit_code, 0) << lfo.err;
    const json sep = json::parse(lfo.out, nullptr, false);
    ASSERT_FALSE(sep.is_discarded()) << lfo.out;
    // Compares parsed values, so spacing and the order of object members do not matter. The order
    // of the exports does, and an extra member would fail.
    EXPECT_EQ(sep["interface"], json::parse(R"({"version": 2, "exports": ["getModuleProperties",
        "makeModule"], "interface_version": 2050})"));
    // Plugs are picked by position, so these indexes have to follow any change to the order in
    // which the module declares them.
    EXPECT_EQ(sep["plugs"][3]["range"], json::parse(R"({"low": 0.0001, "high": 20})"));
    EXPECT_EQ(sep["plugs"][5]["default"], json::parse(R"({"text": "0", "value": 0, "choice": "sine"})"));

    const RunResult filter = RunTool({"info", Built("Module.dll"), "--json"});
    ASSERT_EQ(filter.exit_code, 0) << filter.err;
    const json dll = json::parse(filter.out, nullptr, false);
    ASSERT_FALSE(dll.is_discarded()) << filter.out;
    // An exact match also means that a version 1 module must not report an interface_version.
    EXPECT_EQ(dll["interface"], json::parse(R"({"version": 1, "exports": ["main"]})"));
    EXPECT_EQ(dll["plugs"][3]["range"], json::parse(R"({"low": -30, "high": 30})"));
    EXPECT_EQ(dll["plugs"][4]["choices"][4], json::parse(R"({"name": "EQ Peak", "value": 4})"));

    const RunResult text = RunTool({"info", Built("Module.dll")});
    // The expected text ends in CR LF, because the Windows build writes text output that way and
    // the harness hands it over unchanged.
    EXPECT_NE(text.out.find("Interface:  version 1 (exports main)\r\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("-30 to 30"), std::string::npos) << text.out;
}

class ModhostExeCompare : public ::testing::Test {
protected:
    // Takes interleaved samples, so their number has to be a multiple of the channel count: four
    // samples in two channels make two frames. The float format stores NaN and small values
    // without rounding them to integer steps.
    std::string WriteSamples(const std::string &name, const std::vector<float> &samples,
                             int channels = 1, int rate = 44100)
    {
        const std::string path = (m_folder.Path() / name).string();
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
        // An ASSERT macro returns without a value and cannot be used in a function that returns a
        // string. The failure is recorded here and the null file is skipped below.
        EXPECT_NE(file, nullptr) << path;
        if (file != nullptr) {
            sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
            // Closing completes the file, which has to happen before the tool opens it.
            sf_close(file);
        }
        return path;
    }
    TempFolder m_folder{"modhost-exe-compare"};
};

TEST_F(ModhostExeCompare, ComparesAndRefusesAsOnLinux)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Frame 0 holds 0.5 and 0, frame 1 holds NaN and 0.25. NaN is not equal to itself, yet
    // comparing this file with itself must say IDENTICAL, so a NaN on both sides has to count as a
    // match.
    const std::string a = WriteSamples("a.wav", {0.5f, 0.0f, nan, 0.25f}, 2);
    const std::string b = WriteSamples("b.wav", {0.5f, -0.001f, nan, 0.25f}, 2);
    struct Case {
        std::vector<std::string> args;
        int64_t exit_code;
        std::string says;
    };
    // The files differ in one sample, by 0.001, and 20 log10(0.001) is -60 dB. A tolerance of -59
    // therefore accepts the pair and -61 rejects it, which tests both sides of the limit.
    const std::vector<Case> cases = {
        {{a, a}, 0, "IDENTICAL"},
        {{a, b}, 3, "first difference: frame 0 (0.000000 s), channel 1: 0 in A, -0.00100000005 in B"},
        {{a, b}, 3, "peak difference:  -60.00 dBFS, at frame 0 (0.000000 s), channel 1\r\n"},
        {{a, b, "--tolerance", "-59"}, 0, "WITHIN TOLERANCE: the peak difference is at or below -59.00 dBFS"},
        {{a, b, "--tolerance", "-61"}, 3, "DIFFERENT: the peak difference is above -61.00 dBFS"},
    };
    for (const Case &test : cases) {
        std::vector<std::string> args = {"compare"};
        args.insert(args.end(), test.args.begin(), test.args.end());
        const RunResult run = RunTool(args);
        EXPECT_EQ(run.exit_code, test.exit_code) << run.out << run.err;
        EXPECT_NE(run.out.find(test.says), std::string::npos) << test.says << " not in\n" << run.out;
    }
    const std::string mono = WriteSamples("mono.wav", {0.5f, 0.0f});
    // The channel counts are given in the order of the files on the command line.
    EXPECT_EQ(Refusal(RunTool({"compare", a, mono})),
              "'" + a + "' and '" + mono + "' cannot be compared: 2 against 1 channels");
    EXPECT_NE(Refusal(RunTool({"compare", a, a, "--tolerance", "x"})).find("--tolerance x: "),
              std::string::npos);
    const std::string gone = (m_folder.Path() / "gone.wav").string();
    EXPECT_EQ(Refusal(RunTool({"compare", gone, a})), "WAV file '" + gone + "': no such file");
}

class ModhostExeFileWords : public ::testing::Test {
protected:
    std::map<std::string, std::string> ProblemsWith(const std::string &library)
    {
        const auto run_tool = [](const std::vector<std::string> &args) { return RunTool(args); };
        return modhost::file_words::LibraryProblems(run_tool, library, m_folder.Path());
    }
    // Binary mode keeps a line break as one byte and leaves library bytes unaltered. The temporary
    // stream closes at the end of its statement, so the file is complete when its path is
    // returned.
    std::string File(const std::string &name, const std::string &bytes)
    {
        std::ofstream(m_folder.Path() / name, std::ios::binary) << bytes;
        return (m_folder.Path() / name).string();
    }
    TempFolder m_folder{"modhost-exe-words"};
};

// Fills in just the two signatures, the offset between them and the machine field. The remaining
// header is zero, so the tool has to judge the processor before it looks at sections or sizes.
std::string PeHeader(uint16_t machine)
{
    std::string bytes(0x200, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    bytes[0x3C] = 0x40;
    // The length is given because the literal contains zero bytes; without it the string would end
    // after "PE".
    bytes.replace(0x40, 4, std::string("PE\0\0", 4));
    // Stores the machine number low byte first: 0x01C0 becomes 0xC0 and then 0x01.
    bytes[0x44] = static_cast<char>(machine & 0xFF);
    bytes[0x45] = static_cast<char>(machine >> 8);
    return bytes;
}

std::string LinuxLibraryHeader()
{
    std::string bytes(0x200, '\0');
    // The literal is split after 7F because a hexadecimal escape takes as many digits as follow,
    // and the E of "ELF" would be read as one.
    bytes.replace(0, 7, "\x7F" "ELF\x02\x01\x01");
    bytes[16] = 3;  // a shared object
    bytes[18] = 62; // x86-64
    return bytes;
}

TEST_F(ModhostExeFileWords, EveryCommandSaysTheSameOfTheSameLibraryProblem)
{
    fs::create_directory(m_folder.Path() / "folder.dll");
    // Each problem text stops where a part that varies begins, such as the byte count of the cut
    // file or the details of the crash.
    const struct {
        std::string library;
        std::string problem;
    } cases[] = {
        {(m_folder.Path() / "none.dll").string(), "no such file"},
        {(m_folder.Path() / "folder.dll").string(), "a folder, not a file"},
        {File("notes.dll", "not a library"), "not a module library: not a Windows DLL at all"},
        {Built("not_a_module.dll"),
         "not a module library: it exports neither getModuleProperties and makeModule nor main"},
        {File("linux.so", LinuxLibraryHeader()), "a Linux library, not a Windows DLL: the Linux modhost loads it"},
        {File("x64.dll", PeHeader(0x8664)), "a 64-bit DLL; this host loads 32-bit x86 DLLs only"},
        {File("arm.dll", PeHeader(0x1C0)), "a DLL for another processor (machine 0x01C0)"},
        {File("cut.dll", ReadFile(Built("Module.dll")).substr(0, 20000)),
         "damaged or cut short: its headers name data up to byte "},
        {Built("bad_load_crashes.dll"), "crashed while loading: "},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.library);
        modhost::file_words::ExpectTheSameProblem(ProblemsWith(test.library), test.problem);
    }
}

TEST_F(ModhostExeFileWords, APatchOrWavFileThatCannotBeReadGivesItsReason)
{
    const std::string none = (m_folder.Path() / "none.json").string();
    const std::string out = (m_folder.Path() / "out").string();
    EXPECT_EQ(Refusal(RunTool({"run", none, "-o", out})), "patch '" + none + "': no such file");
    const std::string broken = File("broken.json", "{\"rate\": 44100,\n  \"modules\": }");
    EXPECT_EQ(Refusal(RunTool({"run", broken, "-o", out})).rfind(broken + ":2:14: not valid JSON: ", 0), 0u);
    const std::string wav = (m_folder.Path() / "gone.wav").string();
    const std::string says = "WAV file '" + wav + "': no such file";
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{"render", Built("Module.dll"), "--in", "Input=" + wav, "-o",
                                   (m_folder.Path() / "x.wav").string()},
          std::vector<std::string>{"compare", wav, wav}}) {
        const std::string line = Refusal(RunTool(command));
        // Compares the end of the line, since a command may put its own words in front. Taking the
        // smaller length keeps the subtraction from wrapping round when the line is shorter than
        // the expected text.
        EXPECT_EQ(line.substr(line.size() - std::min(line.size(), says.size())), says) << line;
    }
}

} // namespace
