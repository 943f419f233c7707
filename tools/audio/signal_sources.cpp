/*
 * Produces the sample streams that feed a module's inputs, one block at a time through Fill.
 * ParseInput and ParseSweep turn a command-line text into a plug and its source: StreamedPlug
 * settles the plug first, then the text after '=' picks the source. The Make functions and
 * ReadWavFileSource build sources from plain numbers or a path, without a plug. Apart from the
 * noise, which carries its generator state from call to call, a source works out each sample from
 * its absolute frame number, so the block size does not change the signal.
 */
#include "signal_sources.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "file_problems.h"
#include "loaded_module.h"
#include "plug_text.h"

namespace modhost::tools {

namespace {

constexpr double TWO_PI = 6.283185307179586476925286766559;
// Noise and sine stay 6 dB below full scale.
constexpr double SOURCE_AMPLITUDE = 0.5;
constexpr uint32_t NOISE_SEED = 0x2545F491u;

// Uniform white noise from a fixed-seed xorshift generator: the same file
// on every run and every machine.
class NoiseSource : public SignalSource {
public:
    NoiseSource() = default;
    // `state` must not be 0: the shifts and XORs in Fill would keep it 0, and each sample would be
    // -amplitude.
    NoiseSource(uint32_t state, double amplitude) : m_state(state), m_amplitude(amplitude) {}
    // The frame number is ignored: the samples continue from the last call, so blocks must be
    // asked for in order and once each.
    void Fill(float *buffer, int64_t, int32_t count) override
    {
        for (int32_t i = 0; i < count; ++i) {
            m_state ^= m_state << 13;
            m_state ^= m_state >> 17;
            m_state ^= m_state << 5;
            // Dividing by 2^32 keeps the result below 1 even for the largest state. State
            // 3221225472 gives 0.75, which becomes 0.5 after scaling to -1..1 and 0.25 at
            // amplitude 0.5.
            const double unit = static_cast<double>(m_state) / 4294967296.0; // 0 <= unit < 1
            buffer[i] = static_cast<float>((unit * 2.0 - 1.0) * m_amplitude);
        }
    }

private:
    uint32_t m_state = NOISE_SEED;
    double m_amplitude = SOURCE_AMPLITUDE;
};

class ImpulseSource : public SignalSource {
public:
    void Fill(float *buffer, int64_t first_frame, int32_t count) override
    {
        // The position is counted from the start of the render, so only the block that holds frame
        // 0 has the 1.0; a block starting at frame 1024 is all zeros.
        for (int32_t i = 0; i < count; ++i)
            buffer[i] = first_frame + i == 0 ? 1.0f : 0.0f;
    }
};

class SineSource : public SignalSource {
public:
    // The step is the phase advance per frame in radians: 441 Hz at 44100 is a hundredth of a
    // turn, about 0.0628. A frequency of 0 gives silence.
    SineSource(double hz, int32_t sample_rate, double amplitude = SOURCE_AMPLITUDE)
        : m_step(TWO_PI * hz / sample_rate), m_amplitude(amplitude)
    {
    }
    void Fill(float *buffer, int64_t first_frame, int32_t count) override
    {
        // The phase is multiplied out from the frame number instead of summed, so rounding errors
        // do not pile up over a long render.
        for (int32_t i = 0; i < count; ++i)
            buffer[i] = static_cast<float>(
                m_amplitude * std::sin(m_step * static_cast<double>(first_frame + i)));
    }

private:
    double m_step;
    double m_amplitude;
};

// The step of a sawtooth is rounded off with a two-sample polynomial, which
// removes most of the aliasing of a bare ramp.
class SawSource : public SignalSource {
public:
    // The increment is in cycles per frame, 0.01 for 441 Hz at 44100. StepCorrection also uses it
    // as the width of one sample.
    SawSource(double hz, double amplitude, int32_t sample_rate)
        : m_increment(hz / sample_rate), m_amplitude(amplitude)
    {
    }
    void Fill(float *buffer, int64_t first_frame, int32_t count) override
    {
        for (int32_t i = 0; i < count; ++i) {
            const double cycles = m_increment * static_cast<double>(first_frame + i);
            // Only the fraction of the cycle count matters: at increment 0.01, frame 250 is at 2.5
            // cycles, so phase 0.5, where the falling ramp crosses 0.
            const double phase = cycles - std::floor(cycles);
            const double ramp = 1.0 - 2.0 * phase - StepCorrection(phase);
            buffer[i] = static_cast<float>(m_amplitude * ramp);
        }
    }

private:
    // Gives what Fill subtracts from the bare ramp, and is nonzero only within one sample on
    // either side of the jump from -1 to 1. At phase 0 it is 1, so the sample there is 0, the
    // middle of the jump.
    double StepCorrection(double phase) const
    {
        const double dt = m_increment;
        // An increment of 0 would be divided by below, and at 1 or more a sample spans a whole
        // cycle. Both keep the bare ramp.
        if (dt <= 0.0 || dt >= 1.0)
            return 0.0;
        // Just after the jump t runs from 0 to 1. With dt 0.01 and phase 0.005, t is 0.5 and the
        // correction 0.25, so the ramp drops from 0.99 to 0.74.
        if (phase < dt) {
            const double t = phase / dt;
            return -(t + t - t * t - 1.0);
        }
        // Just before the jump t runs from -1 to 0. Phase 0.995 mirrors the case above: the
        // correction is -0.25 and the ramp rises from -0.99 to -0.74.
        if (phase > 1.0 - dt) {
            const double t = (phase - 1.0) / dt;
            return -(t * t + t + t + 1.0);
        }
        return 0.0;
    }

    double m_increment;
    double m_amplitude;
};

// The impulse for callers that choose its height; ImpulseSource has a fixed 1.0.
class ScaledImpulseSource : public SignalSource {
public:
    explicit ScaledImpulseSource(double amplitude) : m_amplitude(static_cast<float>(amplitude)) {}
    void Fill(float *buffer, int64_t first_frame, int32_t count) override
    {
        for (int32_t i = 0; i < count; ++i)
            buffer[i] = first_frame + i == 0 ? m_amplitude : 0.0f;
    }

private:
    float m_amplitude;
};

// Exponential in frequency: the phase is the integral of
// f(t) = from * (to / from)^(t / T).
class LogSweepSource : public SignalSource {
public:
    // Both frequencies must be above 0, since their ratio goes through a logarithm. The length
    // counts as at least one frame, so that Phase never divides by a duration of 0.
    LogSweepSource(double from_hz, double to_hz, double amplitude, const StreamShape &shape)
        : m_from(from_hz), m_amplitude(amplitude), m_rate(shape.sample_rate),
          m_duration(static_cast<double>(std::max<int64_t>(shape.frames, 1)) / shape.sample_rate),
          m_log_ratio(std::log(to_hz / from_hz))
    {
    }
    void Fill(float *buffer, int64_t first_frame, int32_t count) override
    {
        for (int32_t i = 0; i < count; ++i) {
            const double t = static_cast<double>(first_frame + i) / m_rate;
            buffer[i] = static_cast<float>(m_amplitude * std::sin(Phase(t)));
        }
    }

private:
    double Phase(double t) const
    {
        // With equal frequencies k would be 0 and the formula below 0/0, so the phase grows as for
        // a plain sine.
        if (std::fabs(m_log_ratio) < 1e-12)
            return TWO_PI * m_from * t;
        // f(t) equals from * exp(k * t), and exp(k * T) is to / from. A sweep from 100 to 400 Hz
        // therefore passes 200 Hz halfway through.
        const double k = m_log_ratio / m_duration;
        return TWO_PI * m_from * (std::exp(k * t) - 1.0) / k;
    }

    double m_from;
    double m_amplitude;
    double m_rate;
    double m_duration;
    double m_log_ratio;
};

// A file's first channel, read whole up front; silence after its end.
class RecordedSource : public SignalSource {
public:
    explicit RecordedSource(std::vector<float> samples) : m_samples(std::move(samples)) {}
    void Fill(float *buffer, int64_t first_frame, int32_t count) override
    {
        for (int32_t i = 0; i < count; ++i) {
            const int64_t frame = first_frame + i;
            // Only the upper end is checked, so frame numbers must not be negative. An empty
            // recording is silent throughout.
            buffer[i] = frame < static_cast<int64_t>(m_samples.size())
                            ? m_samples[static_cast<size_t>(frame)]
                            : 0.0f;
        }
    }

private:
    std::vector<float> m_samples;
};

// Between two displayed values: geometric when both are above 0, so that a
// frequency sweep spends as long on each octave; linear otherwise. The
// position runs 0 (FROM) to 1 (TO): along the render, or as a raised cosine
// at HZ cycles per second.
class SweepSource : public SignalSource {
public:
    // With `hz` empty the sweep runs once over the render; with a value it goes back and forth at
    // that rate.
    SweepSource(double from, double to, std::optional<double> hz, const StreamShape &shape)
        : m_from(from), m_to(to), m_hz(hz), m_shape(shape)
    {
    }
    void Fill(float *buffer, int64_t first_frame, int32_t count) override
    {
        for (int32_t i = 0; i < count; ++i)
            buffer[i] = static_cast<float>(Displayed(Position(first_frame + i)) / 10.0);
    }

private:
    double Position(int64_t frame) const
    {
        // Starts at FROM, since the cosine of 0 is 1, and reaches TO after half a cycle: at 1 Hz
        // and 44100 that is frame 22050. A rate of 0 stays at FROM.
        if (m_hz)
            return 0.5 - 0.5 * std::cos(TWO_PI * *m_hz * static_cast<double>(frame) /
                                        m_shape.sample_rate);
        // A render of one frame would divide by 0 below; it gets FROM.
        if (m_shape.frames <= 1)
            return 0.0;
        // Dividing by frames - 1 puts the last frame exactly on TO: five frames give 0, 0.25, 0.5,
        // 0.75 and 1.
        return static_cast<double>(frame) / static_cast<double>(m_shape.frames - 1);
    }
    double Displayed(double position) const
    {
        // From 100 to 400, position 0.5 gives 200 here; the linear form would give 250. A zero or
        // negative end has no usable ratio and takes the linear form.
        if (m_from > 0.0 && m_to > 0.0)
            return m_from * std::pow(m_to / m_from, position);
        return m_from + (m_to - m_from) * position;
    }

    double m_from;
    double m_to;
    std::optional<double> m_hz;
    StreamShape m_shape;
};

std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

bool EndsWithWav(const std::string &text)
{
    if (text.size() < 4)
        return false;
    std::string end = text.substr(text.size() - 4);
    // The cast through unsigned char matters because tolower is undefined for negative values,
    // which a plain char can hold in a non-ASCII name.
    std::transform(end.begin(), end.end(), end.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return end == ".wav";
}

// Gives at least one part and keeps empty ones: "1::5" becomes "1", "" and "5", so a missing
// number is not skipped over.
std::vector<std::string> SplitAt(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t begin = 0;
    for (size_t at; (at = text.find(separator, begin)) != std::string::npos; begin = at + 1)
        parts.push_back(text.substr(begin, at - begin));
    parts.push_back(text.substr(begin));
    return parts;
}

// The plug named before the '=' of "PLUG=...", which must take a sample
// stream; *value gets the text after the '='.
const PlugInfo *StreamedPlug(const std::string &option, const std::string &text,
                             const std::vector<PlugInfo> &plugs, std::string *value,
                             std::string *error)
{
    // The first '=' ends the plug name, so a file path after it may contain further ones.
    const size_t equals = text.find('=');
    if (equals == std::string::npos) {
        *error = option + " " + text + ": expected PLUG=" + (option == "--in" ? "SOURCE" : "FROM:TO");
        return nullptr;
    }
    const std::string name = text.substr(0, equals);
    std::string ambiguity;
    const PlugInfo *plug = FindPlug(plugs, name, &ambiguity);
    if (plug == nullptr) {
        *error = option + " " + text + ": " +
                 (ambiguity.empty() ? "the module has no plug " + Quoted(name) +
                                          "; its plugs: " + PlugNames(plugs)
                                    : ambiguity);
        return nullptr;
    }
    // Fill writes floats, so only an input of the float sample type qualifies.
    if (plug->datatype != se2::DT_FSAMPLE || plug->direction == se2::DIR_OUT) {
        *error = option + " " + text + ": plug " + Quoted(name) + " is no sample input (it is " +
                 (plug->direction == se2::DIR_OUT ? "an output" : "a " + DatatypeName(plug->datatype) + " plug") +
                 ")";
        return nullptr;
    }
    *value = text.substr(equals + 1);
    return plug;
}

// Null with *why set when the file cannot be opened or has another sample rate; nothing is
// resampled.
std::unique_ptr<SignalSource> ReadWavSource(const std::string &path, const StreamShape &shape,
                                            std::string *why)
{
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        *why = UnreadableWav(path);
        return nullptr;
    }
    if (info.samplerate != shape.sample_rate) {
        sf_close(file);
        *why = "'" + path + "' has " + std::to_string(info.samplerate) +
               " samples per second, the render " + std::to_string(shape.sample_rate) +
               " (give --rate " + std::to_string(info.samplerate) + ")";
        return nullptr;
    }
    // No more is read than the render will play, which bounds the memory for a long file.
    const sf_count_t frames = std::min<sf_count_t>(info.frames, shape.frames);
    std::vector<float> interleaved(static_cast<size_t>(frames) * static_cast<size_t>(info.channels));
    const sf_count_t read = sf_readf_float(file, interleaved.data(), frames);
    sf_close(file);
    // Sized by what was really read, so a file that ends early turns into silence and not into
    // leftover zeros counted as samples.
    std::vector<float> first(static_cast<size_t>(std::max<sf_count_t>(read, 0)));
    // Frames are stored with their channels side by side: in a stereo file the first channel is at
    // 0, 2, 4 and so on.
    for (size_t i = 0; i < first.size(); ++i)
        first[i] = interleaved[i * static_cast<size_t>(info.channels)];
    return std::make_unique<RecordedSource>(std::move(first));
}

} // namespace

std::unique_ptr<SignalSource> MakeNoiseSource(uint32_t seed, double amplitude)
{
    // xorshift never leaves 0, so seed 0 starts from the tool's own seed.
    return std::make_unique<NoiseSource>(seed == 0 ? NOISE_SEED : seed, amplitude);
}

std::unique_ptr<SignalSource> MakeSineSource(double hz, double amplitude, int32_t sample_rate)
{
    return std::make_unique<SineSource>(hz, sample_rate, amplitude);
}

std::unique_ptr<SignalSource> MakeSawSource(double hz, double amplitude, int32_t sample_rate)
{
    return std::make_unique<SawSource>(hz, amplitude, sample_rate);
}

std::unique_ptr<SignalSource> MakeImpulseSource(double amplitude)
{
    return std::make_unique<ScaledImpulseSource>(amplitude);
}

std::unique_ptr<SignalSource> MakeLogSweepSource(double from_hz, double to_hz, double amplitude,
                                                 const StreamShape &shape)
{
    return std::make_unique<LogSweepSource>(from_hz, to_hz, amplitude, shape);
}

// Opens the file once just for its rate, so that the mismatch message speaks of the patch and does
// not suggest --rate as ReadWavSource does. The file is then opened again to be read.
std::unique_ptr<SignalSource> ReadWavFileSource(const std::string &path, const StreamShape &shape,
                                                std::string *why)
{
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        *why = UnreadableWav(path);
        return nullptr;
    }
    sf_close(file);
    if (info.samplerate != shape.sample_rate) {
        *why = "'" + path + "' has " + std::to_string(info.samplerate) +
               " samples per second, the patch " + std::to_string(shape.sample_rate);
        return nullptr;
    }
    return ReadWavSource(path, shape, why);
}

std::optional<PlugSource> ParseInput(const std::string &text, const std::vector<PlugInfo> &plugs,
                                     const StreamShape &shape, std::string *error)
{
    std::string value;
    PlugSource result;
    result.plug = StreamedPlug("--in", text, plugs, &value, error);
    if (result.plug == nullptr)
        return std::nullopt;
    const std::string refused = "--in " + text + ": ";
    // The fixed words and "sine:" are tried before the .wav ending, so a value such as
    // "sine:a.wav" is taken as a sine with a bad frequency, not as a file.
    if (value == "noise") {
        result.source = std::make_unique<NoiseSource>();
    } else if (value == "impulse") {
        result.source = std::make_unique<ImpulseSource>();
    } else if (value.rfind("sine:", 0) == 0) {
        const auto hz = ParseDisplayedNumber(value.substr(5));
        if (!hz || *hz < 0.0) {
            *error = refused + Quoted(value.substr(5)) +
                     " is not a frequency (a number of cycles per second, 0 or more)";
            return std::nullopt;
        }
        result.source = std::make_unique<SineSource>(*hz, shape.sample_rate);
    } else if (EndsWithWav(value)) {
        std::string why;
        result.source = ReadWavSource(value, shape, &why);
        if (!result.source) {
            *error = refused + why;
            return std::nullopt;
        }
    } else {
        *error = refused + Quoted(value) + " is no source; use noise, impulse, sine:HZ or a .wav file";
        return std::nullopt;
    }
    return result;
}

// Null with *error set on the first problem. FROM and TO may be negative or in falling order; only
// HZ must be 0 or more.
std::optional<PlugSource> ParseSweep(const std::string &text, const std::vector<PlugInfo> &plugs,
                                     const StreamShape &shape, std::string *error)
{
    std::string value;
    PlugSource result;
    result.plug = StreamedPlug("--sweep", text, plugs, &value, error);
    if (result.plug == nullptr)
        return std::nullopt;
    const std::string refused = "--sweep " + text + ": ";
    const std::vector<std::string> parts = SplitAt(value, ':');
    if (parts.size() != 2 && parts.size() != 3) {
        *error = refused + "expected FROM:TO or FROM:TO:HZ";
        return std::nullopt;
    }
    std::vector<double> numbers;
    for (const std::string &part : parts) {
        const auto number = ParseDisplayedNumber(part);
        if (!number) {
            *error = refused + Quoted(part) + " is not a number";
            return std::nullopt;
        }
        numbers.push_back(*number);
    }
    std::optional<double> hz;
    if (numbers.size() == 3) {
        if (numbers[2] < 0.0) {
            *error = refused + Quoted(parts[2]) + " is not a frequency (cycles per second, 0 or more)";
            return std::nullopt;
        }
        hz = numbers[2];
    }
    // A finite double can still overflow a float. Checking the two ends is enough, because the
    // values between them stay within that range.
    for (size_t i = 0; i < 2; ++i)
        if (!std::isfinite(static_cast<float>(numbers[i] / 10.0))) {
            *error = refused + Quoted(parts[i]) + " is too large for a sample";
            return std::nullopt;
        }
    result.source = std::make_unique<SweepSource>(numbers[0], numbers[1], hz, shape);
    return result;
}

} // namespace modhost::tools
