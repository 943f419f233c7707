/*
 * Turns the JSON record of a check into typed steps and drives one newly created module instance
 * through them. ReadReplayPlan does all the parsing first: its helpers throw StepRefusal from any
 * depth, and it turns that into a JSON pointer and a message. RunReplay then loads the library and
 * lets Replayer apply the steps in order, feeding the recorded input frames one after another and
 * writing the patch's outputs. The run relies on what the parse has established: plug names that
 * exist, outputs of the replayed module alone, and enough input frames for the calls.
 */
#include "replay.h"

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include "check_subject.h"
#include "loaded_module.h"
#include "patch.h"
#include "wav_output.h"

namespace modhost::tools {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// One thing the check did to its instance.
struct ReplayStep {
    // The tag decides which of the fields below count; the ones a kind does not use keep their
    // defaults.
    enum Kind { OPEN, CLOSE, SET, ANNOUNCE, EVENT, RESUME, FORGET_RUNAWAYS, CALL } kind = CALL;
    float rate = 0.0f;             // OPEN
    int32_t block = 0;             // OPEN
    // Empty when the step gives no pin count, which keeps an omitted count apart from a given
    // zero.
    std::optional<int32_t> pin_count; // OPEN
    std::string plug;              // SET, ANNOUNCE
    int32_t value = 0;             // SET
    bool streaming = false;        // ANNOUNCE
    // Held to 0 through MAX_BUFFER_LENGTH - 1 for a CALL; SET and ANNOUNCE accept any 32-bit
    // number.
    int32_t offset = 0;            // SET, ANNOUNCE, CALL: samples into the buffer
    int32_t kind_code = 0, pin = 0, param1 = 0, param2 = 0; // EVENT
    uint32_t stamp = 0;            // EVENT; RESUME: the new clock
    int32_t count = 0;             // CALL
    // False for a call that goes on in the buffer of the one before, such as offset 64 after a
    // call of 64 at offset 0; the marks of what was written there are then left alone.
    bool fresh = false;            // CALL: a new buffer, its outputs marked unwritten
    CallRules rules;               // CALL
};

// Filled by ReadReplayPlan and only read during the run. CompareWithFailure also borrows one, for
// its `inputs` field alone.
struct ReplayPlan {
    // Index into the patch's modules.
    size_t module = 0;
    std::string check;
    std::string inputs_path;                // empty: the module has no sample input
    // Indexed by input, then by frame. Frames count on from call to call and have nothing to do
    // with positions in the buffer.
    std::vector<std::vector<float>> inputs; // per sample input of the module, in plug order
    std::string failing_outputs_path;       // what the failing call wrote in the check, or empty
    std::vector<ReplayStep> steps;
};

namespace {

// Thrown so that the readers below can return plain values in place of success flags;
// ReadReplayPlan catches it.
struct StepRefusal {
    std::string pointer;
    std::string message;
};

// Being noreturn lets Rate, Rules and PlugName end in a refusal with no value to return after it.
[[noreturn]] void Refuse(const std::string &pointer, const std::string &message)
{
    throw StepRefusal{pointer, message};
}

// The pointer is that of the object, since a missing key has no place of its own to name. The
// result refers into `object`, which has to outlive it.
const Json &At(const Json &object, const char *key, const std::string &pointer)
{
    if (!object.is_object() || !object.contains(key))
        Refuse(pointer, std::string("missing \"") + key + "\"");
    return object.at(key);
}

// Both bounds are inclusive. A number written with a fraction, even 1.0, is refused because JSON
// stores it as floating point.
int64_t Whole(const Json &object, const char *key, const std::string &pointer, int64_t low,
              int64_t high)
{
    const Json &value = At(object, key, pointer);
    const std::string place = pointer + "/" + key;
    if (!value.is_number_integer())
        Refuse(place, "expected a whole number");
    const int64_t number = value.get<int64_t>();
    if (number < low || number > high)
        Refuse(place, "expected a whole number from " + std::to_string(low) + " to " +
                          std::to_string(high));
    return number;
}

int32_t Int32(const Json &object, const char *key, const std::string &pointer)
{
    // The bounds make the cast lossless: 2147483648 is refused here and does not wrap to a
    // negative number.
    return static_cast<int32_t>(Whole(object, key, pointer, std::numeric_limits<int32_t>::min(),
                                      std::numeric_limits<int32_t>::max()));
}

// Strict about the type: 0, 1 and "true" in quotes are refused.
bool Flag(const Json &object, const char *key, const std::string &pointer)
{
    const Json &value = At(object, key, pointer);
    if (!value.is_boolean())
        Refuse(pointer + "/" + key, "expected true or false");
    return value.get<bool>();
}

// A rate as the check gave it: a number, or "nan", "inf", "-inf".
float Rate(const Json &value, const std::string &pointer)
{
    if (value.is_number())
        return value.get<float>();
    // JSON has no literal for NaN or the infinities, so a check that opened its module with such a
    // rate has it spelled as a string.
    if (value == "nan")
        return std::numeric_limits<float>::quiet_NaN();
    if (value == "inf" || value == "-inf")
        return value == "inf" ? std::numeric_limits<float>::infinity()
                              : -std::numeric_limits<float>::infinity();
    Refuse(pointer, "expected a number, \"nan\", \"inf\" or \"-inf\"");
}

CallRules Rules(const Json &value, const std::string &pointer)
{
    // The braces fill CallRules by position, so reordering its members would silently change what
    // each word asks for.
    if (value == "full")
        return {true, true, true};
    if (value == "written")
        return {true, false, false};
    if (value == "none")
        return {false, false, false};
    Refuse(pointer, "expected \"full\", \"written\" or \"none\"");
}

// Checks the name while reading, which lets Replayer::Step dereference its own lookup later. The
// name returned is the one the plug itself carries.
std::string PlugName(const Json &step, const char *key, const std::string &pointer,
                     const std::vector<PlugInfo> &plugs)
{
    const Json &name = At(step, key, pointer);
    // A value that is not a string falls through to the same refusal; dump() can print it whatever
    // its type.
    if (name.is_string())
        if (const PlugInfo *plug = FindPlug(plugs, name.get<std::string>()))
            return plug->name;
    Refuse(pointer + "/" + key, "no such plug of the module: " + name.dump());
}

// The key present picks the kind, tested in the order below: a step with both "open" and "call" is
// read as an open. Further keys in a step are ignored, unlike those of the replay object itself,
// where an unknown key is refused.
ReplayStep ReadStep(const Json &step, const std::string &pointer, const std::vector<PlugInfo> &plugs)
{
    if (!step.is_object() || step.empty())
        Refuse(pointer, "expected a step: {\"open\"}, {\"close\"}, {\"set\"}, {\"announce\"}, "
                        "{\"event\"}, {\"resume\"}, {\"forget_runaways\"} or {\"call\"}");
    ReplayStep read;
    if (step.contains("open")) {
        read.kind = ReplayStep::OPEN;
        const Json &open = step.at("open");
        const std::string place = pointer + "/open";
        read.rate = Rate(At(open, "rate", place), place + "/rate");
        read.block = Int32(open, "block", place);
        if (open.contains("pin_count"))
            read.pin_count = Int32(open, "pin_count", place);
    } else if (step.contains("close")) {
        read.kind = ReplayStep::CLOSE;
    } else if (step.contains("set")) {
        read.kind = ReplayStep::SET;
        read.plug = PlugName(step, "set", pointer, plugs);
        read.value = Int32(step, "value", pointer);
        read.offset = Int32(step, "offset", pointer);
    } else if (step.contains("announce")) {
        read.kind = ReplayStep::ANNOUNCE;
        read.plug = PlugName(step, "announce", pointer, plugs);
        read.streaming = Flag(step, "streaming", pointer);
        read.offset = Int32(step, "offset", pointer);
    } else if (step.contains("event")) {
        read.kind = ReplayStep::EVENT;
        const Json &event = step.at("event");
        const std::string place = pointer + "/event";
        read.kind_code = Int32(event, "kind", place);
        read.pin = Int32(event, "pin", place);
        read.param1 = Int32(event, "param1", place);
        read.param2 = Int32(event, "param2", place);
        // Stamps use the whole unsigned range: 3000000000 passes here, where Int32 would refuse
        // it.
        read.stamp = static_cast<uint32_t>(Whole(event, "stamp", place, 0, UINT32_MAX));
    } else if (step.contains("resume")) {
        read.kind = ReplayStep::RESUME;
        read.stamp = static_cast<uint32_t>(Whole(step, "resume", pointer, 0, UINT32_MAX));
    } else if (step.contains("forget_runaways")) {
        read.kind = ReplayStep::FORGET_RUNAWAYS;
    } else if (step.contains("call")) {
        read.kind = ReplayStep::CALL;
        // At least one frame. The instance's real buffer length is not consulted here; Call cuts
        // the count down to it.
        read.count = static_cast<int32_t>(Whole(step, "call", pointer, 1, MAX_BUFFER_LENGTH));
        read.offset = static_cast<int32_t>(Whole(step, "offset", pointer, 0, MAX_BUFFER_LENGTH - 1));
        read.fresh = Flag(step, "fresh", pointer);
        read.rules = Rules(At(step, "rules", pointer), pointer + "/rules");
    } else {
        // The step has at least one key, as empty objects were refused at the top, so begin() is
        // valid.
        Refuse(pointer, "unknown step " + step.begin().key());
    }
    return read;
}

// Every channel of the file, whole.
bool ReadInputs(const std::string &path, size_t channels, ReplayPlan *plan, std::string *why)
{
    // libsndfile wants this zeroed before it opens a file for reading.
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        *why = "cannot read '" + path + "': " + sf_strerror(nullptr);
        return false;
    }
    std::vector<float> interleaved(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    // Counts in frames, not single samples, so the buffer above needs frames times channels
    // floats.
    const sf_count_t read = sf_readf_float(file, interleaved.data(), info.frames);
    // Closed before the channel check, so the refusal below leaves no handle open.
    sf_close(file);
    // The split below uses `channels` as its stride, so the file's own count has to equal it.
    if (static_cast<size_t>(info.channels) != channels) {
        *why = "'" + path + "' has " + std::to_string(info.channels) + " channel(s); the module has " +
               std::to_string(channels) + " sample input(s)";
        return false;
    }
    plan->inputs.assign(channels, {});
    // Frame i of channel c sits at i * channels + c: with 2 channels, frame 3 of channel 1 is
    // sample 7. The loop ends at the frames actually read, so a short read gives shorter inputs,
    // which callers then find by their length.
    for (size_t c = 0; c < channels; ++c)
        for (sf_count_t i = 0; i < read; ++i)
            plan->inputs[c].push_back(interleaved[static_cast<size_t>(i) * channels + c]);
    return true;
}

// The position in this list is the channel number in the inputs file. Parse and run both go
// through here, so the instance has to list its sample inputs in the same order as the patch's
// module.
std::vector<int32_t> SampleInputs(const std::vector<PlugInfo> &plugs)
{
    std::vector<int32_t> pins;
    for (const PlugInfo &plug : plugs)
        if (IsSampleInput(plug))
            pins.push_back(plug.index);
    return pins;
}

// Drives the instance through one step; a call's first broken rule goes
// into *fault, its outputs into the open files.
struct Replayer {
    CheckedInstance &instance;
    const ReplayPlan &plan;
    const Patch &patch;
    std::vector<std::unique_ptr<WavOutput>> &wavs;
    int64_t fed = 0; // input frames used so far
    int64_t calls = 0;
    // Stays empty when the plan makes no call.
    std::vector<std::vector<float>> last_outputs; // of the last call, per sample output

    // False only when a call's samples could not be written. A broken rule is noted in *fault and
    // the replay goes on, so the later steps still happen.
    bool Step(const ReplayStep &step, std::string *fault, std::string *error)
    {
        switch (step.kind) {
        case ReplayStep::OPEN: instance.Open(step.rate, step.block, step.pin_count); return true;
        case ReplayStep::CLOSE: instance.Close(); return true;
        // Looked up by name again because the plan keeps no pointers to plugs; PlugName has
        // already found the name in the patch's module.
        case ReplayStep::SET: instance.SetValue(*FindPlug(instance.Plugs(), step.plug), step.value, step.offset); return true;
        case ReplayStep::ANNOUNCE: instance.Announce(*FindPlug(instance.Plugs(), step.plug), step.streaming, step.offset); return true;
        case ReplayStep::EVENT: instance.QueueEvent(step.kind_code, step.pin, step.param1, step.param2, step.stamp); return true;
        case ReplayStep::RESUME: instance.Resume(step.stamp); return true;
        case ReplayStep::FORGET_RUNAWAYS: instance.ForgetRunaways(); return true;
        case ReplayStep::CALL: return Call(step, fault, error);
        }
        return true;
    }

    bool Call(const ReplayStep &step, std::string *fault, std::string *error)
    {
        // Counts CALL steps only, from 1, and is the number shown in the fault message.
        ++calls;
        if (step.fresh)
            instance.MarkOutputsUnwritten();
        const std::vector<int32_t> inputs = SampleInputs(instance.Plugs());
        const int32_t length = instance.Length();
        // Both are cut to the buffer the instance has. With a length of 64, a call of 32 at offset
        // 48 runs 16 frames, and a call at offset 100 runs one frame at 63.
        const int32_t offset = std::min(step.offset, length - 1);
        const int32_t count = std::min(step.count, length - offset);
        // Reads the recording at `fed` but writes at `offset`: calls of 64 and then 32 take frames
        // 0 to 63 and 64 to 95, wherever they land in the buffer. An input without a buffer is
        // skipped.
        for (size_t i = 0; i < inputs.size(); ++i)
            if (float *buffer = instance.Buffer(inputs[i]))
                std::copy_n(plan.inputs[i].begin() + fed, count, buffer + offset);
        // Moves once per call, not per input, by the cut count. That is never more than the step
        // asked for, so the total checked in ReadReplayPlan covers every copy above.
        fed += count;
        const std::string broken = instance.RunFrom(offset, count, step.rules);
        // An empty string means no rule was broken. Only the first break is kept, since later ones
        // may merely follow from it.
        if (!broken.empty() && fault->empty())
            *fault = "call " + std::to_string(calls) + ": " + broken;
        // Rebuilt on each call, so after the last step it holds the final call alone, which is
        // what CompareWithFailure expects.
        last_outputs.clear();
        for (const PlugInfo &plug : instance.Plugs())
            if (IsSampleOutput(plug)) {
                const float *buffer = instance.Buffer(plug.index);
                // An output without a buffer still gets its entry, as zeros, so that entry o keeps
                // matching channel o of the saved file.
                last_outputs.emplace_back(static_cast<size_t>(count), 0.0f);
                if (buffer)
                    std::copy_n(buffer + offset, count, last_outputs.back().begin());
            }
        // Each call appends its frames, so an output file is the calls joined end to end, with no
        // gap for closes or other steps between them.
        for (size_t o = 0; o < patch.outputs.size(); ++o) {
            const auto &channels = patch.outputs[o].channels;
            std::vector<float> interleaved(static_cast<size_t>(count) * channels.size());
            for (size_t c = 0; c < channels.size(); ++c) {
                // The pin alone is enough, because ReadReplayPlan refused channels that belong to
                // another module.
                const float *buffer = instance.Buffer(channels[c].pin);
                for (int32_t i = 0; i < count; ++i)
                    interleaved[static_cast<size_t>(i) * channels.size() + c] =
                        buffer ? buffer[offset + i] : 0.0f;
            }
            if (!wavs[o]->Write(interleaved.data(), count, error))
                return false;
        }
        return true;
    }
};

// The last call's outputs against what the failing call wrote in the check,
// bit for bit (a NaN's payload too).
std::string CompareWithFailure(const std::string &path,
                               const std::vector<std::vector<float>> &outputs)
{
    // Serves only as a place for ReadInputs to put the saved channels, of which there must be as
    // many as the call had sample outputs.
    ReplayPlan saved;
    std::string why;
    if (!ReadInputs(path, outputs.size(), &saved, &why))
        return "cannot compare with the failing call: " + why;
    for (size_t c = 0; c < outputs.size(); ++c) {
        if (saved.inputs[c].size() != outputs[c].size())
            return "the last call differs in length from the failing call in '" + path + "'";
        // Compared as bytes because == would find a NaN unequal to itself and 0.0 equal to -0.0.
        for (size_t i = 0; i < outputs[c].size(); ++i)
            if (std::memcmp(&saved.inputs[c][i], &outputs[c][i], sizeof(float)) != 0)
                return "the last call's output " + std::to_string(c) + " differs from the failing "
                       "call's at sample " + std::to_string(i) +
                       ": the failure needs more than this one instance (other instances, threads "
                       "or the machine)";
    }
    return "the last call's outputs equal the failing call's in '" + path + "', bit for bit";
}

} // namespace

// On failure *plan is left untouched, and *pointer and *message say what was refused and where.
bool ReadReplayPlan(const Json &replay, const Patch &patch, const std::string &patch_folder,
                    std::shared_ptr<ReplayPlan> *plan, std::string *pointer, std::string *message)
{
    // ReplayPlan is complete only in this file. A shared_ptr takes its deleter along from here, so
    // code that knows just the type's name can still hold and release a plan.
    auto read = std::make_shared<ReplayPlan>();
    try {
        if (!replay.is_object())
            Refuse("/replay", "expected a replay {\"module\", \"steps\", ...} (a JSON object)");
        // Refused so that a misspelt key is not silently passed over. "fault" and "note" are
        // accepted but not read.
        for (const auto &[key, value] : replay.items())
            if (key != "module" && key != "check" && key != "fault" && key != "inputs" &&
                key != "failing_outputs" && key != "note" && key != "steps")
                Refuse("/replay/" + key, "unknown key \"" + key +
                                             "\"; the keys here: module, check, fault, note, "
                                             "inputs, failing_outputs, steps");
        if (!patch.sources.empty() || !patch.connections.empty() || !patch.changes.empty())
            Refuse("/replay", "a replay drives its module alone: no sources, connections or changes");
        const Json &module = At(replay, "module", "/replay");
        bool found = false;
        // A value that is not a string matches no module and ends in the refusal below.
        for (size_t m = 0; m < patch.modules.size(); ++m)
            if (module.is_string() && patch.modules[m]->name == module.get<std::string>()) {
                read->module = m;
                found = true;
            }
        if (!found)
            Refuse("/replay/module", "no such module in /modules: " + module.dump());
        // Call reads these channels from its one instance by pin number, so a channel of another
        // module would give the wrong signal.
        for (size_t o = 0; o < patch.outputs.size(); ++o)
            for (size_t c = 0; c < patch.outputs[o].channels.size(); ++c)
                if (patch.outputs[o].channels[c].node != read->module)
                    Refuse("/outputs/" + std::to_string(o) + "/channels/" + std::to_string(c),
                           "a replay writes outputs of its module alone");
        // Used only in the printed report, so a value of another type counts as absent and is not
        // refused.
        read->check = replay.contains("check") && replay["check"].is_string()
                          ? replay["check"].get<std::string>()
                          : "";
        const auto &plugs = patch.modules[read->module]->module.Plugs();
        const Json &steps = At(replay, "steps", "/replay");
        if (!steps.is_array())
            Refuse("/replay/steps", "expected a list of steps (a JSON array)");
        // Sums what the steps ask for. Calls cut to the buffer use less, so this is an upper bound
        // on the frames needed.
        int64_t frames = 0;
        for (size_t i = 0; i < steps.size(); ++i) {
            read->steps.push_back(ReadStep(steps[i], "/replay/steps/" + std::to_string(i), plugs));
            if (read->steps.back().kind == ReplayStep::CALL)
                frames += read->steps.back().count;
        }
        const size_t inputs = SampleInputs(plugs).size();
        // The file is demanded only if a call will read from it; otherwise `inputs` stays empty
        // and the key is not looked at.
        if (inputs > 0 && frames > 0) {
            const Json &file = At(replay, "inputs", "/replay");
            if (!file.is_string())
                Refuse("/replay/inputs", "expected the name of a WAV file");
            // The path operator drops the folder when the name is absolute, so both kinds of name
            // work.
            read->inputs_path = (fs::path(patch_folder) / file.get<std::string>()).string();
            std::string why;
            if (!ReadInputs(read->inputs_path, inputs, read.get(), &why))
                Refuse("/replay/inputs", why);
            // A longer file is accepted and its tail left unused. The first input stands for all,
            // since channels of one file are equally long.
            if (static_cast<int64_t>(read->inputs.front().size()) < frames)
                Refuse("/replay/inputs", "'" + read->inputs_path + "' holds " +
                                             std::to_string(read->inputs.front().size()) +
                                             " frames; the calls take " + std::to_string(frames));
        }
        if (replay.contains("failing_outputs")) {
            const Json &file = replay.at("failing_outputs");
            if (!file.is_string())
                Refuse("/replay/failing_outputs", "expected the name of a WAV file");
            read->failing_outputs_path = (fs::path(patch_folder) / file.get<std::string>()).string();
            // Only its presence is checked before the run. Contents that do not fit show up in the
            // final report.
            if (!fs::is_regular_file(read->failing_outputs_path))
                Refuse("/replay/failing_outputs", "no such file: '" + read->failing_outputs_path + "'");
        }
    } catch (const StepRefusal &refusal) {
        *pointer = refusal.pointer;
        *message = refusal.message;
        return false;
    }
    *plan = read;
    return true;
}

// Needs a patch whose replay is set. False means that loading, creating or writing failed; a
// broken rule is a result to print, and the return is still true.
bool RunReplay(const Patch &patch, const std::string &output_folder, std::string *error)
{
    const ReplayPlan &plan = *patch.replay;
    const PatchModule &module = *patch.modules[plan.module];
    auto library = CheckedLibrary::Load(module.library_path, error);
    if (!library)
        return false;
    // Declared after the library, so it is destroyed first, while the module's code is still
    // loaded.
    auto instance = CheckedInstance::Create(*library, error);
    if (!instance)
        return false;
    std::vector<std::unique_ptr<WavOutput>> wavs;
    std::vector<std::string> paths;
    // Created before the first step, so a bad output path ends the run before the module is
    // called. The order matches patch.outputs, as Call indexes both alike.
    for (const PatchOutput &output : patch.outputs) {
        paths.push_back((fs::path(output_folder) / output.file).string());
        wavs.push_back(WavOutput::Create(paths.back(), patch.sample_rate,
                                         static_cast<int32_t>(output.channels.size()), error));
        if (!wavs.back())
            return false;
    }
    // Filled by position, so the order of Replayer's members matters here.
    Replayer replayer{*instance, plan, patch, wavs, 0, 0, {}};
    std::string fault;
    for (const ReplayStep &step : plan.steps)
        if (!replayer.Step(step, &fault, error))
            return false;
    // Done whatever the last step was, even when the plan ends in a close of its own.
    instance->Close();
    // Reached only once every step has gone through; a failed write returns earlier, with nothing
    // committed.
    for (auto &wav : wavs)
        if (!wav->Commit(error))
            return false;
    // The joined string is a temporary that lives until the end of the whole printf call, so its
    // c_str() holds long enough.
    std::printf("replay%s: %lld call(s) of %s (%s)\n",
                plan.check.empty() ? "" : (" of " + plan.check).c_str(),
                static_cast<long long>(replayer.calls), module.name.c_str(),
                module.library_path.c_str());
    std::printf("%s\n", fault.empty() ? "no call broke a rule"
                                      : ("broken again: " + fault).c_str());
    // The verdict is printed and does not affect the result. It concerns the last call, so it says
    // something only if the plan ends with the call that failed.
    if (!plan.failing_outputs_path.empty())
        std::printf("%s\n", CompareWithFailure(plan.failing_outputs_path, replayer.last_outputs).c_str());
    for (const std::string &path : paths)
        std::printf("wrote %s\n", path.c_str());
    return true;
}

} // namespace modhost::tools
