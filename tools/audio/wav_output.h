// A 32-bit float WAV file that appears under its name only when it is whole:
// it is written as a PendingFile and renamed on Commit. Until then any
// failure, an early return or an interrupt removes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pending_file.h"

namespace modhost::tools {

class WavOutput {
public:
    // Null with *error naming the path when the file cannot be made there.
    static std::unique_ptr<WavOutput> Create(const std::string &path, int32_t sample_rate,
                                             int32_t channels, std::string *error);
    ~WavOutput(); // removes the temporary file unless committed
    WavOutput(const WavOutput &) = delete;
    WavOutput &operator=(const WavOutput &) = delete;

    // `frames` frames of interleaved samples.
    bool Write(const float *samples, int64_t frames, std::string *error);
    // Finishes the file and gives it its name.
    bool Commit(std::string *error);

private:
    WavOutput(std::unique_ptr<PendingFile> pending, void *file);
    void Discard();

    std::string m_path;
    std::unique_ptr<PendingFile> m_pending; // null once discarded or committed
    void *m_file;                           // SNDFILE, or null once closed
};

} // namespace modhost::tools
