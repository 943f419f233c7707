// A stand-in for the host, for version-2 module libraries: loads one, creates
// instances through its exports, drives each only through its record, keeps
// the sample clock and the event queue, and answers and records every host
// request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../se_sdk2/se2_abi.h"
#include "pin_buffers.h"
#include "shared_library.h"

namespace modhost {

// A plug as the module described it, texts copied.
struct PlugInfo {
    int32_t index = 0;
    void *variable = nullptr;
    int32_t direction = 0;
    int32_t datatype = 0;
    std::string name;
    std::optional<std::string> default_value;
    std::optional<std::string> range_text;
    int32_t flags = 0;
};

// One request the module made of the host, with the clock at that moment.
struct HostRequestRecord {
    int32_t opcode;
    int32_t index;
    int32_t value;
    intptr_t ptr;
    float opt;
    uint32_t clock;
};

// The requests made with one opcode, in their order.
std::vector<HostRequestRecord> RequestsMatching(const std::vector<HostRequestRecord> &requests,
                                               int32_t opcode);

class V2Library {
public:
    // Null with *error naming the problem when the file is no version-2 library.
    static std::unique_ptr<V2Library> Load(const std::string &path, std::string *error);

    int32_t GetModuleProperties(int32_t index, se2::ModuleInfo *info) const;
    se2::HostModuleRecord *MakeModule(int32_t index, int32_t type, se2::SE2HostCallback callback,
                                      void *host_handle) const;
    const SharedLibrary &Library() const { return *m_library; }

private:
    std::unique_ptr<SharedLibrary> m_library;
    se2::SE2GetModulePropertiesFn m_get_module_properties = nullptr;
    se2::SE2MakeModuleFn m_make_module = nullptr;
};

struct V2Options {
    int32_t index = 0;
    int32_t type = 1;
    bool with_callback = true; // false: makeModule gets no host callback
    int32_t stack_skew = 0;    // 4, 8, 12: call every entry with a misaligned stack
};

class V2Instance {
public:
    // Null with *error set when makeModule refuses or hands back no valid record.
    static std::unique_ptr<V2Instance> Create(const V2Library &library, const V2Options &options,
                                              std::string *error);
    ~V2Instance(); // closes the module if it is still there
    V2Instance(const V2Instance &) = delete;
    V2Instance &operator=(const V2Instance &) = delete;

    se2::HostModuleRecord *Record() const { return m_record; }
    bool IsClosed() const { return m_record == nullptr; }

    // A raw dispatcher call through the record.
    int32_t Dispatch(int32_t opcode, int32_t index, int32_t value, intptr_t ptr, float opt);

    // The plug descriptions, asked from index 0 until the module answers no.
    std::vector<PlugInfo> Plugs();
    void SetSampleRate(float rate);
    void SetBlockSize(int32_t size);

    // Host pins: as many as the module has plugs unless set before Open.
    void SetPinCount(int32_t count) { m_pin_count = count; }
    int32_t PinCount() const { return m_pin_count; }
    void SetConnected(int32_t pin, bool connected);

    // Writes every plug's value into its variable (buffer addresses for
    // sample plugs, defaults for the others, inputs filled with their default
    // sample), then MODOP_OPEN.
    void Open();
    // MODOP_CLOSE; answers the module's answer. The record is gone afterwards.
    int32_t Close();

    // The host's buffer of a pin: block-size samples, kept for the instance's life.
    float *Buffer(int32_t pin);
    // Writes a value into a plug's variable, by the plug's datatype.
    void SetListValue(int32_t plug, int16_t value);
    void SetWordValue(int32_t plug, int32_t value);
    void SetFlagValue(int32_t plug, bool value);
    // Every sample of an input plug's buffer.
    void FillInput(int32_t plug, float sample);

    // Runs one block of `count` samples (at most the block size): due events
    // are handed to the module when the clock reaches them and the block is
    // cut there.
    void Process(int32_t count);
    // The same from buffer index `start` on: the rest of a buffer whose first
    // `start` samples an earlier call made, the block starting `start`
    // samples before the clock.
    void ProcessFrom(int32_t start, int32_t count);
    // Calls the record's process entry once, as it stands, with no cutting.
    void ProcessPiece(int32_t start, int32_t count);
    // Hands one event to the module's event entry now.
    void DeliverEvent(const se2::SeEvent &event);
    // Puts an event into the host's queue, as HOSTOP_ADD_EVENT does: Process
    // hands it over when the clock reaches it and cuts the block there.
    void QueueEvent(const se2::SeEvent &event) { AddEvent(event); }

    uint32_t Clock() const { return m_clock; }
    void SetClock(uint32_t clock) { m_clock = clock; }

    const std::vector<HostRequestRecord> &Requests() const { return m_requests; }
    std::vector<HostRequestRecord> RequestsWith(int32_t opcode) const;
    void ClearRequests() { m_requests.clear(); }
    const std::vector<se2::SeEvent> &PendingEvents() const { return m_pending; }
    // Last state announced for a pin with HOSTOP_SET_PIN_STATUS, if any.
    std::optional<int32_t> AnnouncedState(int32_t pin) const;

private:
    V2Instance() = default;
    static intptr_t SE2_CALL Callback(se2::HostModuleRecord *record, int32_t opcode,
                                      int32_t index, int32_t value, intptr_t ptr, float opt);
    intptr_t Answer(int32_t opcode, int32_t index, int32_t value, intptr_t ptr);
    void EnsurePins();
    void AddEvent(const se2::SeEvent &event);
    void DeliverDueEvents();
    const PlugInfo *Plug(int32_t index);

    se2::HostModuleRecord *m_record = nullptr;
    int32_t m_stack_skew = 0;
    float m_sample_rate = 44100.0f;
    int32_t m_block_size = 1024;
    int32_t m_pin_count = -1;
    uint32_t m_clock = 0;
    uint32_t m_block_start = 0;
    std::vector<PlugInfo> m_plugs;
    bool m_plugs_known = false;
    PinBuffers m_buffers;
    std::vector<bool> m_connected;
    std::vector<std::optional<int32_t>> m_announced;
    std::vector<se2::SeEvent> m_pending;
    std::vector<HostRequestRecord> m_requests;
};

} // namespace modhost
