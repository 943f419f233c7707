// A WAV file (32-bit float unless asked otherwise) that appears under its
// name only when it is whole:
// it is written as a PendingFile and renamed on Commit. Until then any
// failure, an early return or an interrupt removes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pending_file.h"

namespace modhost::tools {

// The sample format of a written file: --format float|pcm24|pcm16.
enum class WavFormat { FLOAT, PCM24, PCM16 };

// "float", "pcm24" or "pcm16", as typed after --format; null for any other
// text, with *error naming it.
std::optional<WavFormat> ParseWavFormat(const std::string &text, std::string *error);
std::string WavFormatName(WavFormat format);
// "-o out.mp3: ...": empty when `path` names a file libsndfile writes as WAV
// (it ends in .wav, in any case), else the refusal naming `option`.
std::string WavNameProblem(const std::string &option, const std::string &path);

class WavOutput {
public:
    // Null with *error naming the path when the file cannot be made there.
    static std::unique_ptr<WavOutput> Create(const std::string &path, int32_t sample_rate,
                                             int32_t channels, std::string *error,
                                             WavFormat format = WavFormat::FLOAT);
    ~WavOutput(); // removes the temporary file unless committed
    WavOutput(const WavOutput &) = delete;
    WavOutput &operator=(const WavOutput &) = delete;

    // `frames` frames of interleaved samples.
    bool Write(const float *samples, int64_t frames, std::string *error);
    // Finishes the file and gives it its name.
    bool Commit(std::string *error);
    // Integer formats: the samples written so far that lay beyond -1 to 1 (or
    // were no number) and were clipped to full scale; 0 for float.
    int64_t ClippedSamples() const { return m_clipped; }
    WavFormat Format() const { return m_format; }

private:
    WavOutput(std::unique_ptr<PendingFile> pending, void *file, int32_t channels, WavFormat format);
    void Discard();

    std::string m_path;
    std::unique_ptr<PendingFile> m_pending; // null once discarded or committed
    void *m_file;                           // SNDFILE, or null once closed
    int32_t m_channels;
    WavFormat m_format;
    int64_t m_clipped = 0;
};

} // namespace modhost::tools
