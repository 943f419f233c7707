// What the Windows tests of modhost.exe share: the tool built beside the test
// program, run as a child process with its streams caught, and fresh folders
// for its files. Windows builds only (they run under wine).
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "whole_file.h"

namespace modhost::exe_harness {

namespace fs = std::filesystem;

// How a run of the tool ended and what it printed.
struct RunResult {
    int64_t exit_code = -1; // -1 when it never started
    std::string out;
    std::string err;
};

// modhost.exe beside the test program.
std::string ToolPath();

// The tool started with `args` (the program left out); stdout and stderr go
// to temporary files. A start that fails is a test failure; a process never
// waited for is killed when this goes.
class ToolProcess {
public:
    explicit ToolProcess(const std::vector<std::string> &args, const std::string &tool = ToolPath());
    ~ToolProcess();
    ToolProcess(const ToolProcess &) = delete;
    ToolProcess &operator=(const ToolProcess &) = delete;

    bool Started() const { return m_process != nullptr; }
    HANDLE Process() const { return m_process; }
    DWORD Id() const { return m_id; }
    // Waits for the end and reads both streams; once only.
    RunResult Wait();

private:
    HANDLE m_process = nullptr;
    DWORD m_id = 0;
    fs::path m_out;
    fs::path m_err;
};

RunResult RunTool(const std::vector<std::string> &args, const std::string &tool = ToolPath());

// The lines of a text, without their line ends (CR LF or LF).
std::vector<std::string> Lines(const std::string &text);

// A fresh folder under the temporary folder, removed with all it holds.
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

} // namespace modhost::exe_harness
