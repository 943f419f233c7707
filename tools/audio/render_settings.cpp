/*
 * Turns the texts of --rate, --block and --seconds into numbers and works out how many frames the
 * render has. Each parser handles its option alone and words a refusal through Refusal, so the
 * messages share one form: option, typed text, reason. FrameCount needs the finished settings and
 * the channel count, so it runs after the parsers; it takes the typed seconds only to quote them.
 */
#include "render_settings.h"

#include <cmath>

#include "number_text.h"

namespace modhost::tools {

namespace {

std::string Refusal(const char *option, const std::string &text, const std::string &why)
{
    return std::string(option) + " " + text + ": " + why;
}

} // namespace

std::optional<int32_t> ParseSampleRate(const std::string &text, std::string *error)
{
    const auto rate = ParseDisplayedNumber(text);
    if (!rate) {
        *error = Refusal("--rate", text, "not a finite number");
        return std::nullopt;
    }
    // Written as a negated comparison so that a NaN would be refused too.
    if (!(*rate > 0.0)) {
        *error = Refusal("--rate", text, "the sample rate must be above 0");
        return std::nullopt;
    }
    // 44100.5 fails the floor test. The upper limit also keeps the cast to int32_t below in range.
    if (*rate != std::floor(*rate) || *rate > static_cast<double>(MAX_SAMPLE_RATE)) {
        *error = Refusal("--rate", text,
                         "the sample rate must be a whole number of samples per second up to " +
                             std::to_string(MAX_SAMPLE_RATE));
        return std::nullopt;
    }
    return static_cast<int32_t>(*rate);
}

std::optional<int32_t> ParseBlockSize(const std::string &text, std::string *error)
{
    const auto size = ParseWholeNumber(text);
    if (!size || *size < 1 || *size > MAX_BLOCK_SIZE) {
        *error = Refusal("--block", text,
                         "the block size must be a whole number from 1 to " +
                             std::to_string(MAX_BLOCK_SIZE));
        return std::nullopt;
    }
    return static_cast<int32_t>(*size);
}

std::optional<double> ParseSeconds(const std::string &text, std::string *error)
{
    const auto seconds = ParseDisplayedNumber(text);
    if (!seconds) {
        *error = Refusal("--seconds", text, "not a finite number");
        return std::nullopt;
    }
    if (*seconds < 0.0) {
        *error = Refusal("--seconds", text, "the length must not be negative");
        return std::nullopt;
    }
    return *seconds;
}

std::optional<int64_t> FrameCount(const RenderSettings &settings, int32_t channels,
                                  const std::string &seconds_text, std::string *error)
{
    const double frames = std::round(settings.seconds * settings.sample_rate);
    // Computed in double, so a huge length cannot overflow before it is compared. One second of
    // stereo at 44100 is 44100 * 2 * 4 = 352800 bytes.
    const double bytes = frames * channels * static_cast<double>(sizeof(float));
    if (bytes > static_cast<double>(MAX_WAV_DATA_BYTES)) {
        *error = Refusal("--seconds", seconds_text,
                         std::to_string(channels) + " channel(s) at " +
                             std::to_string(settings.sample_rate) +
                             " samples per second for that long do not fit in a WAV file (4 GiB)");
        return std::nullopt;
    }
    return static_cast<int64_t>(frames);
}

} // namespace modhost::tools
