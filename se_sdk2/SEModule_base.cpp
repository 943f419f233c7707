/*
 * The constructor fills a record through which the host reaches the object: dispatcher calls go to
 * Dispatch, due events to CarryOutEvent, and audio blocks straight to whichever process function
 * the record holds. Requests to the host all pass through HostRequest. No event list is kept here;
 * ScheduleEvent hands events to the host, and CarryOutEvent acts on those that come in through
 * EventEntry. Open has to run before PinAt can return a pin.
 */
#include "SEModule_base.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "se2_check.h"

namespace se2 {

SEModule_base::SEModule_base(SE2HostCallback callback, void *host_handle)
    : seaudioMaster(callback), m_record(), m_process_function(&ProcessNothing)
{
    std::memset(&m_record, 0, sizeof m_record);
    m_record.magic = SE_RECORD_MAGIC;
    m_record.process = m_process_function;
    m_record.event_handler = &EventEntry;
    m_record.dispatcher = &DispatcherEntry;
    m_record.host_handle = host_handle;
    // Stored as a pointer to this base class, because FromObject casts the void pointer straight
    // back to that type.
    m_record.object = static_cast<void *>(this);
    m_record.one = 1;
}

SEModule_base::~SEModule_base() = default;

// ---- Entries the host calls through the record ----

int32_t SE2_CALL SEModule_base::DispatcherEntry(HostModuleRecord *record, int32_t opcode,
                                                int32_t index, int32_t value, intptr_t ptr,
                                                float opt)
{
    if (record == nullptr || record->object == nullptr)
        return 0;
    return FromObject(record->object)->Dispatch(opcode, index, value, ptr, opt);
}

void SE2_CALL SEModule_base::EventEntry(void *object, SeEvent *event)
{
    if (object == nullptr || event == nullptr)
        return;
    FromObject(object)->CarryOutEvent(event);
}

void SE2_CALL SEModule_base::ProcessNothing(void * /*object*/, int32_t /*start*/,
                                            int32_t /*count*/)
{
}

int32_t SEModule_base::Dispatch(int32_t opcode, int32_t index, int32_t value, intptr_t ptr,
                                float opt)
{
    switch (opcode) {
    case MODOP_OPEN:
        Open();
        return 0;
    case MODOP_CLOSE:
        // Close runs before the delete, while overrides in the derived class can still be reached.
        // The record is a member and goes with the object, so nothing may touch either afterwards;
        // the object must have come from new.
        Close();
        delete this;
        return 1;
    case MODOP_SET_SAMPLE_RATE:
        SetSampleRate(opt);
        return 0;
    case MODOP_SET_BLOCK_SIZE:
        SetBlockSize(value);
        return 0;
    case MODOP_GET_PIN_PROPERTIES:
        return GetPinProperties(index, reinterpret_cast<PlugDescription *>(ptr)) ? 1 : 0;
    case MODOP_ADD_EVENT:
    case MODOP_IS_EVENT_LIST_EMPTY:
        // Version-1 opcodes: events go through the host's queue here.
        SE2_CHECK(false);
        return 0;
    case MODOP_RESUME:
        Resume();
        return 0;
    case MODOP_INDEXED_NOTIFY:
        OnIndexedNotify(index, ptr);
        return 0;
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
bool SEModule_base::GetPinProperties(int32_t /*index*/, PlugDescription * /*properties*/)
{
    return false;
}
void SEModule_base::Resume() {}
void SEModule_base::OnDataEvent(uint32_t /*time_stamp*/, int32_t /*word*/, int16_t /*half*/) {}
void SEModule_base::OnIndexedNotify(int32_t /*index*/, intptr_t /*ptr*/) {}

void SEModule_base::Open()
{
    const intptr_t answer = HostRequest(HOSTOP_GET_PIN_COUNT, 0, 0, 0, 0);
    // An answer that is negative or too large for int32_t counts as no pins. The array is then
    // empty but not null, so PinAt fails on its range check instead.
    const int32_t count = answer < 0 || answer > INT32_MAX ? 0 : static_cast<int32_t>(answer);

    // A second open replaces the pins of the first.
    m_pins.reset(new (std::nothrow) SEPin[static_cast<size_t>(count)]);
    m_pin_count = m_pins ? count : 0;
    if (!m_pins)
        return;

    PlugDescription description;
    int32_t i = 0;
    // Binding stops at the first index GetPinProperties refuses; later pins stay unbound unless
    // the last plug repeats.
    while (i < m_pin_count && QueryPlugDescription(i, &description)) {
        m_pins[i].Bind(this, i, description.datatype, description.variable);
        ++i;
    }

    // The last described plug may stand for every further host pin.
    if (QueryPlugDescription(i - 1, &description) && (description.flags & PLUG_REPEATS) != 0) {
        for (int32_t j = i; j < m_pin_count; ++j)
            m_pins[j].Bind(this, j, description.datatype, nullptr);
    }
}

void SEModule_base::CarryOutEvent(SeEvent *e)
{
    // The result is ignored: an event that arrives off its time is still carried out.
    SE2_CHECK(e->time_stamp == SampleClock());
    switch (e->event_kind) {
    case EVENT_PIN_STATUS: {
        const intptr_t index = e->ptr_param;
        // The index is pointer-sized. On a 64-bit build a bare cast would turn 0x100000002 into
        // pin 2; passing -1 makes PinAt refuse it.
        const bool fits = index >= INT32_MIN && index <= INT32_MAX;
        if (SEPin *pin = PinAt(fits ? static_cast<int32_t>(index) : -1))
            pin->ApplyStatus(e->param1);
        break;
    }
    case EVENT_DATA:
        OnDataEvent(e->time_stamp, e->param1,
                    static_cast<int16_t>(static_cast<uint16_t>(e->param2 & 0xFFFF)));
        break;
    case EVENT_MEMBER_CALL:
        if (e->ptr_param != 0)
            reinterpret_cast<SE2MemberCall>(e->ptr_param)(static_cast<void *>(this));
        break;
    default:
        break;
    }
}

// ---- Services ----

intptr_t SEModule_base::HostRequest(int32_t opcode, int32_t index, int32_t value, intptr_t ptr,
                                   float opt)
{
    // Without a callback every request answers 0, so Open builds no pins and the clock reads 0.
    if (seaudioMaster == nullptr)
        return 0;
    return seaudioMaster(&m_record, opcode, index, value, ptr, opt);
}

uint32_t SEModule_base::SampleClock()
{
    return static_cast<uint32_t>(HostRequest(HOSTOP_GET_SAMPLE_CLOCK, 0, 0, 0, 0));
}

SEPin *SEModule_base::PinAt(int32_t index)
{
    if (!SE2_CHECK(m_pins != 0))
        return nullptr;
    if (!SE2_CHECK(0 <= index && index < m_pin_count))
        return nullptr;
    return &m_pins[index];
}

void SEModule_base::SetProcessFunction(SE2ProcessFn function)
{
    // Both copies must agree: the host calls the one in the record, while CurrentProcessFunction
    // returns the member. They are set before the request, so the host finds the new function if
    // it reads the record during the call.
    m_process_function = function;
    m_record.process = function;
    HostRequest(HOSTOP_SET_PROCESS_FUNCTION, 0, 0, 0, 0);
}

bool SEModule_base::QueryPlugDescription(int32_t index, PlugDescription *properties)
{
    // Clearing first means that a field GetPinProperties leaves unwritten, such as flags, reads as
    // zero and not as leftovers from the previous plug.
    std::memset(properties, 0, sizeof *properties);
    return GetPinProperties(index, properties);
}

int32_t SEModule_base::ScheduleEvent(uint32_t p_time_stamp, int32_t event_kind, int32_t param1,
                                     int32_t param2, intptr_t ptr_param)
{
    SE2_CHECK(p_time_stamp >= SampleClock());
    // The event is a local, so the address passed to the host is valid only until the request
    // returns. A time stamp that fails the check above is sent all the same.
    SeEvent event = {p_time_stamp, event_kind, param1, param2, ptr_param, nullptr};
    return static_cast<int32_t>(
        HostRequest(HOSTOP_ADD_EVENT, 0, 0, reinterpret_cast<intptr_t>(&event), 0));
}

int32_t SEModule_base::ScheduleCall(uint32_t time_stamp, SE2MemberCall operation)
{
    // The function address travels as an integer in ptr_param; CarryOutEvent casts it back and
    // calls it with this object, or skips it when null.
    return ScheduleEvent(time_stamp, EVENT_MEMBER_CALL, 0, 0,
                         reinterpret_cast<intptr_t>(operation));
}

} // namespace se2
