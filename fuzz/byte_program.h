// Reads a fuzzer's input as a program: one value after another, each taken
// from the next bytes. Past the end every read answers 0, so any input is a
// complete program.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace fuzz {

class ByteProgram {
public:
    ByteProgram(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}

    bool Done() const { return m_position >= m_size; }

    uint8_t Byte() { return Done() ? 0 : m_data[m_position++]; }

    uint16_t U16()
    {
        const uint16_t low = Byte();
        return static_cast<uint16_t>(low | (Byte() << 8));
    }

    uint32_t U32()
    {
        const uint32_t low = U16();
        return low | (static_cast<uint32_t>(U16()) << 16);
    }

    int32_t I32() { return static_cast<int32_t>(U32()); }

    // 0 .. limit-1; 0 for a limit of 0.
    uint32_t Below(uint32_t limit) { return limit == 0 ? 0 : Byte() % limit; }
    uint32_t WideBelow(uint32_t limit) { return limit == 0 ? 0 : U16() % limit; }

    // Any float's bits.
    float RawFloat()
    {
        const uint32_t bits = U32();
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    // A sample: mostly the values that hurt (zeros, limits, non-numbers,
    // subnormals), sometimes a small ordinary number, sometimes any bits.
    float Sample()
    {
        const uint8_t choice = Byte();
        if (choice < 128)
            return SpecialFloat(choice);
        if (choice < 192)
            return static_cast<float>(static_cast<int8_t>(Byte())) / 64.0f;
        return RawFloat();
    }

    // A 32-bit word that is often near zero, sometimes at its limits, sometimes any.
    int32_t Word()
    {
        const uint8_t choice = Byte();
        if (choice < 96)
            return static_cast<int32_t>(choice) - 16;
        if (choice < 112)
            return SPECIAL_WORDS[choice % (sizeof SPECIAL_WORDS / sizeof SPECIAL_WORDS[0])];
        return I32();
    }

private:
    static float SpecialFloat(uint8_t choice)
    {
        constexpr float nan = std::numeric_limits<float>::quiet_NaN();
        constexpr float inf = std::numeric_limits<float>::infinity();
        constexpr float min_normal = std::numeric_limits<float>::min();
        constexpr float subnormal = std::numeric_limits<float>::denorm_min();
        constexpr float biggest = std::numeric_limits<float>::max();
        const float values[] = {
            0.0f,       -0.0f,       1.0f,       -1.0f,      0.5f,       0.1f,      0.01f,
            0.001f,     -0.1f,       2.0f,       10.0f,      100.0f,     4.41f,     44.1f,
            1e30f,      -1e30f,      inf,        -inf,       nan,        -nan,      min_normal,
            -min_normal, subnormal,  -subnormal, biggest,    -biggest,   0.099999f, 0.1000001f,
            1.0e-7f,    3.0f,        0.3f,       1000.0f,    20000.0f,   2205.0f,   4410.0f,
            9.0f,       36.0f,       -36.0f,     1e9f,       -2.0f,      0.999f,    1.001f,
        };
        return values[choice % (sizeof values / sizeof values[0])];
    }

    static constexpr int32_t SPECIAL_WORDS[] = {
        INT32_MIN, INT32_MAX, INT32_MIN + 1, INT32_MAX - 1, 0x10000, 0x7FFF, 0x8000, -0x8000,
        0xFFFF,    0x10002,   1 << 20,       -(1 << 20),
    };

    const uint8_t *m_data;
    size_t m_size;
    size_t m_position = 0;
};

// A sample rate as a host may set one: common rates, the bad ones, or any
// float. Rates whose LFO sine table would take hundreds of megabytes only slow
// the run down and find nothing the huge ones do not: they become 1e9.
inline float SampleRate(ByteProgram &p)
{
    // Small rates lead: the LFO's table costs ten entries per unit of rate.
    const float rates[] = {8000.0f,   1000.0f,  100.0f,    11025.0f, 44100.0f, 48000.0f,
                           22050.0f,  96000.0f, 192000.0f, 0.0f,     -44100.0f, 1e9f,
                           1.0f,      3.0f,     0.5f,      std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity()};
    const uint8_t choice = p.Byte();
    if (choice < 200)
        return rates[choice % (sizeof rates / sizeof rates[0])];
    const float rate = p.RawFloat();
    return rate > 400000.0f && rate < 1e8f ? 1e9f : rate;
}

// A block size for the host's buffers: small ones, the usual ones, and up to 4096.
inline int32_t BlockSize(ByteProgram &p)
{
    const int32_t sizes[] = {1, 2, 3, 7, 64, 100, 1000, 1024, 4096};
    const uint8_t choice = p.Byte();
    if (choice < 200)
        return sizes[choice % (sizeof sizes / sizeof sizes[0])];
    return 1 + static_cast<int32_t>(p.U16() % 4096);
}

} // namespace fuzz
