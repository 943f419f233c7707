#include "check_child.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>

namespace modhost::tools {

namespace {

constexpr int MAX_DIAGNOSTIC_LINES_KEPT = 3;
// What a child may write to its log: a module that floods stderr must not
// fill the disk. Past it, writes fail and the module goes on.
constexpr rlim_t MAX_LOG_BYTES = 64 << 20;

std::string SignalName(int signal_number)
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    if (const char *abbreviation = sigabbrev_np(signal_number))
        return std::string("SIG") + abbreviation;
#endif
    return "signal " + std::to_string(signal_number);
}

void WriteAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written <= 0)
            return;
        done += static_cast<size_t>(written);
    }
}

// A child outlives no parent: killed with the tool, a hanging module goes too.
// Its log is capped, and a write past the cap fails rather than kills.
void ConfineChild(pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) // the parent went before the request was made
        _exit(1);
    std::signal(SIGXFSZ, SIG_IGN);
    // The parent's handlers remove its pending files: not the child's business.
    for (int stop : {SIGINT, SIGTERM, SIGHUP})
        std::signal(stop, SIG_DFL);
    const rlimit cap = {MAX_LOG_BYTES, MAX_LOG_BYTES};
    setrlimit(RLIMIT_FSIZE, &cap);
}

[[noreturn]] void ChildMain(const std::function<std::string()> &work, int answer_fd, FILE *log,
                           pid_t parent)
{
    ConfineChild(parent);
    // Whatever the module prints stays out of the table and the JSON.
    dup2(fileno(log), STDOUT_FILENO);
    dup2(fileno(log), STDERR_FILENO);
    int code = 0;
    try {
        WriteAll(answer_fd, work());
    } catch (...) {
        code = 70; // an exception of the tool's own: reported as a failed exit
    }
    close(answer_fd);
    _exit(code);
}

// Reads the pipe until the child closes it or the time is up.
using Deadline = std::chrono::steady_clock::time_point;

bool ReadAnswer(int fd, Deadline deadline, std::string *answer)
{
    char chunk[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd watched = {fd, POLLIN, 0};
        const int ready = poll(&watched, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return true;
        answer->append(chunk, static_cast<size_t>(got));
    }
}

// A child may close its end and still not end: it gets until the deadline.
bool WaitUntil(pid_t child, Deadline deadline, int *status)
{
    for (;;) {
        const pid_t done = waitpid(child, status, WNOHANG);
        if (done == child)
            return true;
        if (done < 0 && errno != EINTR)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Counts whole lines (a last one without its newline too) and keeps the
// first few, each cut to a sensible length.
void ReadDiagnostics(FILE *log, ChildOutcome *outcome)
{
    constexpr size_t MAX_LINE_KEPT = 1000;
    std::rewind(log);
    std::string line;
    auto end_line = [&] {
        if (++outcome->diagnostic_lines <= MAX_DIAGNOSTIC_LINES_KEPT)
            outcome->diagnostics += line + "\n";
        line.clear();
    };
    char chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, log)) > 0) {
        for (size_t i = 0; i < got; ++i) {
            if (chunk[i] == '\n')
                end_line();
            else if (line.size() < MAX_LINE_KEPT)
                line += chunk[i];
        }
    }
    if (!line.empty())
        end_line();
}

std::string DescribeStatus(int status)
{
    if (WIFSIGNALED(status))
        return "crashed: " + SignalName(WTERMSIG(status));
    if (WIFEXITED(status))
        return "exited with code " + std::to_string(WEXITSTATUS(status));
    return "ended abnormally";
}

} // namespace

ChildOutcome RunInChild(const std::function<std::string()> &work, double timeout_seconds)
{
    ChildOutcome outcome;
    int fds[2];
    FILE *log = std::tmpfile();
    if (log == nullptr || pipe(fds) != 0) {
        outcome.failure = std::string("could not start a child process: ") + std::strerror(errno);
        if (log)
            std::fclose(log);
        return outcome;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        outcome.failure = std::string("could not fork: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        std::fclose(log);
        return outcome;
    }
    if (child == 0) {
        close(fds[0]);
        ChildMain(work, fds[1], log, parent);
    }
    close(fds[1]);
    const Deadline deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(timeout_seconds));
    int status = 0;
    bool finished = ReadAnswer(fds[0], deadline, &outcome.answer);
    close(fds[0]);
    finished = finished && WaitUntil(child, deadline, &status);
    if (!finished) {
        kill(child, SIGKILL);
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ReadDiagnostics(log, &outcome);
    std::fclose(log);
    if (!finished) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", timeout_seconds);
        outcome.failure = std::string("hung: no answer within ") + seconds + " s, killed";
        return outcome;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !outcome.answer.empty()) {
        outcome.completed = true;
        return outcome;
    }
    outcome.failure = WIFEXITED(status) && WEXITSTATUS(status) == 0
                          ? "exited before it finished"
                          : DescribeStatus(status);
    outcome.answer.clear();
    return outcome;
}

} // namespace modhost::tools
