// A run of samples that each need a design, designed LANE_COUNT at a time
// ahead of their recurrence steps, in one call: the group tests, the
// designs, the steps and the last coefficients. Knows nothing of modules or
// records. Built once per kernel set (designed_run.cpp); the open chooses a
// set for the machine, and every set gives the same bits.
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
using DesignedRunKernel = int32_t(const FilterTables &tables, int32_t filter_type,
                                  const DesignRate &rate, bool volts,
                                  const DesignedRunBuffers &buffers, int32_t n, int32_t end,
                                  BiquadHistory *history, DesignedRunLast *last);
using DesignedRun = DesignedRunKernel *;

// Each kernel set's, built from designed_run.cpp into the set's namespace
// (kernel_set.h): SSE2 runs everywhere, AVX only where MachineRunsAvx.
namespace sse2 {
GroupDesignKernel DesignLanes;
DesignedRunKernel RunDesigned;
}
namespace avx {
GroupDesignKernel DesignLanes;
DesignedRunKernel RunDesigned;
}
inline constexpr GroupDesign DesignControlsSideBySide = sse2::DesignLanes;
inline constexpr GroupDesign DesignControlsSideBySideAvx = avx::DesignLanes;
inline constexpr DesignedRun RunDesignedInLanes = sse2::RunDesigned;
inline constexpr DesignedRun RunDesignedInLanesAvx = avx::RunDesigned;

// Whether the processor has AVX and the system saves its registers.
bool MachineRunsAvx();

// The fastest set that this machine runs.
DesignedRun ChooseDesignedRun();

} // namespace calvex
#endif
