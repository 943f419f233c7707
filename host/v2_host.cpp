/*
 * Loads a version-2 module library, creates instances through its makeModule export and runs them
 * block by block. Pending events wait in m_pending, ordered by clock, and ProcessFrom cuts a block
 * at their time stamps, so the module gets each one between two process calls. Plug values are
 * written straight into variables the module exposes, not sent along with events. Requests come
 * back through Callback, which finds the instance by the record's host handle, notes the request
 * and answers from the same clock, pins and queue that processing uses.
 */
#include "v2_host.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "plug_values.h"
#include "stack_skew.h"

namespace modhost {

namespace {

// Signed distance from `now` to `clock`, so that clocks compare across a wrap.
int32_t ClockDistance(uint32_t clock, uint32_t now) { return static_cast<int32_t>(clock - now); }

// Copies the text, so the result does not depend on the module's memory. Null becomes nullopt,
// while an empty string stays a present, empty value.
std::optional<std::string> Text(const char *text)
{
    if (text == nullptr)
        return std::nullopt;
    return std::string(text);
}

} // namespace

// ---- V2Library ----

std::unique_ptr<V2Library> V2Library::Load(const std::string &path, std::string *error)
{
    auto library = SharedLibrary::Open(path, error);
    if (!library)
        return nullptr;
    std::unique_ptr<V2Library> result(new V2Library);
    result->m_get_module_properties =
        reinterpret_cast<se2::SE2GetModulePropertiesFn>(library->Symbol("getModuleProperties"));
    result->m_make_module = reinterpret_cast<se2::SE2MakeModuleFn>(library->Symbol("makeModule"));
    // Both exports are required. When both are missing, the message names getModuleProperties.
    if (!result->m_get_module_properties || !result->m_make_module) {
        if (error)
            *error = "'" + path + "' is not a version-2 module library: it does not export " +
                     (result->m_get_module_properties ? "makeModule" : "getModuleProperties");
        return nullptr;
    }
    // The two function pointers point into this library, so the result must own it for as long as
    // they may be called.
    result->m_library = std::move(library);
    return result;
}

int32_t V2Library::GetModuleProperties(int32_t index, se2::ModuleInfo *info) const
{
    return m_get_module_properties(index, info);
}

se2::HostModuleRecord *V2Library::MakeModule(int32_t index, int32_t type,
                                             se2::SE2HostCallback callback, void *host_handle) const
{
    return m_make_module(index, type, callback, host_handle);
}

std::unique_ptr<ModuleInstance> V2Library::NewInstance(std::string *error) const
{
    return V2Instance::Create(*this, V2Options{}, error);
}

// ---- V2Instance: creation and the dispatcher ----

std::unique_ptr<V2Instance> V2Instance::Create(const V2Library &library, const V2Options &options,
                                               std::string *error)
{
    if (!SkewAllowed(options.stack_skew, error))
        return nullptr;
    // The instance must exist before makeModule runs, because its address is passed as the host
    // handle that Callback later casts back.
    std::unique_ptr<V2Instance> instance(new V2Instance);
    instance->m_stack_skew = options.stack_skew;
    // Only a pointer is kept, and Describe calls through it, so the library must outlive the
    // instance.
    instance->m_library = &library;
    se2::HostModuleRecord *record = library.MakeModule(
        options.index, options.type, options.with_callback ? &Callback : nullptr, instance.get());
    if (record == nullptr) {
        if (error)
            *error = "makeModule(" + std::to_string(options.index) + ", " +
                     std::to_string(options.type) + ") created no module";
        return nullptr;
    }
    if (record->magic != SE_RECORD_MAGIC || record->dispatcher == nullptr) {
        if (error)
            *error = "makeModule handed back no valid module record";
        return nullptr; // not ours to close: it speaks no known record
    }
    // Set only after the checks above: the destructor calls Close whenever m_record is set, and a
    // rejected record must not be closed.
    instance->m_record = record;
    return instance;
}

V2Instance::~V2Instance()
{
    if (m_record)
        Close();
}

int32_t V2Instance::Dispatch(int32_t opcode, int32_t index, int32_t value, intptr_t ptr, float opt)
{
    return CallEntry(m_record->dispatcher, m_stack_skew, m_record, opcode, index, value, ptr, opt);
}

std::optional<ModuleTexts> V2Instance::Describe()
{
    se2::ModuleInfo info;
    // Zeroed first, so a text the module leaves alone reads as null and an unwritten
    // interface_version as 0.
    std::memset(&info, 0, sizeof info);
    if (m_library->GetModuleProperties(0, &info) == 0)
        return std::nullopt;
    return ModuleTexts{Text(info.name), Text(info.unique_id), Text(info.about_text),
                       info.interface_version};
}

bool V2Instance::DescribePlug(int32_t index, PlugInfo *plug)
{
    se2::PlugDescription description;
    std::memset(&description, 0, sizeof description);
    if (!AskPlug(index, description, Text, plug))
        return false;
    plug->flags = description.flags;
    return true;
}

size_t V2Instance::PinsToHold()
{
    // A negative count means none was set, and the plug count is used. A count that was set is
    // taken as it stands, so there can be fewer pins than plugs, unlike version 1, where every
    // plug keeps a buffer.
    if (m_pin_count < 0)
        m_pin_count = static_cast<int32_t>(m_plugs.size());
    return static_cast<size_t>(m_pin_count);
}

void V2Instance::PinsShaped(size_t pins)
{
    // Pins added here start out connected; those already present keep what SetConnected gave them.
    m_connected.resize(pins, true);
    InstanceBase::PinsShaped(pins);
}

void V2Instance::SetConnected(int32_t pin, bool connected)
{
    // Shapes the pins first, so that m_connected has an entry for the index checked below.
    EnsurePins();
    if (pin >= 0 && pin < m_pin_count)
        m_connected[static_cast<size_t>(pin)] = connected;
}

int32_t V2Instance::BufferLength()
{
    EnsurePins();
    // Before any buffer exists the answer comes from the block size, held between 1 and
    // MAX_BUFFER_LENGTH.
    return m_buffers.Count() > 0 ? m_buffers.Length() : std::clamp(m_block_size, 1, MAX_BUFFER_LENGTH);
}

void V2Instance::PlaceDefault(const PlugInfo &plug)
{
    // Defaults read as a person would type them; one the host cannot read stays unset.
    if (plug.default_value)
        if (auto value = ParsePlugValue(plug, *plug.default_value, nullptr))
            ApplyPlugValue(*this, plug, *value);
}

// ---- Plug values ----

void V2Instance::SetListValue(int32_t plug, int16_t value)
{
    // Writes exactly two bytes, the width of a list variable; SetWordValue writes four and
    // SetFlagValue one. An unknown plug, or one without a variable, is skipped.
    if (const PlugInfo *info = Plug(plug); info && info->variable)
        std::memcpy(info->variable, &value, sizeof value);
}

void V2Instance::SetWordValue(int32_t plug, int32_t value)
{
    if (const PlugInfo *info = Plug(plug); info && info->variable)
        std::memcpy(info->variable, &value, sizeof value);
}

void V2Instance::SetFlagValue(int32_t plug, bool value)
{
    const uint8_t byte = value ? 1 : 0;
    if (const PlugInfo *info = Plug(plug); info && info->variable)
        std::memcpy(info->variable, &byte, sizeof byte);
}

void V2Instance::SetValue(const PlugInfo &plug, const PlugValue &value)
{
    ApplyPlugValue(*this, plug, value);
}

bool V2Instance::WriteValue(const PlugInfo &plug, int32_t value)
{
    if (plug.index >= PinCount())
        return false; // the host holds no pin for it, so it writes nothing
    switch (plug.datatype) {
    case se2::DT_LIST:
        // Only the low 16 bits are kept: 65537 arrives as 1.
        SetListValue(plug.index, static_cast<int16_t>(value));
        return true;
    case se2::DT_WORD:
        SetWordValue(plug.index, value);
        return true;
    case se2::DT_FLAG:
        SetFlagValue(plug.index, value != 0);
        return true;
    default:
        return false;
    }
}

std::optional<int32_t> V2Instance::HeldListValue(const PlugInfo &plug) const
{
    if (plug.direction == se2::DIR_OUT || plug.datatype != se2::DT_LIST || !plug.variable)
        return std::nullopt;
    int16_t value = 0;
    // Reads the module's live variable, so a change the module made itself shows here too.
    std::memcpy(&value, plug.variable, sizeof value);
    return value;
}

// ---- Events ----

void V2Instance::QueueStatus(int32_t pin, int32_t state, int32_t, uint32_t time_stamp)
{
    se2::SeEvent status = {};
    status.time_stamp = time_stamp;
    status.event_kind = se2::EVENT_PIN_STATUS;
    status.param1 = state;
    status.ptr_param = pin;
    QueueEvent(status);
}

// Bypasses m_pending: the handler runs at once, whatever the time stamp says.
void V2Instance::SendNow(const HostEvent &event)
{
    se2::SeEvent record = {};
    record.time_stamp = event.time_stamp;
    record.event_kind = event.kind;
    record.param1 = event.param1;
    record.param2 = event.param2;
    record.ptr_param = event.ptr_param;
    DeliverEvent(record);
}

void V2Instance::SetStreaming(int32_t plug, bool streaming)
{
    if (streaming)
        m_streaming.push_back(plug);
    else
        m_streaming.erase(std::remove(m_streaming.begin(), m_streaming.end(), plug),
                          m_streaming.end());
}

// Only plugs marked as streaming get a status event; the others are sent nothing.
void V2Instance::SendInitialStatus()
{
    for (int32_t plug : m_streaming) {
        se2::SeEvent event = {};
        event.time_stamp = m_clock;
        event.event_kind = se2::EVENT_PIN_STATUS;
        event.param1 = se2::PIN_STATE_STREAMING;
        event.ptr_param = plug;
        DeliverEvent(event);
    }
}

// ---- Running ----

void V2Instance::ProcessPiece(int32_t start, int32_t count)
{
    // The process entry is read from the record on every call, so if the module replaces it, the
    // new one runs from the next piece on.
    CallEntry(m_record->process, m_stack_skew, m_record->object, start, count);
}

void V2Instance::DeliverEvent(const se2::SeEvent &event)
{
    // The handler gets a pointer to a local copy, so anything it writes there leaves the caller's
    // event alone. The copy is gone once the call returns.
    se2::SeEvent copy = event;
    CallEntry(m_record->event_handler, m_stack_skew, m_record->object, &copy);
}

void V2Instance::DeliverDueEvents()
{
    while (!m_pending.empty() && ClockDistance(m_pending.front().time_stamp, m_clock) <= 0) {
        const se2::SeEvent event = m_pending.front();
        // Removed before delivery, because the handler may request HOSTOP_ADD_EVENT, which inserts
        // into this same vector.
        m_pending.erase(m_pending.begin());
        DeliverEvent(event);
    }
}

// Runs count samples from start, cut at pending events. With the clock at 1000, start 0, count 64
// and an event stamped 1020, it processes 20 samples, delivers the event, then processes 44. An
// event stamped 1064 stays pending for the next call, and a count of 0 delivers nothing.
void V2Instance::ProcessFrom(int32_t start, int32_t count)
{
    EnsurePins();
    const int32_t length = m_buffers.Count() > 0 ? m_buffers.Length() : MAX_BUFFER_LENGTH;
    start = std::clamp(start, 0, length);
    count = std::min(count, length - start);
    // The clock of the buffer's sample 0, not of start. A block continued at start 20 with the
    // clock at 1020 still reports 1000.
    m_block_start = m_clock - static_cast<uint32_t>(start);
    int32_t done = start;
    // From here on count is the end position in the buffer, not a length.
    count += start;
    while (done < count) {
        DeliverDueEvents();
        int32_t piece = count - done;
        if (!m_pending.empty()) {
            const int32_t until = ClockDistance(m_pending.front().time_stamp, m_clock);
            if (until > 0 && until < piece)
                piece = until;
        }
        ProcessPiece(done, piece);
        // Advanced after each piece, so requests made during a piece see the clock of its first
        // sample.
        m_clock += static_cast<uint32_t>(piece);
        done += piece;
    }
}

void V2Instance::ProcessWithValues(int32_t count, const std::vector<TimedValue> &values)
{
    // The module reads its list (and word and flag) plugs' variables at every
    // sample: each change is written between two process calls.
    int32_t done = 0;
    // Expects changes in rising offset order; one at or before done is written at once. With count
    // 64 and changes at 16 and 48, the pieces are 0 to 16, 16 to 48 and 48 to 64.
    for (const TimedValue &change : values) {
        if (change.offset > done) {
            ProcessFrom(done, change.offset - done);
            done = change.offset;
        }
        SetValue(*change.plug, *change.value);
    }
    // Nothing has run yet when there are no changes or all sit at offset 0, so the whole block
    // runs in one go.
    if (done == 0)
        Process(count);
    else if (done < count)
        ProcessFrom(done, count - done);
}

void V2Instance::AddEvent(const se2::SeEvent &event)
{
    se2::SeEvent copy = event;
    copy.next = nullptr;
    // Sorting by distance from the present clock keeps the order across a wrap. At clock
    // 0xFFFFFFF0, stamp 0xFFFFFFF8 is 8 away and stamp 0x10 is 32 away, so the latter goes second
    // although its number is smaller.
    const uint32_t now = m_clock;
    // After every event due at the same clock: equal time stamps keep their order.
    auto place = std::upper_bound(m_pending.begin(), m_pending.end(), copy,
                                  [now](const se2::SeEvent &a, const se2::SeEvent &b) {
                                      return ClockDistance(a.time_stamp, now) <
                                             ClockDistance(b.time_stamp, now);
                                  });
    m_pending.insert(place, copy);
}

// ---- Host requests ----

intptr_t SE2_CALL V2Instance::Callback(se2::HostModuleRecord *record, int32_t opcode,
                                       int32_t index, int32_t value, intptr_t ptr, float opt)
{
    // No registry is needed as in version 1, because the record itself carries the host handle.
    if (record == nullptr || record->host_handle == nullptr)
        return 0;
    auto *self = static_cast<V2Instance *>(record->host_handle);
    self->NoteRequest(opcode, index, value, ptr, opt);
    return self->Answer(opcode, index, value, ptr);
}

intptr_t V2Instance::Answer(int32_t opcode, int32_t index, int32_t value, intptr_t ptr)
{
    // While the pin count is still negative no index is in range, so a status is dropped and a
    // connection query answers 0.
    const bool pin_in_range = index >= 0 && index < m_pin_count;
    switch (opcode) {
    case se2::HOSTOP_SET_PIN_STATUS:
        if (pin_in_range)
            m_announced[static_cast<size_t>(index)] = value;
        return 0;
    case se2::HOSTOP_IS_PIN_CONNECTED:
        return pin_in_range && m_connected[static_cast<size_t>(index)] ? 1 : 0;
    case se2::HOSTOP_GET_SAMPLE_CLOCK:
        return static_cast<intptr_t>(m_clock);
    case se2::HOSTOP_GET_PIN_BUFFER:
        EnsurePins();
        return reinterpret_cast<intptr_t>(Buffer(index));
    case se2::HOSTOP_GET_BLOCK_START_CLOCK:
        return static_cast<intptr_t>(m_block_start);
    case se2::HOSTOP_GET_PIN_COUNT:
        EnsurePins();
        return m_pin_count;
    case se2::HOSTOP_ADD_EVENT:
        // The event is copied, so the module may reuse its record afterwards. One added during a
        // process call cannot shorten the piece already running; if its time has passed by then,
        // it is delivered before the next piece.
        if (ptr != 0)
            AddEvent(*reinterpret_cast<const se2::SeEvent *>(ptr));
        return 0;
    case se2::HOSTOP_TIMED_PIN_SEND:
    case se2::HOSTOP_SET_PROCESS_FUNCTION:
    default:
        return 0;
    }
}

} // namespace modhost
