// --save-failures: what one instance was told and fed, step by step, so that
// a failing check can leave a patch behind that `modhost run` replays (see
// tools/run/replay.h), with the failing call's inputs and outputs as WAV
// files. Histories are kept only while recording is on, in a check's child.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "plug_info.h"

namespace modhost::tools {

struct CallRules;

// One instance's history from its creation on.
struct CallHistory {
    std::vector<PlugInfo> plugs;
    float sample_rate = 44100.0f; // of its last open
    nlohmann::json steps = nlohmann::json::array();
    std::vector<int32_t> input_plugs;           // every sample input, in plug order
    std::vector<std::vector<float>> inputs;     // per input: each call's range, in turn
    std::vector<int32_t> output_plugs;          // every sample output, in plug order
    std::vector<std::vector<float>> last_inputs;  // of the last call
    std::vector<std::vector<float>> last_outputs; // of the last call
    bool fresh_buffer = false; // the next call begins a buffer marked unwritten
    bool frozen = false;       // its call failed: nothing after it is kept
    std::string fault;
    int id = 0;                // in the journal
};

// Recording is on in a check's child when its failures are to be saved;
// turning it on or off forgets the histories kept so far. With a journal
// (FOLDER and CHECK given), every step is also written to a file as it is
// taken, so that a child that crashes or hangs leaves its steps behind.
void RecordHistories(bool on, const std::string &journal_folder = "",
                     const std::string &check = "");
// A new history, or null while recording is off.
std::shared_ptr<CallHistory> StartHistory(const std::vector<PlugInfo> &plugs);
void NoteStep(CallHistory *history, nlohmann::json step);
void NoteOpen(CallHistory *history, float sample_rate, int32_t block_size,
              std::optional<int32_t> pin_count);
// A watched call: its inputs are taken before it runs, its outputs after;
// a call that broke a rule freezes the history there.
void NoteCallInputs(const std::shared_ptr<CallHistory> &history, int32_t start, int32_t count,
                    const CallRules &rules, float *const *buffers);
void NoteCallOutputs(const std::shared_ptr<CallHistory> &history, int32_t start, int32_t count,
                     float *const *buffers, const std::string &fault);

// Makes the folder if need be and writes and removes a file there: empty
// when it takes files, else why not.
bool PrepareFailureFolder(const std::string &folder, std::string *error);

// After a failing check: writes FOLDER/CHECK.json (the patch), CHECK.inputs.wav
// (every call's inputs, which the patch reads), CHECK.failing-call.inputs.wav
// and CHECK.failing-call.outputs.wav, from the history whose call failed (or,
// for a failure found by comparing, the one called last). Answers
// {"saved": [paths]} or {"not_saved": why}.
nlohmann::json SaveFailure(const std::string &folder, const std::string &check,
                           const std::string &library_path, const std::string &fault);

// In the parent, after a child that crashed or hung (`failure`): the same
// files from the journal it left, up to the step it did not come back from
// (no outputs: the call never returned). The journal is removed.
nlohmann::json SaveFromJournal(const std::string &folder, const std::string &check,
                               const std::string &library_path, const std::string &failure);
// Removes a check's journal, once its child has answered.
void RemoveJournal(const std::string &folder, const std::string &check);

} // namespace modhost::tools
