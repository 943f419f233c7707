#include "LfoModule.h"

#include "freq_modulated_run.h"
#include "lfo_kernels.h"
#include "wave_lanes.h"

namespace lfo {

LfoModule::LfoModule(se2::SE2HostCallback callback, void *host_handle)
    : SEModule_base(callback, host_handle)
{
}

// Without a table (a rate past the longest table, or no memory) the sine
// shape yields 0.
void LfoModule::ShareSineTable()
{
    m_samples_per_second = SamplesPerSecond(SampleRate());
    m_table_length = TABLE_FACTOR * m_samples_per_second;
    m_sine_table.Share(m_table_length);
}

void LfoModule::Open()
{
    ShareSineTable();
    m_period = -1;
    m_position = -1;
    SetProcessFunction(&LfoProcess);
    SEModule_base::Open();
    if (se2::SEPin *out = PinAt(PLUG_OUT))
        out->SendStatus(SampleClock(), se2::PIN_STATE_STREAMING);
}

void LfoModule::Close()
{
    m_sine_table.Drop();
    SEModule_base::Close();
}

namespace {

struct Plug {
    const char *name;
    int32_t direction;
    int32_t datatype;
    const char *default_value; // null: not written
    const char *range_text;    // null: not written
};

constexpr Plug PLUGS[PLUG_COUNT] = {
    {"In", se2::DIR_IN, se2::DT_FSAMPLE, "10", nullptr},
    {"Depth", se2::DIR_IN, se2::DT_FSAMPLE, "5", "10,0,10,0"},
    {"Offset", se2::DIR_IN, se2::DT_FSAMPLE, "0", "10,0,10,0"},
    {"Freq", se2::DIR_IN, se2::DT_FSAMPLE, ".001", "20,.0001,20,.0001"},
    {"Phase", se2::DIR_IN, se2::DT_FSAMPLE, "0", "360,0,360,0"},
    {"Wave", se2::DIR_IN, se2::DT_LIST, "0", "sine=0,triangle=1,square=2"},
    {"Out", se2::DIR_OUT, se2::DT_FSAMPLE, nullptr, nullptr},
    {"Freq scale", se2::DIR_SETTING, se2::DT_LIST, "0", "Hz=0,kHz=1"},
};

} // namespace

bool LfoModule::GetPinProperties(int32_t index, se2::PlugDescription *properties)
{
    if (index < 0 || index >= PLUG_COUNT || properties == nullptr)
        return false;
    void *const variables[PLUG_COUNT] = {&m_in,    &m_depth, &m_offset, &m_freq,
                                         &m_phase, &m_wave,  &m_out,    &m_freq_scale};
    const Plug &plug = PLUGS[index];
    properties->name = plug.name;
    properties->variable = variables[index];
    properties->direction = plug.direction;
    properties->datatype = plug.datatype;
    if (plug.default_value != nullptr)
        properties->default_value = plug.default_value;
    if (plug.range_text != nullptr)
        properties->range_text = plug.range_text;
    return true;
}

void SE2_CALL LfoModule::LfoProcess(void *object, int32_t start, int32_t count)
{
    static_cast<LfoModule *>(FromObject(object))->Process(start, count);
}

namespace {

// The buffers of one call, from its first sample on.
struct Buffers {
    const float *in;
    const float *depth;
    const float *offset;
    const float *freq;
    const float *phase;
    float *out;
};

inline float Output(const Buffers &b, int32_t s, float w)
{
    return ScaledOutput(w, b.depth[s], b.offset[s], b.in[s]);
}

// Samples from s on whose "Freq" and "Phase" samples repeat the previous
// sample's bits: the cycle length and the phase offset stay, so the position
// and the phased position each advance by one within the cycle, and the
// sine's table index by table_length / period, all without a division.
// Answers the first sample that is not such a repeat (or count).
// The bits come from the sample before s as it was read, not as the buffer
// holds it now: an output buffer shared with an input has overwritten it.
template <int16_t SHAPE>
int32_t RunSteady(const Buffers &b, int32_t s, int32_t count, uint32_t freq_bits,
                  uint32_t phase_bits, int32_t period, int32_t *position, int32_t phased,
                  const float *sine_table, int32_t table_length)
{
    if (s == count || SampleBits(b.freq[s]) != freq_bits || SampleBits(b.phase[s]) != phase_bits)
        return s;
    SineStepper sine(SHAPE == WAVE_SINE && sine_table != nullptr ? table_length : 0, period,
                     phased);
    int32_t p = *position;
    for (; s < count; ++s) {
        if (SampleBits(b.freq[s]) != freq_bits || SampleBits(b.phase[s]) != phase_bits)
            break;
        p = p + 1 == period ? 0 : p + 1;
        const bool wrapped = phased + 1 == period;
        phased = wrapped ? 0 : phased + 1;
        float w;
        if (SHAPE == WAVE_SINE) {
            sine.Advance(wrapped);
            w = sine_table != nullptr ? sine_table[sine.Index()] : 0.0f;
        } else {
            w = WaveValue(SHAPE, phased, period, sine_table, table_length);
        }
        b.out[s] = Output(b, s, w);
    }
    *position = p;
    return s;
}

#if UNDULO_WAVES_IN_LANES
// The samples i ... i+3 that end a run of PhaseMovesUntil: "Freq" bits not
// `held`, or "Phase" bits that repeat the sample's before; a bit per sample.
inline int PhaseMoveStops(const float *freq, const float *phase, int32_t i, __m128i held)
{
    const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i *>(freq + i));
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(phase + i));
    const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i *>(phase + i - 1));
    const int same_freq = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(f, held)));
    const int repeated = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(p, before)));
    return (~same_freq & 0xF) | repeated;
}
#endif

// The first sample from s on whose "Freq" bits are not `freq_bits`, or,
// after s, whose "Phase" bits repeat those of the sample before it (or end):
// one pass over both, four samples at a time, the last four samples as one
// group that may go over samples already passed.
inline int32_t PhaseMovesUntil(const float *freq, const float *phase, int32_t s, int32_t end,
                               uint32_t freq_bits)
{
    if (s >= end || SampleBits(freq[s]) != freq_bits)
        return s;
    int32_t i = s + 1;
#if UNDULO_WAVES_IN_LANES
    const __m128i held = _mm_set1_epi32(static_cast<int32_t>(freq_bits));
    for (; i + 4 <= end; i += 4)
        if (const int stop = PhaseMoveStops(freq, phase, i, held))
            return i + __builtin_ctz(static_cast<unsigned>(stop));
    if (i < end && end - 4 > s) {
        const int stop = PhaseMoveStops(freq, phase, end - 4, held);
        return stop != 0 ? end - 4 + __builtin_ctz(static_cast<unsigned>(stop)) : end;
    }
#endif
    while (i < end && SampleBits(freq[i]) == freq_bits && SampleBits(phase[i]) != SampleBits(phase[i - 1]))
        ++i;
    return i;
}

// The oscillator's state between samples, and what a call reads of the module.
struct Oscillator {
    int32_t period;
    int32_t position;
    int16_t freq_scale;
    int32_t samples_per_second;
    const float *sine_table;
    int32_t table_length;
    FrequencyCache *frequency; // the module's, kept across calls
    PhaseCache *phase_offset;
};

// Samples from s on whose "Freq" samples repeat the previous sample's bits
// while "Phase" moves: the cycle length stays and the position advances by
// one, so each sample is worked out on its own, several at a time. Answers
// the first sample that is not such a repeat, or whose "Phase" holds (the
// steady run is cheaper there), or count. "Freq" is read ahead, which only
// an "Out" that is that very buffer or lies apart allows. Out of line: under
// frequency modulation it is never entered, and inlined it slowed that loop.
template <int16_t SHAPE>
__attribute__((noinline)) int32_t PhaseModulatedStretch(const Buffers &b, int32_t s, int32_t count,
                                                        uint32_t freq_bits, int32_t period,
                                                        int32_t *position, const Oscillator &o)
{
    if (!ReadBeforeWritten(b.freq, b.out, count))
        return s;
    const int32_t end = PhaseMovesUntil(b.freq, b.phase, s, count, freq_bits);
    if (end <= s)
        return s;
    const WaveStretch x = {b.phase + s, b.in + s, b.depth + s, b.offset + s, b.out + s, end - s};
    StretchAtOneCycle<SHAPE>(x, period, position, {o.sine_table, o.table_length});
    return end;
}

template <int16_t SHAPE>
inline int32_t RunPhaseModulated(const Buffers &b, int32_t s, int32_t count, uint32_t freq_bits,
                                 int32_t period, int32_t *position, const Oscillator &o)
{
    if (s == count || SampleBits(b.freq[s]) != freq_bits)
        return s;
    return PhaseModulatedStretch<SHAPE>(b, s, count, freq_bits, period, position, o);
}

// What the stretches read of a call and of the module, made only where they
// run: built at the top of every call, its stores cost each 1-sample call 3
// to 12 ns.
inline FreqModulatedCall ModulatedCall(const Buffers &b, int32_t count, const Oscillator &o)
{
    return {{b.phase, b.in, b.depth, b.offset, b.out, count}, b.freq,
            o.freq_scale, o.samples_per_second, {o.sine_table, o.table_length}};
}

// From sample s on, when its "Freq" differs from the one before it: the
// stretches, with the record they take. Natively out of line: inlined in the
// per-sample loop, it made the steady square's 16-sample calls half as slow
// again. In the 32-bit build inlined: its steady loops ran 8-17 % faster so.
template <int16_t SHAPE>
#if defined(__x86_64__)
__attribute__((noinline))
#else
inline
#endif
int32_t FreqModulatedFrom(const Buffers &b, int32_t count, const Oscillator &o, int32_t s, int32_t *period,
                          int32_t *position)
{
    return RunStretches<SHAPE>(ModulatedCall(b, count, o), s, period, position);
}

// A call that starts while "Freq" or "Phase" moves (the oscillator running)
// starts in the stretches, which need only the state the last call left: no
// sample of it goes one by one. Answers the first sample left to the
// per-sample loop. Out of line: inlined, it slowed the steady sine's calls.
template <int16_t SHAPE>
__attribute__((noinline)) int32_t StartModulated(const Buffers &b, int32_t count, const Oscillator &o,
                                                 int32_t *period, int32_t *position)
{
    if (SampleBits(b.freq[1]) != SampleBits(b.freq[0]))
        return RunStretches<SHAPE>(ModulatedCall(b, count, o), 0, period, position);
    if ((SHAPE == WAVE_SINE || SHAPE == WAVE_TRIANGLE || SHAPE == WAVE_SQUARE) &&
        o.frequency->Keeps(b.freq[0], *period))
        return PhaseModulatedStretch<SHAPE>(b, 0, count, SampleBits(b.freq[0]), *period, position, o);
    return 0;
}

// The samples of one call for one wave shape, fixed for the call: the shape
// is chosen once, not at every sample.
template <int16_t SHAPE>
void RunShape(const Buffers &b, int32_t count, Oscillator &o)
{
    int32_t period = o.period;
    int32_t position = o.position;
    // What follows from a "Freq" or "Phase" sample is worked out again only
    // when the sample's bits change (or the mode the call computes in, see
    // Process).
    FrequencyCache &frequency = *o.frequency;
    PhaseCache &phase_offset = *o.phase_offset;

    int32_t s = 0;
    if (period > 0 && count >= 2 &&
        (SampleBits(b.freq[1]) != SampleBits(b.freq[0]) || SampleBits(b.phase[1]) != SampleBits(b.phase[0])))
        s = StartModulated<SHAPE>(b, count, o, &period, &position);
    while (s < count) {
        const float freq_sample = b.freq[s];
        const float phase_sample = b.phase[s];
        const Cycle &cycle = frequency.For(freq_sample, o.freq_scale, o.samples_per_second);
        ++position;
        if (!cycle.running) {
            b.out[s] = b.in[s] * b.offset[s];
            period = -1;
            position = -1;
            ++s;
            continue;
        }
        const int32_t t = cycle.length;
        if (period > 0 && period != t)
            position = RescalePosition(position, period, t);
        period = t;
        position = static_cast<int32_t>(Remainder(position, t));
        const int32_t phased = WrapIntoCycle(position, phase_offset.For(phase_sample, t), t);
        b.out[s] = Output(b, s, WaveValue(SHAPE, phased, t, o.sine_table, o.table_length));
        ++s;
        // While the frequency holds: the steady run, then the phase modulated.
        if ((SHAPE == WAVE_SINE || SHAPE == WAVE_TRIANGLE || SHAPE == WAVE_SQUARE) && s < count &&
            SampleBits(b.freq[s]) == SampleBits(freq_sample)) {
            s = RunSteady<SHAPE>(b, s, count, SampleBits(freq_sample), SampleBits(phase_sample), t,
                                 &position, phased, o.sine_table, o.table_length);
            s = RunPhaseModulated<SHAPE>(b, s, count, SampleBits(freq_sample), t, &position, o);
        } else if (s < count && SampleBits(b.freq[s]) != SampleBits(freq_sample)) {
            // The frequency moves: the stretches.
            s = FreqModulatedFrom<SHAPE>(b, count, o, s, &period, &position);
        }
    }
    o.period = period;
    o.position = position;
}

// The control bits of the word that rounds the module's arithmetic (SSE's
// MXCSR without its sticky flags): what a kept cycle length or phase offset
// must have been worked out in. Without SSE arithmetic nothing is kept
// across calls.
inline bool FloatingPointMode(uint32_t *mode)
{
#if defined(__SSE2__)
    *mode = _mm_getcsr() & ~uint32_t{0x3F};
    return true;
#else
    *mode = 0;
    return false;
#endif
}

} // namespace

void LfoModule::Process(int32_t start, int32_t count)
{
    // A host that has not written every buffer yet gets nothing written.
    if (!m_in || !m_depth || !m_offset || !m_freq || !m_phase || !m_out)
        return;

    // The host cannot change these during a call, so they are read once.
    const Buffers b = {m_in + start,    m_depth + start, m_offset + start,
                       m_freq + start,  m_phase + start, m_out + start};
    uint32_t mode;
    if (!FloatingPointMode(&mode)) {
        m_frequency = FrequencyCache();
        m_phase_offset = PhaseCache();
    }
    m_frequency.Begin(mode, m_freq_scale, m_samples_per_second);
    m_phase_offset.Begin(mode);
    Oscillator o = {m_period,          m_position,         m_freq_scale, m_samples_per_second,
                    m_sine_table.Entries(), m_table_length, &m_frequency, &m_phase_offset};
    switch (m_wave) {
    case WAVE_SINE:
        RunShape<WAVE_SINE>(b, count, o);
        break;
    case WAVE_TRIANGLE:
        RunShape<WAVE_TRIANGLE>(b, count, o);
        break;
    case WAVE_SQUARE:
        RunShape<WAVE_SQUARE>(b, count, o);
        break;
    default:
        RunShape<-1>(b, count, o); // no shape: the wave value is 0
        break;
    }
    m_period = o.period;
    m_position = o.position;
}

} // namespace lfo
