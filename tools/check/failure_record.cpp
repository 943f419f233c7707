#include "failure_record.h"

#include <cmath>
#include <filesystem>
#include <mutex>

#include "check_subject.h"
#include "pending_file.h"
#include "wav_output.h"

namespace modhost::tools {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The threads check drives instances on two threads at once.
std::mutex g_mutex;
bool g_recording = false;
std::shared_ptr<CallHistory> g_failed;    // the first history whose call failed
std::shared_ptr<CallHistory> g_last_call; // the history called last

// A WAV file takes a whole rate; a bad one (NaN, 0, 1e9) is written at the default.
int32_t WavRate(float rate)
{
    constexpr float MAX_WAV_RATE = 16777216.0f;
    if (std::isfinite(rate) && rate >= 1.0f && rate <= MAX_WAV_RATE && rate == std::floor(rate))
        return static_cast<int32_t>(rate);
    return 44100;
}

// JSON holds no NaN or infinity; the replay reads these words back.
json RateJson(float rate)
{
    if (std::isnan(rate))
        return "nan";
    if (std::isinf(rate))
        return rate > 0 ? "inf" : "-inf";
    return rate;
}

const char *RulesName(const CallRules &rules)
{
    if (rules.written && rules.finite && rules.normal)
        return "full";
    if (rules.written)
        return "written";
    return "none";
}

bool WriteWav(const std::string &path, int32_t rate, const std::vector<std::vector<float>> &channels,
              std::string *error)
{
    auto wav = WavOutput::Create(path, rate, static_cast<int32_t>(channels.size()), error);
    if (!wav)
        return false;
    const size_t frames = channels.front().size();
    std::vector<float> interleaved(frames * channels.size());
    for (size_t c = 0; c < channels.size(); ++c)
        for (size_t i = 0; i < frames; ++i)
            interleaved[i * channels.size() + c] = channels[c][i];
    return wav->Write(interleaved.data(), static_cast<int64_t>(frames), error) &&
           wav->Commit(error);
}

json Patch(const CallHistory &history, const std::string &check, const std::string &library_path,
           const std::string &fault, const std::string &inputs_file, bool failed_in_call)
{
    const int32_t rate = WavRate(history.sample_rate);
    int64_t frames = 0;
    for (const json &step : history.steps)
        if (step.contains("call"))
            frames += step["call"].get<int64_t>();
    json channels = json::array();
    for (int32_t pin : history.output_plugs)
        channels.push_back("module." + history.plugs[static_cast<size_t>(pin)].name);
    json replay = {{"module", "module"},
                   {"check", check},
                   {"fault", fault},
                   {"steps", history.steps}};
    if (!inputs_file.empty())
        replay["inputs"] = inputs_file;
    if (!history.output_plugs.empty())
        replay["failing_outputs"] = check + ".failing-call.outputs.wav";
    replay["note"] = failed_in_call
                         ? "the last call broke the rule named in fault"
                         : "the fault was found by comparing; these are the calls of the "
                           "instance called last, whose last call is saved as the failing one";
    json patch = {{"rate", rate},
                  {"seconds", static_cast<double>(frames) / rate},
                  {"modules", {{"module", {{"library", fs::absolute(library_path).string()}}}}},
                  {"replay", replay}};
    patch["outputs"] = json::array();
    if (!channels.empty())
        patch["outputs"].push_back({{"file", check + ".replay.wav"}, {"channels", channels}});
    return patch;
}

// Pretty, but one line per step: a history runs to thousands of them.
std::string PatchText(json patch)
{
    json steps = patch["replay"]["steps"];
    patch["replay"]["steps"] = json::array();
    std::string text = patch.dump(2);
    std::string lines;
    for (size_t i = 0; i < steps.size(); ++i)
        lines += std::string(i ? ",\n" : "\n") + "      " + steps[i].dump();
    const std::string empty = "\"steps\": []";
    text.replace(text.find(empty), empty.size(), "\"steps\": [" + lines + "\n    ]");
    return text + "\n";
}

} // namespace

void RecordHistories(bool on)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_recording = on;
    g_failed.reset();
    g_last_call.reset();
}

std::shared_ptr<CallHistory> StartHistory(const std::vector<PlugInfo> &plugs)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_recording)
            return nullptr;
    }
    auto history = std::make_shared<CallHistory>();
    history->plugs = plugs;
    for (const PlugInfo &plug : plugs) {
        if (IsSampleInput(plug))
            history->input_plugs.push_back(plug.index);
        else if (IsSampleOutput(plug))
            history->output_plugs.push_back(plug.index);
    }
    history->inputs.resize(history->input_plugs.size());
    return history;
}

void NoteStep(CallHistory *history, json step)
{
    if (history == nullptr || history->frozen)
        return;
    history->steps.push_back(std::move(step));
}

void NoteOpen(CallHistory *history, float sample_rate, int32_t block_size,
              std::optional<int32_t> pin_count)
{
    if (history == nullptr || history->frozen)
        return;
    history->sample_rate = sample_rate;
    json open = {{"rate", RateJson(sample_rate)}, {"block", block_size}};
    if (pin_count)
        open["pin_count"] = *pin_count;
    history->steps.push_back({{"open", open}});
}

void NoteCallInputs(const std::shared_ptr<CallHistory> &history, int32_t start, int32_t count,
                    const CallRules &rules, float *const *buffers)
{
    if (!history || history->frozen)
        return;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_last_call = history;
    }
    history->steps.push_back(
        {{"call", count}, {"offset", start}, {"fresh", history->fresh_buffer},
         {"rules", RulesName(rules)}});
    history->fresh_buffer = false;
    history->last_inputs.assign(history->input_plugs.size(), {});
    for (size_t i = 0; i < history->input_plugs.size(); ++i) {
        const float *buffer = buffers[history->input_plugs[i]];
        auto &call = history->last_inputs[i];
        if (buffer != nullptr)
            call.assign(buffer + start, buffer + start + count);
        else
            call.assign(static_cast<size_t>(count), 0.0f); // no buffer: nothing the module reads
        history->inputs[i].insert(history->inputs[i].end(), call.begin(), call.end());
    }
}

void NoteCallOutputs(const std::shared_ptr<CallHistory> &history, int32_t start, int32_t count,
                     float *const *buffers, const std::string &fault)
{
    if (!history || history->frozen)
        return;
    history->last_outputs.assign(history->output_plugs.size(), {});
    for (size_t i = 0; i < history->output_plugs.size(); ++i) {
        const float *buffer = buffers[history->output_plugs[i]];
        if (buffer != nullptr)
            history->last_outputs[i].assign(buffer + start, buffer + start + count);
        else
            history->last_outputs[i].assign(static_cast<size_t>(count), 0.0f);
    }
    if (fault.empty())
        return;
    history->frozen = true;
    history->fault = fault;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_failed)
        g_failed = history;
}

bool PrepareFailureFolder(const std::string &folder, std::string *error)
{
    std::error_code failed;
    if (fs::exists(folder, failed) && !fs::is_directory(folder, failed)) {
        *error = "a file, not a folder";
        return false;
    }
    fs::create_directories(folder, failed);
    if (failed) {
        *error = "cannot make the folder: " + failed.message();
        return false;
    }
    if (!fs::is_directory(folder)) {
        *error = "not a folder";
        return false;
    }
    std::string why;
    if (!PendingFile::Create((fs::path(folder) / "probe").string(), &why)) {
        *error = "cannot write files there";
        return false;
    }
    return true;
}

json SaveFailure(const std::string &folder, const std::string &check,
                 const std::string &library_path, const std::string &fault)
{
    if (check == "timing")
        return {{"not_saved", "the timing figures belong to the machine; there is no wrong "
                              "output to replay"}};
    std::shared_ptr<CallHistory> history;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        history = g_failed ? g_failed : g_last_call;
    }
    if (!history || (history->last_outputs.empty() && history->last_inputs.empty()))
        return {{"not_saved", "the check made no process call to replay"}};
    const std::string base = (fs::path(folder) / check).string();
    const int32_t rate = WavRate(history->sample_rate);
    std::string error;
    json saved = json::array();
    std::string inputs_file;
    if (!history->inputs.empty()) {
        inputs_file = check + ".inputs.wav";
        if (!WriteWav(base + ".inputs.wav", rate, history->inputs, &error))
            return {{"not_saved", error}};
        saved.push_back(base + ".inputs.wav");
        if (!WriteWav(base + ".failing-call.inputs.wav", rate, history->last_inputs, &error))
            return {{"not_saved", error}};
        saved.push_back(base + ".failing-call.inputs.wav");
    }
    if (!history->last_outputs.empty()) {
        if (!WriteWav(base + ".failing-call.outputs.wav", rate, history->last_outputs, &error))
            return {{"not_saved", error}};
        saved.push_back(base + ".failing-call.outputs.wav");
    }
    const std::string why = history->fault.empty() ? fault : history->fault;
    const std::string text =
        PatchText(Patch(*history, check, library_path, why, inputs_file, !history->fault.empty()));
    auto patch = PendingFile::Create(base + ".json", text, &error);
    if (!patch || !patch->Commit(&error))
        return {{"not_saved", error}};
    saved.push_back(base + ".json");
    return {{"saved", saved}};
}

} // namespace modhost::tools
