// The check of one run cut into blocks in different ways.
#include "check_context.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace modhost::tools::battery {

namespace {

// Constant controls and one signal: the first sample input without a range
// carries noise, every other input holds a constant from its range.
struct PartitionScene {
    float rate = DEFAULT_RATE;
    int32_t buffer = 0;  // samples per host buffer
    int32_t samples = 0; // in the whole run
    std::vector<std::pair<const PlugInfo *, float>> constants;
    std::vector<std::pair<const PlugInfo *, int32_t>> choices;
    const PlugInfo *signal_plug = nullptr;
    std::vector<float> signal; // its samples over the whole run
};

const int32_t PARTITION_BUFFERS[] = {64, 256, 1000, 1024};

PartitionScene DrawScene(CheckContext &context, bool first, int32_t samples)
{
    PartitionScene scene;
    scene.samples = samples;
    scene.rate = first ? DEFAULT_RATE : Pick(context.random, PLAIN_RATES);
    scene.buffer = PARTITION_BUFFERS[Between(context.random, 0, std::size(PARTITION_BUFFERS) - 1)];
    for (const PlugInfo &plug : context.library.Plugs()) {
        const PlugDomain domain = DomainOf(plug);
        if (IsSampleInput(plug) && !plug.range_text && scene.signal_plug == nullptr) {
            scene.signal_plug = &plug;
            for (int32_t i = 0; i < samples; ++i)
                scene.signal.push_back(static_cast<float>(Uniform(context.random, -0.5, 0.5)));
        } else if (IsSampleInput(plug)) {
            scene.constants.emplace_back(
                &plug, static_cast<float>(Uniform(context.random, domain.low, domain.high)));
        } else if (IsSettable(plug)) {
            scene.choices.emplace_back(&plug, Pick(context.random, domain.choices));
        }
    }
    return scene;
}

void SetScene(CheckedInstance &instance, const PartitionScene &scene)
{
    instance.Open(scene.rate, scene.buffer);
    for (const auto &[plug, value] : scene.constants) {
        if (float *buffer = instance.Buffer(plug->index))
            std::fill(buffer, buffer + instance.Length(), value);
        instance.Announce(*plug, false);
    }
    for (const auto &[plug, value] : scene.choices)
        instance.SetValue(*plug, value);
    if (scene.signal_plug != nullptr)
        instance.Announce(*scene.signal_plug, true);
}

// `count` samples of the signal from sample `from` of the run on, into the
// start of the buffer.
void FeedSceneSignal(CheckedInstance &instance, const PartitionScene &scene, int32_t from,
                     int32_t count)
{
    if (scene.signal_plug == nullptr)
        return;
    if (float *buffer = instance.Buffer(scene.signal_plug->index))
        std::copy_n(scene.signal.begin() + from, count, buffer);
}

void Append(Outputs &run, const Outputs &call)
{
    run.resize(call.size());
    for (size_t output = 0; output < call.size(); ++output)
        run[output].insert(run[output].end(), call[output].begin(), call[output].end());
}

enum class Cut { WHOLE_BUFFERS, RANDOM_LENGTHS, PIECES_OF_BUFFERS };
const char *CutName(Cut cut)
{
    switch (cut) {
    case Cut::WHOLE_BUFFERS: return "one call per buffer";
    case Cut::RANDOM_LENGTHS: return "calls of random lengths";
    case Cut::PIECES_OF_BUFFERS: return "pieces of buffers";
    }
    return "?";
}

// Where one buffer is cut, as events falling inside it cut a host's block:
// up to three cuts, at random positions.
std::vector<int32_t> PieceStarts(Random &random, int32_t length)
{
    std::vector<int32_t> starts = {0};
    for (int cut = Between(random, 1, 3); cut > 0 && length > 1; --cut)
        starts.push_back(Between(random, 1, length - 1));
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    return starts;
}

// The whole run of a scene, cut one way; the first fault, or its outputs.
std::string RunCut(CheckContext &context, const PartitionScene &scene, Cut cut, Outputs *run)
{
    auto instance = context.NewInstance();
    SetScene(*instance, scene);
    for (int32_t done = 0; done < scene.samples;) {
        const int32_t left = scene.samples - done;
        const int32_t length = cut == Cut::RANDOM_LENGTHS
                                   ? std::min(Between(context.random, 1, scene.buffer), left)
                                   : std::min(scene.buffer, left);
        FeedSceneSignal(*instance, scene, done, length);
        const std::string where = std::string(CutName(cut)) +
                                  (cut == Cut::PIECES_OF_BUFFERS ? ", the buffer" : ", the call") +
                                  " from sample " + std::to_string(done) + " of the run: ";
        if (cut != Cut::PIECES_OF_BUFFERS) {
            if (std::string fault = instance->Run(length, FULL_RULES); !fault.empty())
                return where + fault;
            Append(*run, instance->LastOutputs());
            done += length;
            continue;
        }
        instance->MarkOutputsUnwritten();
        std::vector<int32_t> starts = PieceStarts(context.random, length);
        starts.push_back(length);
        for (size_t piece = 0; piece + 1 < starts.size(); ++piece) {
            const int32_t count = starts[piece + 1] - starts[piece];
            if (std::string fault = instance->RunFrom(starts[piece], count, FULL_RULES);
                !fault.empty())
                return where + fault;
            Append(*run, instance->LastOutputs());
        }
        done += length;
    }
    return "";
}

// Bit for bit up to where an output runs away (grows past RUNAWAY_LEVEL, or
// overflows): from there the cut may decide how unstable settings overflow.
void CutAtRunaway(Outputs &run)
{
    for (auto &output : run) {
        const auto away = std::find_if(output.begin(), output.end(), [](float y) {
            return !std::isfinite(y) || std::fabs(y) > RUNAWAY_LEVEL;
        });
        output.erase(away, output.end());
    }
}

} // namespace

// With every control constant, the same signal cut into different blocks
// gives the same output, bit for bit: one call per buffer, calls of random
// lengths, and calls for pieces of a buffer from offsets within it, as a
// host makes when events cut a block. Each call is watched as always, and
// may change no sample outside its range.
std::string CheckBlockPartition(CheckContext &context)
{
    const int episodes = 1 + context.level;
    const int32_t samples = PLAIN_CALL * context.Calls(8);
    for (int episode = 0; episode < episodes; ++episode) {
        const PartitionScene scene = DrawScene(context, episode == 0, samples);
        const std::string where = "episode " + std::to_string(episode + 1) + " at rate " +
                                  RateText(scene.rate) + ", buffers of " +
                                  std::to_string(scene.buffer) + ", ";
        std::vector<Outputs> runs;
        for (Cut cut : {Cut::WHOLE_BUFFERS, Cut::RANDOM_LENGTHS, Cut::PIECES_OF_BUFFERS}) {
            Outputs run;
            if (std::string fault = RunCut(context, scene, cut, &run); !fault.empty())
                return where + fault;
            CutAtRunaway(run);
            if (!runs.empty()) {
                const std::string name = CutName(cut);
                if (std::string fault =
                        CompareOutputs(run, runs.front(), name.c_str(), CutName(Cut::WHOLE_BUFFERS));
                    !fault.empty())
                    return where + fault;
            }
            runs.push_back(std::move(run));
        }
    }
    context.details["episodes"] = episodes;
    context.details["samples"] = samples;
    return "";
}

} // namespace modhost::tools::battery
