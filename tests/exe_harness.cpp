/*
 * Runs a command-line tool as a child process and hands its exit code and both output streams back
 * to the tests. The constructor starts the child with stdout and stderr sent to two temporary
 * files, so a large output cannot block it as a full pipe would. Wait reads those files once the
 * process has ended, and the destructor kills a child not waited for and deletes them. RunTool
 * does the whole sequence in one call.
 */
#include "exe_harness.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "shared_library.h"
#include "windows_text.h"

namespace modhost::exe_harness {

namespace {

fs::path FreshName(const std::string &prefix)
{
    std::random_device entropy;
    return fs::temp_directory_path() / (prefix + "-" + std::to_string(entropy()));
}

HANDLE InheritableFile(const fs::path &path)
{
    // TRUE makes the handle inheritable; without it the child could not write to the file.
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    return CreateFileA(path.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                       &inherited, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
}

} // namespace

std::string ToolPath() { return ExecutableDir() + "modhost.exe"; }

ToolProcess::ToolProcess(const std::vector<std::string> &args, const std::string &tool)
    : m_out(FreshName("modhost-out")), m_err(FreshName("modhost-err"))
{
    std::string command = QuotedArgument(tool);
    for (const std::string &arg : args)
        command += " " + QuotedArgument(arg);
    // CreateProcessA takes a non-const command line, so it gets a writable, null-terminated copy.
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    HANDLE out = InheritableFile(m_out);
    HANDLE err = InheritableFile(m_err);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION started = {};
    const bool created = out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
                         CreateProcessA(tool.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &started);
    // The child holds its own inherited handles, so the parent's can go at once.
    CloseHandle(out);
    CloseHandle(err);
    if (!created) {
        ADD_FAILURE() << "cannot start " << command << " (error " << GetLastError() << ")";
        return;
    }
    CloseHandle(started.hThread);
    m_process = started.hProcess;
    m_id = started.dwProcessId;
}

ToolProcess::~ToolProcess()
{
    if (m_process != nullptr) {
        TerminateProcess(m_process, 1);
        // TerminateProcess returns before the process is gone, and its open files could outlast
        // the removal below.
        WaitForSingleObject(m_process, INFINITE);
        CloseHandle(m_process);
    }
    std::error_code ignored;
    fs::remove(m_out, ignored);
    fs::remove(m_err, ignored);
}

RunResult ToolProcess::Wait()
{
    RunResult result;
    if (m_process == nullptr)
        return result;
    WaitForSingleObject(m_process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(m_process, &code);
    CloseHandle(m_process);
    // A null handle keeps the destructor from killing or closing again, and makes a second call
    // return the default result with exit code -1.
    m_process = nullptr;
    result.exit_code = code;
    result.out = ReadFile(m_out);
    result.err = ReadFile(m_err);
    return result;
}

RunResult RunTool(const std::vector<std::string> &args, const std::string &tool)
{
    ToolProcess process(args, tool);
    return process.Wait();
}

// "a\r\n\r\nb\n" gives "a", "" and "b": blank lines stay, but a final line end adds none.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

TempFolder::TempFolder(const std::string &prefix) : m_path(FreshName(prefix))
{
    fs::create_directories(m_path);
}

TempFolder::~TempFolder()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

} // namespace modhost::exe_harness
