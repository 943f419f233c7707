#include "LfoModule.h"

#include <new>

#include "lfo_kernels.h"

namespace lfo {

LfoModule::LfoModule(se2::SE2HostCallback callback, void *host_handle)
    : SEModule_base(callback, host_handle)
{
}

void LfoModule::BuildSineTable()
{
    m_samples_per_second = SamplesPerSecond(SampleRate());
    m_table_length = TABLE_FACTOR * m_samples_per_second;
    m_sine_table.reset();
    if (m_table_length <= 0 || m_table_length > MAX_TABLE_LENGTH)
        return; // no usable table: the sine shape yields 0
    m_sine_table.reset(new (std::nothrow) float[static_cast<size_t>(m_table_length)]);
    if (m_sine_table)
        FillSineTable(m_sine_table.get(), m_table_length);
}

void LfoModule::Open()
{
    BuildSineTable();
    m_period = -1;
    m_position = -1;
    SetProcessFunction(&LfoProcess);
    SEModule_base::Open();
    if (se2::SEPin *out = PinAt(PLUG_OUT))
        out->SendStatus(SampleClock(), se2::PIN_STATE_STREAMING);
}

void LfoModule::Close()
{
    m_sine_table.reset();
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

void LfoModule::Process(int32_t start, int32_t count)
{
    // A host that has not written every buffer yet gets nothing written.
    if (!m_in || !m_depth || !m_offset || !m_freq || !m_phase || !m_out)
        return;

    // The host cannot change these during a call, so they are read once.
    const float *in = m_in + start;
    const float *depth = m_depth + start;
    const float *offset = m_offset + start;
    const float *freq = m_freq + start;
    const float *phase = m_phase + start;
    float *out = m_out + start;
    const int16_t wave = m_wave;
    const int16_t freq_scale = m_freq_scale;
    const float *sine_table = m_sine_table.get();
    const int32_t table_length = m_table_length;
    const int32_t samples_per_second = m_samples_per_second;
    int32_t period = m_period;
    int32_t position = m_position;

    for (int32_t s = 0; s < count; ++s) {
        const float f = Frequency(freq[s], freq_scale);
        const float p = PhaseFraction(phase[s]);
        ++position;
        if (!IsRunning(f)) {
            out[s] = in[s] * offset[s];
            period = -1;
            position = -1;
            continue;
        }
        const int32_t t = CycleLength(samples_per_second, f);
        if (period > 0 && period != t)
            position = RescalePosition(position, period, t);
        period = t;
        position %= t;
        const int32_t phased = PhasedPosition(position, p, t);
        const float w = WaveValue(wave, phased, t, sine_table, table_length);
        out[s] = static_cast<float>((static_cast<double>(w) * depth[s] + offset[s]) * in[s]);
    }

    m_period = period;
    m_position = position;
}

} // namespace lfo
