// One child process of this program, as RunInChild drives it on either
// system: started with the hidden child argument, its stdout and stderr
// joined into one pipe (the log), its answer in another. Only the thread that
// started a child uses it.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace modhost::tools {

// The hidden first argument of a child: no user types it.
inline constexpr const char *CHILD_ARGUMENT = "--serve-check-child";

enum class PipeState { DATA, EMPTY, ENDED };

class ChildProcess {
public:
    // Starts `program CHILD_ARGUMENT PARENT CHANNEL words...`, where CHANNEL
    // names the answer pipe's write end in the child. Null with *error set
    // when it cannot start.
    static std::unique_ptr<ChildProcess> Start(const std::vector<std::string> &words,
                                               std::string *error);
    ~ChildProcess(); // kills the child if it still runs
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Appends what a pipe holds now, without waiting for more.
    PipeState ReadLog(std::string *into);
    PipeState ReadAnswer(std::string *into);
    // Stops reading the log: from then on the child's writes to it fail.
    void CloseLog();
    // Waits up to `milliseconds` for a pipe to hold something or end.
    void AwaitData(int milliseconds);
    // True once the child has ended (it is then reaped).
    bool Ended();
    // Kills the child, and on Windows all it started, and waits for its end.
    void Kill();
    // After the end: empty for exit code 0; else "crashed: ..." or
    // "exited with code N".
    std::string Failure() const;

    struct Parts;

private:
    explicit ChildProcess(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> m_parts;
};

// In the child, before any work: it dies with its parent (named by
// `parent`, as RunInChild wrote it), a write to a closed log fails instead of
// killing it, and a crash ends it with no dialog and no debugger.
void ConfineChild(const std::string &parent);
// Writes the answer into the channel named on the command line.
bool SendAnswer(const std::string &channel, const std::string &answer);
// Ends the child at once: no exit handlers, no library unloads.
[[noreturn]] void EndChild(int code);

} // namespace modhost::tools
