// RunDesignedInLanes written once: included inside an unnamed namespace by
// the SSE2 file and by the AVX file, after design_steps.h, so that each
// instruction set has its own copy and none stands in for another's (for
// that reason nothing here calls an inline function of external linkage).
// The includer declares before it
//   DesignLanesOfControls(tables, type, rate, volts, freq, bandwidth, gain,
//                         CoefficientLanes *out): LANE_COUNT designs;
//   GroupDiffersFromBefore(const float *values): bit i set where
//                         values[i + 1] differs from values[i], i below
//                         LANE_COUNT (a NaN differs from nothing);
//   FeedForwardSums(c, history, input, feed, b1, b2): for each sample j of
//                         a whole group, feed[j] = a2 x2 + a1 x1 + a0 x
//                         in double, summed in this order, and b1[j], b2[j]
//                         widened (arrays aligned to 32 bytes).
// An includer that defines RUN_MAPS_VOLTS_AHEAD declares as well
//   MapVoltsLanes(tables, freq, bandwidth, gain, mapped_freq,
//                         mapped_bandwidth, mapped_gain): LANE_COUNT volts
//                         controls mapped (MapControls) into arrays aligned
//                         to 32 bytes;
//   DesignLanesOfMapped(tables, type, rate, freq, bandwidth, gain, out): the
//                         designs of controls so mapped.
// The includer includes designed_run.h first (and with it SSE2's
// intrinsics).
#pragma once

#define INLINE_RUN_STEP inline __attribute__((always_inline))

// Exact float comparison where an unordered pair (a NaN) counts as equal.
INLINE_RUN_STEP bool RunDiffers(float a, float b) { return a < b || a > b; }

INLINE_RUN_STEP int32_t RunSmaller(int32_t a, int32_t b) { return a < b ? a : b; }

INLINE_RUN_STEP bool SampleDiffersFromBefore(const DesignedRunBuffers &buffers, int32_t n)
{
    return RunDiffers(buffers.freq[n], buffers.freq[n - 1]) ||
           RunDiffers(buffers.bandwidth[n], buffers.bandwidth[n - 1]) ||
           RunDiffers(buffers.gain[n], buffers.gain[n - 1]);
}

// BiquadStep's flush, again here for the linkage's sake.
INLINE_RUN_STEP float RunFlushToPositiveZero(float value)
{
    uint32_t bits;
    __builtin_memcpy(&bits, &value, sizeof bits);
    return (bits & 0x7F800000u) == 0 ? 0.0f : value;
}

// The group from sample p on: p and each following sample that differs from
// the one before, at most LANE_COUNT and before end. Answers how many, and
// in *more whether the sample after them needs a design as well (the run
// goes on). Where the sample after a whole group is in the call, the test
// is made in lanes.
INLINE_RUN_STEP int32_t GroupLength(const DesignedRunBuffers &buffers, int32_t p, int32_t end,
                                    bool *more)
{
    if (end - p > LANE_COUNT) {
        const uint32_t differs = GroupDiffersFromBefore(buffers.freq + p) |
                                 GroupDiffersFromBefore(buffers.bandwidth + p) |
                                 GroupDiffersFromBefore(buffers.gain + p);
        const uint32_t all = (1u << LANE_COUNT) - 1;
        *more = differs == all;
        // p, then each sample whose bit (one below its place) is set.
        return RunSmaller(1 + __builtin_ctz(~differs), LANE_COUNT);
    }
    const int32_t limit = RunSmaller(end - p, LANE_COUNT);
    int32_t k = 1;
    while (k < limit && SampleDiffersFromBefore(buffers, p + k))
        ++k;
    *more = k == LANE_COUNT && p + k < end && SampleDiffersFromBefore(buffers, p + k);
    return k;
}

// Hands use the controls of the k samples from p on: the buffers themselves
// for a whole group; for fewer, copies whose spare lanes repeat the last
// sample.
template <class Use>
INLINE_RUN_STEP void WithGroupControls(const DesignedRunBuffers &buffers, int32_t p, int32_t k, Use use)
{
    const float *freq = buffers.freq + p;
    const float *bandwidth = buffers.bandwidth + p;
    const float *gain = buffers.gain + p;
    alignas(16) float f[LANE_COUNT], b[LANE_COUNT], g[LANE_COUNT];
    if (k < LANE_COUNT) {
        for (int32_t j = 0; j < LANE_COUNT; ++j) {
            const int32_t at = RunSmaller(j, k - 1);
            f[j] = freq[at];
            b[j] = bandwidth[at];
            g[j] = gain[at];
        }
        freq = f;
        bandwidth = b;
        gain = g;
    }
    use(freq, bandwidth, gain);
}

// Designs the k samples from p on.
INLINE_RUN_STEP void DesignGroup(const FilterTables &tables, int32_t filter_type,
                                 const DesignRate &rate, bool volts,
                                 const DesignedRunBuffers &buffers, int32_t p, int32_t k,
                                 CoefficientLanes *out)
{
    WithGroupControls(buffers, p, k,
                      [&](const float *freq, const float *bandwidth, const float *gain) __attribute__((always_inline)) {
                          DesignLanesOfControls(tables, filter_type, rate, volts, freq, bandwidth, gain,
                                                out);
                      });
}

#if defined(RUN_MAPS_VOLTS_AHEAD)
// A group's volts controls mapped (MapVoltsLanes), its spare lanes repeating
// its last sample, with what the run needs to know of it.
struct MappedGroup {
    alignas(32) float freq[LANE_COUNT];
    alignas(32) float bandwidth[LANE_COUNT];
    alignas(32) float gain[LANE_COUNT];
    int32_t k;
    bool more;
};

INLINE_RUN_STEP void MapGroup(const FilterTables &tables, const DesignedRunBuffers &buffers, int32_t p,
                              int32_t end, MappedGroup *out)
{
    out->k = GroupLength(buffers, p, end, &out->more);
    WithGroupControls(buffers, p, out->k,
                      [&](const float *freq, const float *bandwidth, const float *gain) __attribute__((always_inline)) {
                          MapVoltsLanes(tables, freq, bandwidth, gain, out->freq, out->bandwidth,
                                        out->gain);
                      });
}
#endif

// The recurrence steps of a whole group, BiquadStep's sums with the history
// held widened: each value is widened once, not at every step that reads it
// (widening is exact, so the sums are the same), and in locals, since
// through a pointer they would go to memory at every step. The feed-forward
// sums a2 x2 + a1 x1 + a0 x read only inputs and coefficients, so they are
// made first (FeedForwardSums, with the same products and roundings),
// together with the feedback coefficients widened; only the two feedback
// terms, in their order, stay on the chain of dependent steps. Every input
// is read before any output is written (the output may be a control buffer,
// never the input), and the floats handed back are those inputs and the
// outputs narrowed again, which is exact.
INLINE_RUN_STEP void RunWholeGroup(const CoefficientLanes &c, BiquadHistory &history,
                                   const float *input, float *output)
{
    alignas(32) double feed[LANE_COUNT], b1[LANE_COUNT], b2[LANE_COUNT];
    FeedForwardSums(c, history, input, feed, b1, b2);
    const float last_x1 = input[LANE_COUNT - 1];
    const float last_x2 = input[LANE_COUNT - 2];
    double y1 = history.y1, y2 = history.y2;
    for (int32_t j = 0; j < LANE_COUNT; ++j) {
        double acc = feed[j] - b2[j] * y2;
        acc = acc - b1[j] * y1;
        const float y = RunFlushToPositiveZero(static_cast<float>(acc));
        output[j] = y;
        y2 = y1;
        y1 = y;
    }
    history = BiquadHistory{last_x1, last_x2, static_cast<float>(y1), static_cast<float>(y2)};
}

// The steps of a group's first k samples, one after another.
INLINE_RUN_STEP void RunGroup(const CoefficientLanes &c, BiquadHistory &history,
                              const float *input, float *output, int32_t k)
{
    if (k == LANE_COUNT) {
        RunWholeGroup(c, history, input, output);
        return;
    }
    const float last_x1 = input[k - 1];
    const float last_x2 = k > 1 ? input[k - 2] : history.x1;
    double x1 = history.x1, x2 = history.x2, y1 = history.y1, y2 = history.y2;
    for (int32_t j = 0; j < k; ++j) {
        const double x = input[j];
        double acc = static_cast<double>(c.a2[j]) * x2;
        acc = acc + static_cast<double>(c.a1[j]) * x1;
        acc = acc + static_cast<double>(c.a0[j]) * x;
        acc = acc - static_cast<double>(c.b2[j]) * y2;
        acc = acc - static_cast<double>(c.b1[j]) * y1;
        const float y = RunFlushToPositiveZero(static_cast<float>(acc));
        output[j] = y;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
    }
    history = BiquadHistory{last_x1, last_x2, static_cast<float>(y1), static_cast<float>(y2)};
}

// The controls of sample n, read before any output of the run is written.
struct RunControls {
    float freq, bandwidth, gain;
};

INLINE_RUN_STEP RunControls ControlsAt(const DesignedRunBuffers &buffers, int32_t n)
{
    return {buffers.freq[n], buffers.bandwidth[n], buffers.gain[n]};
}

// What the module keeps of a run: the coefficients and the controls of its
// last sample, the k-th of the last group.
INLINE_RUN_STEP void HandBackLast(const CoefficientLanes &group, int32_t k, const RunControls &controls,
                                  DesignedRunLast *last)
{
    last->coefficients.a0 = group.a0[k - 1];
    last->coefficients.a1 = group.a1[k - 1];
    last->coefficients.a2 = group.a2[k - 1];
    last->coefficients.b1 = group.b1[k - 1];
    last->coefficients.b2 = group.b2[k - 1];
    last->freq = controls.freq;
    last->bandwidth = controls.bandwidth;
    last->gain = controls.gain;
}

#if defined(RUN_MAPS_VOLTS_AHEAD)
// As RunDesigned below, for volts: each group's controls are mapped a group
// before it is designed, so that the design of group k + 1, the mapping of
// group k + 2 and the steps of group k are made side by side, and the
// mapping's look-ups and division stand on no design's chain.
INLINE_RUN_STEP int32_t RunVoltsMappedAhead(const FilterTables &tables, int32_t filter_type,
                                            const DesignRate &rate,
                                            const DesignedRunBuffers &call_buffers, int32_t n,
                                            int32_t end, BiquadHistory *history,
                                            DesignedRunLast *last)
{
    const DesignedRunBuffers buffers = call_buffers;
    BiquadHistory h = *history;
    CoefficientLanes groups[2];
    CoefficientLanes *current = &groups[0];
    CoefficientLanes *following = &groups[1];
    MappedGroup mapped[2];
    MappedGroup *ahead = &mapped[0];
    MappedGroup *further = &mapped[1];
    MapGroup(tables, buffers, n, end, ahead);
    int32_t k = ahead->k;
    bool more = ahead->more;
    DesignLanesOfMapped(tables, filter_type, rate, ahead->freq, ahead->bandwidth, ahead->gain, current);
    RunControls current_last = ControlsAt(buffers, n + k - 1);
    if (more)
        MapGroup(tables, buffers, n + k, end, ahead);
    for (;;) {
        const int32_t next = n + k;
        int32_t next_k = 0;
        bool more_after = false;
        RunControls following_last = current_last;
        if (more) {
            next_k = ahead->k;
            more_after = ahead->more;
            following_last = ControlsAt(buffers, next + next_k - 1);
            DesignLanesOfMapped(tables, filter_type, rate, ahead->freq, ahead->bandwidth, ahead->gain,
                                following);
            if (more_after)
                MapGroup(tables, buffers, next + next_k, end, further);
        }
        RunGroup(*current, h, buffers.input + n, buffers.output + n, k);
        if (!more)
            break;
        n = next;
        k = next_k;
        more = more_after;
        current_last = following_last;
        CoefficientLanes *const done = current;
        current = following;
        following = done;
        MappedGroup *const used = ahead;
        ahead = further;
        further = used;
    }
    *history = h;
    HandBackLast(*current, k, current_last, last);
    return n + k;
}
#endif

// The next group is designed before the current group's recurrence steps,
// so the designs fill the time that the recurrence spends waiting on its own
// chain of dependent steps. Each group's last controls are taken when it is
// designed, before the steps of the group before it write their outputs.
INLINE_RUN_STEP int32_t RunDesigned(const FilterTables &tables, int32_t filter_type,
                                    const DesignRate &rate, bool volts,
                                    const DesignedRunBuffers &call_buffers, int32_t n, int32_t end,
                                    BiquadHistory *history, DesignedRunLast *last)
{
#if defined(RUN_MAPS_VOLTS_AHEAD)
    if (volts)
        return RunVoltsMappedAhead(tables, filter_type, rate, call_buffers, n, end, history, last);
#endif
    // In locals, which no output store can change.
    const DesignedRunBuffers buffers = call_buffers;
    BiquadHistory h = *history;
    CoefficientLanes groups[2];
    CoefficientLanes *current = &groups[0];
    CoefficientLanes *following = &groups[1];
    bool more = false;
    int32_t k = GroupLength(buffers, n, end, &more);
    DesignGroup(tables, filter_type, rate, volts, buffers, n, k, current);
    RunControls current_last = ControlsAt(buffers, n + k - 1);
    for (;;) {
        const int32_t next = n + k;
        bool more_after = false;
        int32_t next_k = 0;
        RunControls following_last = current_last;
        if (more) {
            next_k = GroupLength(buffers, next, end, &more_after);
            DesignGroup(tables, filter_type, rate, volts, buffers, next, next_k, following);
            following_last = ControlsAt(buffers, next + next_k - 1);
        }
        RunGroup(*current, h, buffers.input + n, buffers.output + n, k);
        if (!more)
            break;
        n = next;
        k = next_k;
        more = more_after;
        current_last = following_last;
        CoefficientLanes *const done = current;
        current = following;
        following = done;
    }
    *history = h;
    HandBackLast(*current, k, current_last, last);
    return n + k;
}
