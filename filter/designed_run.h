// A run of samples that each need a design, designed LANE_COUNT at a time
// ahead of their recurrence steps, in one call: the group tests, the
// designs, the steps and the last coefficients. Knows nothing of modules or
// records. Built for SSE2 and again for AVX (design_lanes_avx.cpp); the open
// chooses one for the machine, and both give the same bits.
#pragma once

#include <cstdint>

#include "biquad_step.h"
#include "coefficient_design.h"
#include "filter_tables.h"

#if CALVEX_HAVE_LANES
namespace calvex {

// The call's buffers, as the Fast loops read and write them. The output
// shares no memory with the controls or the input, unless it is one of the
// control buffers exactly.
struct DesignedRunBuffers {
    const float *input;
    float *output;
    const float *freq;
    const float *bandwidth;
    const float *gain;
};

// The run's last sample: its coefficients, and its controls as they were
// read for its design (the output may be a control buffer, and by the end of
// the run it has been written over).
struct DesignedRunLast {
    BiquadCoefficients coefficients;
    float freq, bandwidth, gain;
};

// From sample n, which needs a design, up to end: n and every following
// sample whose controls differ from the sample's before it, each designed
// for filter_type (LP to High Shelf) from its own controls, mapped as
// DesignControlsSideBySide maps them, and stepped through the recurrence.
// Carries *history on; *last gets the run's last sample. Answers the
// position after the run. Runs in the rounding the designs take.
int32_t RunDesignedInLanes(const FilterTables &tables, int32_t filter_type, const DesignRate &rate,
                           bool volts, const DesignedRunBuffers &buffers, int32_t n, int32_t end,
                           BiquadHistory *history, DesignedRunLast *last);

// The same with AVX: only where MachineRunsAvx.
int32_t RunDesignedInLanesAvx(const FilterTables &tables, int32_t filter_type,
                              const DesignRate &rate, bool volts, const DesignedRunBuffers &buffers,
                              int32_t n, int32_t end, BiquadHistory *history,
                              DesignedRunLast *last);

using DesignedRun = int32_t (*)(const FilterTables &, int32_t, const DesignRate &, bool,
                                const DesignedRunBuffers &, int32_t, int32_t, BiquadHistory *,
                                DesignedRunLast *);

// The fastest of the two that this machine runs.
DesignedRun ChooseDesignedRun();

} // namespace calvex
#endif
