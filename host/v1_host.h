// A stand-in for the host, for version-1 module libraries: loads one, creates
// instances through `main`, drives each only through its record, hands events
// over ahead of time as the version-1 host does, and answers and records every
// host request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../se_sdk/se1_abi.h"
#include "pin_buffers.h"
#include "shared_library.h"
#include "v2_host.h"

namespace modhost {

class V1Library {
public:
    // Null with *error naming the problem when the file is no version-1 library.
    static std::unique_ptr<V1Library> Load(const std::string &path, std::string *error);

    // Calls `main`; with a stack skew (32-bit x86 only) through CallSkewed.
    se1::HostModuleRecord *Main(se1::SE1HostCallback callback, int32_t stack_skew = 0) const;
    const SharedLibrary &Library() const { return *m_library; }

private:
    std::unique_ptr<SharedLibrary> m_library;
    se1::SE1MainFn m_main = nullptr;
};

struct V1Options {
    bool with_callback = true; // false: main gets no host callback
    int32_t stack_skew = 0;    // 4, 8, 12: call every entry with a misaligned stack
};

// The module's texts as MODOP_GET_MODULE_PROPERTIES gave them, copied; null
// where the module left a word empty.
struct V1ModuleTexts {
    std::optional<std::string> name;
    std::optional<std::string> unique_id;
    std::optional<std::string> about_text;
};

// A value the module handed back with HOSTOP_DELIVER_PIN_VALUE.
struct DeliveredValue {
    int32_t pin;
    int32_t value;
    uint32_t clock;
};

// An event record as the host fills one for MODOP_ADD_EVENT; `next` stays null.
se1::SeEvent V1Event(uint32_t time_stamp, int32_t kind, int32_t param1 = 0, int32_t param2 = 0,
                     intptr_t ptr_param = 0);

class V1Instance {
public:
    // Null with *error set when main creates nothing or hands back no valid record.
    static std::unique_ptr<V1Instance> Create(const V1Library &library, const V1Options &options,
                                              std::string *error);
    ~V1Instance(); // closes the module if it is still there
    V1Instance(const V1Instance &) = delete;
    V1Instance &operator=(const V1Instance &) = delete;

    se1::HostModuleRecord *Record() const { return m_record; }
    bool IsClosed() const { return m_record == nullptr; }

    // A raw dispatcher call through the record.
    int32_t Dispatch(int32_t opcode, int32_t index, int32_t value, intptr_t ptr, float opt);

    // Null when the module answers no.
    std::optional<V1ModuleTexts> ModuleProperties();
    // The plug descriptions, asked from index 0 until the module answers no.
    // A word the module did not write shows as null (texts) or 0.
    std::vector<PlugInfo> Plugs();
    void SetSampleRate(float rate);
    void SetBlockSize(int32_t size);

    // Host pins: as many as the module has plugs unless set before Open. A
    // count set is reported as it stands, a negative one included.
    void SetPinCount(int32_t count)
    {
        m_pin_count = count;
        m_pin_count_set = true;
    }
    int32_t PinCount() const { return m_pin_count; }

    // Writes each sample plug's buffer address into its variable and fills
    // input buffers with the plug's default sample, then MODOP_OPEN. Other
    // variables are the module's: version 1 delivers their values through
    // status events (SendInitialStatus).
    void Open();
    // MODOP_CLOSE; answers the module's answer. The record is gone afterwards.
    int32_t Close();

    // The host's buffer of a pin: block-size samples, kept for the instance's life.
    float *Buffer(int32_t pin);
    int32_t BufferLength();
    // Every sample of a plug's buffer.
    void FillInput(int32_t plug, float sample);

    // Hands a copy of `event` to the module (MODOP_ADD_EVENT). The host's
    // record is overwritten right after, so a module that kept it instead of
    // copying it reads garbage.
    void QueueEvent(const se1::SeEvent &event);
    // An EVENT_PIN_STATUS: param1 state, param2 value, ptr_param pin index.
    void QueueStatus(int32_t pin, int32_t state, int32_t value, uint32_t time_stamp);
    // The state SendInitialStatus gives a plug: streaming or static.
    void SetStreaming(int32_t plug, bool streaming);
    // The value SendInitialStatus gives a plug instead of its default.
    void SetStatusValue(int32_t plug, int32_t value);
    // A status event at the current clock for every plug that is not an
    // output, with its state and value (list index for DT_LIST plugs, the
    // default for the others unless SetStatusValue gave one).
    void SendInitialStatus();
    bool IsEventListEmpty();
    // Sets the host clock and lets the module re-read it (MODOP_RESUME).
    void Resume(uint32_t new_clock);

    // One block of `count` samples (at most the buffer length) from buffer
    // index 0; the module cuts it at its events. The clock advances by count.
    void Process(int32_t count);
    // The same from buffer index `start` on, as a host calls for the rest of
    // a buffer that an earlier call began.
    void ProcessFrom(int32_t start, int32_t count);
    // Calls the record's process entry once, as it stands; the clock stays.
    void ProcessPiece(int32_t start, int32_t count);

    uint32_t Clock() const { return m_clock; }

    const std::vector<HostRequestRecord> &Requests() const { return m_requests; }
    std::vector<HostRequestRecord> RequestsWith(int32_t opcode) const;
    void ClearRequests() { m_requests.clear(); }
    // Last state announced for a pin with HOSTOP_SET_PIN_STATUS, if any.
    std::optional<int32_t> AnnouncedState(int32_t pin) const;
    // HOSTOP_SLEEP requests so far (ClearRequests does not reset it).
    int32_t SleepRequests() const { return m_sleep_requests; }
    const std::vector<DeliveredValue> &DeliveredValues() const { return m_delivered; }

    // The callback the host hands to `main`: answers for the instance that
    // owns the record it is called with, and 0 for any other record.
    static se1::SE1HostCallback HostCallback();

private:
    V1Instance() = default;
    static int32_t SE1_CALL Callback(se1::HostModuleRecord *record, int32_t opcode, int32_t index,
                                     int32_t value, intptr_t ptr, float opt);
    int32_t Answer(int32_t opcode, int32_t index, int32_t value, intptr_t ptr);
    void EnsurePins();
    const PlugInfo *Plug(int32_t index);
    int32_t InitialValue(const PlugInfo &plug) const;

    se1::HostModuleRecord *m_record = nullptr;
    int32_t m_stack_skew = 0;
    float m_sample_rate = 44100.0f;
    int32_t m_block_size = 1024;
    int32_t m_pin_count = 0;
    bool m_pin_count_set = false;
    uint32_t m_clock = 0;
    std::vector<PlugInfo> m_plugs;
    bool m_plugs_known = false;
    PinBuffers m_buffers;
    std::vector<std::optional<int32_t>> m_announced;
    std::map<int32_t, bool> m_streaming;
    std::map<int32_t, int32_t> m_status_values;
    se1::SeEvent m_event_record = {}; // the host's record handed over with MODOP_ADD_EVENT
    std::vector<HostRequestRecord> m_requests;
    std::vector<DeliveredValue> m_delivered;
    int32_t m_sleep_requests = 0;
};

} // namespace modhost
