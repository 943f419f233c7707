#include "v2_driver.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "slot_driver.h"

namespace fuzz {

namespace {

using modhost::V2Instance;

struct V2Slot {
    std::unique_ptr<V2Instance> instance;
    int32_t length = 1; // samples in each of the host's buffers
    int32_t pins = 0;
    std::vector<modhost::PlugInfo> plugs;
    bool opened = false; // the host has written the plugs' values and opened it
};

class V2Driver : public SlotDriver<V2Driver, V2Slot> {
public:
    V2Driver(const modhost::V2Library &library, const V2Program &setup, ByteProgram &program)
        : SlotDriver(program), m_library(library), m_setup(setup)
    {
    }

private:
    friend class SlotDriver<V2Driver, V2Slot>;
    using Slot = V2Slot;

    void Make(int32_t slot)
    {
        CountOpen();
        modhost::V2Options options;
        options.with_callback = m_p.Below(16) != 0;
        const uint8_t setup = m_p.Byte();
        if (setup & 64) {
            // Indices and types that create nothing.
            options.index = m_p.Below(2) ? m_setup.module_variants : m_p.Word();
            options.type = m_p.Word();
        } else {
            options.index = static_cast<int32_t>(m_p.Below(static_cast<uint32_t>(m_setup.module_variants)));
        }
        std::string error;
        auto instance = V2Instance::Create(m_library, options, &error);
        if (!instance) {
            const bool refused = options.index < 0 || options.index >= m_setup.module_variants ||
                                 options.type != 1;
            if (refused)
                return;
            std::fprintf(stderr, "fuzz: %s\n", error.c_str());
            std::abort();
        }
        int32_t block = 1024;
        if ((setup & 9) != 9) // mostly a rate of its own: the default 44100 builds a large table
            instance->SetSampleRate(SampleRate(m_p));
        if (setup & 2) {
            block = BlockSize(m_p);
            instance->SetBlockSize(block);
        }
        if (setup & 4)
            instance->SetPinCount(static_cast<int32_t>(m_p.Below(20)));
        // Now and then not opened yet: events and blocks reach a module
        // without pins, until op 10 opens it.
        Slot &s = m_slots[slot];
        s.opened = !(setup & 128) || m_p.Below(4) != 0;
        if (s.opened)
            instance->Open();
        s.plugs = instance->Plugs();
        instance->Buffer(0); // the host settles its pins, opened or not
        s.pins = instance->PinCount();
        s.length = block;
        s.instance = std::move(instance);
    }

    void WriteSamples(Slot &s)
    {
        float *buffer = s.instance->Buffer(static_cast<int32_t>(m_p.Below(static_cast<uint32_t>(s.pins))));
        if (buffer == nullptr)
            return;
        const int32_t start = static_cast<int32_t>(m_p.WideBelow(static_cast<uint32_t>(s.length)));
        const int32_t count = 1 + static_cast<int32_t>(m_p.Below(64));
        const bool ramp = m_p.Below(4) == 0;
        const float first = m_p.Sample();
        const float step = ramp ? m_p.Sample() : 0.0f;
        for (int32_t i = start; i < start + count && i < s.length; ++i)
            buffer[i] = ramp ? first + step * static_cast<float>(i - start) : m_p.Sample();
    }

    void SetPlugValue(Slot &s)
    {
        if (s.plugs.empty())
            return;
        const modhost::PlugInfo &plug = s.plugs[m_p.Below(static_cast<uint32_t>(s.plugs.size()))];
        switch (plug.datatype) {
        case se2::DT_LIST: // outside the list as often as in it
            s.instance->SetListValue(plug.index, static_cast<int16_t>(m_p.Below(2) ? m_p.Below(4) : m_p.Word()));
            break;
        case se2::DT_WORD:
            s.instance->SetWordValue(plug.index, m_p.Word());
            break;
        case se2::DT_FLAG:
            s.instance->SetFlagValue(plug.index, m_p.Below(2) != 0);
            break;
        default:
            s.instance->FillInput(plug.index, m_p.Sample());
            break;
        }
    }

    // An event as a hostile host might deliver it now: any pin, any state,
    // any time stamp, any kind but a member call (whose target the module
    // names itself).
    void DeliverEvent(Slot &s)
    {
        const int32_t kinds[] = {se2::EVENT_PIN_STATUS, se2::EVENT_PIN_STATUS, se2::EVENT_DATA,
                                 1, 3, 7, 255, se2::EVENT_MEMBER_CALL};
        se2::SeEvent e = {};
        e.time_stamp = m_p.Below(4) == 0 ? m_p.U32() : s.instance->Clock();
        e.event_kind = m_p.Below(8) == 0 ? m_p.Word() : kinds[m_p.Below(8)];
        e.param1 = m_p.Below(4) == 0 ? m_p.Word() : static_cast<int32_t>(m_p.Below(3));
        e.param2 = m_p.Word();
        e.ptr_param = e.event_kind == se2::EVENT_MEMBER_CALL ? 0 : PinIndex(s);
        s.instance->DeliverEvent(e);
    }

    void Dispatch(Slot &s)
    {
        Scratch scratch = {};
        const auto ptr = reinterpret_cast<intptr_t>(&scratch);
        switch (m_p.Below(6)) {
        case 0:
            s.instance->Dispatch(se2::MODOP_RESUME, m_p.Word(), m_p.Word(), 0, m_p.RawFloat());
            break;
        case 1:
            s.instance->Dispatch(se2::MODOP_GET_PIN_PROPERTIES, m_p.Word(), 0, ptr, 0.0f);
            break;
        case 2: // version-1 opcodes: a failed check each
            s.instance->Dispatch(m_p.Below(2) ? se2::MODOP_ADD_EVENT : se2::MODOP_IS_EVENT_LIST_EMPTY,
                                 0, 0, ptr, 0.0f);
            break;
        case 3: {
            se2::ModuleInfo info = {};
            m_library.GetModuleProperties(m_p.Word(), &info);
            break;
        }
        default: {
            // Opcodes the module does nothing for, with any other words.
            const int32_t opcode = m_p.Below(2) ? static_cast<int32_t>(m_p.Below(32)) : m_p.Word();
            if (opcode == se2::MODOP_OPEN || opcode == se2::MODOP_CLOSE ||
                opcode == se2::MODOP_INDEXED_NOTIFY)
                break;
            s.instance->Dispatch(opcode, m_p.Word(), m_p.Word(), ptr, m_p.RawFloat());
            break;
        }
        }
    }

    void Operate(Slot &s, uint8_t op)
    {
        switch (op % 16) {
        case 0:
        case 1:
            Process(s, static_cast<int32_t>(m_p.WideBelow(static_cast<uint32_t>(s.length + 1))));
            break;
        case 2:
            ProcessPiece(s);
            break;
        case 3:
        case 4:
            WriteSamples(s);
            break;
        case 5:
        case 6:
            SetPlugValue(s);
            break;
        case 7:
            DeliverEvent(s);
            break;
        case 8:
            SetRateOrBlockSize(s, se2::MODOP_SET_BLOCK_SIZE);
            break;
        case 9:
            Dispatch(s);
            break;
        case 10:
            if (!MayOpenAgain())
                break;
            // The host writes every plug's value before a module's first open
            // (a module may hold anything in a variable the host never wrote);
            // after that it may open it again as it stands.
            if (s.opened)
                s.instance->Dispatch(se2::MODOP_OPEN, 0, 0, 0, 0.0f);
            else
                s.instance->Open();
            s.opened = true;
            break;
        case 11:
            s.instance.reset(); // MODOP_CLOSE, with whatever the host still holds pending
            break;
        case 12:
        case 13:
            if (m_setup.extra)
                m_setup.extra(*s.instance, m_p);
            else
                s.instance->Dispatch(se2::MODOP_INDEXED_NOTIFY, m_p.Word(), 0, 0, 0.0f);
            break;
        case 14:
            s.instance->SetClock(s.instance->Clock() + m_p.U16()); // the host skips ahead
            break;
        default:
            ProcessBlocks(s);
            break;
        }
    }

    const modhost::V2Library &m_library;
    const V2Program &m_setup;
};

} // namespace

const modhost::V2Library &LoadV2Library(const std::string &file_name)
{
    return LoadBeside<modhost::V2Library>(file_name);
}

void RunV2Program(const modhost::V2Library &library, const V2Program &setup, ByteProgram &program)
{
    V2Driver(library, setup, program).Run();
}

} // namespace fuzz
