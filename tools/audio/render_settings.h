// The numbers of a render as typed on the command line, checked before any
// module is loaded or any file is made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace modhost::tools {

// The module gets the rate as a 32-bit float and the WAV file as an integer;
// up to 2^24 every whole number is exact in both.
constexpr int64_t MAX_SAMPLE_RATE = int64_t{1} << 24;
// The stand-in host's largest pin buffer.
constexpr int64_t MAX_BLOCK_SIZE = int64_t{1} << 20;
// What the 32-bit size fields of a WAV file leave for sample data.
constexpr int64_t MAX_WAV_DATA_BYTES = 0xFFFFFFFFLL - 1024;

struct RenderSettings {
    int32_t sample_rate = 44100;
    int32_t block_size = 1024;
    double seconds = 1.0;
};

// Each answers null with *error naming the option and the bad text.
std::optional<int32_t> ParseSampleRate(const std::string &text, std::string *error);
std::optional<int32_t> ParseBlockSize(const std::string &text, std::string *error);
std::optional<double> ParseSeconds(const std::string &text, std::string *error);

// The frames a render of `settings` writes: seconds x rate, to the nearest
// frame. Null with *error naming `seconds_text` when `channels` channels of
// 32-bit floats would not fit in a WAV file.
std::optional<int64_t> FrameCount(const RenderSettings &settings, int32_t channels,
                                  const std::string &seconds_text, std::string *error);

} // namespace modhost::tools
