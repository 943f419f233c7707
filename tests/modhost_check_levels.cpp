// Both our modules pass modhost check at every level, each with fixed seeds
// so that a failure here replays with the seed it names. The timing check is
// a measurement of this machine, not of the module's behaviour: it must run
// and report its figures, but its verdict is not asserted (speed goals live
// in the benchmarks).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_harness.h"
#include "shared_library.h"

using nlohmann::json;
using namespace modhost::cli_harness;

namespace {

struct LevelRun {
    int level;
    std::vector<int> seeds;
};

// The cheap levels under two seeds each, the long ones under one.
const std::vector<LevelRun> LEVEL_RUNS = {
    {1, {1, 2024}}, {2, {7, 31337}}, {3, {12345, 987654321}}, {4, {424242}}, {5, {5}}};

TEST(ModhostCheckLevels, BothOurModulesPassEveryCheckAtEveryLevel)
{
    TempFolder folder("modhost-check-levels");
    const std::string report = (folder.Path() / "report.json").string();
    for (const std::string module : {"Module.sep", "Module.dll"})
        for (const LevelRun &run : LEVEL_RUNS)
            for (int seed : run.seeds) {
                const std::string level = std::to_string(run.level);
                const std::string replay = "modhost check " + module + " --level " + level +
                                           " --seed " + std::to_string(seed);
                SCOPED_TRACE(replay);
                const RunResult result =
                    RunTool({"check", modhost::ExecutableDir() + module, "--level", level,
                             "--seed", std::to_string(seed), "--json", report});
                const json parsed = json::parse(ReadFile(report), nullptr, false);
                ASSERT_TRUE(parsed.is_object()) << result.out << result.err;
                EXPECT_EQ(parsed["seed"], seed);
                bool timing_passed = true;
                for (const json &check : parsed["checks"]) {
                    if (check["name"] == "timing") {
                        EXPECT_NE(check["status"], "SKIPPED") << check.dump();
                        EXPECT_GT(check["timing"]["ns_per_sample"].get<double>(), 0.0);
                        timing_passed = check["status"] == "PASS";
                        continue;
                    }
                    EXPECT_EQ(check["status"], "PASS") << check.dump();
                }
                EXPECT_EQ(result.exit_code, timing_passed ? 0 : 3) << result.out << result.err;
            }
}

} // namespace
