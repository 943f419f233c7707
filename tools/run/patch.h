// A patch: module instances with their plug values, audio sources, the
// connections between them, timed value changes and the WAV files to write,
// read from a JSON file and checked whole before anything runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loaded_module.h"
#include "plug_text.h"
#include "signal_sources.h"

namespace modhost::tools {

// A signal a connection or an output channel reads: a module's sample output
// or a source.
struct SignalRef {
    bool from_source = false;
    size_t node = 0;    // index into Patch::modules or Patch::sources
    int32_t pin = -1;   // the module's output pin; -1 for a source
    std::string text;   // as written in the patch: "lfo.Out" or "tone"
};

struct PatchModule {
    std::string name;
    std::string library_path; // as resolved
    std::string pointer;      // "/modules/NAME", for messages
    LoadedModule module;
    std::vector<std::pair<int32_t, PlugValue>> values; // plug index -> value from "set"
};

struct PatchSource {
    std::string name;
    std::string kind;
    std::unique_ptr<SignalSource> signal;
    int64_t start_frame = 0;
    int64_t stop_frame = -1; // -1: plays to the end
    bool Streams() const { return kind != "silence"; }
};

// An input that a connection feeds.
struct PlugRef {
    size_t module = 0;
    int32_t pin = 0;
};

struct Connection {
    SignalRef from;
    std::vector<PlugRef> to;
    std::string pointer; // "/connections/N", for messages
};

// A fixed value that changes at a frame.
struct ValueChange {
    int64_t frame = 0;
    PlugRef plug;
    PlugValue value;
};

// A sample input gliding from one value to another: frames start_frame up to
// (not including) end_frame follow the curve, and a ValueChange at end_frame
// holds the target from there on.
struct ValueRamp {
    PlugRef plug;
    int64_t start_frame = 0;
    double end_frame = 0.0; // may lie past the run's end, which then cuts the ramp
    float from = 0.0f;      // samples, as the plug's buffer holds them
    float to = 0.0f;
    bool exponential = false; // else linear
    // The sample at `frame`, start_frame <= frame < end_frame.
    float At(int64_t frame) const;
};

struct PatchOutput {
    std::string file; // relative to the output folder
    std::vector<SignalRef> channels;
};

struct ReplayPlan; // replay.h

struct Patch {
    int32_t sample_rate = 44100;
    int32_t block_size = 1024;
    double seconds = 1.0;
    int64_t frames = 0;
    std::vector<std::unique_ptr<PatchModule>> modules;
    std::vector<PatchSource> sources;
    std::vector<Connection> connections;
    std::vector<ValueChange> changes; // in time order
    std::vector<ValueRamp> ramps;     // in time order
    std::vector<PatchOutput> outputs;
    std::vector<size_t> order; // modules, every one after those it reads
    std::shared_ptr<ReplayPlan> replay; // "replay": a check's saved failure, or null
};

// Reads and checks the patch file: JSON syntax (line:column), structure and
// numbers, libraries and WAV files, plugs, values and choices, connections
// (from an output or source, into a sample input, each input fed once), the
// graph (no cycle) and the output names (relative .wav names that stay in the
// output folder). Null with *error naming the problem and its place: a JSON
// pointer such as /connections/2/to/0.
std::unique_ptr<Patch> LoadPatch(const std::string &path, std::string *error);

// True when `name` is a relative path whose parts are none of "", "." and
// "..", so that it stays inside the folder it is joined to.
bool StaysInside(const std::string &name);

} // namespace modhost::tools
