/*
 * Writes float samples to a WAV file through libsndfile, under a temporary path until it is
 * complete. Create opens the file, Write appends frames, and Commit closes the sound file before
 * committing the pending one. After a failure or a successful Commit no handle is left, and
 * further calls report a closed file.
 */
#include "wav_output.h"

#include <sndfile.h>

#include <cstring>

namespace modhost::tools {

std::unique_ptr<WavOutput> WavOutput::Create(const std::string &path, int32_t sample_rate,
                                             int32_t channels, std::string *error)
{
    auto pending = PendingFile::Create(path, error);
    if (!pending)
        return nullptr;
    SF_INFO info;
    std::memset(&info, 0, sizeof info);
    info.samplerate = sample_rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *file = sf_open(pending->TempPath().c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        *error = CannotWrite(path, sf_strerror(nullptr));
        return nullptr;
    }
    return std::unique_ptr<WavOutput>(new WavOutput(std::move(pending), file));
}

// m_path is kept for messages after m_pending is gone. It must be declared before m_pending, as it
// reads from pending before the move.
WavOutput::WavOutput(std::unique_ptr<PendingFile> pending, void *file)
    : m_path(pending->Path()), m_pending(std::move(pending)), m_file(file)
{
}

WavOutput::~WavOutput()
{
    Discard();
}

// Clears both members, so the destructor can run it again without harm.
void WavOutput::Discard()
{
    if (m_file)
        sf_close(static_cast<SNDFILE *>(m_file));
    m_file = nullptr;
    m_pending.reset();
}

bool WavOutput::Write(const float *samples, int64_t frames, std::string *error)
{
    SNDFILE *file = static_cast<SNDFILE *>(m_file);
    // A short write counts as a failure. The message is built before Discard closes the handle it
    // is read from.
    if (file == nullptr || sf_writef_float(file, samples, frames) != frames) {
        *error = CannotWrite(m_path, file ? sf_strerror(file) : "the file is closed");
        Discard();
        return false;
    }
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
    // Cleared before the close, or Discard would close the same handle twice on failure.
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
