// Framework services a test asks the probe2 module to call on itself, through
// MODOP_INDEXED_NOTIFY as probe2_report.h describes.
#pragma once

#include <cstdint>

#include "probe2_report.h"
#include "v2_host.h"

namespace probe2 {

// ScheduleCall(clock, probeCallA): a member call handed to the host's queue.
inline void ScheduleMemberCall(modhost::V2Instance &module, uint32_t clock)
{
    ProbeAction call = {};
    call.clock = clock;
    module.Dispatch(se2::MODOP_INDEXED_NOTIFY, PROBE_ACT_SCHEDULE_CALL, 0,
                    reinterpret_cast<intptr_t>(&call), 0.0f);
}

// ScheduleEvent(clock, kind, param1, 0, 0): an event handed to the host's queue.
inline void ScheduleHostEvent(modhost::V2Instance &module, uint32_t clock, int32_t kind,
                              int32_t param1 = 0)
{
    ProbeAction event = {};
    event.clock = clock;
    event.event_kind = kind;
    event.param1 = param1;
    module.Dispatch(se2::MODOP_INDEXED_NOTIFY, PROBE_ACT_SCHEDULE_EVENT, 0,
                    reinterpret_cast<intptr_t>(&event), 0.0f);
}

} // namespace probe2
