// RunDesigned and DesignLanes (designed_run.h, coefficient_design.h): a run
// of designs and recurrence steps in lanes, written once and built once per
// kernel set (filter/CMakeLists.txt), with that set's Lanes and steps
// (lanes_sse2.h or lanes_avx.h) and the design over them (design_steps.h),
// all inline in the run.
#include "designed_run.h"

#include <cstdint>

#include "biquad_step.h"
#include "coefficient_design.h"
#include "design_steps.h"
#include "filter_tables.h"
#include "kernel_set.h"

#if defined(CALVEX_KERNEL_SET_AVX)
#include "lanes_avx.h"
#else
#include "lanes_sse2.h"
#endif

namespace calvex::CALVEX_KERNEL_SET {

namespace {

CALVEX_KERNEL_INLINE void StoreCoefficients(const Coefficients5<Lanes> &c, CoefficientLanes *out)
{
    c.a0.Store(out->a0);
    c.a1.Store(out->a1);
    c.a2.Store(out->a2);
    c.b1.Store(out->b1);
    c.b2.Store(out->b2);
}

// LANE_COUNT designs from the controls at freq, bandwidth and gain.
CALVEX_KERNEL_INLINE bool DesignLanesOfControls(const FilterTables &tables, int32_t filter_type,
                                                const DesignRate &rate, bool volts, const float *freq,
                                                const float *bandwidth, const float *gain,
                                                CoefficientLanes *out)
{
    Coefficients5<Lanes> c;
    if (!DesignFromControls(tables, filter_type, rate, volts, Lanes::Load(freq), Lanes::Load(bandwidth),
                            Lanes::Load(gain), &c))
        return false;
    StoreCoefficients(c, out);
    return true;
}

#if defined(CALVEX_RUN_MAPS_VOLTS_AHEAD)
// LANE_COUNT volts controls mapped (MapControls) into arrays aligned to 32
// bytes.
CALVEX_KERNEL_INLINE void MapVoltsLanes(const FilterTables &tables, const float *freq,
                                        const float *bandwidth, const float *gain, float *mapped_freq,
                                        float *mapped_bandwidth, float *mapped_gain)
{
    const MappedControls<Lanes> m =
        MapControls(tables, true, Lanes::Load(freq), Lanes::Load(bandwidth), Lanes::Load(gain));
    m.frequency.StoreAligned(mapped_freq);
    m.bandwidth.StoreAligned(mapped_bandwidth);
    m.gain.StoreAligned(mapped_gain);
}

// The designs of controls so mapped.
CALVEX_KERNEL_INLINE void DesignLanesOfMapped(const FilterTables &tables, int32_t filter_type,
                                              const DesignRate &rate, const float *freq,
                                              const float *bandwidth, const float *gain,
                                              CoefficientLanes *out)
{
    Coefficients5<Lanes> c;
    if (!Design(tables, filter_type, rate, Lanes::LoadAligned(freq), Lanes::LoadAligned(bandwidth),
                Lanes::LoadAligned(gain), &c))
        return;
    StoreCoefficients(c, out);
}
#endif

// Exact float comparison where an unordered pair (a NaN) counts as equal.
CALVEX_KERNEL_INLINE bool RunDiffers(float a, float b) { return a < b || a > b; }

CALVEX_KERNEL_INLINE int32_t RunSmaller(int32_t a, int32_t b) { return a < b ? a : b; }

CALVEX_KERNEL_INLINE bool SampleDiffersFromBefore(const DesignedRunBuffers &buffers, int32_t n)
{
    return RunDiffers(buffers.freq[n], buffers.freq[n - 1]) ||
           RunDiffers(buffers.bandwidth[n], buffers.bandwidth[n - 1]) ||
           RunDiffers(buffers.gain[n], buffers.gain[n - 1]);
}

// BiquadStep's flush, built for this set: biquad_step.h's is one function
// for every set, and a copy of it built for AVX could stand in for it.
CALVEX_KERNEL_INLINE float RunFlushToPositiveZero(float value)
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
CALVEX_KERNEL_INLINE int32_t GroupLength(const DesignedRunBuffers &buffers, int32_t p, int32_t end,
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
CALVEX_KERNEL_INLINE void WithGroupControls(const DesignedRunBuffers &buffers, int32_t p, int32_t k, Use use)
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
CALVEX_KERNEL_INLINE void DesignGroup(const FilterTables &tables, int32_t filter_type,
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

#if defined(CALVEX_RUN_MAPS_VOLTS_AHEAD)
// A group's volts controls mapped (MapVoltsLanes), its spare lanes repeating
// its last sample, with what the run needs to know of it.
struct MappedGroup {
    alignas(32) float freq[LANE_COUNT];
    alignas(32) float bandwidth[LANE_COUNT];
    alignas(32) float gain[LANE_COUNT];
    int32_t k;
    bool more;
};

CALVEX_KERNEL_INLINE void MapGroup(const FilterTables &tables, const DesignedRunBuffers &buffers, int32_t p,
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
CALVEX_KERNEL_INLINE void RunWholeGroup(const CoefficientLanes &c, BiquadHistory &history,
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
CALVEX_KERNEL_INLINE void RunGroup(const CoefficientLanes &c, BiquadHistory &history,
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

CALVEX_KERNEL_INLINE RunControls ControlsAt(const DesignedRunBuffers &buffers, int32_t n)
{
    return {buffers.freq[n], buffers.bandwidth[n], buffers.gain[n]};
}

// What the module keeps of a run: the coefficients and the controls of its
// last sample, the k-th of the last group.
CALVEX_KERNEL_INLINE void HandBackLast(const CoefficientLanes &group, int32_t k, const RunControls &controls,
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

#if defined(CALVEX_RUN_MAPS_VOLTS_AHEAD)
// As RunDesigned below, for volts: each group's controls are mapped a group
// before it is designed, so that the design of group k + 1, the mapping of
// group k + 2 and the steps of group k are made side by side, and the
// mapping's look-ups and division stand on no design's chain.
CALVEX_KERNEL_INLINE int32_t RunVoltsMappedAhead(const FilterTables &tables, int32_t filter_type,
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

} // namespace

bool DesignLanes(const FilterTables &tables, int32_t filter_type, const DesignRate &rate, bool volts,
                 const float *freq, const float *bandwidth, const float *gain, CoefficientLanes *out)
{
    return DesignLanesOfControls(tables, filter_type, rate, volts, freq, bandwidth, gain, out);
}

// The next group is designed before the current group's recurrence steps,
// so the designs fill the time that the recurrence spends waiting on its own
// chain of dependent steps. Each group's last controls are taken when it is
// designed, before the steps of the group before it write their outputs.
int32_t RunDesigned(const FilterTables &tables, int32_t filter_type, const DesignRate &rate,
                    bool volts, const DesignedRunBuffers &call_buffers, int32_t n, int32_t end,
                    BiquadHistory *history, DesignedRunLast *last)
{
#if defined(CALVEX_RUN_MAPS_VOLTS_AHEAD)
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

} // namespace calvex::CALVEX_KERNEL_SET
