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

// Joins the two with no separator of its own, so ExecutableDir() has to end in one for the result
// to be a path inside that folder.
std::string Built(const std::string &name) { return modhost::ExecutableDir() + name; }

// The libraries a case names: the shipped modules, and twin_names.sep with
// "In", "Out", "Gain" and "Gain ".
const char *const LFO = "$LIB:Module.sep";
// Placeholders, not paths: the test loop swaps the prefix for the real folder, so
// "$LIB:Module.dll" reaches the tool as Built("Module.dll").
const char *const FILTER = "$LIB:Module.dll";
// Two of its plugs differ only by a trailing blank. "Gain " is an exact name and picks one of
// them, while " Gain" and "Gain  " equal neither, trim to "Gain" and so match both.
const char *const TWINS = "$LIB:twin_names.sep";

struct LookupCase {
    std::string what;
    std::vector<std::string> args; // "$LIB:NAME": the built library NAME; "$OUT": a file in a fresh folder
    int exit_code;
    std::string words; // part of stderr, or of stdout when the run succeeds
};

// Both plug names are pasted into the JSON text unescaped, so they must hold no quote or
// backslash; blanks pass through untouched, which the cases rely on. `input` is a whole connection
// target, module and plug: in "m. Gain" the blank after the dot belongs to the plug name.
std::string PatchOf(const std::string &library, const std::string &set_plug,
                    const std::string &input)
{
    // The module key "m" and the single connection at index 0 are what the expected messages point
    // to, as /modules/m/set/... and /connections/0/to; renaming or reordering here breaks those
    // cases.
    return R"({"seconds": 0.01, "modules": {"m": {"library": ")" + library +
           R"(", "set": {")" + set_plug + R"(": 1}}}, "sources": {"tone": {"kind": "sine"}},
              "connections": [{"from": "tone", "to": ")" + input + R"("}],
              "outputs": [{"file": "out.wav", "channels": ["m.Out"]}]})";
}

TEST(ModhostPlugLookup, EveryCommandFindsPlugsByOneRule)
{
    // The tail shared by the ambiguous cases, appended to the name as typed. The quotes make the
    // trailing blank of the second plug visible.
    const std::string both = " could mean \"Gain\" or \"Gain \"";
    const std::vector<LookupCase> cases = {
        {"render: blanks around a typed name", {"render", LFO, "--set", " Depth =10", "-o", "$OUT"}, 0, ""},
        {"render: blanks around the module's name",
         {"render", FILTER, "--in", "Input =noise", "--sweep", "Center Freq=200:400", "-o", "$OUT"}, 0, ""},
        {"render: a trimmed name of an output", {"render", FILTER, "--in", "Output=noise", "-o", "$OUT"}, 1,
         "plug \"Output\" is no sample input (it is an output)"},
        {"render: case counts", {"render", LFO, "--set", "depth=10", "-o", "$OUT"}, 1,
         "--set depth=10: the module has no plug \"depth\""},
        {"render: one --set per plug, however typed",
         {"render", LFO, "--set", "Depth=1", "--set", "Depth =2", "-o", "$OUT"}, 1,
         "--set Depth =2: plug \"Depth\" is already set by --set Depth=1"},
        {"render: the exact name of a twin", {"render", TWINS, "--set", "Gain =3", "-o", "$OUT"}, 0, ""},
        {"render: --set of a name two plugs match", {"render", TWINS, "--set", " Gain=3", "-o", "$OUT"}, 1,
         "--set  Gain=3: \" Gain\"" + both},
        {"render: --in of a name two plugs match", {"render", TWINS, "--in", "Gain  =noise", "-o", "$OUT"}, 1,
         "--in Gain  =noise: \"Gain  \"" + both},
        {"response: the filter's output by its trimmed name",
         {"response", FILTER, "--output", "Output", "--length", "1024"}, 0, "\"Input\" to \"  Output\""},
        {"response: --input of a name two plugs match",
         {"response", TWINS, "--input", " Gain", "--length", "1024"}, 1, "--input  Gain: \" Gain\"" + both},
        {"response: --set of a name two plugs match",
         {"response", TWINS, "--set", " Gain =1", "--length", "1024"}, 1, "--set  Gain =1: \" Gain \"" + both},
        {"response: case counts", {"response", FILTER, "--output", "output", "--length", "1024"}, 1,
         "--output output: the module has no sample output \"output\""},
    };
    for (const LookupCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder("modhost-lookup");
        std::vector<std::string> args;
        // rfind with position 0 can match only at the start, so it is a prefix test; substr(5)
        // then drops the five characters of "$LIB:". An argument that is neither placeholder is
        // passed on unchanged, blanks included.
        for (const std::string &arg : c.args)
            args.push_back(arg.rfind("$LIB:", 0) == 0 ? Built(arg.substr(5))
                           : arg == "$OUT"            ? (folder.Path() / "out.wav").string()
                                                      : arg);
        const RunResult run = RunTool(args);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        // Chosen by the expected exit code, not the actual one. When a run fails unexpectedly,
        // stdout is searched, and the check above prints stderr with the reason.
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
    const std::string both = " could mean \"Gain\" or \"Gain \"";
    const std::string twins = "twin_names.sep";
    // The ambiguous connection case sets the exact name "Gain", so that its refusal comes from the
    // connection and not from the set.
    const std::vector<PatchCase> cases = {
        {"blanks around a set and a connected name", PatchOf("Module.sep", " Depth", "m.In "), 0, ""},
        {"the exact name of a twin", PatchOf(twins, "Gain ", "m.In"), 0, ""},
        {"a set name two plugs match", PatchOf(twins, " Gain", "m.In"), 1,
         "/modules/m/set/ Gain: module \"m\": \" Gain\"" + both},
        {"a connected name two plugs match", PatchOf(twins, "Gain", "m. Gain"), 1,
         "/connections/0/to: module \"m\": \" Gain\"" + both},
        {"case counts", PatchOf("Module.sep", "depth", "m.In"), 1,
         "/modules/m/set/depth: module \"m\" has no plug \"depth\""},
    };
    for (const PatchCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder("modhost-lookup");
        const std::string patch = (folder.Path() / "patch.json").string();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the patch before the tool opens it.
        std::ofstream(patch, std::ios::binary) << c.patch;
        const RunResult run = RunTool({"run", patch, "-o", (folder.Path() / "out").string()});
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        // Unlike the command table, this searches stderr for successful runs too.
        EXPECT_NE(run.err.find(c.words), std::string::npos) << run.err;
    }
}

} // namespace
