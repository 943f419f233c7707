// The version-2 framework through its test module: every plug list, any pin
// count, and the framework's services called from inside the module
// (MODOP_INDEXED_NOTIFY actions) with any arguments a module could pass.
#include "probe2_report.h"
#include "v2_driver.h"

namespace {

using namespace probe2;

// Host requests the probe may make with any words: none hands the host an address.
int32_t HostOpcode(fuzz::ByteProgram &p)
{
    const int32_t safe[] = {se2::HOSTOP_SET_PIN_STATUS,       se2::HOSTOP_IS_PIN_CONNECTED,
                            se2::HOSTOP_GET_SAMPLE_CLOCK,     se2::HOSTOP_TIMED_PIN_SEND,
                            se2::HOSTOP_GET_PIN_BUFFER,       se2::HOSTOP_GET_BLOCK_START_CLOCK,
                            se2::HOSTOP_GET_PIN_COUNT,        se2::HOSTOP_SET_PROCESS_FUNCTION,
                            2, 5, 99, -1};
    return safe[p.Below(sizeof safe / sizeof safe[0])];
}

void Act(modhost::V2Instance &instance, fuzz::ByteProgram &p)
{
    ProbeAction action = {};
    int32_t code = static_cast<int32_t>(p.Below(PROBE_ACT_CLEAR_LOGS + 2));
    // Outside a process call the clock has left the block: a pin's current
    // sample is asked only from the member calls delivered inside one.
    if (code == PROBE_ACT_CURRENT_SAMPLE)
        code = PROBE_ACT_SCHEDULE_CALL;
    action.pin = p.Below(8) == 0 ? p.Word() : static_cast<int32_t>(p.Below(20)) - 2;
    const uint32_t clock = instance.Clock();
    switch (p.Below(4)) {
    case 0:
        action.clock = p.U32();
        break;
    case 1:
        action.clock = clock - p.Below(16);
        break;
    default:
        action.clock = clock + p.WideBelow(5000);
        break;
    }
    action.value = p.Word();
    const int32_t kinds[] = {se2::EVENT_PIN_STATUS, se2::EVENT_DATA, 1, 3, 255};
    action.event_kind = kinds[p.Below(5)];
    action.param1 = p.Below(2) ? static_cast<int32_t>(p.Below(3)) : p.Word();
    action.param2 = p.Word();
    action.ptr_param = static_cast<int32_t>(p.Below(20)) - 2;
    if (code == PROBE_ACT_HOST_REQUEST)
        action.value = HostOpcode(p);
    instance.Dispatch(se2::MODOP_INDEXED_NOTIFY, code, 0, reinterpret_cast<intptr_t>(&action), 0.0f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const modhost::V2Library &library = fuzz::LoadV2Library("probe2.sep");
    static const fuzz::V2Program setup = {PROBE_VARIANT_COUNT, &Act};
    fuzz::ByteProgram program(data, size);
    fuzz::RunV2Program(library, setup, program);
    return 0;
}
