// Children through posix_spawn: the log pipe becomes the child's stdout and
// stderr, the answer pipe its descriptor 3.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

// Handed to posix_spawn, so the child gets the tool's own environment.
extern char **environ;

namespace modhost::tools {

namespace {

// The first number after stdin, stdout and stderr. Start passes it as text on the command line and
// SendAnswer turns it back into a descriptor.
constexpr int ANSWER_FD = 3;
// Pipes live above the descriptors the child gets, so every dup2 moves one.
constexpr int LOWEST_PIPE_FD = 10;

// Gives "SIGSEGV" where glibc knows the short name; an unknown number or another C library gives
// the form "signal 11".
std::string SignalName(int signal_number)
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    if (const char *abbreviation = sigabbrev_np(signal_number))
        return std::string("SIG") + abbreviation;
#endif
    return "signal " + std::to_string(signal_number);
}

// Takes the raw status from waitpid. Any ending by a signal reads as a crash, so a child ended by
// Kill gives "crashed: SIGKILL".
std::string DescribeStatus(int status)
{
    if (WIFSIGNALED(status))
        return "crashed: " + SignalName(WTERMSIG(status));
    if (WIFEXITED(status))
        return WEXITSTATUS(status) == 0 ? "" : "exited with code " + std::to_string(WEXITSTATUS(status));
    return "ended abnormally";
}

std::string ProgramPath()
{
    char path[4096];
    // readlink adds no terminator, hence the one byte held back for it. An empty result makes
    // Start give up.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return "";
    path[length] = '\0';
    return path;
}

// Resets the descriptor to -1, so a second call does nothing. A stale number could by then belong
// to another open file.
void CloseFd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// A pipe whose ends close on exec and sit above LOWEST_PIPE_FD.
bool MakePipe(int ends[2])
{
    int made[2];
    if (pipe2(made, O_CLOEXEC) != 0)
        return false;
    for (int i = 0; i < 2; ++i) {
        // Takes the lowest free descriptor from 10 up, so a pipe made as 3 and 4 may become 10 and
        // 11. The first descriptor is closed whether or not the copy worked.
        ends[i] = fcntl(made[i], F_DUPFD_CLOEXEC, LOWEST_PIPE_FD);
        close(made[i]);
    }
    if (ends[0] >= 0 && ends[1] >= 0)
        return true;
    // One copy may have succeeded; CloseFd passes over the one that is -1.
    CloseFd(&ends[0]);
    CloseFd(&ends[1]);
    return false;
}

// One read of at most 64 KiB, so DATA can leave more waiting. It relies on Start having made the
// descriptor non-blocking. End of file or a real error closes it, and later calls then give ENDED
// at once.
PipeState ReadPipe(int *fd, std::string *into)
{
    if (*fd < 0)
        return PipeState::ENDED;
    char chunk[65536];
    const ssize_t got = read(*fd, chunk, sizeof chunk);
    if (got > 0) {
        into->append(chunk, static_cast<size_t>(got));
        return PipeState::DATA;
    }
    // An interrupted read counts as EMPTY: nothing is lost and the caller can look again.
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return PipeState::EMPTY;
    CloseFd(fd);
    return PipeState::ENDED;
}

} // namespace

struct ChildProcess::Parts {
    pid_t pid = -1;
    int log = -1;
    int answer = -1;
    // Raw waitpid status, meaningful only after the child has been reaped.
    int status = 0;
    bool ended = false;
};

ChildProcess::ChildProcess(std::unique_ptr<Parts> parts) : m_parts(std::move(parts)) {}

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string> &words,
                                                  std::string *error)
{
    const std::string program = ProgramPath();
    // Set to -1 so that the cleanup below works whichever step failed. A failed MakePipe closes
    // its own ends, which leaves only the log to close here.
    int log[2] = {-1, -1};
    int answer[2] = {-1, -1};
    if (program.empty() || !MakePipe(log) || !MakePipe(answer)) {
        *error = std::strerror(errno);
        CloseFd(&log[0]);
        CloseFd(&log[1]);
        return nullptr;
    }
    std::vector<std::string> arguments = {program, CHILD_ARGUMENT, std::to_string(getpid()),
                                          std::to_string(ANSWER_FD)};
    arguments.insert(arguments.end(), words.begin(), words.end());
    // Points into the strings of `arguments`, which must not change or go away before the spawn.
    // The list ends with a null pointer, as exec requires.
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Copies made by dup2 do not close on exec, so these three stay open in the child while the
    // originals, made with the close-on-exec flag, vanish.
    posix_spawn_file_actions_adddup2(&actions, log[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, log[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, answer[1], ANSWER_FD);
    // The tool's interrupt handlers remove its pending files: not the child's
    // business, and an ignored signal would stay ignored across exec.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int stop : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaddset(&defaults, stop);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &unblocked);
    // Without these flags the two signal sets above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    auto parts = std::make_unique<Parts>();
    // posix_spawn returns its error number, so the text below comes from `spawned` and not from
    // errno.
    const int spawned =
        posix_spawn(&parts->pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must drop its write ends: while it held them, reading would never reach the end
    // of file.
    CloseFd(&log[1]);
    CloseFd(&answer[1]);
    if (spawned != 0) {
        *error = std::strerror(spawned);
        CloseFd(&log[0]);
        CloseFd(&answer[0]);
        return nullptr;
    }
    // Affects only the parent's read ends; the child's writes still block when a pipe is full.
    fcntl(log[0], F_SETFL, O_NONBLOCK);
    fcntl(answer[0], F_SETFL, O_NONBLOCK);
    parts->log = log[0];
    parts->answer = answer[0];
    return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(parts)));
}

// Kill also reaps the child, so none is left as a zombie.
ChildProcess::~ChildProcess()
{
    if (!m_parts->ended)
        Kill();
    CloseFd(&m_parts->log);
    CloseFd(&m_parts->answer);
}

PipeState ChildProcess::ReadLog(std::string *into) { return ReadPipe(&m_parts->log, into); }

PipeState ChildProcess::ReadAnswer(std::string *into) { return ReadPipe(&m_parts->answer, into); }

void ChildProcess::CloseLog() { CloseFd(&m_parts->log); }

// Closed pipes are left out. A pipe at its end counts as ready until a read closes it. With none
// left, 50 milliseconds become 2, so that the caller soon gets to ask Ended again.
void ChildProcess::AwaitData(int milliseconds)
{
    pollfd watched[2];
    nfds_t count = 0;
    for (int fd : {m_parts->log, m_parts->answer})
        if (fd >= 0)
            watched[count++] = {fd, POLLIN, 0};
    // With both pipes gone only the end is awaited: a short nap, then a look.
    poll(watched, count, count == 0 && milliseconds > 2 ? 2 : milliseconds);
}

bool ChildProcess::Ended()
{
    if (m_parts->ended)
        return true;
    // Gives 0 while the child runs. Once reaped, its pid may be reused, which is why `ended` stops
    // further waits. An error other than an interruption counts as ended too.
    const pid_t done = waitpid(m_parts->pid, &m_parts->status, WNOHANG);
    m_parts->ended = done == m_parts->pid || (done < 0 && errno != EINTR);
    return m_parts->ended;
}

void ChildProcess::Kill()
{
    if (m_parts->ended)
        return;
    // SIGKILL cannot be caught or ignored, so the blocking wait below does come to an end; it is
    // only repeated when a signal interrupts it.
    kill(m_parts->pid, SIGKILL);
    while (waitpid(m_parts->pid, &m_parts->status, 0) < 0 && errno == EINTR) {
    }
    m_parts->ended = true;
}

std::string ChildProcess::Failure() const { return DescribeStatus(m_parts->status); }

void ConfineChild(const std::string &parent)
{
    // The request comes before the look at the parent, so a parent's end at any moment is caught
    // by one of the two. Linux ties this signal to the thread that started the child, so that
    // thread must outlive it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (std::to_string(getppid()) != parent) // the parent went before the request was made
        _exit(1);
    // Needed here because Start resets SIGPIPE to its default, which would kill the child on a
    // write to a closed log.
    std::signal(SIGPIPE, SIG_IGN);
}

// A write may take only part of the answer, so it goes on from `done`. Closing the descriptor
// marks the end of the answer for the parent, so this can be called only once.
bool SendAnswer(const std::string &channel, const std::string &answer)
{
    const int fd = std::atoi(channel.c_str());
    size_t done = 0;
    while (done < answer.size()) {
        const ssize_t written = write(fd, answer.data() + done, answer.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<size_t>(written);
    }
    return close(fd) == 0;
}

void EndChild(int code) { _exit(code); }

} // namespace modhost::tools
