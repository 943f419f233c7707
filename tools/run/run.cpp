// modhost run: a patch of several modules rendered into WAV files in one
// folder, with plots and a machine-readable report on request.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "commands.h"
#include "html_report.h"
#include "output_warnings.h"
#include "patch.h"
#include "patch_graph.h"
#include "pending_file.h"
#include "plot.h"
#include "progress.h"
#include "replay.h"
#include "signal_report.h"
#include "version.h"
#include "wav_output.h"

namespace modhost::tools {

namespace fs = std::filesystem;

namespace {

// One output file while the run is on. `output` points into the patch's own list, so the patch
// must outlive this struct and its outputs must not be added to or moved. `kept` stays empty
// unless a plot or an HTML page needs the samples, and WriteBlock takes that emptiness as the sign
// to keep nothing.
struct OpenOutput {
    const PatchOutput *output = nullptr;
    std::string path;
    std::unique_ptr<WavOutput> wav;
    std::vector<std::vector<float>> kept; // per channel, for the plot
};

// Refuses a folder that is a file, and output names taken by folders; makes
// the folders only once the patch has been accepted.
bool PrepareFolder(const Patch &patch, const std::string &folder, std::string *error)
{
    if (folder.empty()) {
        *error = "-o: the output folder is empty";
        return false;
    }
    // A folder that does not exist yet passes, since it is made further down; only an existing
    // path of another kind is refused.
    if (fs::exists(folder) && !fs::is_directory(folder)) {
        *error = "-o " + folder + ": not a folder";
        return false;
    }
    // Every name is checked before the first folder is made, so a clash in the last output leaves
    // nothing behind on disk.
    for (const PatchOutput &output : patch.outputs)
        if (IsFolder((fs::path(folder) / output.file).string())) {
            *error = "cannot write '" + (fs::path(folder) / output.file).string() +
                     "': it names a folder, not a file";
            return false;
        }
    std::error_code failed;
    for (const PatchOutput &output : patch.outputs) {
        // An output file may carry subfolders: "stems/wah.wav" under "out" makes out/stems. The
        // error code is tested rather than the return value, because create_directories also
        // returns false when the folder is already there.
        fs::create_directories((fs::path(folder) / output.file).parent_path(), failed);
        if (failed) {
            *error = "cannot make the folder '" +
                     (fs::path(folder) / output.file).parent_path().string() + "' for '" +
                     output.file + "': " + failed.message();
            return false;
        }
    }
    return true;
}

// Fills `outputs` in the patch's order. When one file cannot be made, those already in the list
// are still uncommitted, so their temporary files go away as the caller drops the list.
bool CreateOutputs(const Patch &patch, const std::string &folder, bool keep, WavFormat format,
                   std::vector<OpenOutput> *outputs, std::string *error)
{
    for (const PatchOutput &output : patch.outputs) {
        OpenOutput open;
        open.output = &output;
        open.path = (fs::path(folder) / output.file).string();
        open.wav = WavOutput::Create(open.path, patch.sample_rate,
                                     static_cast<int32_t>(output.channels.size()), error, format);
        if (!open.wav)
            return false;
        // One empty vector per channel marks this output as kept; WriteBlock then appends each
        // block to them.
        if (keep)
            open.kept.resize(output.channels.size());
        outputs->push_back(std::move(open));
    }
    return true;
}

// What a run watches for its warnings: every module's inputs, and every
// signal an output file takes, by its text ("wah.Output").
struct RunWatch {
    // In the order of patch.modules, so one index serves both lists.
    std::vector<ModuleWatch> modules;
    std::map<std::string, ChannelWatch> channels;
};

// Sets up a watch for each thing ObserveBlock and RunWarnings later look up. A signal named by
// several outputs gets one entry, as emplace leaves an existing key alone.
RunWatch WatchFor(const Patch &patch)
{
    RunWatch watch;
    for (const auto &module : patch.modules)
        watch.modules.emplace_back(module->module);
    for (const PatchOutput &output : patch.outputs)
        for (const SignalRef &channel : output.channels)
            watch.channels.emplace(channel.text, ChannelWatch());
    return watch;
}

// Must follow RunBlock for the same block, because it reads the samples that the block left in the
// modules and the graph. `first_frame` is the number of frames done before this block.
void ObserveBlock(Patch &patch, PatchGraph &graph, RunWatch &watch, int64_t first_frame,
                  int32_t count)
{
    for (size_t m = 0; m < patch.modules.size(); ++m)
        watch.modules[m].Observe(patch.modules[m]->module, count);
    for (const PatchOutput &output : patch.outputs)
        for (const SignalRef &channel : output.channels) {
            // The frames a watch has seen tell whether it already took this block. In the second
            // block of 256, a signal's first visit finds 256 == 256 and adds; a visit for another
            // file then finds 512 and skips.
            ChannelWatch &channel_watch = watch.channels.at(channel.text);
            // A signal written into several files is watched once.
            if (channel_watch.Frames() == first_frame)
                channel_watch.Add(graph.Samples(channel), count, first_frame);
        }
}

// Turns the graph's separate channel buffers into one interleaved block and writes it.
// `interleaved` is scratch space owned by Render and reused, so its old contents mean nothing
// here.
bool WriteBlock(PatchGraph &graph, OpenOutput &open, int32_t count, std::vector<float> &interleaved,
                std::string *error)
{
    const size_t channels = open.output->channels.size();
    interleaved.resize(static_cast<size_t>(count) * channels);
    for (size_t channel = 0; channel < channels; ++channel) {
        const float *samples = graph.Samples(open.output->channels[channel]);
        // Frame i of a channel lands at i * channels + channel: in a stereo file, frame 3 of
        // channel 1 goes to index 7.
        for (int32_t i = 0; i < count; ++i)
            interleaved[static_cast<size_t>(i) * channels + channel] = samples[i];
        if (!open.kept.empty())
            open.kept[channel].insert(open.kept[channel].end(), samples, samples + count);
    }
    return open.wav->Write(interleaved.data(), count, error);
}

// Drives the whole run block by block. A failed write stops it at once, with graph.Finish not
// called and the files uncommitted.
bool Render(Patch &patch, PatchGraph &graph, std::vector<OpenOutput> &outputs, RunWatch &watch,
            std::string *error)
{
    ProgressLine progress("run", patch.frames, patch.sample_rate);
    std::vector<float> interleaved;
    for (int64_t done = 0; done < patch.frames;) {
        // The last block holds what is left: 1000 frames in blocks of 256 run as 256, 256, 256 and
        // 232. The cast cannot overflow, since the result is never above block_size. A patch of 0
        // frames skips the loop.
        const auto count = static_cast<int32_t>(std::min<int64_t>(patch.block_size, patch.frames - done));
        // The block must run before it is observed and written, and both must happen before the
        // next one runs, since they read the graph's current samples.
        graph.RunBlock(done, count);
        ObserveBlock(patch, graph, watch, done, count);
        for (OpenOutput &open : outputs)
            if (!WriteBlock(graph, open, count, interleaved, error))
                return false;
        done += count;
        progress.Update(done);
    }
    progress.Finish();
    graph.Finish(patch.frames);
    return true;
}

// Why a signal stays at 0, when its source or its module's rules say.
std::string SilenceReason(Patch &patch, const RunWatch &watch, const SignalRef &signal)
{
    // An empty string means no reason is known. `node` counts within sources or within modules,
    // depending on from_source, so that flag has to be tested before either list is indexed.
    if (signal.from_source)
        return patch.sources[signal.node].kind == "silence" ? "it is a \"silence\" source" : "";
    // This picks the overload that takes a module and its watch; it is not a recursion.
    return SilenceReason(patch.modules[signal.node]->module, watch.modules[signal.node]);
}

// A module none of whose outputs a connection or an output file reads.
bool OutputGoesNowhere(const Patch &patch, size_t module)
{
    // Source 0 and module 0 share the number 0, hence the from_source test beside each comparison.
    // A module connected to itself counts as read.
    for (const Connection &connection : patch.connections)
        if (!connection.from.from_source && connection.from.node == module)
            return false;
    for (const PatchOutput &output : patch.outputs)
        for (const SignalRef &channel : output.channels)
            if (!channel.from_source && channel.node == module)
                return false;
    return true;
}

// Gathers warnings in a fixed order: signals, then modules, then files. It needs the watches
// filled by Render, and the WAV objects still open in `outputs`.
std::vector<Warning> RunWarnings(Patch &patch, const RunWatch &watch,
                                 const std::vector<OpenOutput> &outputs)
{
    std::vector<Warning> warnings;
    std::set<std::string> told;
    for (const PatchOutput &output : patch.outputs)
        for (const SignalRef &channel : output.channels) {
            // A signal that feeds several files or channels is reported on its first appearance
            // only.
            if (!told.insert(channel.text).second)
                continue;
            // at() finds every key here, because WatchFor walked the same outputs.
            const ChannelWatch &channel_watch = watch.channels.at(channel.text);
            const std::string name = "\"" + channel.text + "\"";
            if (auto silent =
                    SilenceWarning(name, channel_watch, SilenceReason(patch, watch, channel)))
                warnings.push_back(*silent);
            if (auto loud = LevelWarning(name, channel_watch, patch.sample_rate))
                warnings.push_back(*loud);
        }
    for (size_t m = 0; m < patch.modules.size(); ++m) {
        PatchModule &module = *patch.modules[m];
        RangeWarnings(module.name + ".", module.module, watch.modules[m], patch.sample_rate,
                      &warnings);
        if (OutputGoesNowhere(patch, m))
            warnings.push_back({"unused_output", "module \"" + module.name +
                                                     "\": its output goes nowhere (no connection "
                                                     "or output file reads it)"});
    }
    for (const OpenOutput &open : outputs)
        if (auto clipped = ClipWarning(open.output->file, *open.wav))
            warnings.push_back(*clipped);
    return warnings;
}

// Swaps the extension and keeps the folder: out/wah.wav gives out/wah.png.
std::string PlotPath(const std::string &wav_path)
{
    return fs::path(wav_path).replace_extension(".png").string();
}

bool Plot(const Patch &patch, const OpenOutput &open, std::string *error)
{
    std::vector<PlotChannel> channels;
    // kept[c] and channels[c] describe the same channel, as CreateOutputs sized one from the
    // other.
    for (size_t c = 0; c < open.kept.size(); ++c)
        channels.push_back({open.output->channels[c].text, open.kept[c]});
    return PlotSignals(channels, patch.sample_rate, PlotPath(open.path), error);
}

// One page for the whole run: each output file with its channels.
bool WriteHtml(PendingFile &page, const RunRequest &request, const Patch &patch,
               const std::vector<OpenOutput> &outputs, const std::vector<Warning> &warnings,
               std::string *error)
{
    std::vector<std::string> lines = {"Patch: " + request.patch_path};
    std::string modules;
    for (const auto &module : patch.modules)
        modules += (modules.empty() ? "" : ", ") + module->name + " (" +
                   fs::path(module->library_path).filename().string() + ")";
    lines.push_back("Modules: " + (modules.empty() ? std::string("none") : modules));
    std::vector<ReportGroup> groups;
    for (const OpenOutput &open : outputs) {
        ReportGroup group{open.output->file, {}};
        // The group takes the address of the kept samples, so `outputs` must stay unchanged until
        // the page is committed below.
        for (size_t c = 0; c < open.kept.size(); ++c)
            group.channels.push_back({open.output->channels[c].text, &open.kept[c]});
        groups.push_back(std::move(group));
    }
    nlohmann::json data = SignalReportData(groups, patch.sample_rate, lines);
    data["warnings"] = WarningsJson(warnings);
    return CommitHtmlReport(page, {"signals", "modhost run: " + fs::path(request.patch_path).filename().string(),
                                   data},
                            error);
}

// Rounds up so that a short last block counts: 1000 frames in blocks of 256 give 1255 / 256 = 4.
// With 0 frames the result is 0.
int64_t Blocks(const Patch &patch)
{
    return (patch.frames + patch.block_size - 1) / patch.block_size;
}

int64_t CallsSaved(const PatchGraph &graph)
{
    int64_t saved = 0;
    for (const ModuleRunStats &stats : graph.Stats())
        saved += stats.calls_saved;
    return saved;
}

void PrintSummary(const Patch &patch, const PatchGraph &graph,
                  const std::vector<OpenOutput> &outputs)
{
    std::printf("run: %zu module(s), %zu source(s), %.3f s at %d Hz in %lld block(s) of %d\n",
                patch.modules.size(), patch.sources.size(), patch.seconds, patch.sample_rate,
                static_cast<long long>(Blocks(patch)), patch.block_size);
    // The graph's stats follow the order of patch.modules, so `m` indexes both.
    for (size_t m = 0; m < patch.modules.size(); ++m) {
        const ModuleRunStats &stats = graph.Stats()[m];
        std::printf("  %-12s %lld process call(s)", patch.modules[m]->name.c_str(),
                    static_cast<long long>(stats.process_calls));
        // The sleep details appear only when sleeping saved at least one call; a module that slept
        // without saving any shows its process calls alone.
        if (stats.calls_saved > 0)
            std::printf(", slept %zu time(s), %lld call(s) saved", stats.sleeps.size(),
                        static_cast<long long>(stats.calls_saved));
        std::printf("\n");
    }
    for (const OpenOutput &open : outputs)
        std::printf("wrote %s (%zu channel(s))\n", open.path.c_str(), open.output->channels.size());
    std::printf("sleeping saved %lld process call(s)\n", static_cast<long long>(CallsSaved(graph)));
}

// Built with ordered_json so that the keys come out in the order they are set here.
nlohmann::ordered_json ReportJson(const Patch &patch, const PatchGraph &graph,
                                  const std::vector<OpenOutput> &outputs,
                                  const std::vector<Warning> &warnings)
{
    nlohmann::ordered_json report;
    report["modhost_version"] = ModhostVersion();
    report["rate"] = patch.sample_rate;
    report["block"] = patch.block_size;
    report["frames"] = patch.frames;
    report["blocks"] = Blocks(patch);
    report["calls_saved"] = CallsSaved(graph);
    // Started as an explicit object, so a patch without modules reports {} rather than null. The
    // arrays for sleeps and files are started as [] for the same reason.
    nlohmann::ordered_json modules = nlohmann::ordered_json::object();
    for (size_t m = 0; m < patch.modules.size(); ++m) {
        const ModuleRunStats &stats = graph.Stats()[m];
        nlohmann::ordered_json sleeps = nlohmann::ordered_json::array();
        for (const SleepSpan &span : stats.sleeps)
            sleeps.push_back({{"from_frame", span.from_frame}, {"to_frame", span.to_frame}});
        // Entries are keyed by module name, so each module needs a name of its own to keep its
        // entry.
        modules[patch.modules[m]->name] = {{"library", patch.modules[m]->library_path},
                                           {"process_calls", stats.process_calls},
                                           {"calls_saved", stats.calls_saved},
                                           {"sleep_requests", stats.sleep_requests},
                                           {"wakes", stats.wakes},
                                           {"sleeps", sleeps}};
    }
    report["modules"] = modules;
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const OpenOutput &open : outputs)
        files.push_back(open.path);
    report["files"] = files;
    // All outputs are created with one format, so the first speaks for the rest. A patch without
    // outputs has none to ask and reports "float".
    report["format"] = outputs.empty() ? "float" : WavFormatName(outputs.front().wav->Format());
    report["warnings"] = WarningsJson(warnings);
    return report;
}

// Refuses the options a replay does not serve, naming the first one set in the order plot, html,
// report. Any page or report already claimed by RunPatch stays uncommitted.
bool ReplayPatch(const RunRequest &request, const Patch &patch, std::string *error)
{
    if (request.plot || !request.html_path.empty() || !request.report_path.empty()) {
        *error = std::string(request.plot ? "--plot" : !request.html_path.empty() ? "--html" : "--report") +
                 ": a replay writes its WAV files alone";
        return false;
    }
    return RunReplay(patch, request.output_folder, error);
}

} // namespace

// Cheap refusals come first, then loading, rendering and finally the commits. Each early return
// leaves pending files to their owners' destructors, so nothing needs undoing by hand.
bool RunPatch(const RunRequest &request, std::string *error)
{
    if (request.plot) {
        if (const std::string why = PlotsUnavailable(); !why.empty()) {
            *error = "--plot: " + why;
            return false;
        }
    }
    // The report's place is claimed before anything runs, so that a report
    // that cannot be written refuses the run instead of following it.
    std::unique_ptr<PendingFile> report;
    if (!request.report_path.empty()) {
        report = PendingFile::Create(request.report_path, error);
        if (!report)
            return false;
    }
    std::unique_ptr<PendingFile> page;
    if (!request.html_path.empty()) {
        page = ClaimHtmlReport(request.html_path, error);
        if (!page)
            return false;
    }
    // Parsed before the patch is loaded, so an unknown format is refused without reading any
    // module.
    const auto format = ParseWavFormat(request.format, error);
    if (!format)
        return false;
    auto patch = LoadPatch(request.patch_path, error);
    if (!patch)
        return false;
    if (request.plot && patch->frames == 0) {
        *error = "--plot: the patch runs for 0 samples, so there is nothing to plot";
        return false;
    }
    if (!PrepareFolder(*patch, request.output_folder, error))
        return false;
    if (patch->replay) // a check's saved failure: its own driver, WAV files alone
        return ReplayPatch(request, *patch, error);
    std::vector<OpenOutput> outputs;
    // Samples are kept for a plot or a page only, because they hold the whole run in memory: 60 s
    // of stereo at 48000 Hz takes 60 * 48000 * 2 * 4 bytes, about 23 MB.
    if (!CreateOutputs(*patch, request.output_folder, request.plot || page, *format, &outputs,
                       error))
        return false;
    // The graph works on *patch, and both the outputs and the summary read from the two
    // afterwards, so they live to the end of the function.
    PatchGraph graph(*patch);
    graph.Open();
    RunWatch watch = WatchFor(*patch);
    if (!Render(*patch, graph, outputs, watch, error))
        return false;
    const std::vector<Warning> warnings = RunWarnings(*patch, watch, outputs);
    // Plots first: a plot that fails leaves no WAV file claiming success.
    if (request.plot)
        for (const OpenOutput &open : outputs)
            if (!Plot(*patch, open, error))
                return false;
    if (page && !WriteHtml(*page, request, *patch, outputs, warnings, error))
        return false;
    // Files get their names one at a time. If one fails, those before it keep their names and the
    // rest are removed with `outputs`.
    for (OpenOutput &open : outputs)
        if (!open.wav->Commit(error))
            return false;
    PrintSummary(*patch, graph, outputs);
    PrintWarnings(warnings);
    if (!report)
        return true;
    std::ofstream file(report->TempPath(), std::ios::binary | std::ios::trunc);
    file << ReportJson(*patch, graph, outputs, warnings).dump(2) << "\n";
    // Closed before the test below, because buffered text may reach the disk only now and a full
    // disk would show up here.
    file.close();
    if (!file) {
        *error = CannotWrite(request.report_path, "writing it failed");
        return false;
    }
    // Last of all, so the report appears under its name only after every WAV file it lists has
    // been committed.
    return report->Commit(error);
}

} // namespace modhost::tools
