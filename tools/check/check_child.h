// Runs one piece of work in a forked child process, so that a crash, a hang
// or an exit inside a module is reported to the parent instead of suffered.
#pragma once

#include <functional>
#include <string>

namespace modhost::tools {

struct ChildOutcome {
    bool completed = false; // the work returned and the child exited 0
    std::string answer;     // what the work returned, when completed
    std::string failure;    // otherwise: the signal, the exit code or the timeout
    std::string diagnostics; // the first lines the child wrote to stdout or stderr
    int diagnostic_lines = 0;
};

// Calls `work` in a child; its answer travels back through a pipe. The child
// is killed after `timeout_seconds`.
ChildOutcome RunInChild(const std::function<std::string()> &work, double timeout_seconds);

} // namespace modhost::tools
