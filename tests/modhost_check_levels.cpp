// Both our modules pass modhost check at every level, each with fixed seeds
// so that a failure here replays with the seed it names.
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
                EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
                const json parsed = json::parse(ReadFile(report), nullptr, false);
                ASSERT_TRUE(parsed.is_object()) << result.err;
                EXPECT_EQ(parsed["seed"], seed);
                for (const json &check : parsed["checks"])
                    EXPECT_EQ(check["status"], "PASS") << check.dump();
            }
}

} // namespace
