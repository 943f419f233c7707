// Reproducible test signals shared by the tests and the benchmarks: integer
// arithmetic and exactly rounded float steps only, so every build feeds the
// modules the very same samples. Also the bit-level view of outputs that the
// stored renderings are compared in.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace test_signals {

// Noise in [-1, 1).
inline float Noise(uint32_t n)
{
    uint32_t x = n * 2654435761u + 0x9E3779B9u;
    x ^= x >> 15;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    return static_cast<float>(x >> 8) * (1.0f / 8388608.0f) - 1.0f;
}

// A triangle between lo and hi with the given period: adjacent samples
// differ at nearly every position.
inline float Triangle(uint32_t n, uint32_t period, float lo, float hi)
{
    const uint32_t phase = n % period;
    const uint32_t half = period / 2;
    const uint32_t rising = phase < half ? phase : period - phase;
    return lo + (hi - lo) * (static_cast<float>(rising) / static_cast<float>(half));
}

// The bits of a sample, for comparisons that must not treat -0.0 as 0.0 or
// one NaN as another.
inline uint32_t Bits(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// FNV-1a over the bytes of every sample, low byte first.
inline uint64_t Hash(const std::vector<float> &samples)
{
    uint64_t hash = 14695981039346656037ull;
    for (float sample : samples) {
        const uint32_t bits = Bits(sample);
        for (int shift = 0; shift < 32; shift += 8) {
            hash ^= (bits >> shift) & 0xFFu;
            hash *= 1099511628211ull;
        }
    }
    return hash;
}

} // namespace test_signals
