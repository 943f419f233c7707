// Runs one piece of work in a child process, so that a crash, a hang or an
// exit inside a module is reported to the parent instead of suffered. The
// child is this program started again with a hidden first argument and the
// words of its request; it answers through a pipe of its own, and what it
// writes to stdout and stderr comes back through another, capped.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace modhost::tools {

struct ChildOutcome {
    bool completed = false; // the work returned and the child exited 0
    std::string answer;     // what the work returned, when completed
    std::string failure;    // otherwise: the signal or exception, the exit code or the timeout
    std::string diagnostics; // the first lines the child wrote to stdout or stderr
    int diagnostic_lines = 0;
    bool log_capped = false; // the log reached its cap: more lines were written than counted
};

// Lines of a child's log kept by default; the rest are counted only.
constexpr int DIAGNOSTIC_LINES_KEPT = 3;

// Starts this program as a child that serves `request` (see ServeAsChild);
// its answer travels back through a pipe. The child is killed after
// `timeout_seconds`, and with the parent. The first `lines_kept` lines of its
// log are kept, every line is counted.
ChildOutcome RunInChild(const std::vector<std::string> &request, double timeout_seconds,
                        int lines_kept = DIAGNOSTIC_LINES_KEPT);

// The work a child does for a request; what it answers goes to the parent.
using ChildWork = std::function<std::string(const std::vector<std::string> &request)>;

// True when this process was started by RunInChild.
bool IsChildProcess(int argc, char **argv);

// In the child: does the work and ends the process without running any
// exit handlers of the module's; never returns.
[[noreturn]] void ServeAsChild(int argc, char **argv, const ChildWork &work);

} // namespace modhost::tools
