// What the version-1 and version-2 drivers share: the budget that keeps each
// input quick, the loop that reads one operation after another for one of two
// instance slots, and the host actions both versions take alike.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "byte_program.h"
#include "shared_library.h"

namespace fuzz {

constexpr int32_t MAX_OPERATIONS = 2048;
constexpr int32_t SLOTS = 2;
// Each input stays quick, so a slow one is a finding (a hang), not a cost:
// at most this many opens (each builds tables) and samples processed.
constexpr int32_t MAX_OPENS = 12;
constexpr int64_t MAX_SAMPLES = 1 << 20;

// The host's records the module may fill; big enough for any of them.
struct Scratch {
    alignas(16) unsigned char bytes[256];
};

// The library beside the fuzzer; aborts when it cannot be loaded.
template <class Library>
const Library &LoadBeside(const std::string &file_name)
{
    std::string error;
    static std::unique_ptr<Library> library;
    library = Library::Load(modhost::ExecutableDir() + file_name, &error);
    if (!library) {
        std::fprintf(stderr, "fuzz: %s\n", error.c_str());
        std::abort();
    }
    return *library;
}

// Driver derives from SlotDriver<Driver, Slot> and gives it Make(slot), which
// fills m_slots[slot] (or leaves it empty), and Operate(slot, op) for op
// 0..127. Slot holds `instance`, `length` (samples in each of the host's
// buffers) and `pins` (buffers the host holds).
template <class Driver, class Slot>
class SlotDriver {
public:
    void Run()
    {
        Self().Make(0);
        for (int32_t done = 0; done < MAX_OPERATIONS && !m_p.Done(); ++done) {
            const uint8_t op = m_p.Byte();
            const int32_t slot = op >> 7;
            if (!m_slots[slot].instance) {
                if (m_opens >= MAX_OPENS)
                    return;
                Self().Make(slot);
                continue;
            }
            Self().Operate(m_slots[slot], op & 0x7F);
        }
    }

protected:
    explicit SlotDriver(ByteProgram &program) : m_p(program) {}

    void CountOpen() { ++m_opens; }
    // Counts one more open; false once the budget is spent.
    bool MayOpenAgain() { return ++m_opens <= MAX_OPENS; }

    int32_t PinIndex(const Slot &s)
    {
        if (m_p.Below(16) == 0)
            return m_p.Word();
        return static_cast<int32_t>(m_p.Below(static_cast<uint32_t>(s.pins + 4))) - 2;
    }

    void Process(Slot &s, int32_t count)
    {
        if (m_samples + count > MAX_SAMPLES)
            return;
        m_samples += count;
        s.instance->Process(count);
    }

    void ProcessPiece(Slot &s)
    {
        const int32_t start = static_cast<int32_t>(m_p.WideBelow(static_cast<uint32_t>(s.length)));
        int32_t count = 1 + static_cast<int32_t>(m_p.WideBelow(static_cast<uint32_t>(s.length - start)));
        if (m_p.Below(16) == 0)
            count = -static_cast<int32_t>(m_p.Below(3)); // no samples: a failed check
        if (m_samples + count > MAX_SAMPLES)
            return;
        m_samples += count;
        s.instance->ProcessPiece(start, count);
    }

    void ProcessBlocks(Slot &s)
    {
        const int32_t blocks = 1 + static_cast<int32_t>(m_p.Below(16));
        for (int32_t i = 0; i < blocks; ++i)
            Process(s, s.length);
    }

    // A new sample rate, or a raw block-size call with any other words.
    void SetRateOrBlockSize(Slot &s, int32_t set_block_size_opcode)
    {
        if (m_p.Below(2))
            s.instance->SetSampleRate(SampleRate(m_p));
        else
            s.instance->Dispatch(set_block_size_opcode, 0, m_p.Word(), 0, m_p.RawFloat());
    }

    ByteProgram &m_p;
    Slot m_slots[SLOTS];

private:
    Driver &Self() { return static_cast<Driver &>(*this); }

    int32_t m_opens = 0;
    int64_t m_samples = 0;
};

} // namespace fuzz
