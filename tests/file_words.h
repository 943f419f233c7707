// What the tool says of a library it cannot use, in every command that loads
// one, for the tests of both builds: run_tool(args) runs the tool and gives
// its exit code, stdout and stderr.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace modhost::file_words {

// The one line on stderr, without "modhost: " and its line end (LF or CR LF).
template <class Result>
std::string RefusalLine(const Result &result)
{
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.err.rfind("modhost: ", 0), 0u) << result.err;
    std::string line = result.err.substr(std::min<size_t>(result.err.size(), 9));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

// The problem after "library 'PATH': " in info, check, render, response and
// run (a patch of that library alone), by command; none leaves a file in
// `folder`.
template <class RunTool>
std::map<std::string, std::string> LibraryProblems(const RunTool &run_tool,
                                                   const std::string &library,
                                                   const std::filesystem::path &folder)
{
    const std::filesystem::path wav = folder / "x.wav";
    const std::filesystem::path patch = folder / "patch.json";
    using nlohmann::json;
    std::ofstream(patch) << json{{"modules", {{"m", {{"library", library}}}}},
                                 {"outputs", {{{"file", "x.wav"}, {"channels", {"m.Out"}}}}}}
                                .dump();
    const std::map<std::string, std::vector<std::string>> commands = {
        {"info", {"info", library}},
        {"check", {"check", library}},
        {"render", {"render", library, "-o", wav.string()}},
        {"response", {"response", library}},
        {"run", {"run", patch.string(), "-o", (folder / "out").string()}},
    };
    std::map<std::string, std::string> problems;
    const std::string named = "library '" + library + "': ";
    for (const auto &[name, args] : commands) {
        const auto result = run_tool(args);
        const std::string line = RefusalLine(result);
        EXPECT_EQ(result.out, "") << name;
        const size_t at = line.find(named);
        EXPECT_NE(at, std::string::npos) << name << ": " << line;
        if (at != std::string::npos)
            problems[name] = line.substr(at + named.size());
    }
    EXPECT_FALSE(std::filesystem::exists(wav));
    EXPECT_FALSE(std::filesystem::exists(folder / "out"));
    return problems;
}

// Every command's words begin with `problem` and are info's (run adds where
// it looked for a missing one).
inline void ExpectTheSameProblem(const std::map<std::string, std::string> &problems,
                                 const std::string &problem)
{
    ASSERT_EQ(problems.size(), 5u);
    for (const auto &[command, words] : problems) {
        EXPECT_EQ(words.rfind(problem, 0), 0u) << command << ": " << words;
        const std::string also = command == "run" && problem == "no such file"
                                     ? words.substr(0, words.find("; looked for "))
                                     : words;
        EXPECT_EQ(also, problems.at("info")) << command;
    }
}

} // namespace modhost::file_words
