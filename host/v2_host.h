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
#include "instance_base.h"
#include "shared_library.h"

namespace modhost {

class V2Library : public ModuleLibrary {
public:
    // Null with *error naming the problem when the file is no version-2 library.
    static std::unique_ptr<V2Library> Load(const std::string &path, std::string *error);

    int32_t GetModuleProperties(int32_t index, se2::ModuleInfo *info) const;
    se2::HostModuleRecord *MakeModule(int32_t index, int32_t type, se2::SE2HostCallback callback,
                                      void *host_handle) const;
    const SharedLibrary &Library() const { return *m_library; }

    int32_t Version() const override { return 2; }
    std::vector<std::string> Exports() const override
    {
        return {"getModuleProperties", "makeModule"};
    }
    std::string NoDescription() const override { return "getModuleProperties describes no module 0"; }
    const void *EntryPoint() const override { return m_library->Symbol("makeModule"); }
    std::unique_ptr<ModuleInstance> NewInstance(std::string *error) const override;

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

// Version 2's ways over InstanceBase: the host holds as many pins as it is
// told (one per plug unless set; a negative count stands for that), writes
// every plug's value into its variable (defaults at open, changes between
// process calls), keeps the events in its own queue and hands each over when
// the clock reaches it, cutting the block there.
class V2Instance : public InstanceBase {
public:
    // Null with *error set when makeModule refuses or hands back no valid record.
    static std::unique_ptr<V2Instance> Create(const V2Library &library, const V2Options &options,
                                              std::string *error);
    ~V2Instance() override; // closes the module if it is still there
    V2Instance(const V2Instance &) = delete;
    V2Instance &operator=(const V2Instance &) = delete;

    se2::HostModuleRecord *Record() const { return m_record; }
    int32_t Version() const override { return 2; }
    bool IsClosed() const override { return m_record == nullptr; }

    // A raw dispatcher call through the record.
    int32_t Dispatch(int32_t opcode, int32_t index, int32_t value, intptr_t ptr,
                     float opt) override;
    // From the library's getModuleProperties for module 0.
    std::optional<ModuleTexts> Describe() override;

    bool ReportsNegativePinCounts() const override { return false; }
    void SetConnected(int32_t pin, bool connected);

    // Samples per buffer; with no pins, the block size as the host holds it.
    int32_t BufferLength() override;
    // Writes a value into a plug's variable, by the plug's datatype.
    void SetListValue(int32_t plug, int16_t value);
    void SetWordValue(int32_t plug, int32_t value);
    void SetFlagValue(int32_t plug, bool value);
    // Sample plugs get the value in their buffer, the others in their variable.
    void SetValue(const PlugInfo &plug, const PlugValue &value) override;
    // The variable of a list, word or flag plug the host holds a pin for.
    bool WriteValue(const PlugInfo &plug, int32_t value) override;
    std::optional<int32_t> HeldListValue(const PlugInfo &plug) const override;

    // From buffer index `start` on (the block starting `start` samples
    // before the clock): due events are handed to the module when the clock
    // reaches them and the block is cut there.
    void ProcessFrom(int32_t start, int32_t count) override;
    // Calls the record's process entry once, as it stands, with no cutting.
    void ProcessPiece(int32_t start, int32_t count);
    void ProcessWithValues(int32_t count, const std::vector<TimedValue> &values) override;
    // Hands one event to the module's event entry now.
    void DeliverEvent(const se2::SeEvent &event);
    // Puts an event into the host's queue, as HOSTOP_ADD_EVENT does: Process
    // hands it over when the clock reaches it and cuts the block there.
    void QueueEvent(const se2::SeEvent &event) { AddEvent(event); }
    void QueueStatus(int32_t pin, int32_t state, int32_t value, uint32_t time_stamp) override;
    void SendNow(const HostEvent &event) override;
    bool HandsEventsAhead() const override { return false; }
    // Only for a pin the host holds.
    bool TakesEventsFor(int32_t pin) override { return pin < PinCount(); }
    uint32_t StampFor(int32_t) const override { return m_clock; }
    // SendInitialStatus delivers a streaming status for each plug marked
    // streaming, in the order they were marked; the others start static.
    void SetStreaming(int32_t plug, bool streaming) override;
    void SendInitialStatus() override;

    void SetClock(uint32_t clock) { m_clock = clock; }

    const std::vector<se2::SeEvent> &PendingEvents() const { return m_pending; }
    // A version-2 module cannot ask to sleep.
    bool AsksToSleep(const HostRequestRecord &) const override { return false; }

private:
    V2Instance() : InstanceBase(-1) {}
    static intptr_t SE2_CALL Callback(se2::HostModuleRecord *record, int32_t opcode,
                                      int32_t index, int32_t value, intptr_t ptr, float opt);
    intptr_t Answer(int32_t opcode, int32_t index, int32_t value, intptr_t ptr);
    bool DescribePlug(int32_t index, PlugInfo *plug) override;
    size_t PinsToHold() override;
    void PinsShaped(size_t pins) override;
    void PlaceDefault(const PlugInfo &plug) override;
    void ForgetRecord() override { m_record = nullptr; }
    void AddEvent(const se2::SeEvent &event);
    void DeliverDueEvents();

    se2::HostModuleRecord *m_record = nullptr;
    const V2Library *m_library = nullptr;
    uint32_t m_block_start = 0;
    std::vector<bool> m_connected;
    std::vector<int32_t> m_streaming; // plugs, in the order they were marked
    std::vector<se2::SeEvent> m_pending;
};

} // namespace modhost
