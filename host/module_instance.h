// What a command needs of a module library and of one instance of its module,
// whichever interface version the library speaks: the version-1 and version-2
// stand-in hosts (v1_host.h, v2_host.h) implement these, and each says how its
// version's host hands over values, states and events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plug_info.h"

namespace modhost {

class SharedLibrary;
struct PlugValue; // plug_values.h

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

// An event as both versions' records carry it.
struct HostEvent {
    uint32_t time_stamp = 0;
    int32_t kind = 0;
    int32_t param1 = 0;
    int32_t param2 = 0;
    intptr_t ptr_param = 0;
};

// What a module says about itself; null where it left a word empty.
struct ModuleTexts {
    std::optional<std::string> name;
    std::optional<std::string> unique_id;
    std::optional<std::string> about_text;
    std::optional<int32_t> interface_version; // version 2 only: the module's own field
};

// A new value for a plug, `offset` samples into a block.
struct TimedValue {
    int32_t offset = 0;
    const PlugInfo *plug = nullptr;
    const PlugValue *value = nullptr;
};

// Threads: an instance keeps its clock, buffers and request log as plain
// members, so one thread at a time drives it; it may be handed to another
// thread between calls. Different instances share only their library, and
// may be opened, processed and closed on different threads at once, as a real
// host's loader and audio threads do (threads_tests, check's `threads`).
class ModuleInstance {
public:
    virtual ~ModuleInstance() = default;

    // The interface version, for reports.
    virtual int32_t Version() const = 0;
    virtual bool IsClosed() const = 0;
    // The module's texts; null when it describes nothing.
    virtual std::optional<ModuleTexts> Describe() = 0;

    // ---- Open ----
    // The plug descriptions, asked from index 0 until the module answers no.
    virtual std::vector<PlugInfo> Plugs() = 0;
    virtual void SetSampleRate(float rate) = 0;
    virtual void SetBlockSize(int32_t size) = 0;
    // Host pins: as many as the module has plugs unless set before Open.
    virtual void SetPinCount(int32_t count) = 0;
    virtual int32_t PinCount() const = 0;
    // Whether a negative count set is reported to the module as it stands.
    virtual bool ReportsNegativePinCounts() const = 0;
    // Buffer addresses and plug defaults in place, then MODOP_OPEN.
    virtual void Open() = 0;
    // MODOP_CLOSE; answers the module's answer. The record is gone afterwards.
    virtual int32_t Close() = 0;

    // ---- Set ----
    // A value typed for a plug before the first block: sample plugs get it in
    // their buffer, the others in their variable (version 2) or with their
    // first status (version 1).
    virtual void SetValue(const PlugInfo &plug, const PlugValue &value) = 0;
    // A new value for a list, word or flag plug while running, ahead of the
    // status event that tells of it: version 2 writes the plug's variable,
    // version 1 writes nothing (the value travels with the event). False when
    // the host holds no such value for the plug, so no event follows.
    virtual bool WriteValue(const PlugInfo &plug, int32_t value) = 0;
    // What the module reads of a list input at every sample, where the host
    // writes it (version 2's variable); null elsewhere.
    virtual std::optional<int32_t> HeldListValue(const PlugInfo &plug) const = 0;

    // ---- Announce ----
    // The state the first status gives a sample input: streaming or static.
    virtual void SetStreaming(int32_t plug, bool streaming) = 0;
    // The first states, at the current clock: version 1 gets a status event
    // for every input (with its value), version 2 one for each streaming input.
    virtual void SendInitialStatus() = 0;

    // ---- Events ----
    // Whether events are handed over ahead of their time and filed by the
    // module (version 1), rather than handed over when due (version 2).
    virtual bool HandsEventsAhead() const = 0;
    // Whether the host passes on an event for this pin at all.
    virtual bool TakesEventsFor(int32_t pin) = 0;
    // The time stamp of an event for `offset` samples into the next block,
    // handed over now: a host that hands events over when due stamps it now.
    virtual uint32_t StampFor(int32_t offset) const = 0;
    // A pin-status event at `time_stamp` in the host's own way: version 1
    // hands it over now, version 2 queues it and hands it over when due
    // (its status events carry no value).
    virtual void QueueStatus(int32_t pin, int32_t state, int32_t value, uint32_t time_stamp) = 0;
    // An event handed to the module now: version 1 files it
    // (MODOP_ADD_EVENT), version 2 acts on it (its event entry).
    virtual void SendNow(const HostEvent &event) = 0;
    // The host's clock jumps and the module re-reads it (MODOP_RESUME).
    virtual void Resume(uint32_t new_clock) = 0;

    // ---- Process and buffers ----
    // The host's buffer of a pin: block-size samples, kept for the instance's
    // life; null for a pin without one.
    virtual float *Buffer(int32_t pin) = 0;
    // Samples per host buffer: the longest call.
    virtual int32_t BufferLength() = 0;
    // Every sample of a plug's buffer.
    virtual void FillInput(int32_t plug, float sample) = 0;
    // One block of `count` samples from buffer index 0; the clock advances.
    virtual void Process(int32_t count) = 0;
    // The same from buffer index `start` on, for the rest of a buffer that an
    // earlier call began.
    virtual void ProcessFrom(int32_t start, int32_t count) = 0;
    // One block in which plugs take new values at their offsets (in time
    // order): version 2 writes each between two process calls, cutting the
    // block there; version 1 has them from the status events handed over
    // ahead, so its block runs whole.
    virtual void ProcessWithValues(int32_t count, const std::vector<TimedValue> &values) = 0;
    virtual uint32_t Clock() const = 0;

    // ---- Host requests ----
    virtual const std::vector<HostRequestRecord> &Requests() const = 0;
    virtual void ClearRequests() = 0;
    // Whether a request asks the host to leave the module uncalled.
    virtual bool AsksToSleep(const HostRequestRecord &request) const = 0;
    // Such requests so far (ClearRequests does not reset it).
    virtual int32_t SleepRequests() const = 0;
};

// Threads: any thread may make instances of one library at once; the library
// outlives every instance made from it.
class ModuleLibrary {
public:
    virtual ~ModuleLibrary() = default;

    // The library of that version (ExportedVersion) at `path`; null with
    // *error naming the problem when it is none.
    static std::unique_ptr<ModuleLibrary> Load(const std::string &path, int32_t version,
                                               std::string *error);

    virtual int32_t Version() const = 0;
    // The entry points it is known by, in their order.
    virtual std::vector<std::string> Exports() const = 0;
    // Why a module that describes nothing gives no texts, for messages.
    virtual std::string NoDescription() const = 0;
    // An address inside the module's code: its first entry point.
    virtual const void *EntryPoint() const = 0;
    // A new instance as the host creates one by default; null with *error set
    // when the module makes none.
    virtual std::unique_ptr<ModuleInstance> NewInstance(std::string *error) const = 0;
};

// By the exports: 2 for getModuleProperties and makeModule (a library with
// both kinds is taken as version 2), 1 for main, 0 for neither.
int32_t ExportedVersion(const SharedLibrary &library);

} // namespace modhost
