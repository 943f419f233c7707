// modhost's words from the outside: info's JSON and ranges, compare, and
// one refusal per problem with a file, the same in every command that reads
// such a file.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "file_words.h"
#include "shared_library.h"

using namespace modhost;
using namespace modhost::cli_harness;
using nlohmann::json;

namespace {

// Path of a file that the build puts beside this test program.
std::string Built(const std::string &name) { return ExecutableDir() + name; }

// The tests compare this text whole or by its beginning, without a program name in front or a
// newline behind, as in: patch 'x.json': no such file.
std::string Refusal(const RunResult &result) { return file_words::RefusalLine(result); }

// ---- info ----

json InfoJson(const std::string &library)
{
    // With --json, stdout has to be one JSON text and stderr empty. Text that does not parse gives
    // a discarded value instead of a throw, and callers check for that before they look inside.
    const RunResult result = RunTool({"info", library, "--json"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return json::parse(result.out, nullptr, false);
}

const json &PlugNamed(const json &info, const std::string &name)
{
    // Names must match to the letter, blanks included: the filter's output is found only as "
    // Output", with its two leading spaces.
    for (const json &plug : info["plugs"])
        if (plug["name"] == name)
            return plug;
    static const json none;
    ADD_FAILURE() << "no plug " << name;
    return none;
}

TEST(ModhostInfoJson, GivesEveryPlugWithItsDefaultAndItsRangeOrChoicesParsed)
{
    const json lfo = InfoJson(Built("Module.sep"));
    ASSERT_FALSE(lfo.is_discarded());
    EXPECT_EQ(lfo["name"], "Undulo");
    EXPECT_EQ(lfo["unique_id"], "ZEM Undulo");
    EXPECT_EQ(lfo["about"].get<std::string>().rfind("Undulo v.1.0 \n", 0), 0u);
    EXPECT_EQ(lfo["modhost_version"], MODHOST_VERSION);
    // Parsed values are compared, so the order of keys and the spacing do not matter, but the
    // order within "exports" does.
    EXPECT_EQ(lfo["interface"], json::parse(R"({"version": 2, "exports": ["getModuleProperties",
        "makeModule"], "interface_version": 2050})"));
    ASSERT_EQ(lfo["plugs"].size(), 8u);

    const json filter = InfoJson(Built("Module.dll"));
    ASSERT_FALSE(filter.is_discarded());
    EXPECT_EQ(filter["name"], "Calvex");
    EXPECT_EQ(filter["interface"], json::parse(R"({"version": 1, "exports": ["main"]})"));
    ASSERT_EQ(filter["plugs"].size(), 13u);

    struct Expected {
        // Points at lfo or filter above, which outlive the table.
        const json *module;
        const char *plug;
        const char *plug_json; // the plug's whole entry less index and name
    };
    // The range text gives the high end before the low one: "20,.0001,..." is read as low 0.0001
    // and high 20. Choices with "=" keep the number given, while a plain list such as that of
    // "Input Mode" is numbered from 0 by position. An output may have a default, as the filter's
    // does, or null, as the oscillator's does.
    const std::vector<Expected> plugs = {
        {&lfo, "In", R"({"direction": "in", "datatype": "sample", "default": {"text": "10", "value": 10},
                         "range_text": null, "range": null, "choices": null})"},
        {&lfo, "Freq", R"({"direction": "in", "datatype": "sample", "default": {"text": ".001", "value": 0.001},
                           "range_text": "20,.0001,20,.0001", "range": {"low": 0.0001, "high": 20},
                           "choices": null})"},
        {&lfo, "Wave", R"({"direction": "in", "datatype": "list",
                           "default": {"text": "0", "value": 0, "choice": "sine"},
                           "range_text": "sine=0,triangle=1,square=2", "range": null,
                           "choices": [{"name": "sine", "value": 0}, {"name": "triangle", "value": 1},
                                       {"name": "square", "value": 2}]})"},
        {&lfo, "Out", R"({"direction": "out", "datatype": "sample", "default": null, "range_text": null,
                          "range": null, "choices": null})"},
        {&lfo, "Freq scale", R"({"direction": "setting", "datatype": "list",
                                 "default": {"text": "0", "value": 0, "choice": "Hz"},
                                 "range_text": "Hz=0,kHz=1", "range": null,
                                 "choices": [{"name": "Hz", "value": 0}, {"name": "kHz", "value": 1}]})"},
        {&filter, "Gain", R"({"direction": "in", "datatype": "sample", "default": {"text": "0", "value": 0},
                              "range_text": "30,-30,30,-30", "range": {"low": -30, "high": 30},
                              "choices": null})"},
        {&filter, "  Output", R"({"direction": "out", "datatype": "sample", "default": {"text": "0", "value": 0},
                                  "range_text": null, "range": null, "choices": null})"},
        {&filter, "Input Mode", R"({"direction": "setting", "datatype": "list",
                                    "default": {"text": "0", "value": 0, "choice": "Hz/Octave/dB"},
                                    "range_text": "Hz/Octave/dB,SE 0 - 10 volts", "range": null,
                                    "choices": [{"name": "Hz/Octave/dB", "value": 0},
                                                {"name": "SE 0 - 10 volts", "value": 1}]})"},
    };
    for (const Expected &expected : plugs) {
        // A copy, because two keys are taken out before the comparison. The name has already
        // served to find the plug, and the index is checked for the whole filter below.
        json plug = PlugNamed(*expected.module, expected.plug);
        plug.erase("index");
        plug.erase("name");
        EXPECT_EQ(plug, json::parse(expected.plug_json)) << expected.plug;
    }
    // Plugs in their order, numbered as the module numbers them.
    for (size_t i = 0; i < filter["plugs"].size(); ++i)
        EXPECT_EQ(filter["plugs"][i]["index"], i);
}

// Both versions in one form, and ranges as numbers, not the host's text.
TEST(ModhostInfo, DescribesBothInterfaceVersionsInTheSameWords)
{
    const RunResult lfo = RunTool({"info", Built("Module.sep")});
    const RunResult filter = RunTool({"info", Built("Module.dll")});
    EXPECT_NE(lfo.out.find("Interface:  version 2 (exports getModuleProperties and makeModule; "
                           "interface_version 2050)\n"),
              std::string::npos)
        << lfo.out;
    EXPECT_NE(filter.out.find("Interface:  version 1 (exports main)\n"), std::string::npos)
        << filter.out;
    // A module's own range text is four numbers joined by commas, so one with a low end of 0 would
    // show as ",0,". The text of a list such as "sine=0,triangle=1" does not contain it.
    for (const std::string &out : {lfo.out, filter.out})
        EXPECT_EQ(out.find(",0,"), std::string::npos) << out;
}

// ---- compare ----

class ModhostCompare : public ::testing::Test {
protected:
    // Samples are interleaved, so the number of frames is the number of samples divided by the
    // channels: four samples in two channels make two frames. The path is returned as text, ready
    // for the command line.
    std::string WriteSamples(const std::string &name, const std::vector<float> &samples, int channels = 1,
                    int rate = 44100)
    {
        const fs::path path = m_folder.Path() / name;
        WriteWav(path, rate, channels, samples);
        return path.string();
    }
    TempFolder m_folder{"modhost-compare"};
};

TEST_F(ModhostCompare, PrintsThePeakAndRmsDifferenceAndTheFirstDifferingSample)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // NaN and infinity stand at the same places in a and b. They must count as equal there, or
    // comparing a with itself could not give IDENTICAL and a peak of -inf.
    const std::string a = WriteSamples("a.wav", {0.5f, 0.25f, 0.0f, -0.5f, nan, inf});
    // -1e-3 at sample 2 (-60 dBFS), 1e-4 at sample 3: RMS sqrt((1e-6 + 1e-8) / 6).
    const std::string b = WriteSamples("b.wav", {0.5f, 0.25f, -0.001f, -0.5001f, nan, inf});
    // Differs from a only at frame 4, where a number meets the NaN.
    const std::string c = WriteSamples("c.wav", {0.5f, 0.25f, 0.0f, -0.5f, 0.0f, inf});
    struct Case {
        // The second file of the comparison; the first is a in each case.
        std::string b;
        std::vector<std::string> options;
        int exit_code;
        std::vector<std::string> says;
    };
    const std::string rms = "RMS difference:   -67.74 dBFS";
    // The exit code is 0 for identical files and for a difference within the tolerance, and 3 for
    // a larger one. The peak of b is 0.001, or -60 dBFS: a tolerance of -59.9 lets it pass and
    // -60.1 does not. Frame 2 at 44100 per second is 0.000045 s. Values are printed to nine
    // digits, which show that 0.001 is not exact as a float.
    const std::vector<Case> cases = {
        {a, {}, 0, {"peak difference:  -inf dBFS", "RMS difference:   -inf dBFS", "IDENTICAL"}},
        {a, {"--tolerance", "-200"}, 0, {"IDENTICAL"}},
        {b, {}, 3, {"peak difference:  -60.00 dBFS, at frame 2 ", rms,
                    "first difference: frame 2 (0.000045 s), channel 0: 0 in A, -0.00100000005 in B",
                    "DIFFERENT"}},
        {b, {"--tolerance", "-59.9"}, 0, {"WITHIN TOLERANCE", "-59.90 dBFS"}},
        {b, {"--tolerance", "-60.1"}, 3, {"DIFFERENT: the peak difference is above -60.10 dBFS"}},
        // A number against a NaN differs without bound.
        {c, {"--tolerance", "100"}, 3, {"peak difference:  inf dBFS, at frame 4", "nan in A, 0 in B"}},
    };
    for (const Case &test : cases) {
        std::vector<std::string> args = {"compare", a, test.b};
        args.insert(args.end(), test.options.begin(), test.options.end());
        // options is either empty or a flag with its value, so element 1 is the tolerance.
        SCOPED_TRACE(test.b + (test.options.empty() ? "" : " " + test.options[1]));
        const RunResult result = RunTool(args);
        EXPECT_EQ(result.exit_code, test.exit_code) << result.out << result.err;
        EXPECT_EQ(result.err, "");
        for (const std::string &text : test.says)
            EXPECT_NE(result.out.find(text), std::string::npos) << text << " not in\n" << result.out;
    }
}

TEST_F(ModhostCompare, NamesTheChannelOfTheFirstDifference)
{
    // The files differ in the last of four interleaved samples, index 3: with two channels that is
    // frame 3 / 2 = 1 and channel 3 % 2 = 1, both counted from 0. One frame at 44100 per second is
    // 0.000023 s.
    const std::string a = WriteSamples("a.wav", {0.1f, 0.2f, 0.3f, 0.4f}, 2);
    const std::string b = WriteSamples("b.wav", {0.1f, 0.2f, 0.3f, 0.5f}, 2);
    const RunResult result = RunTool({"compare", a, b});
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_NE(result.out.find("first difference: frame 1 (0.000023 s), channel 1: 0.400000006 in A, "
                              "0.5 in B"),
              std::string::npos)
        << result.out;
}

TEST_F(ModhostCompare, RefusesFilesOfAnotherShapeAndBadOptionsInOneLine)
{
    const std::string a = WriteSamples("a.wav", {0.1f, 0.2f});
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // The same two samples written as stereo make one frame instead of two, so that message names
    // both the channels and the frames. The words nan and -inf can be read as floating-point
    // numbers, yet neither is accepted as a tolerance.
    const std::vector<Case> cases = {
        {{a, WriteSamples("rate.wav", {0.1f, 0.2f}, 1, 48000)}, "cannot be compared: 44100 against 48000 samples per second"},
        {{a, WriteSamples("stereo.wav", {0.1f, 0.2f}, 2)}, "cannot be compared: 1 against 2 channels, 2 against 1 frames"},
        {{a, WriteSamples("long.wav", {0.1f, 0.2f, 0.3f})}, "cannot be compared: 2 against 3 frames"},
        {{a, (m_folder.Path() / "gone.wav").string()}, "WAV file '" + (m_folder.Path() / "gone.wav").string() + "': no such file"},
        {{m_folder.Path().string(), a}, "WAV file '" + m_folder.Path().string() + "': a folder, not a file"},
        {{a, a, "--tolerance", "loud"}, "--tolerance loud: expected a level in dBFS"},
        {{a, a, "--tolerance", "nan"}, "--tolerance nan: expected a level in dBFS"},
        {{a, a, "--tolerance", "-inf"}, "--tolerance -inf: expected a level in dBFS"},
    };
    for (const Case &test : cases) {
        std::vector<std::string> args = {"compare"};
        args.insert(args.end(), test.args.begin(), test.args.end());
        const RunResult result = RunTool(args);
        EXPECT_NE(Refusal(result).find(test.says), std::string::npos) << result.err;
        // A refused comparison prints no part of a result, so a script reading stdout gets nothing
        // to misread.
        EXPECT_EQ(result.out, "");
    }
}

// ---- one set of words for one problem with a file ----

class ModhostFileWords : public ::testing::Test {
protected:
    // Tries the library with the commands that read one and gives the words of each under the
    // command's name, as the look-up of "info" below uses it.
    std::map<std::string, std::string> ProblemsWith(const std::string &library)
    {
        return file_words::LibraryProblems(RunTool, library, m_folder.Path());
    }
    std::string File(const std::string &name, const std::string &bytes)
    {
        // Binary mode, and a std::string that carries its length: the headers below are full of
        // zero bytes, which must reach the file as they are. The temporary stream is closed before
        // the path is returned.
        std::ofstream(m_folder.Path() / name, std::ios::binary) << bytes;
        return (m_folder.Path() / name).string();
    }
    TempFolder m_folder{"modhost-words"};
};

// The headers of a file that the loader must not be given.
std::string WindowsDllHeader()
{
    std::string bytes(0x200, '\0');
    // The two letters every Windows executable starts with.
    bytes[0] = 'M';
    bytes[1] = 'Z';
    // The field at 0x3C holds the offset of the PE header, so the signature has to stand at 0x40
    // just below.
    bytes[0x3C] = 0x40;
    // The length is given because the text contains zero bytes; without it the string would end
    // after "PE".
    bytes.replace(0x40, 6, std::string("PE\0\0\x4C\x01", 6)); // i386
    return bytes;
}

std::string ThirtyTwoBitElfHeader()
{
    std::string bytes(0x200, '\0');
    // The literal is split because E is a hex digit: written in one piece, the escape would take
    // it in as well. The three bytes after the letters say 32-bit, little-endian and ELF version
    // 1.
    bytes.replace(0, 7, "\x7F" "ELF\x01\x01\x01");
    // This field and the next are 16 bits wide, low byte first; their high bytes are already 0
    // from the fill.
    bytes[16] = 3;  // a shared object
    bytes[18] = 3;  // EM_386
    return bytes;
}

std::string LibraryOf(void *function)
{
    Dl_info info{};
    // dladdr finds the loaded file that contains an address. The name is checked as well, since a
    // std::string must not be made from a null pointer. An empty result means that no file was
    // found.
    return dladdr(function, &info) && info.dli_fname ? info.dli_fname : "";
}

TEST_F(ModhostFileWords, EveryCommandSaysTheSameOfTheSameLibraryProblem)
{
    // The folder has a module's extension, so only its being a folder can be the reason it is
    // refused.
    fs::create_directory(m_folder.Path() / "folder.sep");
    // The files are written while this table is built. The maths library, found through cbrt, is a
    // sound shared library that merely lacks the exports of a module. The cut file keeps the first
    // 20000 bytes of a real one, so its headers are intact but point past its end.
    const struct {
        std::string library;
        std::string problem; // how the words begin, in every command
    } cases[] = {
        {(m_folder.Path() / "none.sep").string(), "no such file"},
        {(m_folder.Path() / "folder.sep").string(), "a folder, not a file"},
        {File("text.sep", "not a library"), "not a module library: not a Linux shared library at all"},
        {LibraryOf(reinterpret_cast<void *>(&cbrt)),
         "not a module library: it exports neither getModuleProperties and makeModule nor main"},
        {File("windows.dll", WindowsDllHeader()), "a Windows DLL, not a Linux library: modhost.exe loads it"},
        {File("i386.so", ThirtyTwoBitElfHeader()), "a 32-bit library; this host loads 64-bit libraries only"},
        {File("cut.dll", ReadFile(Built("Module.dll")).substr(0, 20000)),
         "damaged or cut short: its headers name data up to byte "},
        // A signal in the child; in the sanitizer builds their report and exit.
        {Built("bad_load_crashes.dll"), ""},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.library);
        const auto problems = ProblemsWith(test.library);
        file_words::ExpectTheSameProblem(problems, test.problem);
        // How a crash is worded depends on the build, so the table gives no beginning for it. All
        // that is asked is that the words place it in the loading.
        if (test.problem.empty()) {
            EXPECT_NE(problems.at("info").find(" while loading: "), std::string::npos);
        }
    }
}

TEST_F(ModhostFileWords, APatchOrWavFileThatCannotBeReadGivesItsReason)
{
    const fs::path none = m_folder.Path() / "none.json";
    fs::create_directory(m_folder.Path() / "folder.json");
    const std::string out = (m_folder.Path() / "out").string();
    EXPECT_EQ(Refusal(RunTool({"run", none.string(), "-o", out})),
              "patch '" + none.string() + "': no such file");
    EXPECT_EQ(Refusal(RunTool({"run", (m_folder.Path() / "folder.json").string(), "-o", out})),
              "patch '" + (m_folder.Path() / "folder.json").string() + "': a folder, not a file");
    const std::string broken = File("broken.json", "{\"rate\": 44100,\n  \"modules\": }");
    // Only the beginning is compared, because the reason after it is free to vary.
    EXPECT_EQ(Refusal(RunTool({"run", broken, "-o", out})).rfind(broken + ":2:14: not valid JSON: ", 0), 0u);

    // A WAV file named to render, to a patch and to compare.
    const std::string wav = (m_folder.Path() / "gone.wav").string();
    const std::string says = "WAV file '" + wav + "': no such file";
    // Built as a value and dumped, so that the path is escaped properly. A braced list of pairs
    // that each begin with a string becomes an object; "outputs" has one more level of braces,
    // which makes it a list of one object.
    const std::string patch = File("wav.json", json{{"sources", {{"rec", {{"kind", "wav"}, {"file", wav}}}}},
                                                    {"outputs", {{{"file", "x.wav"}, {"channels", {"rec"}}}}}}
                                                   .dump());
    const std::vector<std::vector<std::string>> commands = {
        {"render", Built("Module.dll"), "--in", "Input=" + wav, "-o", (m_folder.Path() / "x.wav").string()},
        {"run", patch, "-o", out},
        {"compare", wav, wav},
    };
    for (const auto &command : commands) {
        const std::string line = Refusal(RunTool(command));
        EXPECT_NE(line.find(says), std::string::npos) << line;
        // Each command may put its own words in front, such as the place in the patch, but the
        // line must end with the shared reason and add nothing after it.
        EXPECT_EQ(line.substr(line.size() - says.size()), says) << line;
    }
    // None of the refused runs above, whatever their reason, may have made the output folder.
    EXPECT_FALSE(fs::exists(out));
}

} // namespace
