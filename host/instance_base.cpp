/*
 * Asks a module for its plugs, holds the pin buffers and turns host actions into dispatcher calls.
 * The plug table is fetched on first need and cached, and buffers are shaped lazily through
 * EnsurePins from the pin count and block size. Open ties these together, so variables are filled
 * before the module sees MODOP_OPEN.
 */
#include "instance_base.h"

#include <algorithm>
#include <cstring>

#include "../se_sdk/se1_abi.h"
#include "../se_sdk2/se2_abi.h"
#include "stack_skew.h"

namespace modhost {

namespace {

// Bounds the plug query for a module that never answers no.
constexpr int32_t MAX_PLUGS_ASKED = 4096;

// The opcodes both versions share carry the same numbers.
constexpr bool Same(int a, int b) { return a == b; }
static_assert(Same(se1::MODOP_OPEN, se2::MODOP_OPEN) && Same(se1::MODOP_CLOSE, se2::MODOP_CLOSE) &&
              Same(se1::MODOP_SET_SAMPLE_RATE, se2::MODOP_SET_SAMPLE_RATE) &&
              Same(se1::MODOP_SET_BLOCK_SIZE, se2::MODOP_SET_BLOCK_SIZE) &&
              Same(se1::MODOP_RESUME, se2::MODOP_RESUME) && Same(se1::DT_FSAMPLE, se2::DT_FSAMPLE));

} // namespace

bool InstanceBase::SkewAllowed(int32_t stack_skew, std::string *error)
{
    if (stack_skew == 0 || StackSkewSupported())
        return true;
    if (error)
        *error = "a misaligned stack can only be given on 32-bit x86";
    return false;
}

// Asks for index 0, 1, 2 and so on until the first refusal, so plugs after a gap are not found.
// Each call asks again and replaces the cached table, so a pointer from Plug should not be kept
// across it.
std::vector<PlugInfo> InstanceBase::Plugs()
{
    static_assert(se1::MODOP_GET_PIN_PROPERTIES == GET_PIN_PROPERTIES &&
                  se2::MODOP_GET_PIN_PROPERTIES == GET_PIN_PROPERTIES);
    std::vector<PlugInfo> plugs;
    for (int32_t i = 0; i < MAX_PLUGS_ASKED; ++i) {
        PlugInfo plug;
        if (!DescribePlug(i, &plug))
            break;
        plug.index = i;
        plugs.push_back(std::move(plug));
    }
    m_plugs = plugs;
    // A separate flag, so a module with no plugs is not asked again each time.
    m_plugs_known = true;
    return plugs;
}

const PlugInfo *InstanceBase::Plug(int32_t index)
{
    if (!m_plugs_known)
        Plugs();
    if (index < 0 || index >= static_cast<int32_t>(m_plugs.size()))
        return nullptr;
    return &m_plugs[static_cast<size_t>(index)];
}

void InstanceBase::SetSampleRate(float rate)
{
    m_sample_rate = rate;
    Dispatch(se2::MODOP_SET_SAMPLE_RATE, 0, 0, 0, rate);
}

void InstanceBase::SetBlockSize(int32_t size)
{
    // Only the number changes here; buffers are asked to take the new length at the next
    // EnsurePins.
    m_block_size = size;
    Dispatch(se2::MODOP_SET_BLOCK_SIZE, 0, size, 0, 0);
}

void InstanceBase::EnsurePins()
{
    if (!m_plugs_known)
        Plugs();
    const size_t pins = PinsToHold();
    if (m_buffers.Shape(pins, m_block_size))
        PinsShaped(pins);
}

float *InstanceBase::Buffer(int32_t pin)
{
    EnsurePins();
    return m_buffers.Buffer(pin);
}

int32_t InstanceBase::BufferLength()
{
    EnsurePins();
    return m_buffers.Length();
}

void InstanceBase::FillInput(int32_t plug, float sample)
{
    EnsurePins();
    m_buffers.Fill(plug, sample);
}

void InstanceBase::Open()
{
    EnsurePins();
    for (const PlugInfo &plug : m_plugs) {
        if (plug.datatype == se2::DT_FSAMPLE && plug.variable) {
            float *buffer = Buffer(plug.index);
            // Copies the buffer's address, not its samples, into the module's variable.
            std::memcpy(plug.variable, &buffer, sizeof buffer);
        }
        PlaceDefault(plug);
    }
    m_buffers.Freeze();
    Dispatch(se2::MODOP_OPEN, 0, 0, 0, 0);
}

int32_t InstanceBase::Close()
{
    const int32_t answer = Dispatch(se2::MODOP_CLOSE, 0, 0, 0, 0);
    ForgetRecord();
    return answer;
}

void InstanceBase::Resume(uint32_t new_clock)
{
    // Set before the call, so requests noted during it carry the new clock.
    m_clock = new_clock;
    Dispatch(se2::MODOP_RESUME, 0, 0, 0, 0);
}

std::vector<HostRequestRecord> InstanceBase::RequestsWith(int32_t opcode) const
{
    return RequestsMatching(m_requests, opcode);
}

// Empty both for a pin out of range and for one with no state announced.
std::optional<int32_t> InstanceBase::AnnouncedState(int32_t pin) const
{
    if (pin < 0 || pin >= static_cast<int32_t>(m_announced.size()))
        return std::nullopt;
    return m_announced[static_cast<size_t>(pin)];
}

} // namespace modhost
