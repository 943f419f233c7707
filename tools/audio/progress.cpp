#include "progress.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <utility>

namespace modhost::tools {

namespace {

// Quick renders say nothing; long ones are redrawn a few times a second.
constexpr std::chrono::milliseconds SHOW_AFTER{1000};
constexpr std::chrono::milliseconds REDRAW_EVERY{200};

// A terminal that takes the line's "\r" and "erase to the end of the line".
// A Windows console is asked to read such sequences (it can since Windows
// 10); one that cannot, or a pipe, shows no progress.
bool StderrIsTerminal()
{
#ifdef _WIN32
    HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode))
        return false;
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
    return isatty(STDERR_FILENO) == 1;
#endif
}

} // namespace

ProgressLine::ProgressLine(std::string label, int64_t total_frames, double sample_rate)
    : m_label(std::move(label)), m_total_frames(total_frames), m_sample_rate(sample_rate),
      m_enabled(total_frames > 0 && sample_rate > 0.0 && StderrIsTerminal()),
      m_started(Clock::now()), m_last_drawn(m_started)
{
}

ProgressLine::~ProgressLine() { Finish(); }

void ProgressLine::Update(int64_t frames_done)
{
    if (!m_enabled)
        return;
    const Clock::time_point now = Clock::now();
    if (now - m_started < SHOW_AFTER || (m_shown && now - m_last_drawn < REDRAW_EVERY))
        return;
    m_last_drawn = now;
    Draw(frames_done);
}

void ProgressLine::Draw(int64_t frames_done)
{
    const int64_t done = std::clamp<int64_t>(frames_done, 0, m_total_frames);
    const int percent = static_cast<int>(done * 100 / m_total_frames);
    // \r and "erase to the end of the line": the line is rewritten in place.
    std::fprintf(stderr, "\r\033[K%s: %d%% (%.1f s of %.1f s)", m_label.c_str(), percent,
                 static_cast<double>(done) / m_sample_rate,
                 static_cast<double>(m_total_frames) / m_sample_rate);
    std::fflush(stderr);
    m_shown = true;
}

void ProgressLine::Finish()
{
    if (m_shown) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
    m_shown = false;
    m_enabled = false;
}

} // namespace modhost::tools
