/*
 * Writes interleaved float samples to a WAV file through libsndfile, under a temporary name until
 * the file is complete. Create opens the temporary file, Write appends blocks to it, and Commit
 * closes it and has the PendingFile rename it. A failed Write or Commit goes through Discard,
 * which the destructor also calls, so after a failure later calls report a closed file. The free
 * functions turn format names and file names into choices or refusals before a file is opened.
 */
#include "wav_output.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>

namespace modhost::tools {

namespace {

int SubtypeOf(WavFormat format)
{
    switch (format) {
    case WavFormat::PCM24:
        return SF_FORMAT_PCM_24;
    case WavFormat::PCM16:
        return SF_FORMAT_PCM_16;
    case WavFormat::FLOAT:
        break;
    }
    return SF_FORMAT_FLOAT;
}

std::string Lowered(std::string text)
{
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

std::optional<WavFormat> ParseWavFormat(const std::string &text, std::string *error)
{
    for (WavFormat format : {WavFormat::FLOAT, WavFormat::PCM24, WavFormat::PCM16})
        if (text == WavFormatName(format))
            return format;
    *error = "--format " + text + ": expected float, pcm24 or pcm16";
    return std::nullopt;
}

std::string WavFormatName(WavFormat format)
{
    switch (format) {
    case WavFormat::PCM24:
        return "pcm24";
    case WavFormat::PCM16:
        return "pcm16";
    case WavFormat::FLOAT:
        break;
    }
    return "float";
}

std::string WavNameProblem(const std::string &option, const std::string &path)
{
    // "out.WAV" gives ".WAV" and passes once lowered; "out" gives an empty extension, which the
    // refusal words differently.
    const std::string extension = std::filesystem::path(path).extension().string();
    if (Lowered(extension) == ".wav")
        return "";
    const std::string named = extension.empty() ? "a name without an extension"
                                                : "the extension " + extension;
    return option + " " + path + ": modhost writes WAV files only, and " + named +
           " would hide that; name the file .wav";
}

std::unique_ptr<WavOutput> WavOutput::Create(const std::string &path, int32_t sample_rate,
                                             int32_t channels, std::string *error,
                                             WavFormat format)
{
    auto pending = PendingFile::Create(path, error);
    if (!pending)
        return nullptr;
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    info.samplerate = sample_rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SubtypeOf(format);
    SNDFILE *file = sf_open(pending->TempPath().c_str(), SFM_WRITE, &info);
    // With no handle to ask, sf_strerror(nullptr) gives the reason for the failed open.
    if (file == nullptr) {
        *error = CannotWrite(path, sf_strerror(nullptr));
        return nullptr;
    }
    // Without it an integer sample beyond full scale wraps round to the
    // other sign instead of clipping.
    if (format != WavFormat::FLOAT)
        sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // The constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<WavOutput>(new WavOutput(std::move(pending), file, channels, format));
}

WavOutput::WavOutput(std::unique_ptr<PendingFile> pending, void *file, int32_t channels,
                     WavFormat format)
    : m_path(pending->Path()), m_pending(std::move(pending)), m_file(file), m_channels(channels),
      m_format(format)
{
}

WavOutput::~WavOutput()
{
    Discard();
}

void WavOutput::Discard()
{
    // The handle is closed before the PendingFile goes, since Windows does not delete a file that
    // is still open.
    if (m_file)
        sf_close(static_cast<SNDFILE *>(m_file));
    m_file = nullptr;
    m_pending.reset();
}

bool WavOutput::Write(const float *samples, int64_t frames, std::string *error)
{
    SNDFILE *file = static_cast<SNDFILE *>(m_file);
    // The error text is read from the handle here, before Discard closes it.
    if (file == nullptr || sf_writef_float(file, samples, frames) != frames) {
        *error = CannotWrite(m_path, file ? sf_strerror(file) : "the file is closed");
        Discard();
        return false;
    }
    // The negated comparison also counts NaN, which fails every ordering test; exactly 1.0 or -1.0
    // is not counted.
    if (m_format != WavFormat::FLOAT)
        for (int64_t i = 0; i < frames * m_channels; ++i)
            if (!(std::fabs(samples[i]) <= 1.0f))
                ++m_clipped;
    return true;
}

bool WavOutput::Commit(std::string *error)
{
    SNDFILE *file = static_cast<SNDFILE *>(m_file);
    if (file == nullptr) {
        *error = CannotWrite(m_path, "the file is closed");
        return false;
    }
    sf_write_sync(file);
    // Cleared before the close, so that a Discard after a failure cannot close the handle a second
    // time.
    m_file = nullptr;
    if (const int code = sf_close(file); code != SF_ERR_NO_ERROR) {
        *error = CannotWrite(m_path, sf_error_number(code));
        Discard();
        return false;
    }
    if (!m_pending->Commit(error)) {
        Discard();
        return false;
    }
    m_pending.reset();
    return true;
}

} // namespace modhost::tools
