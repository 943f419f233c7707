// A patch's "replay" key: the calls one instance of a check received before
// it failed, as `check --save-failures` writes them. `run` then drives that
// module alone, as the check drove it (the rate and block size it was opened
// with, each call's length and offset within its buffer, the events and
// values between the calls, the inputs from a WAV file) and writes its
// outputs, so that the same wrong output comes out again.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace modhost::tools {

struct Patch;
struct ReplayPlan;

// Reads and checks the "replay" object of a patch whose modules are read;
// false with *pointer (a JSON pointer) and *message at the first problem.
bool ReadReplayPlan(const nlohmann::ordered_json &replay, const Patch &patch,
                    const std::string &patch_folder, std::shared_ptr<ReplayPlan> *plan,
                    std::string *pointer, std::string *message);

// Runs the plan into the patch's outputs inside `output_folder` (already
// made) and prints what it did; false with *error when a file fails.
bool RunReplay(const Patch &patch, const std::string &output_folder, std::string *error);

} // namespace modhost::tools
