#include "v1_host.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "plug_values.h"
#include "stack_skew.h"

namespace modhost {

namespace {

// What the host's event record holds once the module has had it.
constexpr unsigned char SCRIBBLE = 0xA5;

#if defined(_WIN32)
// The instance of the latest call into a module, beside its record (see
// CallingScope below). Both words in one atomic: no reader sees one
// instance's record beside another's address.
struct CallingPair {
    se1::HostModuleRecord *record;
    V1Instance *instance;
};
std::atomic<CallingPair> g_latest_calling{CallingPair{nullptr, nullptr}};
static_assert(std::atomic<CallingPair>::is_always_lock_free,
              "the process path takes no lock");
#endif

// The version-1 record names no host handle: the host finds the instance a
// request comes from by the record address the module passes first.
class InstanceRegistry {
public:
    void Add(se1::HostModuleRecord *record, V1Instance *instance)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_instances[record] = instance;
    }
    void Remove(se1::HostModuleRecord *record)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
#if defined(_WIN32)
        // Before the record's memory can serve another instance.
        CallingPair latest = g_latest_calling.load(std::memory_order_acquire);
        if (latest.record == record)
            g_latest_calling.compare_exchange_strong(latest, CallingPair{nullptr, nullptr},
                                                     std::memory_order_acq_rel);
#endif
        m_instances.erase(record);
    }
    V1Instance *Find(se1::HostModuleRecord *record)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_instances.find(record);
        return found == m_instances.end() ? nullptr : found->second;
    }

private:
    std::mutex m_mutex;
    std::map<se1::HostModuleRecord *, V1Instance *> m_instances;
};

InstanceRegistry &Registry()
{
    static InstanceRegistry registry;
    return registry;
}

// The instance whose call into the module runs on this thread. Requests the
// module makes during that call are answered from it without the registry's
// lock: a lock that every instance's requests take would order one thread's
// work before another's, and hide from ThreadSanitizer the races between
// instances on two threads that the thread tests are there to find.
//
// The Windows build has no thread_local here: mingw emulates it, and each
// access takes a spin lock and four calls into the system, some 16 ns on
// every process call under wine. One slot for the whole process stands in:
// every call into a module writes its instance and record there, and a
// request whose record is the slot's is answered from it. The slot only
// ever holds a pair the registry holds too (the registry's Remove clears it,
// and no call into an instance comes after its close), so a request from an
// instance whose call another thread's has overwritten finds another record
// there and asks the registry.
#if defined(_WIN32)
V1Instance *CallingInstance(se1::HostModuleRecord *record)
{
    const CallingPair latest = g_latest_calling.load(std::memory_order_acquire);
    return latest.record == record ? latest.instance : nullptr;
}

class CallingScope {
public:
    CallingScope(V1Instance *instance, se1::HostModuleRecord *record)
    {
        g_latest_calling.store(CallingPair{record, instance}, std::memory_order_release);
    }
    CallingScope(const CallingScope &) = delete;
    CallingScope &operator=(const CallingScope &) = delete;
};
#else
// The instance whose call into the module runs on this thread. Requests the
// module makes during that call are answered from it without the registry's
// lock: a lock that every instance's requests take would order one thread's
// work before another's, and hide from ThreadSanitizer the races between
// instances on two threads that the thread tests are there to find.
thread_local V1Instance *t_calling = nullptr;

V1Instance *CallingInstance(se1::HostModuleRecord *record)
{
    return t_calling != nullptr && t_calling->Record() == record ? t_calling : nullptr;
}

// Marks the instance for the span of one call into the module; calls nest.
class CallingScope {
public:
    CallingScope(V1Instance *instance, se1::HostModuleRecord *) : m_outer(t_calling)
    {
        t_calling = instance;
    }
    ~CallingScope() { t_calling = m_outer; }
    CallingScope(const CallingScope &) = delete;
    CallingScope &operator=(const CallingScope &) = delete;

private:
    V1Instance *m_outer;
};
#endif

// Pre-filled into every word of a plug description the module may leave
// alone, so that an unwritten word can be told from a written one.
const char UNWRITTEN_TEXT[] = "(not written)";

// Compares addresses, not characters, so a module that really supplies the same words still counts
// as having written them. The text is copied, and the result does not depend on the module's
// memory.
std::optional<std::string> WrittenText(const char *text)
{
    if (text == nullptr || text == UNWRITTEN_TEXT)
        return std::nullopt;
    return std::string(text);
}

} // namespace

// ---- V1Library ----

std::unique_ptr<V1Library> V1Library::Load(const std::string &path, std::string *error)
{
    auto library = SharedLibrary::Open(path, error);
    if (!library)
        return nullptr;
    std::unique_ptr<V1Library> result(new V1Library);
    // When the export is missing, returning null also destroys `library` and so unloads it.
    result->m_main = reinterpret_cast<se1::SE1MainFn>(library->Symbol("main"));
    if (result->m_main == nullptr) {
        if (error)
            *error = "'" + path + "' is not a version-1 module library: it does not export main";
        return nullptr;
    }
    // The library must stay loaded as long as m_main may be called, so both live in the same
    // object.
    result->m_library = std::move(library);
    return result;
}

se1::HostModuleRecord *V1Library::Main(se1::SE1HostCallback callback, int32_t stack_skew) const
{
    return CallEntry(m_main, stack_skew, callback);
}

std::unique_ptr<ModuleInstance> V1Library::NewInstance(std::string *error) const
{
    return V1Instance::Create(*this, V1Options{}, error);
}

// ---- V1Instance: creation and the dispatcher ----

std::unique_ptr<V1Instance> V1Instance::Create(const V1Library &library, const V1Options &options,
                                               std::string *error)
{
    if (!SkewAllowed(options.stack_skew, error))
        return nullptr;
    std::unique_ptr<V1Instance> instance(new V1Instance);
    instance->m_stack_skew = options.stack_skew;
    se1::HostModuleRecord *record =
        library.Main(options.with_callback ? &Callback : nullptr, options.stack_skew);
    if (record == nullptr) {
        if (error)
            *error = "main created no module";
        return nullptr;
    }
    if (record->magic != SE1_RECORD_MAGIC || record->dispatcher == nullptr ||
        record->process == nullptr) {
        if (error)
            *error = "main handed back no valid module record";
        return nullptr; // not ours to close: it speaks no known record
    }
    instance->m_record = record;
    Registry().Add(record, instance.get());
    return instance;
}

V1Instance::~V1Instance()
{
    // Close clears m_record, so an instance closed by hand is not closed a second time here.
    if (m_record)
        Close();
}

se1::SE1HostCallback V1Instance::HostCallback() { return &Callback; }

int32_t V1Instance::Dispatch(int32_t opcode, int32_t index, int32_t value, intptr_t ptr, float opt)
{
    CallingScope calling(this, m_record);
    return CallEntry(m_record->dispatcher, m_stack_skew, m_record, opcode, index, value, ptr, opt);
}

std::optional<V1ModuleTexts> V1Instance::ModuleProperties()
{
    se1::ModuleInfo info;
    // Texts the module leaves alone stay null and are reported as absent.
    std::memset(&info, 0, sizeof info);
    if (Dispatch(se1::MODOP_GET_MODULE_PROPERTIES, 0, 0, reinterpret_cast<intptr_t>(&info), 0) == 0)
        return std::nullopt;
    V1ModuleTexts texts;
    texts.name = WrittenText(info.name);
    texts.unique_id = WrittenText(info.unique_id);
    texts.about_text = WrittenText(info.about_text);
    return texts;
}

bool V1Instance::DescribePlug(int32_t index, PlugInfo *plug)
{
    se1::PlugDescription description;
    std::memset(&description, 0, sizeof description);
    description.name = UNWRITTEN_TEXT;
    description.default_value = UNWRITTEN_TEXT;
    description.range_text = UNWRITTEN_TEXT;
    return AskPlug(index, description, WrittenText, plug);
}

size_t V1Instance::PinsToHold()
{
    if (!m_pin_count_set)
        m_pin_count = static_cast<int32_t>(m_plugs.size());
    // Every plug gets a buffer, even when the host is told to report fewer pins.
    return std::max(static_cast<size_t>(std::max(m_pin_count, 0)), m_plugs.size());
}

void V1Instance::PlaceDefault(const PlugInfo &plug)
{
    // Defaults read as a person would type them; one the host cannot read stays 0.
    if (plug.datatype == se1::DT_FSAMPLE && plug.direction != se1::DIR_OUT && plug.default_value)
        if (auto value = ParsePlugValue(plug, *plug.default_value, nullptr))
            FillInput(plug.index, value->sample);
}

void V1Instance::ForgetRecord()
{
    Registry().Remove(m_record);
    m_record = nullptr;
}

void V1Instance::SetValue(const PlugInfo &plug, const PlugValue &value)
{
    if (value.datatype == se1::DT_FSAMPLE)
        FillInput(plug.index, value.sample);
    else
        SetStatusValue(plug.index, value.integer);
}

// ---- Events ----

void V1Instance::QueueEvent(const se1::SeEvent &event)
{
    // The module gets a pointer to this member, not to the caller's event. Overwriting it after
    // the call exposes a module that kept the pointer instead of copying the event.
    m_event_record = event;
    Dispatch(se1::MODOP_ADD_EVENT, 0, 0, reinterpret_cast<intptr_t>(&m_event_record), 0);
    std::memset(&m_event_record, SCRIBBLE, sizeof m_event_record);
}

se1::SeEvent V1Event(uint32_t time_stamp, int32_t kind, int32_t param1, int32_t param2,
                     intptr_t ptr_param)
{
    se1::SeEvent event = {};
    event.time_stamp = time_stamp;
    event.event_kind = kind;
    event.param1 = param1;
    event.param2 = param2;
    event.ptr_param = ptr_param;
    return event;
}

void V1Instance::QueueStatus(int32_t pin, int32_t state, int32_t value, uint32_t time_stamp)
{
    // The state and value fill the two integer parameters, and the pin number travels in the
    // pointer parameter.
    QueueEvent(V1Event(time_stamp, se1::EVENT_PIN_STATUS, state, value, pin));
}

void V1Instance::SendNow(const HostEvent &event)
{
    QueueEvent(V1Event(event.time_stamp, event.kind, event.param1, event.param2, event.ptr_param));
}

void V1Instance::SetStreaming(int32_t plug, bool streaming) { m_streaming[plug] = streaming; }

void V1Instance::SetStatusValue(int32_t plug, int32_t value) { m_status_values[plug] = value; }

// A value from SetStatusValue comes first, then the readable default, then 0. With the choices
// "sine=0,triangle=1,square=2", the default "square" gives 2.
int32_t V1Instance::InitialValue(const PlugInfo &plug) const
{
    if (auto set = m_status_values.find(plug.index); set != m_status_values.end())
        return set->second;
    if (plug.datatype == se1::DT_FSAMPLE || !plug.default_value)
        return 0; // a sample plug's value travels in its buffer
    auto value = ParsePlugValue(plug, *plug.default_value, nullptr);
    return value ? value->integer : 0;
}

// Sends one status event for each input and setting, stamped with the current clock. Outputs are
// skipped, as the module announces their states itself.
void V1Instance::SendInitialStatus()
{
    if (!m_plugs_known)
        Plugs();
    for (const PlugInfo &plug : m_plugs) {
        if (plug.direction == se1::DIR_OUT)
            continue;
        auto streaming = m_streaming.find(plug.index);
        // A plug that was not mentioned to SetStreaming counts as static.
        const bool streams = streaming != m_streaming.end() && streaming->second;
        QueueStatus(plug.index, streams ? se1::PIN_STATE_STREAMING : se1::PIN_STATE_STATIC,
                    InitialValue(plug), m_clock);
    }
}

bool V1Instance::IsEventListEmpty()
{
    return Dispatch(se1::MODOP_IS_EVENT_LIST_EMPTY, 0, 0, 0, 0) != 0;
}

// ---- Running ----

void V1Instance::ProcessPiece(int32_t start, int32_t count)
{
    CallingScope calling(this, m_record);
    CallEntry(m_record->process, m_stack_skew, m_record, start, count);
}

void V1Instance::ProcessFrom(int32_t start, int32_t count)
{
    // Keeps the piece inside the buffers: with 64 samples, start 60 and count 10 become 60 and 4,
    // and start 100 becomes 64 with count 0. A negative count is passed on as it is.
    start = std::clamp(start, 0, BufferLength());
    count = std::min(count, BufferLength() - start);
    // The clock moves after the call, so requests made during it carry the time at which the block
    // began.
    ProcessPiece(start, count);
    // The module's clock stays for an empty or negative block; so does ours.
    if (count > 0)
        m_clock += static_cast<uint32_t>(count);
}

void V1Instance::ProcessWithValues(int32_t count, const std::vector<TimedValue> &)
{
    Process(count);
}

// ---- Host requests ----

int32_t SE1_CALL V1Instance::Callback(se1::HostModuleRecord *record, int32_t opcode,
                                      int32_t index, int32_t value, intptr_t ptr, float opt)
{
    if (record == nullptr)
        return 0;
    V1Instance *self = CallingInstance(record);
    if (self == nullptr)
        self = Registry().Find(record);
    if (self == nullptr)
        return 0;
    self->NoteRequest(opcode, index, value, ptr, opt);
    return self->Answer(opcode, index, value, ptr);
}

int32_t V1Instance::Answer(int32_t opcode, int32_t index, int32_t value, intptr_t ptr)
{
    (void)ptr;
    switch (opcode) {
    case se1::HOSTOP_SET_PIN_STATUS:
        // May ask the module for its plugs in the middle of the module's own call, if they are not
        // known yet.
        EnsurePins();
        // An index without a slot leaves no state behind, though the request is in the log.
        if (index >= 0 && index < static_cast<int32_t>(m_announced.size()))
            m_announced[static_cast<size_t>(index)] = value;
        return 0;
    case se1::HOSTOP_DELIVER_PIN_VALUE:
        m_delivered.push_back({index, value, m_clock});
        return 0;
    case se1::HOSTOP_GET_SAMPLE_CLOCK:
        // The unsigned clock is passed through a signed answer: 3000000000 arrives as -1294967296,
        // and the module has to convert it back.
        return static_cast<int32_t>(m_clock);
    case se1::HOSTOP_SLEEP:
        ++m_sleep_requests;
        return 0;
    case se1::HOSTOP_GET_PIN_COUNT:
        EnsurePins();
        // This may be fewer than the buffers that exist, when a lower count was set.
        return m_pin_count;
    default:
        return 0;
    }
}

} // namespace modhost
