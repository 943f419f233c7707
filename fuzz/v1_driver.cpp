/*
 * Turns the bytes of one fuzz input into calls on up to two version-1 module instances. The loop
 * in SlotDriver picks a slot and an operation; Make fills an empty slot, and Operate maps the
 * operation to one call or a short run of them. Arguments come from the same ByteProgram at the
 * moment they are needed, so adding, dropping or reordering a read changes what every later byte
 * of a saved input means. The buffer length and pin count noted in Make bound the pins, offsets
 * and time stamps drawn afterwards.
 */
#include "v1_driver.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "slot_driver.h"

namespace fuzz {

namespace {

using modhost::V1Instance;

// A valid target for queued deferred calls: it touches nothing, so it may run at any time.
void SE1_CALL DeferredCall(intptr_t argument) { (void)argument; }

struct V1Slot {
    std::unique_ptr<V1Instance> instance;
    int32_t length = 1; // samples in each of the host's buffers
    int32_t pins = 0;   // buffers the host holds
};

class V1Driver : public SlotDriver<V1Driver, V1Slot> {
public:
    V1Driver(const modhost::V1Library &library, ByteProgram &program)
        : SlotDriver(program), m_library(library)
    {
    }

private:
    // The base calls Make and Operate, both private here, through a cast to this class.
    friend class SlotDriver<V1Driver, V1Slot>;
    using Slot = V1Slot;

    // A new instance, set up as the host may before open, then opened.
    void Make(int32_t slot)
    {
        CountOpen();
        modhost::V1Options options;
        options.with_callback = m_p.Below(16) != 0;
        std::string error;
        auto instance = V1Instance::Create(m_library, options, &error);
        if (!instance) {
            std::fprintf(stderr, "fuzz: %s\n", error.c_str());
            std::abort();
        }
        // Each bit switches one step on. Past the end of the input this reads 0: nothing is set
        // beforehand and the instance is simply opened.
        const uint8_t setup = m_p.Byte();
        if (setup & 1)
            instance->SetSampleRate(SampleRate(m_p));
        if (setup & 2)
            instance->SetBlockSize(BlockSize(m_p));
        // Bit 8 counts only together with bit 4; otherwise the count lies in -4..35, so negative
        // and zero counts occur too.
        if (setup & 4)
            instance->SetPinCount(setup & 8 ? INT32_MIN : static_cast<int32_t>(m_p.Below(40)) - 4);
        if (setup & 16)
            instance->ModuleProperties();
        // Now and then never opened: events and blocks reach a module without
        // pins, and only a raw MODOP_OPEN (op 13) may open it later.
        if (!(setup & 64) || m_p.Below(4) != 0)
            instance->Open();
        // Length and pins are read through the local pointer, which is empty once it has moved
        // into the slot.
        Slot &s = m_slots[slot];
        s.length = instance->BufferLength();
        s.pins = static_cast<int32_t>(instance->Plugs().size());
        // The larger of the two counts is kept, so pins beyond the plug list are reached as well.
        if (instance->PinCount() > s.pins)
            s.pins = instance->PinCount();
        s.instance = std::move(instance);
        // Has to follow the move, because SendInitialStatus works through s.instance.
        if (setup & 32)
            SendInitialStatus(s);
    }

    // Stamps are unsigned and wrap around, so one before a clock near 0 becomes a huge value. The
    // usual case reaches just past two buffers: clock 1000 and length 64 give 1000..1129.
    uint32_t TimeStamp(const Slot &s)
    {
        const uint32_t clock = s.instance->Clock();
        switch (m_p.Below(8)) {
        case 0:
            return clock - 1 - m_p.Below(64); // in the past: a failed check
        case 1:
            return m_p.U32();
        case 2:
            return clock;
        default:
            return clock + m_p.WideBelow(static_cast<uint32_t>(2 * s.length + 2));
        }
    }

    // Mostly 0..2, and about one time in eight any word.
    int32_t State()
    {
        return m_p.Below(8) == 0 ? m_p.Word() : static_cast<int32_t>(m_p.Below(3));
    }

    void SendInitialStatus(Slot &s)
    {
        for (int32_t plug = 0; plug < s.pins; ++plug) {
            s.instance->SetStreaming(plug, m_p.Below(2) != 0);
            // About one plug in four gets a status word of its own; the rest keep what the
            // instance already holds.
            if (m_p.Below(4) == 0)
                s.instance->SetStatusValue(plug, m_p.Word());
        }
        s.instance->SendInitialStatus();
    }

    void QueueOther(Slot &s)
    {
        const int32_t kinds[] = {se1::EVENT_DATA, 1, 4, 5, 6, 7, 21, 255};
        se1::SeEvent e = {};
        e.time_stamp = TimeStamp(s);
        e.event_kind = m_p.Below(8) == 0 ? m_p.Word() : kinds[m_p.Below(8)];
        // The pointer below is an arbitrary word, which the module would call through and free as
        // a record. Deferred calls therefore come only from QueueDeferredCall.
        if (e.event_kind == se1::EVENT_DEFERRED_CALL)
            e.event_kind = se1::EVENT_DATA;
        e.param1 = m_p.Word();
        e.param2 = m_p.Word();
        e.ptr_param = m_p.Word();
        s.instance->QueueEvent(e);
    }

    // A record the module releases with free() once it has called it.
    void QueueDeferredCall(Slot &s)
    {
        se1::SeEvent e = {};
        e.time_stamp = TimeStamp(s);
        e.event_kind = se1::EVENT_DEFERRED_CALL;
        // About one event in four keeps a null record, and about one record in four has a null
        // function.
        if (m_p.Below(4) != 0) {
            // Must come from malloc, since the module releases it with free(); the driver keeps no
            // pointer to it.
            auto *call = static_cast<se1::SE1DeferredCall *>(std::malloc(sizeof(se1::SE1DeferredCall)));
            call->argument = m_p.Word();
            call->function = m_p.Below(4) == 0 ? nullptr : &DeferredCall;
            e.ptr_param = reinterpret_cast<intptr_t>(call);
        }
        s.instance->QueueEvent(e);
    }

    // Resumes at any time, up to 63 samples back, or from now to four buffers ahead.
    void Resume(Slot &s)
    {
        const uint32_t clock = s.instance->Clock();
        switch (m_p.Below(4)) {
        case 0:
            s.instance->Resume(m_p.U32());
            break;
        case 1:
            s.instance->Resume(clock - m_p.Below(64));
            break;
        default:
            s.instance->Resume(clock + m_p.WideBelow(static_cast<uint32_t>(4 * s.length + 1)));
            break;
        }
    }

    // Overwrites up to 64 consecutive samples of one buffer, stopping at its end: length 64, start
    // 60 and count 10 write samples 60..63. Without pins Below(0) yields pin 0, and the null check
    // covers a missing buffer.
    void WriteSamples(Slot &s)
    {
        float *buffer = s.instance->Buffer(static_cast<int32_t>(m_p.Below(static_cast<uint32_t>(s.pins))));
        if (buffer == nullptr)
            return;
        const int32_t start = static_cast<int32_t>(m_p.WideBelow(static_cast<uint32_t>(s.length)));
        const int32_t count = 1 + static_cast<int32_t>(m_p.Below(64));
        for (int32_t i = start; i < start + count && i < s.length; ++i)
            buffer[i] = m_p.Sample();
    }

    void Query(Slot &s)
    {
        // Lives on the stack, so its address is good only for the calls made here.
        Scratch scratch = {};
        const auto ptr = reinterpret_cast<intptr_t>(&scratch);
        switch (m_p.Below(8)) {
        case 0:
            s.instance->IsEventListEmpty();
            break;
        case 1:
            s.instance->ModuleProperties();
            break;
        case 2:
            s.instance->Dispatch(se1::MODOP_GET_PIN_PROPERTIES, m_p.Word(), 0, ptr, 0.0f);
            break;
        case 3: // null records the framework turns away
            s.instance->Dispatch(se1::MODOP_GET_PIN_PROPERTIES, m_p.Word(), 0, 0, 0.0f);
            s.instance->Dispatch(se1::MODOP_ADD_EVENT, 0, 0, 0, 0.0f);
            s.instance->Dispatch(se1::MODOP_GET_MODULE_PROPERTIES, 0, 0, 0, 0.0f);
            break;
        case 4:
            s.instance->Dispatch(m_p.Below(2) ? se1::MODOP_QUERY_4 : se1::MODOP_QUERY_5, m_p.Word(),
                                 m_p.Word(), m_p.Below(2) ? ptr : 0, m_p.RawFloat());
            break;
        default: {
            // Opcodes no version-1 module knows, with any other words.
            const int32_t opcode = m_p.Below(2) ? 11 + static_cast<int32_t>(m_p.Below(32)) : m_p.Word();
            // The unsigned comparison skips just 0 up to the last known opcode; a negative word
            // turns into a large value and is still sent. Known opcodes must stay out, as open,
            // close and add-event have their own paths with valid arguments.
            if (static_cast<uint32_t>(opcode) <= se1::MODOP_IS_EVENT_LIST_EMPTY)
                break;
            s.instance->Dispatch(opcode, m_p.Word(), m_p.Word(), ptr, m_p.RawFloat());
            break;
        }
        }
    }

    void Operate(Slot &s, uint8_t op)
    {
        // op is 0..127, so each remainder stands for eight byte values per slot, and a case with
        // two labels is drawn twice as often.
        switch (op % 16) {
        case 0:
        case 1:
            // The count runs from 0 to the full length, so empty process calls occur.
            Process(s, static_cast<int32_t>(m_p.WideBelow(static_cast<uint32_t>(s.length + 1))));
            break;
        case 2:
            ProcessPiece(s);
            break;
        case 3:
        case 4:
            s.instance->QueueStatus(PinIndex(s), State(), m_p.Word(), TimeStamp(s));
            break;
        case 5:
            QueueOther(s);
            break;
        case 6:
            QueueDeferredCall(s);
            break;
        case 7:
            Resume(s);
            break;
        case 8:
            s.instance->FillInput(static_cast<int32_t>(m_p.Below(static_cast<uint32_t>(s.pins))), m_p.Sample());
            break;
        case 9:
            WriteSamples(s);
            break;
        case 10:
            // Stored by the module; an open instance reads neither again.
            SetRateOrBlockSize(s, se1::MODOP_SET_BLOCK_SIZE);
            break;
        case 11:
            SendInitialStatus(s);
            break;
        case 12:
            Query(s);
            break;
        case 13:
            // Opened again: the module rebuilds its pins and tables.
            if (MayOpenAgain())
                s.instance->Dispatch(se1::MODOP_OPEN, 0, 0, 0, 0.0f);
            break;
        case 14:
            // The slot stays empty until an operation next names it; Run then spends that
            // operation on Make, or ends once the opens are used up.
            s.instance.reset(); // MODOP_CLOSE, with whatever is still pending
            break;
        default:
            ProcessBlocks(s);
            break;
        }
    }

    // Only borrowed: the library must outlive the driver and its instances.
    const modhost::V1Library &m_library;
};

} // namespace

const modhost::V1Library &LoadV1Library(const std::string &file_name)
{
    // Call this once per process: LoadBeside holds one library per type, and a second load would
    // replace the one earlier references point to.
    return LoadBeside<modhost::V1Library>(file_name);
}

void RunV1Program(const modhost::V1Library &library, ByteProgram &program)
{
    // The driver is a temporary, so instances still in its slots are destroyed before this returns
    // and none carries over to the next input.
    V1Driver(library, program).Run();
}

} // namespace fuzz
