/*
 * Connects a module object to a host that knows it only through a plain record of function
 * pointers. The dispatcher entry turns numbered requests into member calls, and the process entry
 * hands over blocks of samples. Opening reads the host's clock and builds the pins. Events wait in
 * a list sorted by time stamp, and each block is cut at their stamps so that an event takes effect
 * between two samples. The sample clock ties these together: queueing, resuming and processing all
 * compare stamps with it, and processing moves it forward piece by piece.
 */
#include "SEModule_base.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "se1_check.h"

namespace se1 {

SEModule_base::SEModule_base(SE1HostCallback callback)
    : seaudioMaster(callback), m_record(), m_process_function(&SEModule_base::ProcessNothing)
{
    // Fields not assigned below reach the host as zero.
    std::memset(&m_record, 0, sizeof m_record);
    m_record.magic = SE1_RECORD_MAGIC;
    m_record.dispatcher = &DispatcherEntry;
    // Stored as a pointer to this base class, because FromRecord casts the void pointer back to
    // exactly that type; storing a derived pointer could give a wrong address there.
    m_record.object = static_cast<void *>(this);
    m_record.one = 1;
    m_record.process = &ProcessEntry;
}

SEModule_base::~SEModule_base() { ReleaseEvents(); }

// Leaves the list empty with a null head, so a second call does nothing. The next link is read
// before the node is deleted.
void SEModule_base::ReleaseEvents()
{
    while (m_event_list != nullptr) {
        SeEvent *next = m_event_list->next;
        // A deferred call never made still holds the record handed over for
        // the module to release.
        if (m_event_list->event_kind == EVENT_DEFERRED_CALL)
            std::free(reinterpret_cast<void *>(m_event_list->ptr_param));
        delete m_event_list;
        m_event_list = next;
    }
}

// ---- Entries the host calls through the record ----

SEModule_base *SEModule_base::FromRecord(HostModuleRecord *record)
{
    if (record == nullptr || record->object == nullptr)
        return nullptr;
    return static_cast<SEModule_base *>(record->object);
}

// On close the module is deleted once Dispatch has run Close(). Its own record is a member and
// goes with it, so the host may make no further call through that record.
int32_t SE1_CALL SEModule_base::DispatcherEntry(HostModuleRecord *record, int32_t opcode,
                                                int32_t index, int32_t value, intptr_t ptr,
                                                float opt)
{
    SEModule_base *module = FromRecord(record);
    if (module == nullptr)
        return 0;
    const int32_t answer = module->Dispatch(opcode, index, value, ptr, opt);
    if (static_cast<uint32_t>(opcode) == MODOP_CLOSE) {
        delete module;
        return 1;
    }
    return answer;
}

void SE1_CALL SEModule_base::ProcessEntry(HostModuleRecord *record, int32_t start,
                                          int32_t sampleFrames)
{
    SEModule_base *module = FromRecord(record);
    if (module != nullptr)
        module->ProcessBlock(start, sampleFrames);
}

// What ptr, value and opt mean depends on the opcode; an opcode not listed answers 0, the same as
// a refusal.
int32_t SEModule_base::Dispatch(int32_t opcode, int32_t index, int32_t value, intptr_t ptr,
                                float opt)
{
    switch (static_cast<uint32_t>(opcode)) {
    case MODOP_OPEN:
        Open();
        return 0;
    case MODOP_CLOSE:
        Close();
        return 1;
    case MODOP_SET_SAMPLE_RATE:
        SetSampleRate(opt);
        return 0;
    case MODOP_SET_BLOCK_SIZE:
        SetBlockSize(value);
        return 0;
    case MODOP_QUERY_4:
        return QueryFour(ptr) ? 1 : 0;
    case MODOP_QUERY_5:
        return QueryFive(ptr) ? 1 : 0;
    case MODOP_GET_PIN_PROPERTIES: {
        // No record to fill: the module is not asked, and the plug counts as absent.
        auto *properties = reinterpret_cast<PlugDescription *>(ptr);
        if (!SE1_CHECK(properties != 0))
            return 0;
        return GetPinProperties(index, properties) ? 1 : 0;
    }
    case MODOP_ADD_EVENT:
        // The queue keeps its own copy, so the host's event is neither linked in nor deleted here.
        QueueEvent(reinterpret_cast<const SeEvent *>(ptr));
        return 0;
    case MODOP_RESUME:
        Resume();
        return 0;
    case MODOP_GET_MODULE_PROPERTIES:
        return GetModuleProperties(reinterpret_cast<ModuleInfo *>(ptr)) ? 1 : 0;
    case MODOP_IS_EVENT_LIST_EMPTY:
        return IsEventListEmpty() ? 1 : 0;
    default:
        return 0;
    }
}

// ---- Default operations ----

void SEModule_base::PinStateChanged(SEPin * /*pin*/) {}
void SEModule_base::Close() {}
void SEModule_base::SetSampleRate(float rate) { m_host_sample_rate = rate; }
void SEModule_base::SetBlockSize(int32_t size) { m_block_size = size; }
float SEModule_base::SampleRate() { return m_host_sample_rate; }
int32_t SEModule_base::BlockSize() { return m_block_size; }
bool SEModule_base::GetModuleProperties(ModuleInfo * /*info*/) { return false; }
bool SEModule_base::GetPinProperties(int32_t /*index*/, PlugDescription * /*properties*/)
{
    return false;
}
bool SEModule_base::QueryFive(intptr_t /*ptr*/) { return false; }
bool SEModule_base::QueryFour(intptr_t /*ptr*/) { return false; }
void SEModule_base::OnDataEvent(uint32_t /*time_stamp*/, int32_t /*word*/, int16_t /*half*/) {}
void SEModule_base::ProcessNothing(int32_t /*start*/, int32_t /*count*/) {}

// With no callback the answer is 0, so the clock starts at 0 and BuildPins falls back on the
// module's own plug count.
int32_t SEModule_base::HostRequest(int32_t opcode, int32_t index, int32_t value, intptr_t ptr,
                                   float opt)
{
    if (seaudioMaster == nullptr)
        return 0;
    return seaudioMaster(&m_record, opcode, index, value, ptr, opt);
}

// ---- Pins ----

void SEModule_base::Open()
{
    m_sample_clock = static_cast<uint32_t>(HostRequest(HOSTOP_GET_SAMPLE_CLOCK, 0, 0, 0, 0.0f));
    BuildPins(CountPlugs());
}

// Asks for plugs 0, 1, 2 and so on until the first refusal, so plug numbers must have no gaps: yes
// to 0, 1 and 2 and no to 3 gives 3. The bound keeps the count from overflowing if the module
// never refuses.
int32_t SEModule_base::CountPlugs()
{
    PlugDescription d = {};
    int32_t count = 0;
    while (count < INT32_MAX && GetPinProperties(count, &d))
        ++count;
    return count;
}

// Makes as many pins as the larger of the host's count and the module's. With 3 plugs and a host
// count of 5, pins 0 to 2 take their own descriptions and pins 3 and 4 take that of plug 2.
void SEModule_base::BuildPins(int32_t plug_count)
{
    int32_t pin_count = HostRequest(HOSTOP_GET_PIN_COUNT, 0, 0, 0, 0.0f);
    if (pin_count < plug_count)
        pin_count = plug_count;

    // A pin count no allocation can hold leaves the module without pins,
    // as if open had not run, rather than failing inside new.
    m_pins.reset();
    // Reset together with the array, so an early return leaves no count without pins behind it.
    m_pin_count = 0;
    if (pin_count == 0 || static_cast<uint64_t>(pin_count) > SIZE_MAX / sizeof(SEPin))
        return;
    SEPin *pins = new (std::nothrow) SEPin[static_cast<size_t>(pin_count)];
    if (!SE1_CHECK(pins != 0))
        return;
    m_pins.reset(pins);
    m_pin_count = pin_count;

    PlugDescription d = {};
    // Asked until it answers no, as when counting; a module that answers yes
    // more often the second time still binds no pin past the array.
    for (int32_t i = 0; GetPinProperties(i, &d) && i < pin_count; ++i)
        m_pins[i].Bind(this, i, d.datatype, d.variable);

    // Host pins beyond the module's plugs are further copies of its last plug.
    if (plug_count == 0 || !GetPinProperties(plug_count - 1, &d))
        return;
    // The description was fetched again just above, since the refused query that ended the first
    // loop may have changed it.
    for (int32_t i = plug_count; i < pin_count; ++i)
        m_pins[i].Bind(this, i, d.datatype, d.variable);
}

// The pointer holds only until BuildPins runs again and replaces the array.
SEPin *SEModule_base::PinAt(int32_t index)
{
    if (!SE1_CHECK(m_pins != 0))
        return nullptr;
    if (!SE1_CHECK(0 <= index && index < m_pin_count))
        return nullptr;
    return &m_pins[index];
}

// ---- Events ----

void SEModule_base::QueueEvent(const SeEvent *p_event)
{
    if (!SE1_CHECK(p_event != 0))
        return;
    SeEvent *copy = new (std::nothrow) SeEvent;
    if (!SE1_CHECK(copy != 0))
        return;
    *copy = *p_event;
    // The link copied from the host's event belongs to its list, not to this one.
    copy->next = nullptr;
    // Carried out at the next sample, as if it had been stamped with the clock.
    if (!SE1_CHECK(p_event->time_stamp >= SampleClock()))
        copy->time_stamp = m_sample_clock;

    // Walking the links rather than the nodes makes insertion at the head the same as anywhere
    // else. Passing equal stamps keeps arrival order: in 10, 20, 20 a new 20 goes last, and a 15
    // goes after the 10. ProcessBlock looks only at the head, so it relies on this order.
    SeEvent **link = &m_event_list;
    while (*link != nullptr && (*link)->time_stamp <= copy->time_stamp)
        link = &(*link)->next;
    copy->next = *link;
    *link = copy;
}

// The host's clock may have moved on while events waited. Raising the late ones to it keeps the
// list sorted: at clock 100, stamps 40, 90, 150 become 100, 100, 150.
void SEModule_base::Resume()
{
    m_sample_clock = static_cast<uint32_t>(HostRequest(HOSTOP_GET_SAMPLE_CLOCK, 0, 0, 0, 0.0f));
    for (SeEvent *e = m_event_list; e != nullptr; e = e->next) {
        if (e->time_stamp < m_sample_clock)
            e->time_stamp = m_sample_clock;
    }
}

// Alternates pieces of samples with events. At clock 1000, with 64 frames from start 0 and an
// event at 1010, it runs 10 samples from 0, carries out the event, then runs 54 from 10 and ends
// at clock 1064.
void SEModule_base::ProcessBlock(int32_t start, int32_t sampleFrames)
{
    if (!SE1_CHECK(sampleFrames > 0))
        return;
    uint32_t current_sample_clock = m_sample_clock;
    for (;;) {
        SeEvent *next_event = m_event_list;
        if (next_event == nullptr) {
            RunPiece(start, sampleFrames);
            // Moved on only after the piece, so during processing the member clock still reads the
            // time of the piece's first sample.
            m_sample_clock = current_sample_clock + static_cast<uint32_t>(sampleFrames);
            return;
        }
        // Never cut a piece of negative or wrapped length: an event that is
        // somehow behind the clock is carried out now.
        if (!SE1_CHECK(next_event->time_stamp >= current_sample_clock))
            next_event->time_stamp = current_sample_clock;

        const uint32_t until_event = next_event->time_stamp - current_sample_clock;
        // The comparison is unsigned, so a distant stamp cannot turn negative; the cast back is
        // made only when the distance is below sampleFrames.
        const int32_t n = until_event < static_cast<uint32_t>(sampleFrames)
                              ? static_cast<int32_t>(until_event)
                              : sampleFrames;
        if (n > 0) {
            RunPiece(start, n);
            current_sample_clock += static_cast<uint32_t>(n);
            sampleFrames -= n;
            // Must be stored before the event is carried out, since CarryOutEvent compares the
            // stamp with the clock.
            m_sample_clock = current_sample_clock;
            // An event stamped exactly at the block's end stays queued and is carried out before
            // the first sample of the next block.
            if (sampleFrames == 0)
                return;
            start += n;
        }
        // Unlinked before it is carried out, so a handler may queue further events without meeting
        // this one. The head is read anew on the next pass, so an event queued for the same moment
        // still runs before the next sample.
        m_event_list = next_event->next;
        next_event->next = nullptr;
        CarryOutEvent(next_event);
        delete next_event;
    }
}

void SEModule_base::RunPiece(int32_t start, int32_t count)
{
    (this->*m_process_function)(start, count);
}

void SEModule_base::CarryOutEvent(SeEvent *e)
{
    if (e == nullptr)
        return;
    // Only a check: the event is carried out whatever the result.
    SE1_CHECK(e->time_stamp == SampleClock());
    switch (e->event_kind) {
    case EVENT_PIN_STATUS:
        ApplyPinStatus(*e);
        break;
    case EVENT_DATA:
        // The low 16 bits of param2 are passed on as a signed number, so 0x1FFFF arrives as -1.
        OnDataEvent(e->time_stamp, e->param1,
                    static_cast<int16_t>(static_cast<uint16_t>(e->param2 & 0xFFFF)));
        break;
    case EVENT_DEFERRED_CALL:
        RunDeferredCall(e);
        break;
    default:
        break;
    }
}

void SEModule_base::ApplyPinStatus(const SeEvent &e)
{
    // A pin the module does not have: the event is dropped, with a report.
    const intptr_t pin_index = e.ptr_param;
    if (!SE1_CHECK(m_pins != 0))
        return;
    if (!SE1_CHECK(0 <= pin_index && pin_index < m_pin_count))
        return;
    m_pins[static_cast<size_t>(pin_index)].ApplyStatus(e.param1, e.param2);
}

// Takes over the call record, which must come from malloc, and frees it even when it holds no
// function.
void SEModule_base::RunDeferredCall(SeEvent *e)
{
    auto *call = reinterpret_cast<SE1DeferredCall *>(e->ptr_param);
    if (call == nullptr)
        return;
    if (call->function != nullptr)
        call->function(call->argument);
    std::free(call);
    // Cleared so that the event no longer points at freed memory.
    e->ptr_param = 0;
}

} // namespace se1
