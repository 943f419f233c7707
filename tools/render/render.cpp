/*
 * Turns a render request into a WAV file, plus a plot and an HTML page when the request names
 * them. RunRender checks the options, loads the module and matches settings and sources to its
 * plugs, then opens, sets and starts it before RenderFrames pulls the audio through block by
 * block. The outputs that SampleOutputs finds fix the channel order, which the WAV, the kept
 * samples and the watches share by index. What is observed on the way becomes the warnings, and
 * the WAV is committed last, after plot and page have succeeded.
 */
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "check_battery.h"
#include "commands.h"
#include "html_report.h"
#include "loaded_module.h"
#include "output_warnings.h"
#include "plot.h"
#include "plug_text.h"
#include "progress.h"
#include "render_settings.h"
#include "set_assignments.h"
#include "signal_report.h"
#include "signal_sources.h"
#include "wav_output.h"

namespace modhost::tools {

namespace {

// Stops at the first option that does not parse, so *error speaks of that one alone.
std::optional<RenderSettings> ParseSettings(const RenderRequest &request, std::string *error)
{
    RenderSettings settings;
    const auto rate = ParseSampleRate(request.sample_rate, error);
    if (!rate)
        return std::nullopt;
    const auto block = ParseBlockSize(request.block_size, error);
    if (!block)
        return std::nullopt;
    const auto seconds = ParseSeconds(request.seconds, error);
    if (!seconds)
        return std::nullopt;
    settings.sample_rate = *rate;
    settings.block_size = *block;
    settings.seconds = *seconds;
    return settings;
}

// The pointers lead into `plugs`, so that vector must outlive them and keep its elements in place.
// The order found here is the channel order of the whole render.
std::vector<const PlugInfo *> SampleOutputs(const std::vector<PlugInfo> &plugs)
{
    std::vector<const PlugInfo *> outputs;
    for (const PlugInfo &plug : plugs)
        if (IsSampleOutput(plug))
            outputs.push_back(&plug);
    return outputs;
}

// Every --in and --sweep; each plug takes one value or stream only.
std::optional<std::vector<PlugSource>> ParseSources(const RenderRequest &request,
                                                    const std::vector<PlugInfo> &plugs,
                                                    const std::map<int32_t, PlugValue> &assigned,
                                                    const StreamShape &shape, std::string *error)
{
    std::vector<PlugSource> sources;
    // Indexes of the plugs that already have a value; the --set ones go in first, so a later --in
    // or --sweep on the same plug is refused.
    std::set<int32_t> fed;
    for (const auto &[index, value] : assigned)
        fed.insert(index);
    // Shared by both loops below. A null source returns false without touching *error, so the text
    // of the parser that failed stands.
    auto take = [&](std::optional<PlugSource> source, const std::string &option,
                    const std::string &text) {
        if (!source)
            return false;
        // insert().second is false when the index was there before, so one call both tests for a
        // duplicate and records the plug. Two --in options for one plug fail here at the second.
        if (!fed.insert(source->plug->index).second) {
            *error = option + " " + text + ": plug \"" + source->plug->name +
                     "\" is already given a value by --set, --in or --sweep";
            return false;
        }
        sources.push_back(std::move(*source));
        return true;
    };
    for (const std::string &text : request.inputs)
        if (!take(ParseInput(text, plugs, shape, error), "--in", text))
            return std::nullopt;
    for (const std::string &text : request.sweeps)
        if (!take(ParseSweep(text, plugs, shape, error), "--sweep", text))
            return std::nullopt;
    return sources;
}

// What a render watches for its warnings: the module's inputs and every
// output channel.
struct RenderWatch {
    ModuleWatch inputs;
    std::vector<ChannelWatch> channels;
};

// Renders `frames` frames in blocks. `watch.channels` and, unless null, `plotted` need one entry
// per output in the same order, and the block size must be above zero or `done` would never
// advance.
bool RenderFrames(LoadedModule &module, std::vector<PlugSource> &sources,
                  const std::vector<const PlugInfo *> &outputs, const RenderSettings &settings,
                  int64_t frames, WavOutput &wav, std::vector<PlotChannel> *plotted,
                  RenderWatch &watch, std::string *error)
{
    const size_t channels = outputs.size();
    ProgressLine progress("render", frames, settings.sample_rate);
    // Sized for a full block and reused; a short last block fills just the front of it.
    std::vector<float> interleaved(static_cast<size_t>(settings.block_size) * channels);
    for (int64_t done = 0; done < frames;) {
        // The last block takes what is left: 1000 frames in blocks of 256 give 256, 256, 256 and
        // 232. The minimum is taken in 64 bits, and the result fits 32 because it never exceeds
        // the block size.
        const int32_t count =
            static_cast<int32_t>(std::min<int64_t>(settings.block_size, frames - done));
        // Sources write straight into the module's input buffers, so this has to come before
        // Process; `done` tells each source where in the stream the block begins.
        for (PlugSource &source : sources)
            source.source->Fill(module.Buffer(source.plug->index), done, count);
        module.Process(count);
        // Observed before the next round, when the sources write new samples over these inputs.
        watch.inputs.Observe(module, count);
        for (size_t channel = 0; channel < channels; ++channel) {
            const float *buffer = module.Buffer(outputs[channel]->index);
            watch.channels[channel].Add(buffer, count, done);
            // Frame by frame, channels side by side: with 2 channels, frame 3 of channel 1 lands
            // at 3 * 2 + 1 = 7.
            for (int32_t i = 0; i < count; ++i)
                interleaved[static_cast<size_t>(i) * channels + channel] = buffer[i];
            // Copied out now, since the next block reuses the module's buffer.
            if (plotted)
                (*plotted)[channel].samples.insert((*plotted)[channel].samples.end(), buffer,
                                                   buffer + count);
        }
        // The length is given in frames, not samples; the buffer holds count * channels values.
        if (!wav.Write(interleaved.data(), count, error))
            return false;
        done += count;
        progress.Update(done);
    }
    return true;
}

// "\"Out\"": an output as a warning names it, blanks around its name trimmed.
std::string OutputName(const PlugInfo &plug)
{
    const size_t first = plug.name.find_first_not_of(' ');
    const size_t last = plug.name.find_last_not_of(' ');
    // "  Out " has its first letter at 2 and its last at 4, so 3 characters are kept. A name that
    // is empty or all blanks has no such position and stays as it is.
    return "\"" + (first == std::string::npos ? plug.name : plug.name.substr(first, last - first + 1)) +
           "\"";
}

// Collects the warnings in the order they are printed: silence and level for each output, then the
// input ranges, then clipping in the file. The reason for silence is worked out once from the
// inputs and shared by all outputs.
std::vector<Warning> RenderWarnings(LoadedModule &module,
                                    const std::vector<const PlugInfo *> &outputs,
                                    const RenderWatch &watch, const WavOutput &wav,
                                    const RenderRequest &request, int32_t sample_rate)
{
    std::vector<Warning> warnings;
    const std::string reason = SilenceReason(module, watch.inputs);
    for (size_t channel = 0; channel < outputs.size(); ++channel) {
        const std::string name = OutputName(*outputs[channel]);
        if (auto silent = SilenceWarning(name, watch.channels[channel], reason))
            warnings.push_back(*silent);
        if (auto loud = LevelWarning(name, watch.channels[channel], sample_rate))
            warnings.push_back(*loud);
    }
    RangeWarnings("", module, watch.inputs, sample_rate, &warnings);
    if (auto clipped = ClipWarning(request.output_path, wav))
        warnings.push_back(*clipped);
    return warnings;
}

// The channels a --plot collects, named as the output plugs.
std::vector<PlotChannel> PlotChannels(const std::vector<const PlugInfo *> &outputs)
{
    std::vector<PlotChannel> channels;
    for (const PlugInfo *output : outputs)
        channels.push_back({output->name, {}});
    return channels;
}

// "Wave=triangle, Freq=2, Input=noise": every --set, --in and --sweep.
std::string SettingsText(const RenderRequest &request)
{
    std::string settings;
    for (const std::vector<std::string> *list : {&request.assignments, &request.inputs, &request.sweeps})
        for (const std::string &text : *list)
            settings += (settings.empty() ? "" : ", ") + text;
    return settings;
}

// "Module.sep: Wave=triangle, Freq=2": what a plot's title says.
std::string PlotTitle(const RenderRequest &request)
{
    const std::string title = std::filesystem::path(request.library_path).filename().string();
    const std::string settings = SettingsText(request);
    return settings.empty() ? title : title + ": " + settings;
}

// The page of a render: the module, its settings, and its outputs as one
// file's channels.
bool WriteHtml(PendingFile &page, const RenderRequest &request, LoadedModule &module,
               const std::vector<PlotChannel> &kept, int32_t sample_rate,
               const std::vector<Warning> &warnings, std::string *error)
{
    const auto texts = module.Describe();
    const std::string library = std::filesystem::path(request.library_path).filename().string();
    // A module without a description, or with one that has no name, shows as "-".
    std::vector<std::string> lines = {
        "Module: " + (texts && texts->name ? *texts->name : std::string("-")) + " (" + library + ")"};
    const std::string settings = SettingsText(request);
    lines.push_back("Settings: " + (settings.empty() ? std::string("the defaults") : settings));
    ReportGroup group{std::filesystem::path(request.output_path).filename().string(), {}};
    // The group holds pointers to the samples in `kept`, not copies, so `kept` must stay unchanged
    // until the report data is built.
    for (const PlotChannel &channel : kept)
        group.channels.push_back({channel.name, &channel.samples});
    nlohmann::json data = SignalReportData({group}, sample_rate, lines);
    data["warnings"] = WarningsJson(warnings);
    return CommitHtmlReport(page, {"signals", "modhost render: " + PlotTitle(request), data},
                            error);
}

} // namespace

bool RunRender(const RenderRequest &request, std::string *error)
{
    const auto settings = ParseSettings(request, error);
    if (!settings)
        return false;
    if (request.output_path.empty()) {
        *error = "-o: the output path is empty";
        return false;
    }
    if (IsFolder(request.output_path)) {
        *error = "cannot write '" + request.output_path + "': it names a folder, not a file";
        return false;
    }
    if (const std::string problem = WavNameProblem("-o", request.output_path); !problem.empty()) {
        *error = problem;
        return false;
    }
    const auto format = ParseWavFormat(request.format, error);
    if (!format)
        return false;
    if (!request.plot_path.empty() && !CheckPlotPath(request.plot_path, "--plot", error))
        return false;
    // Loaded after the checks that need no plugs, so a bad option or path is refused before the
    // library is touched.
    auto module = LoadProbedModule(request.library_path, error);
    if (!module)
        return false;
    const std::vector<PlugInfo> &plugs = module->Plugs();
    auto assigned = ParseAssignmentList(request.assignments, plugs, error);
    if (!assigned)
        return false;
    const auto outputs = SampleOutputs(plugs);
    if (outputs.empty()) {
        *error = "library '" + request.library_path + "': the module has no sample output to render";
        return false;
    }
    const int32_t channels = static_cast<int32_t>(outputs.size());
    // Needs the channel count, so it waits until the module's outputs are known.
    const auto frames = FrameCount(*settings, channels, request.seconds, error);
    if (!frames)
        return false;
    // The stream shape passed on is the rate and the exact number of frames, so sources are parsed
    // for the very length that will be rendered.
    auto sources = ParseSources(request, plugs, *assigned, {settings->sample_rate, *frames}, error);
    if (!sources)
        return false;

    // Created before any audio is computed, so an output that cannot be created ends the command
    // early.
    auto wav =
        WavOutput::Create(request.output_path, settings->sample_rate, channels, error, *format);
    if (!wav)
        return false;
    // Stays null without --html, and that null later stands for "no page wanted".
    std::unique_ptr<PendingFile> page;
    if (!request.html_path.empty()) {
        page = ClaimHtmlReport(request.html_path, error);
        if (!page)
            return false;
    }
    module->Open(settings->sample_rate, settings->block_size);
    // Open has written every default; only what was set remains.
    for (const auto &[index, value] : *assigned)
        module->Set(plugs[static_cast<size_t>(index)], value);
    // Fed plugs are announced after Open and before Start, ahead of the first Fill.
    for (const PlugSource &source : *sources)
        module->Stream(*source.plug);
    module->Start();
    const bool plotting = !request.plot_path.empty();
    // Has its entries even when nothing is plotted; the samples then stay empty.
    std::vector<PlotChannel> kept = PlotChannels(outputs);
    RenderWatch watch{ModuleWatch(*module), std::vector<ChannelWatch>(outputs.size())};
    // Samples are kept just for a plot or a page, as they grow with the length: 10 seconds at
    // 48000 Hz take 480000 floats, about 1.9 MB per channel.
    if (!RenderFrames(*module, *sources, outputs, *settings, *frames, *wav,
                      plotting || page ? &kept : nullptr, watch, error))
        return false;
    const std::vector<Warning> warnings =
        RenderWarnings(*module, outputs, watch, *wav, request, settings->sample_rate);
    // Plot and page first: a render whose plot or page fails leaves no WAV
    // file either.
    if (plotting && !PlotSignals(kept, settings->sample_rate, request.plot_path,
                                 PlotTitle(request), error))
        return false;
    if (page && !WriteHtml(*page, request, *module, kept, settings->sample_rate, warnings, error))
        return false;
    if (!wav->Commit(error))
        return false;
    // Printed after the commit, so a render that failed reports its error without these.
    PrintWarnings(warnings);
    return true;
}

} // namespace modhost::tools
