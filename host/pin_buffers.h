// The stand-in host's sample buffers: one per pin, block-size samples each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace modhost {

// The largest buffer the host keeps per pin.
constexpr int32_t MAX_BUFFER_LENGTH = 1 << 20;

class PinBuffers {
public:
    // Makes `pins` zeroed buffers of `block_size` samples (held to
    // 1 .. MAX_BUFFER_LENGTH), unless frozen or already of that shape.
    // Answers whether they were made anew.
    bool Shape(size_t pins, int32_t block_size);
    // The module holds the addresses from open on: they never move again.
    void Freeze() { m_frozen = true; }

    size_t Count() const { return m_buffers.size(); }
    // Samples per buffer; 0 with no buffers.
    int32_t Length() const;
    // Null for a pin without a buffer.
    float *Buffer(int32_t pin);
    // Every sample of a pin's buffer; nothing for a pin without one.
    void Fill(int32_t pin, float sample);

private:
    std::vector<std::vector<float>> m_buffers;
    bool m_frozen = false;
};

} // namespace modhost
