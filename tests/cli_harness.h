// What the tests of the modhost tool share: the built tool run as a child
// process with its streams caught, fresh folders for its files, and its files
// read back (text, folder listings, WAV through libsndfile).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "wav_file.h"
#include "whole_file.h"

namespace modhost::cli_harness {

namespace fs = std::filesystem;

// How a run of the tool ended and what it printed.
struct RunResult {
    int exit_code = -1; // -1 when ended by a signal or never started
    int signal = 0;     // the signal that ended it, else 0
    std::string out;
    std::string err;
};

// The modhost built beside the test program.
std::string ToolPath();

// The tool started with `args` (its own words, the program left out). Its
// stdout and stderr go to unnamed temporary files, which no full pipe can
// stall. A start that fails is a test failure; a process never waited for is
// killed when this goes.
class ToolProcess {
public:
    explicit ToolProcess(const std::vector<std::string> &args);
    ~ToolProcess();
    ToolProcess(const ToolProcess &) = delete;
    ToolProcess &operator=(const ToolProcess &) = delete;

    bool Started() const { return m_pid > 0; } // and not yet waited for
    pid_t Pid() const { return m_pid; }
    // Waits for the end and reads both streams; once only.
    RunResult Wait();

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
};

// Starts the tool and waits for it.
RunResult RunTool(const std::vector<std::string> &args);

// Asks `condition` every millisecond, for ten seconds at the most: true once
// it holds (a tool at work, say), false when it never did.
bool PollUntil(const std::function<bool()> &condition);

// A fresh folder under the temporary folder, named PREFIX-XXXXXX, removed
// with all it holds when this goes; throws when it cannot be made.
class TempFolder {
public:
    explicit TempFolder(const std::string &prefix);
    ~TempFolder();
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    const fs::path &Path() const { return m_path; }

private:
    fs::path m_path;
};

using test_files::ReadFile;

// The names in `folder` (not below it), in no particular order.
std::vector<std::string> FolderEntries(const fs::path &folder);

using test_files::Wav;

// Rate 0 when libsndfile cannot read the file. The tool writes 32-bit float
// WAV only, so any other format is a test failure.
Wav ReadWav(const fs::path &path);

// A float WAV file of `channels` interleaved channels. Its failure is fatal
// to this call only: ASSERT_NO_FATAL_FAILURE stops the test too.
void WriteWav(const fs::path &path, int rate, int channels, const std::vector<float> &samples);

} // namespace modhost::cli_harness
