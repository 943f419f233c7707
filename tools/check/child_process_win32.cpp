// Children through CreateProcess: the log pipe becomes the child's stdout
// and stderr, the answer pipe's handle is named on its command line. Each
// child runs in a job object of its own that kills it, and all it started,
// when the tool ends or closes the job.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "child_process.h"
#include "windows_text.h"

namespace modhost::tools {

namespace {

constexpr DWORD PIPE_BYTES = 1 << 20;

std::string ProgramPath()
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::string(path, length) : "";
}

void CloseOwned(HANDLE *handle)
{
    if (*handle != nullptr && *handle != INVALID_HANDLE_VALUE)
        CloseHandle(*handle);
    *handle = nullptr;
}

// A pipe whose write end the child inherits and whose read end it does not.
bool MakePipe(HANDLE *read_end, HANDLE *write_end)
{
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    if (!CreatePipe(read_end, write_end, &inherited, PIPE_BYTES))
        return false;
    SetHandleInformation(*read_end, HANDLE_FLAG_INHERIT, 0);
    return true;
}

HANDLE MakeJob()
{
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job == nullptr)
        return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

PipeState ReadPipe(HANDLE *pipe, std::string *into)
{
    if (*pipe == nullptr)
        return PipeState::ENDED;
    DWORD waiting = 0;
    if (!PeekNamedPipe(*pipe, nullptr, 0, nullptr, &waiting, nullptr)) {
        CloseOwned(pipe);
        return PipeState::ENDED;
    }
    if (waiting == 0)
        return PipeState::EMPTY;
    const size_t before = into->size();
    into->resize(before + waiting);
    DWORD got = 0;
    if (!ReadFile(*pipe, into->data() + before, waiting, &got, nullptr) || got == 0) {
        into->resize(before);
        CloseOwned(pipe);
        return PipeState::ENDED;
    }
    into->resize(before + got);
    return PipeState::DATA;
}

bool HoldsData(HANDLE pipe)
{
    DWORD waiting = 0;
    return pipe != nullptr &&
           (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) || waiting > 0);
}

// The child's crash ends it at once with the exception's code as its exit
// code: no error dialog, no debugger, which wine would otherwise start.
LONG WINAPI EndWithExceptionCode(EXCEPTION_POINTERS *exception)
{
    TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace

struct ChildProcess::Parts {
    HANDLE process = nullptr;
    HANDLE job = nullptr;
    HANDLE log = nullptr;
    HANDLE answer = nullptr;
    DWORD exit_code = 0;
    bool ended = false;
};

ChildProcess::ChildProcess(std::unique_ptr<Parts> parts) : m_parts(std::move(parts)) {}

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string> &words,
                                                  std::string *error)
{
    auto parts = std::make_unique<Parts>();
    HANDLE log_write = nullptr;
    HANDLE answer_write = nullptr;
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    HANDLE nothing = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inherited, OPEN_EXISTING, 0, nullptr);
    const std::string program = ProgramPath();
    parts->job = MakeJob();
    const bool ready = !program.empty() && parts->job != nullptr &&
                       nothing != INVALID_HANDLE_VALUE && MakePipe(&parts->log, &log_write) &&
                       MakePipe(&parts->answer, &answer_write);

    // Only these three handles go to the child, whatever else is inheritable.
    HANDLE handed[3] = {nothing, log_write, answer_write};
    SIZE_T list_bytes = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_bytes);
    std::vector<char> list_memory(list_bytes);
    auto *list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    const bool listed = ready && InitializeProcThreadAttributeList(list, 1, 0, &list_bytes) &&
                        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                  handed, sizeof handed, nullptr, nullptr);

    std::string command = QuotedArgument(program) + " " + CHILD_ARGUMENT + " " +
                          std::to_string(GetCurrentProcessId()) + " " +
                          std::to_string(reinterpret_cast<uintptr_t>(answer_write));
    for (const std::string &word : words)
        command += " " + QuotedArgument(word);
    std::vector<char> command_line(command.begin(), command.end());
    command_line.push_back('\0');

    STARTUPINFOEXA startup = {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nothing;
    startup.StartupInfo.hStdOutput = log_write;
    startup.StartupInfo.hStdError = log_write;
    startup.lpAttributeList = list;
    PROCESS_INFORMATION started = {};
    // Suspended until it is in its job, so nothing it starts escapes.
    const bool created =
        listed && CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                 CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                                 nullptr, nullptr, &startup.StartupInfo, &started);
    const DWORD code = GetLastError();
    if (listed)
        DeleteProcThreadAttributeList(list);
    CloseOwned(&nothing);
    CloseOwned(&log_write);
    CloseOwned(&answer_write);
    if (created && !AssignProcessToJobObject(parts->job, started.hProcess)) {
        *error = "cannot confine the child: " + WindowsErrorText(GetLastError());
        TerminateProcess(started.hProcess, 1);
        CloseHandle(started.hThread);
        CloseHandle(started.hProcess);
        return nullptr;
    }
    if (!created) {
        *error = WindowsErrorText(code);
        CloseOwned(&parts->log);
        CloseOwned(&parts->answer);
        CloseOwned(&parts->job);
        return nullptr;
    }
    ResumeThread(started.hThread);
    CloseHandle(started.hThread);
    parts->process = started.hProcess;
    return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(parts)));
}

ChildProcess::~ChildProcess()
{
    if (!m_parts->ended)
        Kill();
    CloseOwned(&m_parts->log);
    CloseOwned(&m_parts->answer);
    CloseOwned(&m_parts->process);
    CloseOwned(&m_parts->job); // and with it anything the child left running
}

PipeState ChildProcess::ReadLog(std::string *into) { return ReadPipe(&m_parts->log, into); }

PipeState ChildProcess::ReadAnswer(std::string *into) { return ReadPipe(&m_parts->answer, into); }

void ChildProcess::CloseLog() { CloseOwned(&m_parts->log); }

// Pipes cannot be waited on with the process: a look every millisecond.
void ChildProcess::AwaitData(int milliseconds)
{
    for (int waited = 0; waited < milliseconds; ++waited) {
        if (HoldsData(m_parts->log) || HoldsData(m_parts->answer))
            return;
        if (WaitForSingleObject(m_parts->process, 1) == WAIT_OBJECT_0)
            return;
    }
}

bool ChildProcess::Ended()
{
    if (m_parts->ended)
        return true;
    if (WaitForSingleObject(m_parts->process, 0) != WAIT_OBJECT_0)
        return false;
    GetExitCodeProcess(m_parts->process, &m_parts->exit_code);
    // What it started goes too, so that the pipes come to their end.
    TerminateJobObject(m_parts->job, 1);
    m_parts->ended = true;
    return true;
}

void ChildProcess::Kill()
{
    if (m_parts->ended)
        return;
    TerminateJobObject(m_parts->job, 1);
    WaitForSingleObject(m_parts->process, INFINITE);
    GetExitCodeProcess(m_parts->process, &m_parts->exit_code);
    m_parts->ended = true;
}

std::string ChildProcess::Failure() const
{
    const DWORD code = m_parts->exit_code;
    if (code == 0)
        return "";
    const std::string exception = ExceptionExitText(code);
    if (!exception.empty())
        return "crashed: " + exception;
    return "exited with code " + std::to_string(code);
}

void ConfineChild(const std::string &)
{
    // The job object ties the child to its parent; here only crashes are tamed.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(EndWithExceptionCode);
    // The C runtime, shared with the module, then hands a write to the log in
    // one piece rather than line end by line end.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

bool SendAnswer(const std::string &channel, const std::string &answer)
{
    HANDLE pipe = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(channel.c_str(), nullptr, 10)));
    size_t done = 0;
    while (done < answer.size()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(answer.size() - done, PIPE_BYTES));
        if (!WriteFile(pipe, answer.data() + done, chunk, &written, nullptr) || written == 0)
            return false;
        done += written;
    }
    return CloseHandle(pipe) != 0;
}

void EndChild(int code)
{
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    for (;;) {
    }
}

} // namespace modhost::tools
