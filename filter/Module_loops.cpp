// Choosing the process function, and the sample loops: three parameter
// sources (Hz/octaves/dB, volts, Custom coefficients) times two qualities
// (Economy designs at most once per call, Fast Modulation follows every sample).
#include <algorithm>

#include "Module.h"
#include "se1_check.h"
#include "coefficient_design.h"
#include "float_environment.h"
#include "table_set.h"

#if CALVEX_HAVE_LANES
#include <emmintrin.h>
#endif

namespace calvex {

using namespace se1;

namespace {

// Plugs whose streaming makes the module stream; "  Output" follows them.
constexpr int32_t LAST_SCANNED_PLUG = PLUG_B2;

// Samples whose coefficients the Fast loops design ahead of their recurrence
// steps, held on the stack.
constexpr int32_t DESIGN_CHUNK = 32;

// Exact float comparison where an unordered pair (a NaN) counts as equal, so
// a NaN control sample never triggers a design by itself.
bool Differs(float a, float b) { return a < b || a > b; }

bool IsNumber(float value) { return value == value; }

// The member structs copied into locals, and back, field by field, as the
// steps write them: a copy in one wide load just after the separate stores
// of the call before (or of RunWhileCurrent) cannot be forwarded from them
// and waits until they reach the cache, at every short call.
BiquadHistory FieldByField(const BiquadHistory &h) { return {h.x1, h.x2, h.y1, h.y2}; }
BiquadCoefficients FieldByField(const BiquadCoefficients &c) { return {c.a0, c.a1, c.a2, c.b1, c.b2}; }

} // namespace

// ---- Choosing the process function ----

void Module::PinStateChanged(SEPin *pin)
{
    const bool streaming = IsStreaming(pin);
    if (SEPin *output = PinAt(PLUG_OUTPUT))
        output->SendStatus(SampleClock(), streaming ? PIN_STATE_STREAMING : PIN_STATE_ONE_CHANGE);
    ForgetStaleValues(pin->PlugIndex());
    if (streaming) {
        m_process_function = WorkingLoop();
        return;
    }
    m_idle_countdown = BlockSize();
    m_process_function = static_cast<ProcessFunction>(&Module::ProcessIdle);
}

bool Module::IsStreaming(SEPin *changed)
{
    for (int32_t i = 0; i <= LAST_SCANNED_PLUG; ++i) {
        SEPin *pin = PinAt(i);
        if (pin != nullptr && pin->State() == PIN_STATE_STREAMING)
            return true;
    }
    // "Input Mode" and "Quality" count only when they are the plug that changed.
    return changed->State() == PIN_STATE_STREAMING;
}

// A setting change that alters how control samples map to a design makes the
// remembered samples meaningless: forgetting them forces a redesign.
void Module::ForgetStaleValues(int32_t plug_index)
{
    const bool setting = plug_index == PLUG_FILTER_TYPE || plug_index == PLUG_INPUT_MODE ||
                         plug_index == PLUG_QUALITY;
    if (!setting || m_filter_type == FILTER_CUSTOM)
        return;
    if (m_input_mode != INPUT_MODE_VOLTS && plug_index != PLUG_INPUT_MODE)
        return;
    m_prev_freq = 0.0f;
    m_prev_bandwidth = 0.0f;
    m_prev_gain = 0.0f;
}

// The loop for a streaming module under the current settings. Pointers to
// virtual members: the call goes through the virtual table.
SEModule_base::ProcessFunction Module::WorkingLoop() const
{
    const bool custom = m_filter_type == FILTER_CUSTOM;
    const bool volts = m_input_mode == INPUT_MODE_VOLTS;
    if (m_quality == QUALITY_ECONOMY) {
        if (custom)
            return static_cast<ProcessFunction>(&Module::ProcessEconomyCustom);
        return volts ? static_cast<ProcessFunction>(&Module::ProcessEconomyVolts)
                     : static_cast<ProcessFunction>(&Module::ProcessEconomyHz);
    }
    if (custom)
        return static_cast<ProcessFunction>(&Module::ProcessFastCustom);
    return volts ? static_cast<ProcessFunction>(&Module::ProcessFastVolts)
                 : static_cast<ProcessFunction>(&Module::ProcessFastHz);
}

// ---- Designs ----

// Besides the change test: a design that is not finite (made while a control
// was not a number, say, which the remembered NaN would then match for ever)
// is kept only while some control sample is not a number. Its output is not
// finite either, so no finite output sample changes.
bool Module::CoefficientsStale(int32_t k) const
{
    return Differs(m_freq_buffer[k], m_prev_freq) ||
           Differs(m_bandwidth_buffer[k], m_prev_bandwidth) ||
           Differs(m_gain_buffer[k], m_prev_gain) || m_filter_type != m_coef_filter_type ||
           (!IsFinite(m_coefficients) && ControlsAreNumbers(k));
}

bool Module::ControlsAreNumbers(int32_t k) const
{
    return IsNumber(m_freq_buffer[k]) && IsNumber(m_bandwidth_buffer[k]) &&
           IsNumber(m_gain_buffer[k]);
}

void Module::RememberControls(int32_t k)
{
    m_prev_freq = m_freq_buffer[k];
    m_prev_bandwidth = m_bandwidth_buffer[k];
    m_prev_gain = m_gain_buffer[k];
}

// Runs under the design environment; the samples are read here, after the
// switch, so their scaling rounds toward zero.
void Module::RedesignHz(const FilterTables &tables, int32_t k)
{
    RememberControls(k);
    float f = m_freq_buffer[k];
    float b = m_bandwidth_buffer[k];
    float g = m_gain_buffer[k];
    PinToHere(f);
    PinToHere(b);
    PinToHere(g);
    CalcCoefficients(tables, HzModeValue(f), HzModeValue(b), HzModeValue(g));
    m_coef_filter_type = m_filter_type;
}

// Runs under the design environment; the frequency's table position comes
// formed by the caller.
void Module::RedesignVolts(const FilterTables &tables, int32_t k, float frequency_position)
{
    RememberControls(k);
    float b = m_bandwidth_buffer[k];
    float g = m_gain_buffer[k];
    PinToHere(frequency_position);
    PinToHere(b);
    PinToHere(g);
    CalcCoefficients(tables, VoltsPositionToHz(tables, frequency_position), VoltsToOctaves(b),
                     VoltsToDb(tables, g));
    m_coef_filter_type = m_filter_type;
}

// Custom takes the plugs' coefficients as they come, at the host's tenth.
void Module::CopyCustomCoefficients(int32_t k)
{
    m_coefficients = {m_a0_buffer[k] * 10.0f, m_a1_buffer[k] * 10.0f, m_a2_buffer[k] * 10.0f,
                      m_b1_buffer[k] * 10.0f, m_b2_buffer[k] * 10.0f};
}

void Module::StoreHistory(const BiquadHistory &history)
{
    m_history = FieldByField(IsFinite(history) ? history : BiquadHistory{});
}

// A host that has not handed over every buffer a loop reads gets nothing
// written, rather than a write through a null address; one check per call.
bool Module::BuffersSet(bool custom) const
{
    const bool controls = custom ? m_a0_buffer != nullptr && m_a1_buffer != nullptr &&
                                       m_a2_buffer != nullptr && m_b1_buffer != nullptr &&
                                       m_b2_buffer != nullptr
                                 : m_freq_buffer != nullptr && m_bandwidth_buffer != nullptr &&
                                       m_gain_buffer != nullptr;
    return SE1_CHECK(m_input_buffer != 0 && m_output_buffer != 0 && controls);
}

// The recurrence over a piece with the coefficients as they stand.
void Module::RunHeldCoefficients(int32_t start, int32_t count)
{
    BiquadHistory h = FieldByField(m_history);
    RunBiquad(m_coefficients, h, m_input_buffer + start, m_output_buffer + start, count);
    StoreHistory(h);
}

namespace {

// Whether the pieces of count samples of a and b from the same start share
// memory without being the same buffer (the start shifts both alike).
bool Overlap(const float *a, const float *b, int32_t count)
{
    const auto a_begin = reinterpret_cast<uintptr_t>(a);
    const auto b_begin = reinterpret_cast<uintptr_t>(b);
    const uintptr_t bytes = static_cast<uintptr_t>(count) * sizeof(float);
    return a != b && a_begin < b_begin + bytes && b_begin < a_begin + bytes;
}

} // namespace

// The Fast loops work in runs: a run of samples whose controls match the
// current design goes through the plain recurrence, and a run of samples that
// each need a design gets them made ahead of its recurrence steps. The
// designs do not depend on one another or on the recurrence, so they overlap
// instead of waiting on it; every sample still gets the coefficients designed
// from its own controls, with the same arithmetic. Runs under the design
// environment; `tables` are the set the call took.
template <class Redesign>
void Module::RunFollowingControls(const FilterTables &tables, int32_t start, int32_t count,
                                  bool volts, Redesign redesign)
{
    BiquadCoefficients c = FieldByField(m_coefficients);
    BiquadHistory h = FieldByField(m_history);
    const int32_t end = start + count;
    // The steady samples read each sample's controls and input before they
    // write its output, as the loop one by one does, so whatever the output
    // overlaps they come first; most calls end there.
    int32_t n = RunWhileCurrent(c, h, start, end);
    if (n < end &&
        (OutputOverlapsControls(count) || Overlap(m_output_buffer, m_input_buffer, count))) {
        m_history = FieldByField(h);
        RunFollowingControlsSampleBySample(n, end - n, redesign);
        return;
    }
    while (n < end) {
#if CALVEX_HAVE_LANES
        if (m_filter_type >= FILTER_LP && m_filter_type < FILTER_CUSTOM) {
            n = RunStaleInLanes(tables, volts, n, end, h);
            c = FieldByField(m_coefficients);
            if (n < end)
                n = RunWhileCurrent(c, h, n, end);
            continue;
        }
#endif
        BiquadCoefficients designed[DESIGN_CHUNK];
        const int32_t k = StaleRunLength(n, std::min(end - n, DESIGN_CHUNK));
        for (int32_t j = 0; j < k; ++j) {
            redesign(n + j);
            designed[j] = FieldByField(m_coefficients);
        }
        for (int32_t j = 0; j < k; ++j)
            m_output_buffer[n + j] = BiquadStep(designed[j], h, m_input_buffer[n + j]);
        c = designed[k - 1];
        n += k;
        if (n < end)
            n = RunWhileCurrent(c, h, n, end);
    }
    (void)tables;
    (void)volts;
    StoreHistory(h);
}

// The samples from n on, n itself included, that each need a design: after
// designing sample i the remembered controls are i's, so sample i + 1 needs
// one exactly when its controls differ from sample i's. At most limit (1 or
// more).
int32_t Module::StaleRunLength(int32_t n, int32_t limit) const
{
    int32_t k = 1;
    while (k < limit && ControlsDifferFromBefore(n + k))
        ++k;
    return k;
}

bool Module::ControlsDifferFromBefore(int32_t n) const
{
    return Differs(m_freq_buffer[n], m_freq_buffer[n - 1]) ||
           Differs(m_bandwidth_buffer[n], m_bandwidth_buffer[n - 1]) ||
           Differs(m_gain_buffer[n], m_gain_buffer[n - 1]);
}

#if CALVEX_HAVE_LANES
// A run of samples that each need a design, in one call of the kernel
// chosen at open. Leaves the module as designing the run one by one would:
// the last sample's controls remembered, its coefficients current. Answers
// the position after the run.
int32_t Module::RunStaleInLanes(const FilterTables &tables, bool volts, int32_t n, int32_t end,
                                BiquadHistory &h)
{
    const DesignRate rate{m_half_sample_rate, m_radians_per_hz};
    const DesignedRunBuffers buffers{m_input_buffer, m_output_buffer, m_freq_buffer,
                                     m_bandwidth_buffer, m_gain_buffer};
    DesignedRunLast last;
    const int32_t after = m_designed_run(tables, m_filter_type, rate, volts, buffers, n, end, &h, &last);
    // As read for the last design: an output on a control buffer has
    // written over them since.
    m_prev_freq = last.freq;
    m_prev_bandwidth = last.bandwidth;
    m_prev_gain = last.gain;
    m_coef_filter_type = m_filter_type;
    m_coefficients = FieldByField(last.coefficients);
    return after;
}
#endif

// The same loop one sample at a time, test, design and step in turn: for an
// output buffer that partly overlaps a control buffer or the input, where reading the
// controls ahead could see samples this call has already written.
template <class Redesign>
void Module::RunFollowingControlsSampleBySample(int32_t start, int32_t count, Redesign redesign)
{
    BiquadCoefficients c = FieldByField(m_coefficients);
    BiquadHistory h = FieldByField(m_history);
    const int32_t end = start + count;
    for (int32_t n = start; n < end; ++n) {
        if (CoefficientsStale(n)) {
            redesign(n);
            c = FieldByField(m_coefficients);
        }
        m_output_buffer[n] = BiquadStep(c, h, m_input_buffer[n]);
    }
    StoreHistory(h);
}

// The recurrence from n on with coefficients c while the samples' controls
// match the remembered ones; answers the first position whose controls
// differ (or end). The change test and the step of every sample in turn, with
// buffers and remembered values in locals: nothing changes them in the run.
int32_t Module::RunWhileCurrent(const BiquadCoefficients &coefficients, BiquadHistory &history,
                                int32_t n, int32_t end) const
{
    if (m_filter_type != m_coef_filter_type)
        return n;
    if (!IsFinite(coefficients))
        return RunWhileNotFinite(coefficients, history, n, end);
    const float *input = m_input_buffer;
    float *output = m_output_buffer;
    const float *freq = m_freq_buffer;
    const float *bandwidth = m_bandwidth_buffer;
    const float *gain = m_gain_buffer;
    const float prev_freq = m_prev_freq;
    const float prev_bandwidth = m_prev_bandwidth;
    const float prev_gain = m_prev_gain;
    // Coefficients widened once, history in separate scalars: held as one
    // packed record the compiler shuffles it on the loop-carried path.
    const double a0 = coefficients.a0, a1 = coefficients.a1, a2 = coefficients.a2;
    const double b1 = coefficients.b1, b2 = coefficients.b2;
    float x1 = history.x1, x2 = history.x2, y1 = history.y1, y2 = history.y2;
    for (; n < end; ++n) {
        if (Differs(freq[n], prev_freq) || Differs(bandwidth[n], prev_bandwidth) ||
            Differs(gain[n], prev_gain))
            break;
        const float x = input[n];
        double acc = a2 * x2;
        acc = acc + a1 * x1;
        acc = acc + a0 * x;
        acc = acc - b2 * y2;
        acc = acc - b1 * y1;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = FlushToPositiveZero(static_cast<float>(acc));
        output[n] = y1;
    }
    history = BiquadHistory{x1, x2, y1, y2};
    return n;
}

// The same with coefficients that are not finite, while the change test
// finds them current: rare, so plainly, one test and step at a time.
int32_t Module::RunWhileNotFinite(const BiquadCoefficients &coefficients, BiquadHistory &history,
                                  int32_t n, int32_t end) const
{
    for (; n < end && !CoefficientsStale(n); ++n)
        m_output_buffer[n] = BiquadStep(coefficients, history, m_input_buffer[n]);
    return n;
}

// The output sharing a control buffer exactly is fine: each sample's
// controls are read before its output is written, in both orders.
bool Module::OutputOverlapsControls(int32_t count) const
{
    return Overlap(m_output_buffer, m_freq_buffer, count) ||
           Overlap(m_output_buffer, m_bandwidth_buffer, count) ||
           Overlap(m_output_buffer, m_gain_buffer, count);
}

// ---- Economy: one design at most, from the call's first sample ----
// A design takes the shared set in force once and reads only it: tables and
// both words from one open, whatever another thread opens meanwhile.

void Module::ProcessEconomyHz(int32_t start, int32_t count)
{
    if (!BuffersSet(false))
        return;
    if (CoefficientsStale(start)) {
        const TableSet &set = TableSetInForce();
        EnterDesignRounding(set.environments);
        RedesignHz(set.tables, start);
        RestoreSavedEnvironment(set.environments);
    }
    RunHeldCoefficients(start, count);
}

void Module::ProcessEconomyVolts(int32_t start, int32_t count)
{
    if (!BuffersSet(false))
        return;
    if (CoefficientsStale(start)) {
        // The table position rounds as the saved environment says.
        float position = VoltsFrequencyPosition(m_freq_buffer[start]);
        PinToHere(position);
        const TableSet &set = TableSetInForce();
        EnterDesignRounding(set.environments);
        RedesignVolts(set.tables, start, position);
        RestoreSavedEnvironment(set.environments);
    }
    RunHeldCoefficients(start, count);
}

void Module::ProcessEconomyCustom(int32_t start, int32_t count)
{
    if (!BuffersSet(true))
        return;
    CopyCustomCoefficients(start);
    RunHeldCoefficients(start, count);
}

// ---- Fast Modulation: controls followed sample by sample ----
// The Hz and volts loops run wholly under the design environment, their
// output samples included, with the shared set in force taken once per call.

void Module::ProcessFastHz(int32_t start, int32_t count)
{
    if (!BuffersSet(false))
        return;
    const TableSet &set = TableSetInForce();
    const FilterTables &tables = set.tables;
    EnterDesignRounding(set.environments);
    RunFollowingControls(tables, start, count, false,
                         [this, &tables](int32_t n) { RedesignHz(tables, n); });
    RestoreSavedEnvironment(set.environments);
}

void Module::ProcessFastVolts(int32_t start, int32_t count)
{
    if (!BuffersSet(false))
        return;
    const TableSet &set = TableSetInForce();
    const FilterTables &tables = set.tables;
    EnterDesignRounding(set.environments);
    RunFollowingControls(tables, start, count, true, [this, &tables](int32_t n) {
        RedesignVolts(tables, n, VoltsFrequencyPosition(m_freq_buffer[n]));
    });
    RestoreSavedEnvironment(set.environments);
}

#if CALVEX_HAVE_LANES
namespace {

// Four samples' coefficients from one plug, the host's tenths times ten in
// float (each product rounded as the scalar one is), then widened.
inline void WidenTenthsOfFour(const float *plug, double *wide)
{
    const __m128 c = _mm_mul_ps(_mm_loadu_ps(plug), _mm_set1_ps(10.0f));
    _mm_store_pd(wide, _mm_cvtps_pd(c));
    _mm_store_pd(wide + 2, _mm_cvtps_pd(_mm_movehl_ps(c, c)));
}

} // namespace
#endif

void Module::ProcessFastCustom(int32_t start, int32_t count)
{
    if (!BuffersSet(true))
        return;
    // Buffers and history in locals: the compiler cannot tell that the
    // output buffer aliases no member, and would reload them at every sample.
    const float *input = m_input_buffer;
    float *output = m_output_buffer;
    const float *a0 = m_a0_buffer;
    const float *a1 = m_a1_buffer;
    const float *a2 = m_a2_buffer;
    const float *b1 = m_b1_buffer;
    const float *b2 = m_b2_buffer;
    BiquadCoefficients c = FieldByField(m_coefficients);
    BiquadHistory h = FieldByField(m_history);
    const int32_t end = start + count;
    int32_t n = start;
#if CALVEX_HAVE_LANES
    // Four samples' coefficients made side by side (ten widenings for the
    // four, not twenty), then their four steps: one by one, this loop
    // widens twice as often as the recurrence, and the widenings queue
    // beside the recurrence's own. Every coefficient of the four is read
    // before any of their outputs is written, so an output that partly
    // overlaps a coefficient plug, where a sample's output would be a later
    // sample's coefficient, goes one by one.
    if (count >= 4 && !OutputOverlapsCustom(count)) {
        float x1 = h.x1, x2 = h.x2, y1 = h.y1, y2 = h.y2;
        for (; n + 4 <= end; n += 4) {
            alignas(16) double w_a0[4], w_a1[4], w_a2[4], w_b1[4], w_b2[4];
            WidenTenthsOfFour(a0 + n, w_a0);
            WidenTenthsOfFour(a1 + n, w_a1);
            WidenTenthsOfFour(a2 + n, w_a2);
            WidenTenthsOfFour(b1 + n, w_b1);
            WidenTenthsOfFour(b2 + n, w_b2);
            for (int32_t j = 0; j < 4; ++j) {
                const float x = input[n + j];
                double acc = w_a2[j] * x2;
                acc = acc + w_a1[j] * x1;
                acc = acc + w_a0[j] * x;
                acc = acc - w_b2[j] * y2;
                acc = acc - w_b1[j] * y1;
                x2 = x1;
                x1 = x;
                y2 = y1;
                y1 = FlushToPositiveZero(static_cast<float>(acc));
                output[n + j] = y1;
            }
            // Narrowing gives the float products back exactly.
            c = {static_cast<float>(w_a0[3]), static_cast<float>(w_a1[3]),
                 static_cast<float>(w_a2[3]), static_cast<float>(w_b1[3]),
                 static_cast<float>(w_b2[3])};
        }
        h = BiquadHistory{x1, x2, y1, y2};
    }
#endif
    for (; n < end; ++n) {
        c.a0 = a0[n] * 10.0f;
        c.a1 = a1[n] * 10.0f;
        c.a2 = a2[n] * 10.0f;
        c.b1 = b1[n] * 10.0f;
        c.b2 = b2[n] * 10.0f;
        output[n] = BiquadStep(c, h, input[n]);
    }
    m_coefficients = FieldByField(c);
    StoreHistory(h);
}

// The output sharing a coefficient plug's buffer exactly is fine, as for the
// controls.
bool Module::OutputOverlapsCustom(int32_t count) const
{
    return Overlap(m_output_buffer, m_a0_buffer, count) ||
           Overlap(m_output_buffer, m_a1_buffer, count) ||
           Overlap(m_output_buffer, m_a2_buffer, count) ||
           Overlap(m_output_buffer, m_b1_buffer, count) ||
           Overlap(m_output_buffer, m_b2_buffer, count);
}

// ---- Idle ----

void Module::ProcessIdle(int32_t start, int32_t count)
{
    (this->*WorkingLoop())(start, count);
    // Counts down to 0 and stays there: no wrap after very long idle runs.
    if (m_idle_countdown > 0)
        m_idle_countdown -= std::min(count, m_idle_countdown);
    if (m_idle_countdown <= 0 && IsEventListEmpty())
        HostRequest(HOSTOP_SLEEP, 0, 0, 0, 0.0f);
}

} // namespace calvex
