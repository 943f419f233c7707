// The tool's commands. Each prints its result on stdout and answers false
// with *error holding the one message that names the bad input.
#pragma once

#include <string>
#include <vector>

namespace modhost::tools {

bool RunInfo(const std::string &library_path, std::string *error);

struct RenderRequest {
    std::string library_path;
    std::vector<std::string> assignments; // "NAME=VALUE", as typed after --set
    std::vector<std::string> inputs;      // "PLUG=SOURCE", as typed after --in
    std::vector<std::string> sweeps;      // "PLUG=FROM:TO[:HZ]", as typed after --sweep
    std::string sample_rate = "44100";
    std::string block_size = "1024";
    std::string seconds = "1";
    std::string output_path;
};

bool RunRender(const RenderRequest &request, std::string *error);

struct CheckRequest {
    std::string library_path;
    std::string level = "1";
    std::string seed;      // empty: fixed at level 1, from the time above it
    std::string json_path; // empty: no JSON; "-": JSON on stdout
    std::string timeout;   // seconds per check; empty: by the level
};

// Runs every check and prints the table; *passed tells whether all passed.
// Answers false only when the request itself is refused.
bool RunCheck(const CheckRequest &request, bool *passed, std::string *error);

} // namespace modhost::tools
