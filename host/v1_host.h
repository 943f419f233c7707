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
#include "instance_base.h"
#include "shared_library.h"

namespace modhost {

class V1Library : public ModuleLibrary {
public:
    // Null with *error naming the problem when the file is no version-1 library.
    static std::unique_ptr<V1Library> Load(const std::string &path, std::string *error);

    // Calls `main`; with a stack skew (32-bit x86 only) through CallSkewed.
    se1::HostModuleRecord *Main(se1::SE1HostCallback callback, int32_t stack_skew = 0) const;
    const SharedLibrary &Library() const { return *m_library; }

    int32_t Version() const override { return 1; }
    std::vector<std::string> Exports() const override { return {"main"}; }
    std::string NoDescription() const override { return "the module gives no module properties"; }
    const void *EntryPoint() const override { return m_library->Symbol("main"); }
    std::unique_ptr<ModuleInstance> NewInstance(std::string *error) const override;

private:
    std::unique_ptr<SharedLibrary> m_library;
    se1::SE1MainFn m_main = nullptr;
};

struct V1Options {
    bool with_callback = true; // false: main gets no host callback
    int32_t stack_skew = 0;    // 4, 8, 12: call every entry with a misaligned stack
};

// The module's texts as MODOP_GET_MODULE_PROPERTIES gave them, copied; null
// where the module left a word empty (interface_version stays null).
using V1ModuleTexts = ModuleTexts;

// A value the module handed back with HOSTOP_DELIVER_PIN_VALUE.
struct DeliveredValue {
    int32_t pin;
    int32_t value;
    uint32_t clock;
};

// An event record as the host fills one for MODOP_ADD_EVENT; `next` stays null.
se1::SeEvent V1Event(uint32_t time_stamp, int32_t kind, int32_t param1 = 0, int32_t param2 = 0,
                     intptr_t ptr_param = 0);

// Version 1's ways over InstanceBase: a plug description word the module did
// not write shows as null (texts) or 0; a pin count set is reported as it
// stands, a negative one included, while every plug keeps a buffer; open
// fills input buffers with their plugs' default samples, and the other
// variables are the module's, their values delivered with status events
// (SendInitialStatus); events go to the module ahead of their time, and a
// block runs whole, the module cutting it at its events.
class V1Instance : public InstanceBase {
public:
    // Null with *error set when main creates nothing or hands back no valid record.
    static std::unique_ptr<V1Instance> Create(const V1Library &library, const V1Options &options,
                                              std::string *error);
    ~V1Instance() override; // closes the module if it is still there
    V1Instance(const V1Instance &) = delete;
    V1Instance &operator=(const V1Instance &) = delete;

    se1::HostModuleRecord *Record() const { return m_record; }
    int32_t Version() const override { return 1; }
    bool IsClosed() const override { return m_record == nullptr; }

    // A raw dispatcher call through the record.
    int32_t Dispatch(int32_t opcode, int32_t index, int32_t value, intptr_t ptr,
                     float opt) override;

    // Null when the module answers no.
    std::optional<V1ModuleTexts> ModuleProperties();
    std::optional<ModuleTexts> Describe() override { return ModuleProperties(); }
    bool ReportsNegativePinCounts() const override { return true; }

    // Sample plugs get the value in their buffer, the others with their
    // first status (SetStatusValue).
    void SetValue(const PlugInfo &plug, const PlugValue &value) override;
    // Writes nothing: the value travels with its status event.
    bool WriteValue(const PlugInfo &, int32_t) override { return true; }
    std::optional<int32_t> HeldListValue(const PlugInfo &) const override { return std::nullopt; }

    // Hands a copy of `event` to the module (MODOP_ADD_EVENT). The host's
    // record is overwritten right after, so a module that kept it instead of
    // copying it reads garbage.
    void QueueEvent(const se1::SeEvent &event);
    // An EVENT_PIN_STATUS: param1 state, param2 value, ptr_param pin index.
    void QueueStatus(int32_t pin, int32_t state, int32_t value, uint32_t time_stamp) override;
    void SendNow(const HostEvent &event) override;
    bool HandsEventsAhead() const override { return true; }
    bool TakesEventsFor(int32_t) override { return true; }
    uint32_t StampFor(int32_t offset) const override
    {
        return m_clock + static_cast<uint32_t>(offset);
    }
    // The state SendInitialStatus gives a plug: streaming or static.
    void SetStreaming(int32_t plug, bool streaming) override;
    // The value SendInitialStatus gives a plug instead of its default.
    void SetStatusValue(int32_t plug, int32_t value);
    // A status event at the current clock for every plug that is not an
    // output, with its state and value (list index for DT_LIST plugs, the
    // default for the others unless SetStatusValue gave one).
    void SendInitialStatus() override;
    bool IsEventListEmpty();

    // At most the buffer length from `start` on; the clock advances by count.
    void ProcessFrom(int32_t start, int32_t count) override;
    // Calls the record's process entry once, as it stands; the clock stays.
    void ProcessPiece(int32_t start, int32_t count);
    void ProcessWithValues(int32_t count, const std::vector<TimedValue> &values) override;

    // HOSTOP_SLEEP (SleepRequests counts them; ClearRequests does not reset it).
    bool AsksToSleep(const HostRequestRecord &request) const override
    {
        return request.opcode == se1::HOSTOP_SLEEP;
    }
    const std::vector<DeliveredValue> &DeliveredValues() const { return m_delivered; }

    // The callback the host hands to `main`: answers for the instance that
    // owns the record it is called with, and 0 for any other record.
    static se1::SE1HostCallback HostCallback();

private:
    V1Instance() : InstanceBase(0) {}
    static int32_t SE1_CALL Callback(se1::HostModuleRecord *record, int32_t opcode, int32_t index,
                                     int32_t value, intptr_t ptr, float opt);
    int32_t Answer(int32_t opcode, int32_t index, int32_t value, intptr_t ptr);
    bool DescribePlug(int32_t index, PlugInfo *plug) override;
    size_t PinsToHold() override;
    void PlaceDefault(const PlugInfo &plug) override;
    void ForgetRecord() override;
    int32_t InitialValue(const PlugInfo &plug) const;

    se1::HostModuleRecord *m_record = nullptr;
    std::map<int32_t, bool> m_streaming;
    std::map<int32_t, int32_t> m_status_values;
    se1::SeEvent m_event_record = {}; // the host's record handed over with MODOP_ADD_EVENT
    std::vector<DeliveredValue> m_delivered;
};

} // namespace modhost
