#include "check_child.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "child_process.h"

namespace modhost::tools {

namespace {

constexpr size_t MAX_LINE_KEPT = 1000;
// What a child may write to its log: a module that floods stderr must not
// hold the tool up forever. Past it, writes fail and the module goes on.
constexpr size_t MAX_LOG_BYTES = size_t{64} << 20;
// An answer is a few kilobytes of JSON; far more is no answer.
constexpr size_t MAX_ANSWER_BYTES = size_t{64} << 20;
constexpr int LONGEST_WAIT_MS = 50;

using Clock = std::chrono::steady_clock;

// Counts whole lines (a last one without its newline too) and keeps the
// first few, each cut to a sensible length, as the log streams in.
class LogTally {
public:
    explicit LogTally(int lines_kept) : m_lines_kept(lines_kept) {}

    // False once the cap is reached: the rest is not read.
    bool Take(const std::string &chunk)
    {
        const size_t room = MAX_LOG_BYTES - m_bytes;
        const size_t taken = chunk.size() < room ? chunk.size() : room;
        for (size_t i = 0; i < taken; ++i) {
            if (chunk[i] == '\n')
                EndLine();
            else if (m_line.size() < MAX_LINE_KEPT)
                m_line += chunk[i];
        }
        m_bytes += taken;
        return m_bytes < MAX_LOG_BYTES;
    }

    void Finish(ChildOutcome *outcome)
    {
        if (!m_line.empty())
            EndLine();
        outcome->diagnostic_lines = m_lines;
        outcome->diagnostics = m_kept;
        outcome->log_capped = m_bytes >= MAX_LOG_BYTES;
    }

private:
    void EndLine()
    {
        if (!m_line.empty() && m_line.back() == '\r') // a Windows line end
            m_line.pop_back();
        if (++m_lines <= m_lines_kept)
            m_kept += m_line + "\n";
        m_line.clear();
    }

    int m_lines_kept;
    size_t m_bytes = 0;
    int m_lines = 0;
    std::string m_line;
    std::string m_kept;
};

// Both pipes read as far as they hold data now; true when anything came.
class Streams {
public:
    Streams(ChildProcess &child, int lines_kept) : m_child(child), m_tally(lines_kept) {}

    bool Pump(std::string *answer)
    {
        bool moved = false;
        if (m_log_open) {
            std::string chunk;
            const PipeState state = m_child.ReadLog(&chunk);
            moved = state == PipeState::DATA;
            if (state == PipeState::ENDED) {
                m_log_open = false;
            } else if (!m_tally.Take(chunk)) {
                m_child.CloseLog();
                m_log_open = false;
            }
        }
        if (m_answer_open) {
            const PipeState state = m_child.ReadAnswer(answer);
            moved = moved || state == PipeState::DATA;
            if (state == PipeState::ENDED || answer->size() > MAX_ANSWER_BYTES)
                m_answer_open = false;
        }
        return moved;
    }

    // What is left in the pipes once the child is gone.
    void DrainUntil(Clock::time_point deadline, std::string *answer)
    {
        while (Pump(answer) && Clock::now() < deadline) {
        }
    }

    void Finish(ChildOutcome *outcome) { m_tally.Finish(outcome); }

private:
    ChildProcess &m_child;
    LogTally m_tally;
    bool m_log_open = true;
    bool m_answer_open = true;
};

int MillisecondsLeft(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : left > LONGEST_WAIT_MS ? LONGEST_WAIT_MS : static_cast<int>(left);
}

std::string HungMessage(double timeout_seconds)
{
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", timeout_seconds);
    return std::string("hung: no answer within ") + seconds + " s, killed";
}

} // namespace

ChildOutcome RunInChild(const std::vector<std::string> &request, double timeout_seconds,
                        int lines_kept)
{
    ChildOutcome outcome;
    std::fflush(stdout);
    std::fflush(stderr);
    std::string why;
    const std::unique_ptr<ChildProcess> child = ChildProcess::Start(request, &why);
    if (!child) {
        outcome.failure = "could not start a child process: " + why;
        return outcome;
    }
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(timeout_seconds));
    Streams streams(*child, lines_kept);
    bool finished = false;
    for (;;) {
        const bool moved = streams.Pump(&outcome.answer);
        if (child->Ended()) {
            finished = true;
            break;
        }
        if (Clock::now() >= deadline)
            break;
        if (!moved)
            child->AwaitData(MillisecondsLeft(deadline));
    }
    if (!finished)
        child->Kill();
    // The diagnostics a killed child left are worth reading too, briefly.
    streams.DrainUntil(finished ? deadline : Clock::now() + std::chrono::seconds(1),
                       &outcome.answer);
    streams.Finish(&outcome);
    if (!finished) {
        outcome.failure = HungMessage(timeout_seconds);
        outcome.answer.clear();
        return outcome;
    }
    const std::string failure = child->Failure();
    if (failure.empty() && !outcome.answer.empty()) {
        outcome.completed = true;
        return outcome;
    }
    outcome.failure = failure.empty() ? "exited before it finished" : failure;
    outcome.answer.clear();
    return outcome;
}

bool IsChildProcess(int argc, char **argv)
{
    return argc >= 4 && std::strcmp(argv[1], CHILD_ARGUMENT) == 0;
}

void ServeAsChild(int argc, char **argv, const ChildWork &work)
{
    ConfineChild(argv[2]);
    const std::vector<std::string> request(argv + 4, argv + argc);
    std::string answer;
    try {
        answer = work(request);
    } catch (...) {
        EndChild(70); // an exception of the tool's own: reported as a failed exit
    }
    EndChild(SendAnswer(argv[3], answer) ? 0 : 71);
}

} // namespace modhost::tools
