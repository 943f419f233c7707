/*
 * Loads a version-2 module library and plays the host for the instances it makes, so that a module
 * can be run and watched without a real one. Calls to the module go through its record's
 * dispatcher, process and event entries; the module's own requests come back through `Callback`,
 * which logs them and passes them to `Answer`. Both directions share the sample clock, the plug
 * list, the pin buffers and a queue of events sorted by time. The plug list and pins are set up on
 * first need, and `Open` must come before processing because it gives the plug variables their
 * buffers and defaults. `Close` drops the record, after which no entry may be called.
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

// Copies the text, so the result does not depend on how long the module keeps its string, and
// keeps a null pointer apart from an empty text.
std::optional<std::string> Text(const char *text)
{
    if (text == nullptr)
        return std::nullopt;
    return std::string(text);
}

// Ends the questioning in `Plugs` for a module that answers yes to every index.
constexpr int32_t MAX_PLUGS_ASKED = 4096;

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
    // Both exports are required. When both are absent the message names getModuleProperties.
    if (!result->m_get_module_properties || !result->m_make_module) {
        if (error)
            *error = "'" + path + "' is not a version-2 module library: it does not export " +
                     (result->m_get_module_properties ? "makeModule" : "getModuleProperties");
        return nullptr;
    }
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

// ---- V2Instance: creation and the dispatcher ----

std::unique_ptr<V2Instance> V2Instance::Create(const V2Library &library, const V2Options &options,
                                               std::string *error)
{
    // Refused before makeModule is called, so no module exists yet that would need closing.
    if (options.stack_skew != 0 && !StackSkewSupported()) {
        if (error)
            *error = "a misaligned stack can only be given on 32-bit x86";
        return nullptr;
    }
    // The constructor is private, which rules out std::make_unique here.
    std::unique_ptr<V2Instance> instance(new V2Instance);
    instance->m_stack_skew = options.stack_skew;
    // The instance's address goes in as the host handle. `Callback` reads it back from the
    // record's host_handle, so the object must stay at this address while the module lives.
    se2::HostModuleRecord *record = library.MakeModule(
        options.index, options.type, options.with_callback ? &Callback : nullptr, instance.get());
    if (record == nullptr) {
        if (error)
            *error = "makeModule(" + std::to_string(options.index) + ", " +
                     std::to_string(options.type) + ") created no module";
        return nullptr;
    }
    // m_record is still null on this path, so destroying `instance` sends no MODOP_CLOSE to the
    // rejected record.
    if (record->magic != SE_RECORD_MAGIC || record->dispatcher == nullptr) {
        if (error)
            *error = "makeModule handed back no valid module record";
        return nullptr; // not ours to close: it speaks no known record
    }
    instance->m_record = record;
    return instance;
}

// An explicit `Close` has already cleared m_record, so the module is not closed a second time.
V2Instance::~V2Instance()
{
    if (m_record)
        Close();
}

// Needs a live record: after `Close` m_record is null and is dereferenced here.
int32_t V2Instance::Dispatch(int32_t opcode, int32_t index, int32_t value, intptr_t ptr, float opt)
{
    return CallEntry(m_record->dispatcher, m_stack_skew, m_record, opcode, index, value, ptr, opt);
}

std::vector<PlugInfo> V2Instance::Plugs()
{
    std::vector<PlugInfo> plugs;
    for (int32_t i = 0; i < MAX_PLUGS_ASKED; ++i) {
        se2::PlugDescription description;
        // Cleared before each question, so a field the module leaves unwritten reads as null or 0
        // and not as the previous plug's value.
        std::memset(&description, 0, sizeof description);
        if (Dispatch(se2::MODOP_GET_PIN_PROPERTIES, i, 0, reinterpret_cast<intptr_t>(&description),
                     0) == 0)
            break;
        PlugInfo plug;
        plug.index = i;
        plug.variable = description.variable;
        plug.direction = description.direction;
        plug.datatype = description.datatype;
        plug.name = Text(description.name).value_or("");
        plug.default_value = Text(description.default_value);
        plug.range_text = Text(description.range_text);
        plug.flags = description.flags;
        plugs.push_back(std::move(plug));
    }
    // The copy kept here serves `Plug` and `Open`. Asking again replaces it, which invalidates
    // pointers that `Plug` returned earlier.
    m_plugs = plugs;
    m_plugs_known = true;
    return plugs;
}

const PlugInfo *V2Instance::Plug(int32_t index)
{
    if (!m_plugs_known)
        Plugs();
    if (index < 0 || index >= static_cast<int32_t>(m_plugs.size()))
        return nullptr;
    return &m_plugs[static_cast<size_t>(index)];
}

void V2Instance::SetSampleRate(float rate)
{
    m_sample_rate = rate;
    Dispatch(se2::MODOP_SET_SAMPLE_RATE, 0, 0, 0, rate);
}

void V2Instance::SetBlockSize(int32_t size)
{
    m_block_size = size;
    Dispatch(se2::MODOP_SET_BLOCK_SIZE, 0, size, 0, 0);
}

void V2Instance::EnsurePins()
{
    if (!m_plugs_known)
        Plugs();
    // A negative count means that none was set, so the module's number of plugs is used.
    if (m_pin_count < 0)
        m_pin_count = static_cast<int32_t>(m_plugs.size());
    const size_t pins = static_cast<size_t>(m_pin_count);
    if (m_buffers.Shape(pins, m_block_size)) {
        // New pins start out connected and with no announced state; entries that already exist
        // keep theirs.
        m_connected.resize(pins, true);
        m_announced.resize(pins);
    }
}

void V2Instance::SetConnected(int32_t pin, bool connected)
{
    // Sizes the connection table first; a pin outside it is ignored.
    EnsurePins();
    if (pin >= 0 && pin < m_pin_count)
        m_connected[static_cast<size_t>(pin)] = connected;
}

float *V2Instance::Buffer(int32_t pin)
{
    EnsurePins();
    return m_buffers.Buffer(pin);
}

void V2Instance::Open()
{
    EnsurePins();
    for (const PlugInfo &plug : m_plugs) {
        if (plug.datatype == se2::DT_FSAMPLE && plug.variable) {
            float *buffer = Buffer(plug.index);
            // Stores the buffer's address, not its samples: the plug's variable is itself a
            // pointer. This happens before MODOP_OPEN, so the module can already use it while
            // opening.
            std::memcpy(plug.variable, &buffer, sizeof buffer);
        }
        // Defaults read as a person would type them; one the host cannot read stays unset.
        if (plug.default_value)
            if (auto value = ParsePlugValue(plug, *plug.default_value, nullptr))
                ApplyPlugValue(*this, plug, *value);
    }
    // From here on the module holds raw buffer addresses, and a buffer that moved would leave them
    // dangling.
    m_buffers.Freeze();
    Dispatch(se2::MODOP_OPEN, 0, 0, 0, 0);
}

int32_t V2Instance::Close()
{
    const int32_t answer = Dispatch(se2::MODOP_CLOSE, 0, 0, 0, 0);
    m_record = nullptr;
    return answer;
}

// ---- Plug values ----

void V2Instance::SetListValue(int32_t plug, int16_t value)
{
    // Writes exactly two bytes. The plug's datatype is not checked here or in the two setters
    // below, so the caller must pick the one whose width fits the variable. An unknown plug or a
    // null variable is skipped.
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

void V2Instance::FillInput(int32_t plug, float sample)
{
    EnsurePins();
    m_buffers.Fill(plug, sample);
}

// ---- Running ----

void V2Instance::ProcessPiece(int32_t start, int32_t count)
{
    // The process entry is read from the record at each call, so a module that changes it is
    // called through the new one from the next piece on.
    CallEntry(m_record->process, m_stack_skew, m_record->object, start, count);
}

void V2Instance::DeliverEvent(const se2::SeEvent &event)
{
    // The module gets a pointer to this local copy, which is gone once the call returns.
    se2::SeEvent copy = event;
    CallEntry(m_record->event_handler, m_stack_skew, m_record->object, &copy);
}

void V2Instance::DeliverDueEvents()
{
    while (!m_pending.empty() && ClockDistance(m_pending.front().time_stamp, m_clock) <= 0) {
        // Copied and removed before delivery, because the handler may request HOSTOP_ADD_EVENT,
        // which inserts into m_pending and would invalidate a reference to its front. An event
        // added that way for the current clock is delivered by this same loop.
        const se2::SeEvent event = m_pending.front();
        m_pending.erase(m_pending.begin());
        DeliverEvent(event);
    }
}

void V2Instance::Process(int32_t count) { ProcessFrom(0, count); }

void V2Instance::ProcessFrom(int32_t start, int32_t count)
{
    EnsurePins();
    // Without pins there is no buffer to overrun, so the general maximum is the limit.
    const int32_t length = m_buffers.Count() > 0 ? m_buffers.Length() : MAX_BUFFER_LENGTH;
    start = std::clamp(start, 0, length);
    count = std::min(count, length - start);
    // With the clock at 100 and start 16 the block began at 84, which is what
    // HOSTOP_GET_BLOCK_START_CLOCK answers.
    m_block_start = m_clock - static_cast<uint32_t>(start);
    int32_t done = start;
    // Turns count from a length into the end index that `done` runs up to.
    count += start;
    while (done < count) {
        DeliverDueEvents();
        int32_t piece = count - done;
        if (!m_pending.empty()) {
            // Due events are already delivered, so the front one lies ahead. With 64 samples to go
            // and an event 10 ahead, the pieces are 10 and 54, and the event is handed over
            // between them.
            const int32_t until = ClockDistance(m_pending.front().time_stamp, m_clock);
            if (until > 0 && until < piece)
                piece = until;
        }
        ProcessPiece(done, piece);
        // Advanced after the piece, so requests made while processing see the clock of the piece's
        // first sample.
        m_clock += static_cast<uint32_t>(piece);
        done += piece;
    }
}

void V2Instance::AddEvent(const se2::SeEvent &event)
{
    se2::SeEvent copy = event;
    copy.next = nullptr;
    const uint32_t now = m_clock;
    // After every event due at the same clock: equal time stamps keep their order.
    auto place = std::upper_bound(m_pending.begin(), m_pending.end(), copy,
                                  [now](const se2::SeEvent &a, const se2::SeEvent &b) {
                                      // Compared by distance from the current clock, not by raw
                                      // value: with now at 0xFFFFFFFE, time stamp 2 is 4 ahead and
                                      // sorts after 0xFFFFFFFF, which is 1 ahead.
                                      return ClockDistance(a.time_stamp, now) <
                                             ClockDistance(b.time_stamp, now);
                                  });
    m_pending.insert(place, copy);
}

// ---- Host requests ----

intptr_t SE2_CALL V2Instance::Callback(se2::HostModuleRecord *record, int32_t opcode,
                                       int32_t index, int32_t value, intptr_t ptr, float opt)
{
    if (record == nullptr || record->host_handle == nullptr)
        return 0;
    auto *self = static_cast<V2Instance *>(record->host_handle);
    // Logged before it is answered, so requests that `Answer` does not handle are on record too.
    self->m_requests.push_back({opcode, index, value, ptr, opt, self->m_clock});
    return self->Answer(opcode, index, value, ptr);
}

intptr_t V2Instance::Answer(int32_t opcode, int32_t index, int32_t value, intptr_t ptr)
{
    const bool pin_in_range = index >= 0 && index < m_pin_count;
    switch (opcode) {
    case se2::HOSTOP_SET_PIN_STATUS:
        if (pin_in_range)
            m_announced[static_cast<size_t>(index)] = value;
        return 0;
    case se2::HOSTOP_IS_PIN_CONNECTED:
        return pin_in_range && m_connected[static_cast<size_t>(index)] ? 1 : 0;
    case se2::HOSTOP_GET_SAMPLE_CLOCK:
        // In a 32-bit build a clock above 0x7FFFFFFF comes out negative, with the same 32 bits.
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
        if (ptr != 0)
            AddEvent(*reinterpret_cast<const se2::SeEvent *>(ptr));
        return 0;
    // These get no action beyond the log entry made in `Callback`.
    case se2::HOSTOP_TIMED_PIN_SEND:
    case se2::HOSTOP_SET_PROCESS_FUNCTION:
    default:
        return 0;
    }
}

std::vector<HostRequestRecord> RequestsMatching(const std::vector<HostRequestRecord> &requests,
                                               int32_t opcode)
{
    std::vector<HostRequestRecord> matching;
    for (const HostRequestRecord &request : requests)
        if (request.opcode == opcode)
            matching.push_back(request);
    return matching;
}

std::vector<HostRequestRecord> V2Instance::RequestsWith(int32_t opcode) const
{
    return RequestsMatching(m_requests, opcode);
}

std::optional<int32_t> V2Instance::AnnouncedState(int32_t pin) const
{
    // Checked against the table itself, which is empty until the pins are set up.
    if (pin < 0 || pin >= static_cast<int32_t>(m_announced.size()))
        return std::nullopt;
    return m_announced[static_cast<size_t>(pin)];
}

} // namespace modhost
