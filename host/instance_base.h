// What the version-1 and version-2 stand-in hosts do alike for an instance:
// the plug table, rate and block size, the pin buffers, plug defaults at
// open, the clock and the record of host requests. Each version adds how its
// record is called and how values, states and events reach the module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "module_instance.h"
#include "pin_buffers.h"

namespace modhost {

class InstanceBase : public ModuleInstance {
public:
    // A raw dispatcher call through the record.
    virtual int32_t Dispatch(int32_t opcode, int32_t index, int32_t value, intptr_t ptr,
                             float opt) = 0;

    std::vector<PlugInfo> Plugs() override;
    void SetSampleRate(float rate) override;
    void SetBlockSize(int32_t size) override;
    // A count set is reported as it stands where the version allows it.
    void SetPinCount(int32_t count) override
    {
        m_pin_count = count;
        m_pin_count_set = true;
    }
    int32_t PinCount() const override { return m_pin_count; }
    // Writes each sample plug's buffer address into its variable and puts
    // every default the version's host places (PlaceDefault), then MODOP_OPEN.
    void Open() override;
    int32_t Close() override;

    float *Buffer(int32_t pin) override;
    int32_t BufferLength() override;
    void FillInput(int32_t plug, float sample) override;

    void Resume(uint32_t new_clock) override;
    void Process(int32_t count) override { ProcessFrom(0, count); }
    uint32_t Clock() const override { return m_clock; }

    const std::vector<HostRequestRecord> &Requests() const override { return m_requests; }
    std::vector<HostRequestRecord> RequestsWith(int32_t opcode) const;
    void ClearRequests() override { m_requests.clear(); }
    int32_t SleepRequests() const override { return m_sleep_requests; }
    // Last state announced for a pin with HOSTOP_SET_PIN_STATUS, if any.
    std::optional<int32_t> AnnouncedState(int32_t pin) const;

protected:
    explicit InstanceBase(int32_t default_pin_count) : m_pin_count(default_pin_count) {}

    // Null, with *error set, unless the stack skew can be given here.
    static bool SkewAllowed(int32_t stack_skew, std::string *error);

    // One plug description asked of the module; false when it answers no.
    virtual bool DescribePlug(int32_t index, PlugInfo *plug) = 0;
    // MODOP_GET_PIN_PROPERTIES (the same opcode in both versions) into the
    // version's `description`, as the caller prepared it, copied into *plug
    // with `text` reading each text word; false when the module answers no.
    template <class Description, class TextOf>
    bool AskPlug(int32_t index, Description &description, TextOf text, PlugInfo *plug)
    {
        if (Dispatch(GET_PIN_PROPERTIES, index, 0, reinterpret_cast<intptr_t>(&description), 0) == 0)
            return false;
        plug->variable = description.variable;
        plug->direction = description.direction;
        plug->datatype = description.datatype;
        plug->name = text(description.name).value_or("");
        plug->default_value = text(description.default_value);
        plug->range_text = text(description.range_text);
        return true;
    }
    static constexpr int32_t GET_PIN_PROPERTIES = 6;
    // Settles the pin count and answers how many pins get a buffer.
    virtual size_t PinsToHold() = 0;
    // The pin state kept beside buffers made anew for `pins` pins.
    virtual void PinsShaped(size_t pins) { m_announced.resize(pins); }
    // A plug's default put in place before open, as the version's host does.
    virtual void PlaceDefault(const PlugInfo &plug) = 0;
    // The record is gone: after MODOP_CLOSE.
    virtual void ForgetRecord() = 0;

    void EnsurePins();
    const PlugInfo *Plug(int32_t index);
    // A request the module made, with the clock now.
    void NoteRequest(int32_t opcode, int32_t index, int32_t value, intptr_t ptr, float opt)
    {
        m_requests.push_back({opcode, index, value, ptr, opt, m_clock});
    }

    int32_t m_stack_skew = 0;
    float m_sample_rate = 44100.0f;
    int32_t m_block_size = 1024;
    int32_t m_pin_count;
    bool m_pin_count_set = false;
    uint32_t m_clock = 0;
    std::vector<PlugInfo> m_plugs;
    bool m_plugs_known = false;
    PinBuffers m_buffers;
    std::vector<std::optional<int32_t>> m_announced;
    std::vector<HostRequestRecord> m_requests;
    int32_t m_sleep_requests = 0;
};

} // namespace modhost
