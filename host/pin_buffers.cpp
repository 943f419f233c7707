/*
 * Keeps one sample buffer per pin, all of equal length, and hands out raw pointers into them.
 */
#include "pin_buffers.h"

#include <algorithm>

namespace modhost {

// Returns true only when the buffers were rebuilt, which zeroes them and invalidates pointers from
// Buffer. Comparing the first length suffices, as all are assigned alike.
bool PinBuffers::Shape(size_t pins, int32_t block_size)
{
    const size_t length = static_cast<size_t>(std::clamp(block_size, 1, MAX_BUFFER_LENGTH));
    if (m_frozen || (m_buffers.size() == pins && (pins == 0 || m_buffers[0].size() == length)))
        return false;
    m_buffers.assign(pins, std::vector<float>(length, 0.0f));
    return true;
}

int32_t PinBuffers::Length() const
{
    return m_buffers.empty() ? 0 : static_cast<int32_t>(m_buffers[0].size());
}

float *PinBuffers::Buffer(int32_t pin)
{
    if (pin < 0 || static_cast<size_t>(pin) >= m_buffers.size())
        return nullptr;
    return m_buffers[static_cast<size_t>(pin)].data();
}

void PinBuffers::Fill(int32_t pin, float sample)
{
    if (float *buffer = Buffer(pin))
        std::fill(buffer, buffer + Length(), sample);
}

} // namespace modhost
