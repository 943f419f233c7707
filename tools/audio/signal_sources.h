// Streams the tool feeds into sample inputs block by block: --in (noise, an
// impulse, a sine, a WAV file) and --sweep (a ramp or a sine-shaped swing
// between two displayed values).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plug_info.h"

namespace modhost::tools {

class SignalSource {
public:
    virtual ~SignalSource() = default;
    // Writes frames first_frame ... first_frame + count - 1 of the stream.
    virtual void Fill(float *buffer, int64_t first_frame, int32_t count) = 0;
};

struct PlugSource {
    const PlugInfo *plug = nullptr;
    std::unique_ptr<SignalSource> source;
};

// What a render looks like to a source: its rate and its length in frames.
struct StreamShape {
    int32_t sample_rate = 44100;
    int64_t frames = 0;
};

// "PLUG=noise|impulse|sine:HZ|FILE.wav", as typed after --in. Null with
// *error naming the option, the text and what is wrong with it.
std::optional<PlugSource> ParseInput(const std::string &text, const std::vector<PlugInfo> &plugs,
                                     const StreamShape &shape, std::string *error);

// "PLUG=FROM:TO" or "PLUG=FROM:TO:HZ" in displayed units, as typed after --sweep.
std::optional<PlugSource> ParseSweep(const std::string &text, const std::vector<PlugInfo> &plugs,
                                     const StreamShape &shape, std::string *error);

// The sources of a patch, each a stream whose peak is `amplitude`.
// White noise from `seed` (the same seed, the same noise).
std::unique_ptr<SignalSource> MakeNoiseSource(uint32_t seed, double amplitude);
std::unique_ptr<SignalSource> MakeSineSource(double hz, double amplitude, int32_t sample_rate);
// A falling sawtooth with its steps smoothed over a sample, so that it does
// not alias audibly.
std::unique_ptr<SignalSource> MakeSawSource(double hz, double amplitude, int32_t sample_rate);
// `amplitude` at frame 0, then zeros.
std::unique_ptr<SignalSource> MakeImpulseSource(double amplitude);
// A sine gliding from FROM_HZ to TO_HZ (both above 0) over shape.frames,
// spending as long on every octave.
std::unique_ptr<SignalSource> MakeLogSweepSource(double from_hz, double to_hz, double amplitude,
                                                 const StreamShape &shape);
// A WAV file's first channel, at most shape.frames of it; silence after its
// end. Null with *why naming the file when it cannot be read or its rate is
// not shape.sample_rate.
std::unique_ptr<SignalSource> ReadWavFileSource(const std::string &path, const StreamShape &shape,
                                                std::string *why);

} // namespace modhost::tools
