/*
 * Holds the label, frame total and start time of a progress line; Update forwards to Draw and the
 * destructor to Finish, which both print nothing.
 */
#include "progress.h"

#include <utility>

namespace modhost::tools {

ProgressLine::ProgressLine(std::string label, int64_t total_frames, double sample_rate)
    : m_label(std::move(label)), m_total_frames(total_frames), m_sample_rate(sample_rate), m_enabled(false),
      m_started(Clock::now()), m_last_drawn(m_started)
{
}

ProgressLine::~ProgressLine() { Finish(); }

void ProgressLine::Update(int64_t frames_done) { Draw(frames_done); }

void ProgressLine::Draw(int64_t) {}

void ProgressLine::Finish() {}

} // namespace modhost::tools
