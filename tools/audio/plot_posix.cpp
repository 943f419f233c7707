// --plot on Linux: the plot script beside modhost, run with /usr/bin/python3.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "plot.h"
#include "shared_library.h"

// POSIX leaves it to the program to declare environ. RunPlotScript hands it to posix_spawn, so
// Python runs with the same environment as modhost.
extern char **environ;

namespace modhost::tools {

namespace {

const char *const PYTHON = "/usr/bin/python3";
const char *const PLOT_SCRIPT = "modhost_plot.py";

// The last line the script wrote on stderr: its own message, or Python's.
std::string LastLine(const std::string &text)
{
    // Trailing line ends are skipped first, or a text that ends in a newline would give an empty
    // last line. For "a\nb\r\n" end is 2 and start is 1, which gives "b"; a text of line ends only
    // gives "".
    size_t end = text.find_last_not_of("\r\n");
    if (end == std::string::npos)
        return "";
    const size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end + 1 - (start == std::string::npos ? 0 : start + 1));
}

} // namespace

// Runs the plot script with `arguments` as its own argument vector (no
// shell: the paths are the user's). Its output is read for the message.
bool RunPlotScript(const std::vector<std::string> &arguments, std::string *error)
{
    if (access(PYTHON, X_OK) != 0) {
        *error = std::string("--plot needs ") + PYTHON +
                 " with matplotlib; it is not installed (Debian: python3-matplotlib)";
        return false;
    }
    const std::string script = ExecutableDir() + PLOT_SCRIPT;
    if (access(script.c_str(), R_OK) != 0) {
        *error = "--plot: the plot script '" + script + "' is missing beside modhost";
        return false;
    }
    std::vector<std::string> words = {PYTHON, script};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    // The pointers reach into the strings of `words`, so `words` must be complete before this loop
    // and stay unchanged until posix_spawn returns.
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) {
        *error = std::string("--plot: cannot start ") + PYTHON + ": " + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
    // By now the child's stdout and stderr are copies of the write end, so it needs neither
    // original descriptor.
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, PYTHON, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end, or the read loop below would never see the end of
    // the output.
    close(pipe_ends[1]);
    std::string said;
    if (failed == 0) {
        char chunk[4096];
        // The pipe is drained before waitpid: a child that fills the pipe would block on its write
        // while the parent waited for it to exit.
        for (ssize_t got; (got = read(pipe_ends[0], chunk, sizeof chunk)) != 0;) {
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                break;
            said.append(chunk, static_cast<size_t>(got));
        }
    }
    close(pipe_ends[0]);
    // posix_spawn returns its error number, so the message is built from `failed` and not from
    // errno.
    if (failed != 0) {
        *error = std::string("--plot: cannot start ") + PYTHON + ": " + std::strerror(failed);
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A script ended by a signal has no exit status and counts as failed, like one that exits with
    // a nonzero code.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    const std::string line = LastLine(said);
    *error = "--plot: the plot script failed" + (line.empty() ? std::string() : ": " + line);
    return false;
}

std::string PlotsUnavailable() { return ""; }

} // namespace modhost::tools
