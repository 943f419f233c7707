/*
 * Collects the steps and sample inputs of module instances in CallHistory objects and turns one of
 * them into a patch with WAV files after a failure. RecordHistories must switch recording on
 * before StartHistory hands out a history; the Note functions extend it and ignore a null or
 * frozen one. With a journal open, the steps also go to disk, and SaveFromJournal rebuilds the
 * histories from there. Both SaveFailure and SaveFromJournal end in WriteFailureFiles. The mutex
 * guards the globals and the journal but not a history's own fields, so two threads must not note
 * into the same history at once.
 */
#include "failure_record.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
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
// Set once per recording: later failures do not replace it, so the saved patch shows the first
// one.
std::shared_ptr<CallHistory> g_failed;    // the first history whose call failed
std::shared_ptr<CallHistory> g_last_call; // the history called last

// The journal: one JSON line per step, each call's inputs as raw floats in a
// second file, both flushed as they are written (a crash keeps them).
struct Journal {
    FILE *lines = nullptr;
    FILE *samples = nullptr;
    // Counted over all histories, since they share one samples file; a call's journal line stores
    // the count from before its own samples, which is where they begin.
    int64_t samples_written = 0; // floats
    int next_id = 0;
};
Journal g_journal;

std::string JournalBase(const std::string &folder, const std::string &check)
{
    return (fs::path(folder) / ("." + check + ".journal")).string();
}

// Also sets next_id and samples_written back to 0, so the next recording numbers its histories and
// sample positions from the start. The caller holds g_mutex.
void CloseJournal()
{
    if (g_journal.lines)
        std::fclose(g_journal.lines);
    if (g_journal.samples)
        std::fclose(g_journal.samples);
    g_journal = Journal{};
}

// Under g_mutex.
void JournalLine(const json &line)
{
    if (!g_journal.lines)
        return;
    const std::string text = line.dump() + "\n";
    std::fwrite(text.data(), 1, text.size(), g_journal.lines);
    // Flushing hands the line to the system at once; text still in the stdio buffer would be lost
    // if the process died in the next call.
    std::fflush(g_journal.lines);
}

// Takes g_mutex itself, which is not recursive, so a caller that already holds it must use
// JournalLine instead.
void JournalStep(const CallHistory &history, const json &step)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    JournalLine({{"h", history.id}, {"step", step}});
}

// A WAV file takes a whole rate; a bad one (NaN, 0, 1e9) is written at the default.
int32_t WavRate(float rate)
{
    constexpr float MAX_WAV_RATE = 16777216.0f;
    // The upper bound is 2^24, up to which a float holds every whole number exactly. 48000 passes
    // as it is, while 44100.5 has a fraction and falls back to 44100.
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

// Reduces the rules to one of three words for the step. "full" needs all three flags; written and
// finite without normal still gives "written", and without written the answer is "none".
const char *RulesName(const CallRules &rules)
{
    if (rules.written && rules.finite && rules.normal)
        return "full";
    if (rules.written)
        return "written";
    return "none";
}

// Needs at least one channel, and no channel shorter than the first, whose length sets the frame
// count. Callers check that the list is not empty before they come here.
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

// Builds the patch that replays the history. The WAV names in it carry no folder, whereas the
// library path is made absolute so that it does not depend on the folder the replay is started
// from.
json Patch(const CallHistory &history, const std::string &check, const std::string &library_path,
           const std::string &fault, const std::string &inputs_file, const std::string &note)
{
    const int32_t rate = WavRate(history.sample_rate);
    int64_t frames = 0;
    // The length of the replay is the sum of its calls: 100 calls of 441 frames at 44100 give 1.0
    // seconds. Steps without a "call" add no time.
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
    if (!history.last_outputs.empty())
        replay["failing_outputs"] = check + ".failing-call.outputs.wav";
    replay["note"] = note;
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
    // The search cannot hit text inside a fault or note, because quotes within a JSON string are
    // dumped with a backslash before them. With no steps the brackets just close on the next line,
    // which is still valid JSON.
    text.replace(text.find(empty), empty.size(), "\"steps\": [" + lines + "\n    ]");
    return text + "\n";
}

} // namespace

void RecordHistories(bool on, const std::string &journal_folder, const std::string &check)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_recording = on;
    g_failed.reset();
    g_last_call.reset();
    CloseJournal();
    if (on && !journal_folder.empty()) {
        const std::string base = JournalBase(journal_folder, check);
        // Opening with "wb" empties a journal left over from an earlier run. Both files are
        // needed: with one of them missing, CloseJournal closes the other and recording goes on in
        // memory only.
        g_journal.lines = std::fopen(base.c_str(), "wb");
        g_journal.samples = std::fopen((base + "-samples").c_str(), "wb");
        if (!g_journal.lines || !g_journal.samples)
            CloseJournal(); // no journal: a crash then saves nothing, and says so
    }
}

std::shared_ptr<CallHistory> StartHistory(const std::vector<PlugInfo> &plugs)
{
    {
        // The lock is let go while the history is filled in, as no other thread can see the new
        // object yet. It is taken again below for the shared id counter and the journal.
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
    // One empty list per sample input, so that NoteCallInputs can append by position.
    history->inputs.resize(history->input_plugs.size());
    std::lock_guard<std::mutex> lock(g_mutex);
    history->id = g_journal.next_id++;
    json names = json::array();
    for (const PlugInfo &plug : plugs)
        names.push_back(plug.name);
    // The names and plug lists are written before any step, because TakeJournalLine needs them to
    // size the inputs when it reads the calls back.
    JournalLine({{"h", history->id},
                 {"new", {{"names", names}, {"inputs", history->input_plugs},
                          {"outputs", history->output_plugs}}}});
    return history;
}

void NoteStep(CallHistory *history, json step)
{
    if (history == nullptr || history->frozen)
        return;
    // The journal gets the step first, since the next statement moves it away.
    JournalStep(*history, step);
    history->steps.push_back(std::move(step));
}

void NoteOpen(CallHistory *history, float sample_rate, int32_t block_size,
              std::optional<int32_t> pin_count)
{
    if (history == nullptr || history->frozen)
        return;
    // The raw rate is kept even when it is NaN or infinite; WavRate replaces such a rate only when
    // files are written.
    history->sample_rate = sample_rate;
    json open = {{"rate", RateJson(sample_rate)}, {"block", block_size}};
    if (pin_count)
        open["pin_count"] = *pin_count;
    JournalStep(*history, {{"open", open}});
    history->steps.push_back({{"open", open}});
}

// Copies the range from start to start + count out of each input buffer: start 16 and count 48
// take samples 16 to 63. It has to run before the call, so that a call that never returns still
// leaves its inputs in the journal.
void NoteCallInputs(const std::shared_ptr<CallHistory> &history, int32_t start, int32_t count,
                    const CallRules &rules, float *const *buffers)
{
    if (!history || history->frozen)
        return;
    const json step = {{"call", count}, {"offset", start}, {"fresh", history->fresh_buffer},
                       {"rules", RulesName(rules)}};
    history->steps.push_back(step);
    // The mark holds for one call only; the step above has already taken it.
    history->fresh_buffer = false;
    history->last_inputs.assign(history->input_plugs.size(), {});
    for (size_t i = 0; i < history->input_plugs.size(); ++i) {
        // The buffers are indexed by plug index, while last_inputs and inputs go by position among
        // the sample inputs.
        const float *buffer = buffers[history->input_plugs[i]];
        auto &call = history->last_inputs[i];
        if (buffer != nullptr)
            call.assign(buffer + start, buffer + start + count);
        else
            call.assign(static_cast<size_t>(count), 0.0f); // no buffer: nothing the module reads
        history->inputs[i].insert(history->inputs[i].end(), call.begin(), call.end());
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    // Set for every watched call, because a failure found by comparing names no history, and
    // SaveFailure then falls back to this one.
    g_last_call = history;
    if (g_journal.samples) {
        // The samples are flushed before the line that points to them, so a line that can be read
        // has its samples in the file. With 2 inputs and 64 frames a call writes 128 floats, and
        // the next call's line says 128.
        for (const auto &call : history->last_inputs)
            std::fwrite(call.data(), sizeof(float), call.size(), g_journal.samples);
        std::fflush(g_journal.samples);
        JournalLine({{"h", history->id}, {"step", step}, {"samples", g_journal.samples_written}});
        g_journal.samples_written += static_cast<int64_t>(history->last_inputs.size()) * count;
    }
}

void NoteCallOutputs(const std::shared_ptr<CallHistory> &history, int32_t start, int32_t count,
                     float *const *buffers, const std::string &fault)
{
    if (!history || history->frozen)
        return;
    // Kept for calls without a fault too, since a later comparison may fail the check and the last
    // call is then saved as the failing one.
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
    // From here on the Note functions leave this history alone, so its last step, inputs and
    // outputs remain those of the failing call.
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
    // Finding the folder already there is not an error; the error code is set only when it could
    // not be made.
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
    // A trial file shows whether the folder can be written to, which its mere existence does not.
    // The file is not committed, and the object holding it is gone by the end of the condition.
    if (!PendingFile::Create((fs::path(folder) / "probe").string(), &why)) {
        *error = "cannot write files there";
        return false;
    }
    return true;
}

namespace {

// The patch and the WAV files of one history; {"saved": [...]} or {"not_saved": why}.
json WriteFailureFiles(const std::string &folder, const std::string &check,
                       const std::string &library_path, const CallHistory &history,
                       const std::string &fault, const std::string &note)
{
    // The WAV files go first and the patch last, so a patch is committed only after the files it
    // names have been written. Any failure ends the work and answers with its reason.
    const std::string base = (fs::path(folder) / check).string();
    const int32_t rate = WavRate(history.sample_rate);
    std::string error;
    json saved = json::array();
    std::string inputs_file;
    // The first input stands for all of them, as every call appends the same number of samples to
    // each. It is empty when there was no call, and then the patch names no inputs.
    if (!history.inputs.empty() && !history.inputs.front().empty()) {
        inputs_file = check + ".inputs.wav";
        if (!WriteWav(base + ".inputs.wav", rate, history.inputs, &error))
            return {{"not_saved", error}};
        saved.push_back(base + ".inputs.wav");
        if (!WriteWav(base + ".failing-call.inputs.wav", rate, history.last_inputs, &error))
            return {{"not_saved", error}};
        saved.push_back(base + ".failing-call.inputs.wav");
    }
    if (!history.last_outputs.empty()) {
        if (!WriteWav(base + ".failing-call.outputs.wav", rate, history.last_outputs, &error))
            return {{"not_saved", error}};
        saved.push_back(base + ".failing-call.outputs.wav");
    }
    const std::string text = PatchText(Patch(history, check, library_path, fault, inputs_file, note));
    auto patch = PendingFile::Create(base + ".json", text, &error);
    if (!patch || !patch->Commit(&error))
        return {{"not_saved", error}};
    saved.push_back(base + ".json");
    return {{"saved", saved}};
}

float RateOf(const json &rate)
{
    if (rate.is_number())
        return rate.get<float>();
    return std::numeric_limits<float>::quiet_NaN(); // "nan", "inf", "-inf": no WAV rate anyway
}

// One journal line into the histories read so far; answers its history's id.
int TakeJournalLine(const json &line, std::ifstream &samples, std::map<int, CallHistory> *histories)
{
    const int id = line.value("h", -1);
    // Creates the history when its id is first seen, so lines of several instances may be
    // interleaved in the journal.
    CallHistory &history = (*histories)[id];
    if (line.contains("new")) {
        const json &made = line["new"];
        for (const json &name : made["names"]) {
            PlugInfo plug;
            // The journal stores names in plug order, so the position gives back the index. Other
            // plug fields keep their defaults; Patch uses only the name.
            plug.index = static_cast<int32_t>(history.plugs.size());
            plug.name = name.get<std::string>();
            history.plugs.push_back(plug);
        }
        history.input_plugs = made["inputs"].get<std::vector<int32_t>>();
        history.output_plugs = made["outputs"].get<std::vector<int32_t>>();
        history.inputs.assign(history.input_plugs.size(), {});
        return id;
    }
    const json &step = line["step"];
    if (step.contains("open"))
        history.sample_rate = RateOf(step["open"]["rate"]);
    if (step.contains("call") && !line.contains("samples"))
        return id; // the call's line without its inputs: the one with them follows
    history.steps.push_back(step);
    if (step.contains("call")) {
        const auto count = step["call"].get<size_t>();
        // The line counts floats and seekg counts bytes, 4 to a float: a value of 128 becomes byte
        // 512. The inputs of one call follow one another from there.
        samples.seekg(static_cast<std::streamoff>(line["samples"].get<int64_t>() * 4));
        history.last_inputs.assign(history.input_plugs.size(), std::vector<float>(count));
        for (size_t i = 0; i < history.input_plugs.size(); ++i) {
            samples.read(reinterpret_cast<char *>(history.last_inputs[i].data()),
                         static_cast<std::streamsize>(count * sizeof(float)));
            history.inputs[i].insert(history.inputs[i].end(), history.last_inputs[i].begin(),
                                     history.last_inputs[i].end());
        }
    }
    return id;
}

} // namespace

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
    // A fault is set only when a call broke a rule, and it then takes precedence over the one
    // passed in, which covers failures found afterwards.
    const bool failed_in_call = !history->fault.empty();
    return WriteFailureFiles(
        folder, check, library_path, *history, failed_in_call ? history->fault : fault,
        failed_in_call ? "the last call broke the rule named in fault"
                       : "the fault was found by comparing; these are the calls of the instance "
                         "called last, whose last call is saved as the failing one");
}

json SaveFromJournal(const std::string &folder, const std::string &check,
                     const std::string &library_path, const std::string &failure)
{
    const std::string base = JournalBase(folder, check);
    std::map<int, CallHistory> histories;
    int last = -1;
    {
        std::ifstream lines(base, std::ios::binary);
        std::ifstream samples(base + "-samples", std::ios::binary);
        for (std::string text; std::getline(lines, text);) {
            const json line = json::parse(text, nullptr, false);
            if (line.is_discarded())
                break; // a line cut short where the child stopped
            const int id = TakeJournalLine(line, samples, &histories);
            // A "new" line does not count as a step, so an instance that was only created is not
            // chosen. The history saved is the one whose step comes last in the journal.
            if (line.contains("step"))
                last = id;
        }
    }
    RemoveJournal(folder, check);
    if (last < 0)
        return {{"not_saved", "the check's child " + failure + " before it took a step to save"}};
    return WriteFailureFiles(folder, check, library_path, histories[last], failure,
                             "the check's child " + failure + " in the last step, which the "
                             "replay takes too: run it under a debugger");
}

void RemoveJournal(const std::string &folder, const std::string &check)
{
    std::error_code ignored;
    fs::remove(JournalBase(folder, check), ignored);
    fs::remove(JournalBase(folder, check) + "-samples", ignored);
}

} // namespace modhost::tools
