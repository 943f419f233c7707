// What the tests of the tool's check share on either system: a check run with
// its JSON report read back, the report's checks by name, which of them
// passed, and the table row of a known-bad module.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "whole_file.h"

namespace modhost::check_report {

// Runs the check of `library` with `options` through `run` (this system's
// way of running the tool: args in, its result out, kept in `result`), the
// JSON report going to `report`. Returns the report read back; null JSON when
// there is none or it does not parse.
template <class Run, class Result>
nlohmann::json CheckWithReport(const Run &run, const std::string &library,
                               const std::vector<std::string> &options,
                               const std::filesystem::path &report, Result *result)
{
    std::filesystem::remove(report);
    std::vector<std::string> args = {"check", library, "--json", report.string()};
    args.insert(args.end(), options.begin(), options.end());
    *result = run(args);
    if (!std::filesystem::exists(report))
        return nullptr;
    return nlohmann::json::parse(test_files::ReadFile(report), nullptr, false);
}

inline std::map<std::string, nlohmann::json> ChecksByName(const nlohmann::json &report)
{
    std::map<std::string, nlohmann::json> checks;
    for (const nlohmann::json &check : report["checks"])
        checks[check["name"].get<std::string>()] = check;
    return checks;
}

// Passing, or not measurable in this build (the sanitizers' allocator).
inline bool Passed(const nlohmann::json &check)
{
    const std::string status = check["status"];
    return status == "PASS" || status == "NOT MEASURED";
}

struct BadModule {
    std::string library;
    std::string check;       // the check meant for it, which must fail
    std::string reason_part; // in its reason
    std::vector<std::string> options = {};
    std::string also_fails = {}; // a check its fault fails too, if any
};

} // namespace modhost::check_report
