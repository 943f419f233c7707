// A progress report for long renders, on stderr only when a person watches it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace modhost::tools {

// A one-line progress report on stderr ("render: 42% (1.3 s of 3.0 s)" or similar), shown only when stderr is a
// terminal and only once the work has taken longer than one second; erased by Finish() or the destructor.
class ProgressLine {
public:
    ProgressLine(std::string label, int64_t total_frames, double sample_rate);
    ~ProgressLine();
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    void Update(int64_t frames_done); // cheap; call it once per block
    void Finish();

private:
    using Clock = std::chrono::steady_clock;

    void Draw(int64_t frames_done);

    std::string m_label;
    int64_t m_total_frames;
    double m_sample_rate;
    bool m_enabled;
    bool m_shown = false;
    Clock::time_point m_started;
    Clock::time_point m_last_drawn;
};

} // namespace modhost::tools
