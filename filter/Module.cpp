// The filter's plugs, texts, construction and open.
#include "Module.h"

#include "coefficient_design.h"
#include "filter_tables.h"
#include "float_environment.h"
#include "table_set.h"

namespace calvex {

using namespace se1;

namespace {

// Describes the module and its plugs to the host, builds an instance and readies it for
// processing. The plug texts, the variable table in GetPinProperties and the PLUG_ enumerators
// share one index order, so the three must change together. Open reads the sample rate, derives
// the rate fields, publishes the tables for them and makes a first design, in that order, since
// each step uses the one before.
const char MODULE_NAME[] = "Calvex";
const char MODULE_ID[] = "morvane Calvex";
const char ABOUT_TEXT[] =
    "CalvexV1.2\n"
    "Written from scratch by the Calvex developers\n"
    "One second-order section: LP, HP, BP, Notch, EQ Peak, shelves or Custom";

// The frequency, bandwidth and gain of the one design made at open.
constexpr float OPEN_FREQUENCY = 1000.0f;
constexpr float OPEN_BANDWIDTH = 3.0f;
constexpr float OPEN_GAIN = 0.0f;

struct PlugText {
    const char *name;
    int32_t direction;
    int32_t datatype;
    const char *default_value;
    const char *range_text; // null: left as the caller had it
};

// A row left out still compiles: the rows after it move up one index and the last becomes
// zero-filled, with a null name.
const PlugText PLUG_TEXTS[PLUG_COUNT] = {
    {"Input", DIR_IN, DT_FSAMPLE, "0", nullptr},
    {"Center Freq", DIR_IN, DT_FSAMPLE, "1000", "20000,0,20000,0"},
    {"Bandwidth", DIR_IN, DT_FSAMPLE, "3", "20,0,20,0"},
    {"Gain", DIR_IN, DT_FSAMPLE, "0", "30,-30,30,-30"},
    {"Filter Type", DIR_IN, DT_LIST, "0", "LP,HP,BP,Notch,EQ Peak,Low Shelf,High Shelf,Custom"},
    {"a0", DIR_IN, DT_FSAMPLE, "0", nullptr},
    {"a1", DIR_IN, DT_FSAMPLE, "0", nullptr},
    {"a2", DIR_IN, DT_FSAMPLE, "0", nullptr},
    {"b1", DIR_IN, DT_FSAMPLE, "0", nullptr},
    {"b2", DIR_IN, DT_FSAMPLE, "0", nullptr},
    {"  Output", DIR_OUT, DT_FSAMPLE, "0", nullptr},
    {"Input Mode", DIR_SETTING, DT_LIST, "0", "Hz/Octave/dB,SE 0 - 10 volts"},
    {"Quality", DIR_SETTING, DT_LIST, "0", "Economy,Fast Modulation"},
};

} // namespace

Module::Module(SE1HostCallback callback)
    : SEModule_base(callback),
      m_input_buffer(nullptr),
      m_freq_buffer(nullptr),
      m_prev_freq(0.0f),
      m_bandwidth_buffer(nullptr),
      m_prev_bandwidth(0.0f),
      m_gain_buffer(nullptr),
      m_prev_gain(0.0f),
      m_output_buffer(nullptr),
      m_a0_buffer(nullptr),
      m_a1_buffer(nullptr),
      m_a2_buffer(nullptr),
      m_b1_buffer(nullptr),
      m_b2_buffer(nullptr),
      m_half_sample_rate(0.0f),
      m_history(),
      m_coefficients(),
      m_radians_per_hz(0.0f),
      m_sample_rate(0.0f),
      m_filter_type(0),
      m_coef_filter_type(0),
      m_input_mode(0),
      m_quality(0),
      m_idle_countdown(0)
{
    // Paired with the destructor's RemoveTableSetReader, so each instance counts as one reader for
    // its whole life.
    AddTableSetReader();
}

// The pins go with the base; the shared table sets outlive every instance.
Module::~Module() { RemoveTableSetReader(); }

bool Module::GetModuleProperties(ModuleInfo *info)
{
    if (info == nullptr)
        return false;
    info->name = MODULE_NAME;
    info->unique_id = MODULE_ID;
    info->about_text = ABOUT_TEXT;
    return true;
}

bool Module::GetPinProperties(int32_t index, PlugDescription *properties)
{
    // Refused before anything is written: with PLUG_COUNT at 13, indexes 0 to 12 pass.
    if (index < 0 || index >= PLUG_COUNT || properties == nullptr)
        return false;
    // Built on each call because the addresses belong to this instance. Each variable's type must
    // suit its row's datatype: float pointers for DT_FSAMPLE, int32_t for DT_LIST.
    void *const variables[PLUG_COUNT] = {
        &m_input_buffer, &m_freq_buffer, &m_bandwidth_buffer, &m_gain_buffer, &m_filter_type,
        &m_a0_buffer,    &m_a1_buffer,   &m_a2_buffer,        &m_b1_buffer,   &m_b2_buffer,
        &m_output_buffer, &m_input_mode, &m_quality,
    };
    const PlugText &text = PLUG_TEXTS[index];
    properties->variable = variables[index];
    properties->direction = text.direction;
    properties->datatype = text.datatype;
    properties->name = text.name;
    properties->default_value = text.default_value;
    if (text.range_text != nullptr)
        properties->range_text = text.range_text;
    return true;
}

void Module::Open()
{
    // A starting loop only; PinStateChanged installs the one that fits the plugs' states and
    // settings.
    m_process_function = static_cast<ProcessFunction>(&Module::ProcessEconomyHz);
    SEModule_base::Open();
    const FloatEnvironments environments = CaptureFloatEnvironments();
    m_sample_rate = SampleRate();
    m_half_sample_rate = m_sample_rate * 0.5f;
    // At 48000 Hz this is about 0.0001309, so 1000 Hz becomes about 0.1309 radians per sample.
    m_radians_per_hz = TWO_PI / m_sample_rate;
#if CALVEX_HAVE_LANES
    m_designed_run = ChooseDesignedRun();
#endif
    // Writes nothing when the tables and words in force are this open's
    // already, as they are for every open at the host's one rate.
    const TableSet &set = PublishTableSet(m_half_sample_rate, environments);
    // Under the saved environment: its table positions round to nearest.
    CalcCoefficients(set.tables, OPEN_FREQUENCY, OPEN_BANDWIDTH, OPEN_GAIN);
}

// Leaves the remembered controls and m_coef_filter_type to the caller: RedesignHz and
// RedesignVolts update them, Open does not. After open they are still zero, so a first control
// sample of 1000 differs from 0 and brings a fresh design.
void Module::CalcCoefficients(const FilterTables &tables, float frequency, float bandwidth,
                              float gain)
{
    DesignCoefficients(tables, m_filter_type, DesignRate{m_half_sample_rate, m_radians_per_hz},
                       frequency, bandwidth, gain, &m_coefficients);
}

} // namespace calvex
