// A 32-bit float WAV file that appears under its name only when it is whole:
// it is written under a temporary name in the same folder and renamed on
// Commit. Until then any failure, an early return or an interrupt removes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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
    WavOutput(std::string path, std::string temp_path, void *file);
    void Discard();

    std::string m_path;
    std::string m_temp_path;
    void *m_file; // SNDFILE, or null once closed
    bool m_committed = false;
};

// True when `path` names an existing folder (a file cannot take its place).
bool IsFolder(const std::string &path);

} // namespace modhost::tools
