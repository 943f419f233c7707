// One rule for plug names in every command that takes them (render,
// response, run): the name as the module wrote it, else the one plug that
// matches with the blanks around both trimmed; case counts, and a trimmed
// name that two plugs match is refused naming both. The same table runs
// against modhost on Linux and modhost.exe under wine.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "shared_library.h"

#ifdef _WIN32
#include "exe_harness.h"
using namespace modhost::exe_harness;
#else
#include "cli_harness.h"
using namespace modhost::cli_harness;
#endif

namespace {

std::string Built(const std::string &name) { return modhost::ExecutableDir() + name; }

// twin_names.sep has "In", "Out", "Gain" and "Gain ".
const char *const TWINS = "twin_names.sep";

struct LookupCase {
    std::string what;
    std::vector<std::string> args; // "$LIB:NAME" is the built library NAME, "$OUT" a file in a fresh folder
    int exit_code;
    std::string words; // part of stderr, or of stdout when the run succeeds
};

std::string PatchOf(const std::string &library, const std::string &set_plug,
                    const std::string &input)
{
    return R"({"seconds": 0.01, "modules": {"m": {"library": ")" + library +
           R"(", "set": {")" + set_plug + R"(": 1}}}, "sources": {"tone": {"kind": "sine"}},
              "connections": [{"from": "tone", "to": ")" + input + R"("}],
              "outputs": [{"file": "out.wav", "channels": ["m.Out"]}]})";
}

TEST(ModhostPlugLookup, EveryCommandFindsPlugsByOneRule)
{
    const std::vector<LookupCase> cases = {
        {"render: blanks around a typed name", {"render", "$LIB:Module.sep", "--set", " Depth =10", "-o", "$OUT"}, 0, ""},
        {"render: blanks around the module's name", {"render", "$LIB:Module.dll", "--in", "Input =noise", "--sweep",
                                                      "Center Freq=200:400", "-o", "$OUT"}, 0, ""},
        {"render: a trimmed name of an output", {"render", "$LIB:Module.dll", "--in", "Output=noise", "-o", "$OUT"}, 1,
         "plug \"Output\" is no sample input (it is an output)"},
        {"render: case counts", {"render", "$LIB:Module.sep", "--set", "depth=10", "-o", "$OUT"}, 1,
         "--set depth=10: the module has no plug \"depth\""},
        {"render: one --set per plug, however typed", {"render", "$LIB:Module.sep", "--set", "Depth=1", "--set",
                                                        "Depth =2", "-o", "$OUT"}, 1,
         "--set Depth =2: plug \"Depth\" is already set by --set Depth=1"},
        {"render: the exact name of a twin", {"render", std::string("$LIB:") + TWINS, "--set", "Gain =3", "-o", "$OUT"}, 0, ""},
        {"render: --set of a name two plugs match", {"render", std::string("$LIB:") + TWINS, "--set", " Gain=3", "-o", "$OUT"}, 1,
         "--set  Gain=3: \" Gain\" could mean \"Gain\" or \"Gain \""},
        {"render: --in of a name two plugs match", {"render", std::string("$LIB:") + TWINS, "--in", "Gain  =noise", "-o", "$OUT"}, 1,
         "--in Gain  =noise: \"Gain  \" could mean \"Gain\" or \"Gain \""},
        {"response: the filter's output by its trimmed name", {"response", "$LIB:Module.dll", "--output", "Output",
                                                                "--length", "1024"}, 0, "\"Input\" to \"  Output\""},
        {"response: --input of a name two plugs match", {"response", std::string("$LIB:") + TWINS, "--input", " Gain",
                                                          "--length", "1024"}, 1,
         "--input  Gain: \" Gain\" could mean \"Gain\" or \"Gain \""},
        {"response: --set of a name two plugs match", {"response", std::string("$LIB:") + TWINS, "--set", " Gain =1",
                                                        "--length", "1024"}, 1,
         "--set  Gain =1: \" Gain \" could mean \"Gain\" or \"Gain \""},
        {"response: case counts", {"response", "$LIB:Module.dll", "--output", "output", "--length", "1024"}, 1,
         "--output output: the module has no sample output \"output\""},
    };
    for (const LookupCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder("modhost-lookup");
        std::vector<std::string> args;
        for (const std::string &arg : c.args)
            args.push_back(arg.rfind("$LIB:", 0) == 0 ? Built(arg.substr(5))
                           : arg == "$OUT"            ? (folder.Path() / "out.wav").string()
                                                      : arg);
        const RunResult run = RunTool(args);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        const std::string &text = c.exit_code == 0 ? run.out : run.err;
        EXPECT_NE(text.find(c.words), std::string::npos) << text;
    }
}

TEST(ModhostPlugLookup, PatchesFindPlugsByTheSameRule)
{
    struct PatchCase {
        std::string what;
        std::string patch;
        int exit_code;
        std::string words;
    };
    const std::vector<PatchCase> cases = {
        {"blanks around a set and a connected name", PatchOf("Module.sep", " Depth", "m.In "), 0, ""},
        {"the exact name of a twin", PatchOf(TWINS, "Gain ", "m.In"), 0, ""},
        {"a set name two plugs match", PatchOf(TWINS, " Gain", "m.In"), 1,
         "/modules/m/set/ Gain: module \"m\": \" Gain\" could mean \"Gain\" or \"Gain \""},
        {"a connected name two plugs match", PatchOf(TWINS, "Gain", "m. Gain"), 1,
         "/connections/0/to: module \"m\": \" Gain\" could mean \"Gain\" or \"Gain \""},
        {"case counts", PatchOf("Module.sep", "depth", "m.In"), 1,
         "/modules/m/set/depth: module \"m\" has no plug \"depth\""},
    };
    for (const PatchCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder("modhost-lookup");
        const std::string patch = (folder.Path() / "patch.json").string();
        std::ofstream(patch, std::ios::binary) << c.patch;
        const RunResult run = RunTool({"run", patch, "-o", (folder.Path() / "out").string()});
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        EXPECT_NE(run.err.find(c.words), std::string::npos) << run.err;
    }
}

} // namespace
