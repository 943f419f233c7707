// The Calvex filter plug-in, driven only through its `main` export and its
// record, as the host drives it. Outputs are checked against the difference
// equation and the cookbook designs worked out here; the stored renderings
// that both builds must reproduce bit for bit are reference_output_tests'.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <float.h>
#include <xmmintrin.h>
#endif

#include "coefficient_design.h"
#include "cookbook_reference.h"
#include "filter_tables.h"
#include "stack_skew.h"
#include "support/modules.h"
#include "support/plugs.h"
#include "test_signals.h"
#include "v1_host.h"

using namespace modhost;
using namespace modhost::test_modules;
using test_signals::Bits;
using test_signals::Noise;
using test_signals::Triangle;

namespace {

using namespace filter_plugs;

constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();

// This program's own copy of the tables, for the reference designs.
calvex::FilterTables tables;
constexpr float INF_F = std::numeric_limits<float>::infinity();

float FromBits(uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Keeps arithmetic on `value` on its side of a rounding-mode switch.
template <class T>
void PinToHere(T &value)
{
    __asm__ __volatile__("" : "+m"(value) : : "memory");
}

using Signal = std::function<float(uint32_t n)>;

Signal Constant(float value)
{
    return [value](uint32_t) { return value; };
}

Signal Impulse()
{
    return [](uint32_t n) { return n == 0 ? 1.0f : 0.0f; };
}

// Per-plug sample signals; plugs without one keep what their buffer holds.
using Signals = std::map<int32_t, Signal>;

// Renders `total` samples in blocks of the buffer length; before each block
// `before_block(clock)` may queue events.
std::vector<float> Render(V1Instance &instance, const Signals &signals, uint32_t total,
                          const std::function<void(uint32_t clock)> &before_block = nullptr)
{
    std::vector<float> output;
    const uint32_t length = static_cast<uint32_t>(instance.BufferLength());
    uint32_t done = 0;
    while (done < total) {
        const uint32_t count = std::min(length, total - done);
        for (const auto &[plug, signal] : signals) {
            float *buffer = instance.Buffer(plug);
            for (uint32_t i = 0; i < count; ++i)
                buffer[i] = signal(done + i);
        }
        if (before_block)
            before_block(instance.Clock());
        instance.Process(static_cast<int32_t>(count));
        const float *out = instance.Buffer(OUTPUT);
        output.insert(output.end(), out, out + count);
        done += count;
    }
    return output;
}

void SetList(V1Instance &instance, int32_t plug, int32_t value, uint32_t at)
{
    instance.QueueStatus(plug, se1::PIN_STATE_STATIC, value, at);
}

// ---- The difference equation, worked out here ----

struct Coefficients {
    float a0, a1, a2, b1, b2;
};

// y = a0 x + a1 x1 + a2 x2 - b1 y1 - b2 y2, summed in the module's order
// (a2 x2, a1 x1, a0 x, b2 y2, b1 y1) in double, rounded once to float, and
// +0.0 where the exponent field is zero; every rounding as `rounding` says.
std::vector<float> DifferenceEquation(const std::vector<float> &x,
                                      const std::function<Coefficients(size_t n)> &coefficients,
                                      int rounding)
{
    std::vector<float> y(x.size());
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    const int before = std::fegetround();
    std::fesetround(rounding);
    for (size_t n = 0; n < x.size(); ++n) {
        Coefficients c = coefficients(n);
        float input = x[n];
        PinToHere(c);
        PinToHere(input);
        double acc = static_cast<double>(c.a2) * x2;
        acc = acc + static_cast<double>(c.a1) * x1;
        acc = acc + static_cast<double>(c.a0) * input;
        acc = acc - static_cast<double>(c.b2) * y2;
        acc = acc - static_cast<double>(c.b1) * y1;
        float out = static_cast<float>(acc);
        if ((Bits(out) & 0x7F800000u) == 0)
            out = 0.0f;
        PinToHere(out);
        x2 = x1;
        x1 = input;
        y2 = y1;
        y1 = out;
        y[n] = out;
    }
    std::fesetround(before);
    return y;
}

// The design the loops make of Hz-mode samples (scaling and table positions
// rounding toward zero), from this program's own copy of the tables.
Coefficients HzModeDesignFromTables(int32_t type, float rate, float freq, float bandwidth,
                                   float gain)
{
    const calvex::DesignRate design_rate{rate * 0.5f, calvex::TWO_PI / rate};
    calvex::BiquadCoefficients c;
    const int before = std::fegetround();
    std::fesetround(FE_TOWARDZERO);
    PinToHere(freq);
    PinToHere(bandwidth);
    PinToHere(gain);
    calvex::DesignCoefficients(tables, type, design_rate, freq * 10.0f, bandwidth * 10.0f, gain * 10.0f, &c);
    PinToHere(c);
    std::fesetround(before);
    return {c.a0, c.a1, c.a2, c.b1, c.b2};
}

// The same with the tables an open at `rate` fills.
Coefficients HzModeDesign(int32_t type, float rate, float freq, float bandwidth, float gain)
{
    calvex::FillTables(rate * 0.5f, &tables);
    return HzModeDesignFromTables(type, rate, freq, bandwidth, gain);
}

// The one design open makes (1000 Hz, 3 octaves, 0 dB), to nearest.
Coefficients OpenDesign(int32_t type, float rate)
{
    calvex::FillTables(rate * 0.5f, &tables);
    const calvex::DesignRate design_rate{rate * 0.5f, calvex::TWO_PI / rate};
    calvex::BiquadCoefficients c;
    calvex::DesignCoefficients(tables, type, design_rate, 1000.0f, 3.0f, 0.0f, &c);
    return {c.a0, c.a1, c.a2, c.b1, c.b2};
}

// The design the volts loops make from the tables as they stand: the
// frequency's table position formed with `position_rounding`, the rest
// toward zero.
Coefficients VoltsModeDesignFromTables(int32_t type, float rate, float freq, float bandwidth,
                                       float gain, int position_rounding)
{
    const calvex::DesignRate design_rate{rate * 0.5f, calvex::TWO_PI / rate};
    const int before = std::fegetround();
    std::fesetround(position_rounding);
    PinToHere(freq);
    float position = calvex::VoltsFrequencyPosition(freq);
    PinToHere(position);
    std::fesetround(FE_TOWARDZERO);
    PinToHere(bandwidth);
    PinToHere(gain);
    calvex::BiquadCoefficients c;
    calvex::DesignCoefficients(tables, type, design_rate, calvex::VoltsPositionToHz(tables, position),
                               calvex::VoltsToOctaves(bandwidth), calvex::VoltsToDb(tables, gain), &c);
    PinToHere(c);
    std::fesetround(before);
    return {c.a0, c.a1, c.a2, c.b1, c.b2};
}

// The same with the tables an open at `rate` fills.
Coefficients VoltsModeDesign(int32_t type, float rate, float freq, float bandwidth, float gain,
                             int position_rounding)
{
    calvex::FillTables(rate * 0.5f, &tables);
    return VoltsModeDesignFromTables(type, rate, freq, bandwidth, gain, position_rounding);
}

std::vector<float> Sampled(const Signal &signal, uint32_t total)
{
    std::vector<float> samples(total);
    for (uint32_t n = 0; n < total; ++n)
        samples[n] = signal(n);
    return samples;
}

void ExpectSameBits(const std::vector<float> &actual, const std::vector<float> &expected,
                    size_t from = 0, size_t to = SIZE_MAX)
{
    ASSERT_EQ(actual.size(), expected.size());
    to = std::min(to, actual.size());
    for (size_t n = from; n < to; ++n)
        ASSERT_EQ(Bits(actual[n]), Bits(expected[n]))
            << "sample " << n << ": " << actual[n] << " vs " << expected[n];
}

bool SameBits(const std::vector<float> &a, const std::vector<float> &b, size_t from = 0,
              size_t to = SIZE_MAX)
{
    to = std::min({to, a.size(), b.size()});
    for (size_t n = from; n < to; ++n)
        if (Bits(a[n]) != Bits(b[n]))
            return false;
    return true;
}

// ---- Texts and plugs ----

TEST(FilterTexts, NameIdAndAboutTextLines)
{
    std::unique_ptr<V1Instance> instance = OpenFilter(FilterSetup{});
    ASSERT_TRUE(instance);
    const auto texts = instance->ModuleProperties();
    ASSERT_TRUE(texts.has_value());
    EXPECT_EQ(texts->name, "Calvex");
    EXPECT_EQ(texts->unique_id, "morvane Calvex");
    ASSERT_TRUE(texts->about_text.has_value());
    const std::string &about = *texts->about_text;
    EXPECT_EQ(about.rfind("CalvexV1.2\n", 0), 0u) << about;
    EXPECT_GT(about.size(), std::string("CalvexV1.2\n").size()) << "credit lines follow";
    EXPECT_EQ(about.find("\r"), std::string::npos);
    EXPECT_EQ(about.find("\n\n"), std::string::npos);
}

TEST(FilterTexts, RecordAsMainHandsItBack)
{
    std::unique_ptr<V1Instance> instance = OpenFilter(FilterSetup{});
    ASSERT_TRUE(instance);
    const se1::HostModuleRecord *record = instance->Record();
    EXPECT_EQ(record->magic, 0x5345507Bu);
    EXPECT_EQ(record->one, 1);
    EXPECT_NE(record->object, nullptr);
    for (int32_t word : record->reserved_8)
        EXPECT_EQ(word, 0);
    EXPECT_EQ(record->reserved_36, 0);
    for (int32_t word : record->reserved_48)
        EXPECT_EQ(word, 0);
}

struct PlugRow {
    const char *name;
    int32_t direction;
    int32_t datatype;
    const char *default_value;
    const char *range_text; // null: not written
};

TEST(FilterPlugs, ThirteenPlugsAsDescribed)
{
    const PlugRow rows[PLUG_COUNT] = {
        {"Input", se1::DIR_IN, se1::DT_FSAMPLE, "0", nullptr},
        {"Center Freq", se1::DIR_IN, se1::DT_FSAMPLE, "1000", "20000,0,20000,0"},
        {"Bandwidth", se1::DIR_IN, se1::DT_FSAMPLE, "3", "20,0,20,0"},
        {"Gain", se1::DIR_IN, se1::DT_FSAMPLE, "0", "30,-30,30,-30"},
        {"Filter Type", se1::DIR_IN, se1::DT_LIST, "0",
         "LP,HP,BP,Notch,EQ Peak,Low Shelf,High Shelf,Custom"},
        {"a0", se1::DIR_IN, se1::DT_FSAMPLE, "0", nullptr},
        {"a1", se1::DIR_IN, se1::DT_FSAMPLE, "0", nullptr},
        {"a2", se1::DIR_IN, se1::DT_FSAMPLE, "0", nullptr},
        {"b1", se1::DIR_IN, se1::DT_FSAMPLE, "0", nullptr},
        {"b2", se1::DIR_IN, se1::DT_FSAMPLE, "0", nullptr},
        {"  Output", se1::DIR_OUT, se1::DT_FSAMPLE, "0", nullptr},
        {"Input Mode", se1::DIR_SETTING, se1::DT_LIST, "0", "Hz/Octave/dB,SE 0 - 10 volts"},
        {"Quality", se1::DIR_SETTING, se1::DT_LIST, "0", "Economy,Fast Modulation"},
    };
    std::unique_ptr<V1Instance> instance = OpenFilter(FilterSetup{});
    ASSERT_TRUE(instance);
    const std::vector<PlugInfo> plugs = instance->Plugs();
    ASSERT_EQ(plugs.size(), size_t{PLUG_COUNT});
    std::vector<void *> variables;
    for (int32_t i = 0; i < PLUG_COUNT; ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(plugs[i].name, rows[i].name);
        EXPECT_EQ(plugs[i].direction, rows[i].direction);
        EXPECT_EQ(plugs[i].datatype, rows[i].datatype);
        EXPECT_EQ(plugs[i].default_value, std::optional<std::string>(rows[i].default_value));
        if (rows[i].range_text)
            EXPECT_EQ(plugs[i].range_text, std::optional<std::string>(rows[i].range_text));
        else
            EXPECT_FALSE(plugs[i].range_text.has_value()) << *plugs[i].range_text;
        EXPECT_NE(plugs[i].variable, nullptr);
        for (void *other : variables)
            EXPECT_NE(plugs[i].variable, other) << "each plug has its own variable";
        variables.push_back(plugs[i].variable);
    }
    // The numbers every test drives the plugs by.
    const std::pair<int32_t, const char *> numbered[] = {
        {INPUT, "Input"}, {CENTER_FREQ, "Center Freq"}, {BANDWIDTH, "Bandwidth"}, {GAIN, "Gain"},
        {FILTER_TYPE, "Filter Type"}, {A0, "a0"}, {A1, "a1"}, {A2, "a2"}, {B1, "b1"}, {B2, "b2"},
        {OUTPUT, "  Output"}, {INPUT_MODE, "Input Mode"}, {QUALITY, "Quality"}};
    for (const auto &[number, name] : numbered)
        EXPECT_EQ(plugs[number].name, name);
}

TEST(FilterPlugs, NoPlugBeyondTheLastLeavesTheRecordAlone)
{
    std::unique_ptr<V1Instance> instance = OpenFilter(FilterSetup{});
    ASSERT_TRUE(instance);
    for (int32_t index : {13, 14, 1000, -1, INT32_MIN}) {
        se1::PlugDescription d;
        std::memset(&d, 0x5A, sizeof d);
        se1::PlugDescription before = d;
        EXPECT_EQ(instance->Dispatch(se1::MODOP_GET_PIN_PROPERTIES, index, 0,
                                     reinterpret_cast<intptr_t>(&d), 0),
                  0)
            << index;
        EXPECT_EQ(std::memcmp(&d, &before, sizeof d), 0) << index;
    }
}

// ---- The output announcement ----

struct AnnouncementCase {
    const char *what;
    std::vector<int32_t> streaming;
    int32_t expected;
};

TEST(FilterAnnouncement, StreamingAsSoonAsAnyOfPlugsZeroToNineStreams)
{
    std::vector<AnnouncementCase> cases = {
        {"nothing streams", {}, se1::PIN_STATE_ONE_CHANGE},
        {"only Input Mode and Quality stream", {INPUT_MODE, QUALITY}, se1::PIN_STATE_STREAMING},
    };
    for (int32_t plug = 0; plug <= B2; ++plug)
        cases.push_back({"one of plugs 0-9", {plug}, se1::PIN_STATE_STREAMING});
    for (const AnnouncementCase &c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.streaming.empty() ? -1 : c.streaming[0]));
        FilterSetup setup;
        setup.streaming = c.streaming;
        std::unique_ptr<V1Instance> instance = OpenFilter(setup);
        ASSERT_TRUE(instance);
        instance->Process(16);
        // The last status carried out is Quality's: its own state counts too.
        EXPECT_EQ(instance->AnnouncedState(OUTPUT), c.expected);
    }
}

TEST(FilterAnnouncement, EveryStatusChangeAnnouncesAtItsOwnClock)
{
    FilterSetup setup;
    setup.streaming = {};
    std::unique_ptr<V1Instance> instance = OpenFilter(setup);
    ASSERT_TRUE(instance);
    instance->Process(64); // 12 initial statuses, all static
    instance->QueueStatus(A1, se1::PIN_STATE_STREAMING, 0, 70);
    instance->QueueStatus(QUALITY, se1::PIN_STATE_STATIC, 0, 80);
    instance->QueueStatus(A1, se1::PIN_STATE_STATIC, 0, 90);
    instance->Process(64);
    const std::vector<HostRequestRecord> announced = instance->RequestsWith(se1::HOSTOP_SET_PIN_STATUS);
    ASSERT_EQ(announced.size(), 15u);
    for (const HostRequestRecord &r : announced) {
        EXPECT_EQ(r.index, OUTPUT);
        EXPECT_EQ(r.opt, 0.0f);
    }
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(announced[i].value, se1::PIN_STATE_ONE_CHANGE);
        EXPECT_EQ(announced[i].ptr, 0);
    }
    EXPECT_EQ(announced[12].value, se1::PIN_STATE_STREAMING);
    EXPECT_EQ(announced[12].ptr, 70);
    EXPECT_EQ(announced[13].value, se1::PIN_STATE_STREAMING) << "a1 still streams";
    EXPECT_EQ(announced[13].ptr, 80);
    EXPECT_EQ(announced[14].value, se1::PIN_STATE_ONE_CHANGE);
    EXPECT_EQ(announced[14].ptr, 90);
}

// ---- Which loop runs ----

// Centre frequency stepping from 1000 Hz to 3000 Hz in the middle of a block.
const Signal STEPPED_FREQ = [](uint32_t n) { return n < 128 ? 100.0f : 300.0f; };

TEST(FilterLoops, EconomyHoldsTheDesignOfTheCallsFirstSampleFastFollowsEverySample)
{
    for (int32_t mode : {HZ_MODE, VOLTS_MODE}) {
        SCOPED_TRACE(mode);
        const Signal stepped = mode == HZ_MODE ? STEPPED_FREQ
                                               : Signal([](uint32_t n) { return n < 128 ? 0.3f : 0.5f; });
        const Signal held = mode == HZ_MODE ? Constant(100.0f) : Constant(0.3f);
        auto render = [&](int32_t quality, const Signal &freq, bool event_at_step) {
            FilterSetup setup;
            setup.mode = mode;
            setup.quality = quality;
            std::unique_ptr<V1Instance> instance = OpenFilter(setup);
            Signals signals = {{INPUT, Noise}, {CENTER_FREQ, freq}, {BANDWIDTH, Constant(0.1f)},
                               {GAIN, Constant(0.6f)}};
            return Render(*instance, signals, 256, [&](uint32_t clock) {
                if (event_at_step)
                    instance->QueueStatus(GAIN, se1::PIN_STATE_STREAMING, 0, clock + 128);
            });
        };
        const std::vector<float> economy_held = render(ECONOMY, held, false);
        ExpectSameBits(render(ECONOMY, stepped, false), economy_held);

        // An event at the step cuts the block: the second call designs anew.
        const std::vector<float> economy_cut = render(ECONOMY, stepped, true);
        ExpectSameBits(economy_cut, economy_held, 0, 128);
        EXPECT_FALSE(SameBits(economy_cut, economy_held, 128));

        const std::vector<float> fast_held = render(FAST, held, false);
        const std::vector<float> fast_stepped = render(FAST, stepped, false);
        ExpectSameBits(fast_stepped, fast_held, 0, 128);
        EXPECT_FALSE(SameBits(fast_stepped, fast_held, 128, 129)) << "follows at the step's sample";
    }
}

TEST(FilterLoops, ANotANumberControlSampleTriggersNoDesign)
{
    for (int32_t quality : {ECONOMY, FAST}) {
        SCOPED_TRACE(quality);
        auto render = [&](const Signal &freq, const Signal &gain) {
            FilterSetup setup;
            setup.quality = quality;
            setup.type = EQ_PEAK;
            std::unique_ptr<V1Instance> instance = OpenFilter(setup);
            return Render(*instance,
                          {{INPUT, Noise}, {CENTER_FREQ, freq}, {BANDWIDTH, Constant(0.1f)}, {GAIN, gain}},
                          1024);
        };
        const Signal sometimes_nan = [](uint32_t n) { return n % 3 == 1 ? NAN_F : 100.0f; };
        ExpectSameBits(render(sometimes_nan, Constant(0.6f)), render(Constant(100.0f), Constant(0.6f)));
        ExpectSameBits(render(Constant(100.0f), [](uint32_t n) { return n % 5 == 2 ? NAN_F : 0.6f; }),
                       render(Constant(100.0f), Constant(0.6f)));
    }
}

// Custom coefficients: each plug sample x 10 (rounded to nearest), through the
// difference equation; Economy takes them from the call's first sample.
TEST(FilterLoops, CustomTakesTheCoefficientPlugsTimesTen)
{
    const Signal a0 = [](uint32_t n) { return Triangle(n, 200, 0.05f, 0.1f); };
    const Signal a1 = [](uint32_t n) { return Triangle(n, 150, -0.03f, 0.03f); };
    const Signal a2 = [](uint32_t n) { return Triangle(n, 90, 0.0f, 0.02f); };
    const Signal b1 = [](uint32_t n) { return Triangle(n, 310, -0.15f, -0.05f); };
    const Signal b2 = [](uint32_t n) { return Triangle(n, 70, 0.02f, 0.06f); };
    const std::vector<float> x = Sampled(Noise, 512);
    auto from_plugs = [&](uint32_t n) {
        return Coefficients{a0(n) * 10.0f, a1(n) * 10.0f, a2(n) * 10.0f, b1(n) * 10.0f,
                            b2(n) * 10.0f};
    };
    for (int32_t quality : {ECONOMY, FAST}) {
        SCOPED_TRACE(quality);
        FilterSetup setup;
        setup.type = CUSTOM;
        setup.quality = quality;
        setup.block = 128;
        std::unique_ptr<V1Instance> instance = OpenFilter(setup);
        ASSERT_TRUE(instance);
        const std::vector<float> y = Render(
            *instance, {{INPUT, Noise}, {A0, a0}, {A1, a1}, {A2, a2}, {B1, b1}, {B2, b2}}, 512);
        const std::vector<float> expected = DifferenceEquation(
            x,
            [&](size_t n) {
                const uint32_t control = quality == FAST ? uint32_t(n) : uint32_t(n / 128 * 128);
                return from_plugs(control);
            },
            FE_TONEAREST);
        ExpectSameBits(y, expected);
    }
}

// Fast Hz and Fast volts run wholly under rounding toward zero, their output
// samples included; Economy designs under it but filters to nearest.
TEST(FilterLoops, FastOutputRoundsTowardZeroEconomyToNearest)
{
    const float freq = 123.4f, bandwidth = 0.13f;
    const Coefficients design = HzModeDesign(BP, 44100.0f, freq, bandwidth, 0.0f);
    const std::vector<float> x = Sampled(Noise, 1024);
    const std::vector<float> toward_zero =
        DifferenceEquation(x, [&](size_t) { return design; }, FE_TOWARDZERO);
    const std::vector<float> nearest =
        DifferenceEquation(x, [&](size_t) { return design; }, FE_TONEAREST);
    ASSERT_FALSE(SameBits(toward_zero, nearest)) << "the roundings must tell apart";
    for (int32_t quality : {ECONOMY, FAST}) {
        SCOPED_TRACE(quality);
        FilterSetup setup;
        setup.type = BP;
        setup.quality = quality;
        std::unique_ptr<V1Instance> instance = OpenFilter(setup);
        ASSERT_TRUE(instance);
        const std::vector<float> y = Render(
            *instance,
            {{INPUT, Noise}, {CENTER_FREQ, Constant(freq)}, {BANDWIDTH, Constant(bandwidth)}}, 1024);
        ExpectSameBits(y, quality == FAST ? toward_zero : nearest);
    }
}

// Volts mode maps 0.5 (5 V) to 440 Hz exactly and 0 V to 20 octaves: the
// same design as 44 and 2 in Hz mode, in both qualities.
TEST(FilterLoops, VoltsModeMapsControlVoltages)
{
    for (int32_t quality : {ECONOMY, FAST}) {
        SCOPED_TRACE(quality);
        auto render = [&](int32_t mode, float freq, float bandwidth) {
            FilterSetup setup;
            setup.mode = mode;
            setup.quality = quality;
            std::unique_ptr<V1Instance> instance = OpenFilter(setup);
            return Render(*instance,
                          {{INPUT, Noise}, {CENTER_FREQ, Constant(freq)}, {BANDWIDTH, Constant(bandwidth)}},
                          512);
        };
        const std::vector<float> volts = render(VOLTS_MODE, 0.5f, 0.0f);
        ExpectSameBits(volts, render(HZ_MODE, 44.0f, 2.0f));
        EXPECT_FALSE(SameBits(volts, render(HZ_MODE, 0.5f, 0.0f)));
    }
}

// ---- Stale remembered values ----

// Custom set to the identity (a0 = 1) and back to LP with unchanged control
// samples: the LP design is not made again, so the identity stays in use as
// long as nothing forces a design. That shows whether a change forces one.
TEST(FilterStaleValues, HzModeKeepsRememberedValuesOnQualityButNotOnInputMode)
{
    struct Change {
        int32_t plug;
        int32_t value;
    };
    struct Case {
        const char *what;
        std::vector<Change> while_custom; // each in a block of its own
        int32_t plug;                     // after the return to LP; -1: none
        int32_t value;
        bool redesigns;
    };
    const Case cases[] = {
        {"back to the designed type only", {}, -1, 0, false},
        {"Quality to Fast Modulation", {}, QUALITY, FAST, false},
        {"Input Mode to volts", {}, INPUT_MODE, VOLTS_MODE, true},
        {"Filter Type to HP", {}, FILTER_TYPE, HP, true},
        {"Input Mode to volts and back while Custom",
         {{INPUT_MODE, VOLTS_MODE}, {INPUT_MODE, HZ_MODE}}, -1, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<V1Instance> instance = OpenFilter(FilterSetup{});
        ASSERT_TRUE(instance);
        const Signals signals = {{INPUT, Noise}, {CENTER_FREQ, Constant(30.0f)},
                                 {BANDWIDTH, Constant(0.1f)}, {A0, Constant(0.1f)}};
        Render(*instance, signals, 256);
        SetList(*instance, FILTER_TYPE, CUSTOM, instance->Clock());
        Render(*instance, signals, 256);
        for (const Change &change : c.while_custom) {
            SetList(*instance, change.plug, change.value, instance->Clock());
            Render(*instance, signals, 256);
        }
        SetList(*instance, FILTER_TYPE, LP, instance->Clock());
        if (c.plug >= 0)
            SetList(*instance, c.plug, c.value, instance->Clock());
        const std::vector<float> after = Render(*instance, signals, 256);
        const bool identity = SameBits(after, Sampled(Noise, 256));
        EXPECT_EQ(identity, !c.redesigns);
    }
}

// In volts mode Economy forms the frequency's table position to nearest and
// Fast toward zero, so their designs of a sample whose position rounds up to
// nearest differ: after a Quality change the impulse response shows which
// design is in use.
TEST(FilterStaleValues, VoltsModeQualityChangeForcesADesign)
{
    const float freq = 0.876543283f, bandwidth = 0.333f;
    const Coefficients economy_design = VoltsModeDesign(LP, 44100.0f, freq, bandwidth, 0.0f, FE_TONEAREST);
    const Coefficients fast_design = VoltsModeDesign(LP, 44100.0f, freq, bandwidth, 0.0f, FE_TOWARDZERO);
    ASSERT_NE(Bits(economy_design.a0), Bits(fast_design.a0)) << "the two designs must differ";
    const std::vector<float> impulse = Sampled(Impulse(), 256);

    auto impulse_response = [&](int32_t first_quality, int32_t second_quality) {
        FilterSetup setup;
        setup.mode = VOLTS_MODE;
        setup.quality = first_quality;
        std::unique_ptr<V1Instance> instance = OpenFilter(setup);
        const Signals silence_then_impulse = {
            {INPUT, [](uint32_t n) { return n == 256 ? 1.0f : 0.0f; }},
            {CENTER_FREQ, Constant(freq)}, {BANDWIDTH, Constant(bandwidth)}};
        std::vector<float> y = Render(*instance, silence_then_impulse, 512, [&](uint32_t clock) {
            if (clock == 256 && first_quality != second_quality)
                SetList(*instance, QUALITY, second_quality, clock);
        });
        return std::vector<float>(y.begin() + 256, y.end());
    };
    ExpectSameBits(impulse_response(ECONOMY, ECONOMY),
                   DifferenceEquation(impulse, [&](size_t) { return economy_design; }, FE_TONEAREST));
    ExpectSameBits(impulse_response(ECONOMY, FAST),
                   DifferenceEquation(impulse, [&](size_t) { return fast_design; }, FE_TOWARDZERO));
}

// LP passes a constant input, HP blocks it: a type change with unchanged
// control samples is caught by the type comparison.
TEST(FilterStaleValues, FilterTypeChangeIsCaughtWithUnchangedSamples)
{
    for (int32_t quality : {ECONOMY, FAST}) {
        SCOPED_TRACE(quality);
        FilterSetup setup;
        setup.quality = quality;
        std::unique_ptr<V1Instance> instance = OpenFilter(setup);
        ASSERT_TRUE(instance);
        const Signals signals = {{INPUT, Constant(1.0f)}, {CENTER_FREQ, Constant(100.0f)},
                                 {BANDWIDTH, Constant(0.1f)}};
        const std::vector<float> low = Render(*instance, signals, 4096);
        EXPECT_NEAR(low.back(), 1.0f, 1e-3f);
        SetList(*instance, FILTER_TYPE, HP, instance->Clock());
        const std::vector<float> high = Render(*instance, signals, 4096);
        EXPECT_NEAR(high.back(), 0.0f, 1e-3f);
    }
}

// ---- What open fixes ----

// Open leaves the remembered control samples at 0.0: a first block of exactly
// 0.0 on all three controls, with the type unchanged, filters with open's own
// design (1000 Hz, 3 octaves, 0 dB, table positions to nearest). Designed
// from the samples, the low-pass would sit at 1e-6 Hz instead.
TEST(FilterOpen, FirstBlockOfZeroControlsKeepsTheDesignOfOpen)
{
    const Coefficients open_design = OpenDesign(LP, 44100.0f);
    const std::vector<float> x = Sampled(Noise, 512);
    for (int32_t quality : {ECONOMY, FAST}) {
        SCOPED_TRACE(quality);
        FilterSetup setup;
        setup.quality = quality;
        std::unique_ptr<V1Instance> instance = OpenFilter(setup);
        ASSERT_TRUE(instance);
        const std::vector<float> y =
            Render(*instance,
                   {{INPUT, Noise}, {CENTER_FREQ, Constant(0.0f)}, {BANDWIDTH, Constant(0.0f)},
                    {GAIN, Constant(0.0f)}},
                   512);
        ExpectSameBits(y, DifferenceEquation(x, [&](size_t) { return open_design; },
                                             quality == FAST ? FE_TOWARDZERO : FE_TONEAREST));
    }
}

// The rate is read at open only: a rate change after it leaves the filtering
// as it was, while an instance opened at the new rate filters differently.
TEST(FilterOpen, ARateChangeAfterOpenChangesNothing)
{
    const Signals signals = {{INPUT, Noise}, {CENTER_FREQ, Constant(200.0f)},
                             {BANDWIDTH, Constant(0.1f)}};
    FilterSetup at_44100;
    FilterSetup at_22050;
    at_22050.rate = 22050.0f;
    std::unique_ptr<V1Instance> unchanged = OpenFilter(at_44100);
    std::unique_ptr<V1Instance> changed = OpenFilter(at_44100);
    std::unique_ptr<V1Instance> opened_at_22050 = OpenFilter(at_22050);
    ASSERT_TRUE(unchanged && changed && opened_at_22050);
    changed->SetSampleRate(22050.0f);
    const std::vector<float> expected = Render(*unchanged, signals, 512);
    ExpectSameBits(Render(*changed, signals, 512), expected);
    EXPECT_FALSE(SameBits(Render(*opened_at_22050, signals, 512), expected));
}

// Opens volts-mode low-pass instances at `rates` in turn, then renders 512
// samples of noise through the first one at `freq` and `bandwidth`.
std::vector<float> VoltsLowPassOfTheFirstOpen(const std::vector<float> &rates, float freq,
                                              float bandwidth)
{
    std::vector<std::unique_ptr<V1Instance>> opened;
    for (float rate : rates) {
        FilterSetup setup;
        setup.mode = VOLTS_MODE;
        setup.rate = rate;
        opened.push_back(OpenFilter(setup));
        if (!opened.back())
            return {};
    }
    return Render(*opened.front(),
                  {{INPUT, Noise}, {CENTER_FREQ, Constant(freq)}, {BANDWIDTH, Constant(bandwidth)}},
                  512);
}

// The tables are shared: an open at 22050 Hz limits the volts-mode
// frequencies of an instance opened earlier at 44100 Hz to 0.99 x 11025 =
// 10914.75 Hz, so its 10 V (14080 Hz) designs at that limit.
TEST(FilterOpen, AnOpenAtAnotherRateLimitsEveryInstancesVoltsFrequencies)
{
    const float ten_volts = 1.0f, bandwidth = 0.1f;
    const Coefficients own_rate = VoltsModeDesign(LP, 44100.0f, ten_volts, bandwidth, 0.0f, FE_TONEAREST);
    calvex::FillTables(11025.0f, &tables);
    ASSERT_EQ(tables.volts_to_hz_table[10000], 10914.75f);
    const Coefficients limited =
        VoltsModeDesignFromTables(LP, 44100.0f, ten_volts, bandwidth, 0.0f, FE_TONEAREST);
    ASSERT_NE(Bits(limited.a0), Bits(own_rate.a0)) << "the two limits must tell apart";

    ExpectSameBits(VoltsLowPassOfTheFirstOpen({44100.0f, 22050.0f}, ten_volts, bandwidth),
                   DifferenceEquation(Sampled(Noise, 512), [&](size_t) { return limited; },
                                      FE_TONEAREST));
}

// Going back to a rate brings its tables back: after opens at 44100, 22050
// and 44100 Hz again, the first instance's 10 V designs at its own rate's
// limit once more.
TEST(FilterOpen, AnOpenAtAnEarlierRateBringsItsTablesBackForEveryInstance)
{
    const float ten_volts = 1.0f, bandwidth = 0.1f;
    const Coefficients own_rate = VoltsModeDesign(LP, 44100.0f, ten_volts, bandwidth, 0.0f, FE_TONEAREST);
    ExpectSameBits(VoltsLowPassOfTheFirstOpen({44100.0f, 22050.0f, 44100.0f}, ten_volts, bandwidth),
                   DifferenceEquation(Sampled(Noise, 512), [&](size_t) { return own_rate; },
                                      FE_TONEAREST));
}

// The control words in force are the latest open's, for every instance, and
// so are the tables, which that open filled in its thread's rounding: an
// instance opened to nearest, after another instance opened with the thread
// rounding upward, designs from the upward tables and runs its steps upward
// (the saved word that ends a design), whatever its own thread has in force.
TEST(FilterOpen, TheLatestOpensControlWordsAreInForceForEveryInstance)
{
    const float freq = 123.4f, bandwidth = 0.13f;
    const std::vector<float> x = Sampled(Noise, 512);
    for (int rounding : {FE_UPWARD, FE_TONEAREST, FE_DOWNWARD, FE_UPWARD}) {
        SCOPED_TRACE(rounding);
        std::fesetround(rounding);
        calvex::FillTables(22050.0f, &tables);
        std::fesetround(FE_TONEAREST);
        const Coefficients design = HzModeDesignFromTables(BP, 44100.0f, freq, bandwidth, 0.0f);
        const std::vector<float> expected =
            DifferenceEquation(x, [&](size_t) { return design; }, rounding);
        FilterSetup setup;
        setup.type = BP;
        std::fesetround(FE_TONEAREST);
        std::unique_ptr<V1Instance> first = OpenFilter(setup);
        std::fesetround(rounding);
        std::unique_ptr<V1Instance> latest = OpenFilter(setup);
        std::fesetround(FE_TONEAREST);
        ASSERT_TRUE(first && latest);
        const std::vector<float> y = Render(
            *first,
            {{INPUT, Noise}, {CENTER_FREQ, Constant(freq)}, {BANDWIDTH, Constant(bandwidth)}}, 512);
        EXPECT_EQ(std::fegetround(), rounding) << "the saved word loaded after the design";
        std::fesetround(FE_TONEAREST);
        ExpectSameBits(y, expected);
    }
}

// ---- Sleeping ----

struct SleepCase {
    const char *what;
    int32_t block_size;
    std::vector<int32_t> pieces;
    std::vector<int32_t> sleeps_after; // total sleep requests after each piece
};

TEST(FilterSleep, FirstInTheCallThatReachesTheBlockSizeThenEveryCall)
{
    const SleepCase cases[] = {
        {"20-sample calls, block size 64", 64, {20, 20, 20, 20, 20}, {0, 0, 0, 1, 2}},
        {"one call of the block size", 64, {64, 10}, {1, 2}},
        {"one short of it", 64, {63, 1, 1}, {0, 1, 2}},
    };
    for (const SleepCase &c : cases) {
        SCOPED_TRACE(c.what);
        FilterSetup setup;
        setup.block = c.block_size;
        setup.streaming = {};
        std::unique_ptr<V1Instance> instance = OpenFilter(setup);
        ASSERT_TRUE(instance);
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            instance->Process(c.pieces[i]);
            EXPECT_EQ(instance->SleepRequests(), c.sleeps_after[i]) << "after piece " << i;
        }
        for (const HostRequestRecord &r : instance->RequestsWith(se1::HOSTOP_SLEEP)) {
            EXPECT_EQ(r.index, 0);
            EXPECT_EQ(r.value, 0);
            EXPECT_EQ(r.ptr, 0);
            EXPECT_EQ(r.opt, 0.0f);
        }
        EXPECT_EQ(instance->AnnouncedState(OUTPUT), se1::PIN_STATE_ONE_CHANGE);
    }
}

TEST(FilterSleep, APendingEventHoldsItBackAStatusChangeRestartsTheCount)
{
    FilterSetup setup;
    setup.block = 64;
    setup.streaming = {};
    std::unique_ptr<V1Instance> instance = OpenFilter(setup);
    ASSERT_TRUE(instance);
    instance->QueueStatus(GAIN, se1::PIN_STATE_STATIC, 0, 300);
    for (int i = 0; i < 4; ++i)
        instance->Process(64);
    EXPECT_EQ(instance->SleepRequests(), 0) << "an event is pending";
    instance->Process(64); // the event at 300 restarts the count: 20 samples since
    instance->Process(40);
    EXPECT_EQ(instance->SleepRequests(), 0) << "60 samples since the restart";
    instance->Process(4);
    EXPECT_EQ(instance->SleepRequests(), 1);
}

// A host block size no positive count reaches: the countdown is spent at
// once and stays spent; it never wraps round to a large positive count.
TEST(FilterSleep, TheCountdownNeverWraps)
{
    FilterSetup setup;
    setup.block = 64;
    setup.streaming = {};
    std::unique_ptr<V1Instance> instance = OpenFilter(setup);
    ASSERT_TRUE(instance);
    instance->SetBlockSize(INT32_MIN + 10);
    for (int i = 1; i <= 4; ++i) {
        instance->Process(64);
        EXPECT_EQ(instance->SleepRequests(), i);
    }
}

TEST(FilterSleep, IdleKeepsTheFilterRingingUnderTheCurrentSettings)
{
    for (int32_t quality : {ECONOMY, FAST}) {
        SCOPED_TRACE(quality);
        auto render = [&](bool streaming) {
            FilterSetup setup;
            setup.quality = quality;
            setup.streaming = streaming ? std::vector<int32_t>{INPUT} : std::vector<int32_t>{};
            std::unique_ptr<V1Instance> instance = OpenFilter(setup);
            return Render(*instance, {{INPUT, Impulse()}, {CENTER_FREQ, Constant(50.0f)}}, 512);
        };
        const std::vector<float> idle = render(false);
        ExpectSameBits(idle, render(true));
        EXPECT_NE(idle[300], 0.0f) << "still ringing";
    }
}

// ---- Numbers ----

// All-zero Custom coefficients times negative inputs give -0.0; a0 = 1 passes
// subnormal inputs: every such result leaves as +0.0.
TEST(FilterNumbers, MinusZeroAndSubnormalResultsLeaveAsPlusZero)
{
    const float subnormal = FromBits(0x00000400u);
    for (int32_t quality : {ECONOMY, FAST}) {
        for (float a0 : {0.0f, 0.1f}) {
            SCOPED_TRACE(std::to_string(quality) + " a0 " + std::to_string(a0));
            FilterSetup setup;
            setup.type = CUSTOM;
            setup.quality = quality;
            std::unique_ptr<V1Instance> instance = OpenFilter(setup);
            ASSERT_TRUE(instance);
            const Signal input = a0 == 0.0f ? Constant(-1.0f)
                                            : Signal([&](uint32_t n) { return n % 2 ? subnormal : -subnormal; });
            const std::vector<float> y = Render(*instance, {{INPUT, input}, {A0, Constant(a0)}}, 64);
            for (size_t n = 0; n < y.size(); ++n)
                ASSERT_EQ(Bits(y[n]), 0u) << n;
        }
    }
}

// One call with a NaN or an infinity in its input: the samples after it are
// what the arithmetic gives, and from the next call on the filter works again
// from a silent history, as a fresh instance does.
TEST(FilterNumbers, ANonFiniteHistoryIsClearedAtTheEndOfTheCall)
{
    const FilterSetup setups[] = {
        {44100.0f, 256, LP, HZ_MODE, ECONOMY, {INPUT}},   {44100.0f, 256, LP, VOLTS_MODE, ECONOMY, {INPUT}},
        {44100.0f, 256, CUSTOM, HZ_MODE, ECONOMY, {INPUT}}, {44100.0f, 256, LP, HZ_MODE, FAST, {INPUT}},
        {44100.0f, 256, LP, VOLTS_MODE, FAST, {INPUT}},   {44100.0f, 256, CUSTOM, HZ_MODE, FAST, {INPUT}},
        {44100.0f, 256, LP, HZ_MODE, ECONOMY, {}},
    };
    const Signals controls = {{CENTER_FREQ, Constant(0.2f)}, {BANDWIDTH, Constant(0.2f)},
                              {A0, Constant(0.05f)}, {A1, Constant(0.02f)}, {B1, Constant(-0.05f)}};
    for (float bad : {NAN_F, INF_F, -INF_F}) {
        for (size_t s = 0; s < std::size(setups); ++s) {
            SCOPED_TRACE("setup " + std::to_string(s) + " input " + std::to_string(bad));
            std::unique_ptr<V1Instance> instance = OpenFilter(setups[s]);
            ASSERT_TRUE(instance);
            Signals with_bad = controls;
            with_bad[INPUT] = [bad](uint32_t n) { return n == 100 ? bad : Noise(n); };
            const std::vector<float> first = Render(*instance, with_bad, 256);
            EXPECT_FALSE(std::isfinite(first[100]));
            EXPECT_FALSE(std::isfinite(first[255])) << "samples already written stay as computed";

            Signals later = controls;
            later[INPUT] = Noise;
            const std::vector<float> recovered = Render(*instance, later, 256);
            for (size_t n = 0; n < recovered.size(); ++n)
                ASSERT_TRUE(std::isfinite(recovered[n])) << n;

            // A fresh instance with the same design, its history silent.
            std::unique_ptr<V1Instance> fresh = OpenFilter(setups[s]);
            ASSERT_TRUE(fresh);
            Signals silence = controls;
            silence[INPUT] = Constant(0.0f);
            Render(*fresh, silence, 256);
            ExpectSameBits(recovered, Render(*fresh, later, 256));
        }
    }
}

// A design made while a control sample was not a number remembers the NaN,
// and a NaN compares equal to anything: with Center Freq and Bandwidth held,
// Gain coming back to a number would find nothing stale, and the filter would
// stay silent on its NaN coefficients. Non-finite coefficients from a
// remembered NaN are stale once that plug carries a number again.
TEST(FilterNumbers, ADesignFromANaNGainIsRedoneOnceTheGainIsANumberAgain)
{
    for (int32_t type : {EQ_PEAK, LOW_SHELF, HIGH_SHELF})
        for (int32_t quality : {ECONOMY, FAST}) {
            SCOPED_TRACE("type " + std::to_string(type) + " quality " + std::to_string(quality));
            FilterSetup setup;
            setup.type = type;
            setup.quality = quality;
            std::unique_ptr<V1Instance> instance = OpenFilter(setup);
            ASSERT_TRUE(instance);
            Signals signals = {{INPUT, Noise}, {CENTER_FREQ, Constant(100.0f)},
                               {BANDWIDTH, Constant(0.1f)}, {GAIN, Constant(0.6f)}};
            Render(*instance, signals, 256);
            // Center Freq moves while Gain is not a number: designed from the NaN.
            signals[CENTER_FREQ] = Constant(200.0f);
            signals[GAIN] = Constant(NAN_F);
            const std::vector<float> during = Render(*instance, signals, 256);
            EXPECT_FALSE(std::isfinite(during[255]));
            signals[GAIN] = Constant(0.6f);
            const std::vector<float> after = Render(*instance, signals, 256);
            for (size_t n = 0; n < after.size(); ++n)
                ASSERT_TRUE(std::isfinite(after[n])) << n;

            // As a fresh instance designed from these controls renders it, its
            // history silent as the cleared one is.
            std::unique_ptr<V1Instance> fresh = OpenFilter(setup);
            ASSERT_TRUE(fresh);
            Signals silence = signals;
            silence[INPUT] = Constant(0.0f);
            Render(*fresh, silence, 256);
            ExpectSameBits(after, Render(*fresh, signals, 256));
        }
}

// ---- Hostile hosts and inputs ----

struct LoopSetup {
    int32_t type, mode, quality;
    bool streaming;
};
const LoopSetup EVERY_LOOP[] = {
    {EQ_PEAK, HZ_MODE, ECONOMY, true}, {LOW_SHELF, VOLTS_MODE, ECONOMY, true},
    {CUSTOM, HZ_MODE, ECONOMY, true},  {HIGH_SHELF, HZ_MODE, FAST, true},
    {EQ_PEAK, VOLTS_MODE, FAST, true}, {CUSTOM, VOLTS_MODE, FAST, true},
    {BP, VOLTS_MODE, ECONOMY, false},
};

FilterSetup SetupFor(const LoopSetup &loop, float rate = 44100.0f)
{
    FilterSetup setup;
    setup.rate = rate;
    setup.type = loop.type;
    setup.mode = loop.mode;
    setup.quality = loop.quality;
    setup.streaming = loop.streaming ? std::vector<int32_t>{INPUT} : std::vector<int32_t>{};
    return setup;
}

const float HOSTILE[] = {NAN_F, INF_F, -INF_F, 1e30f, -1e30f, 0.0f, -0.0f, 1e-40f, 3.0f, -7.0f};
constexpr uint32_t HOSTILE_COUNT = std::size(HOSTILE);

// Each plug runs through the hostile values at its own pace, so they meet in
// many combinations (never all three controls NaN at once).
Signals HostileSignals()
{
    Signals signals;
    const int32_t plugs[] = {INPUT, CENTER_FREQ, BANDWIDTH, GAIN, A0, A1, A2, B1, B2};
    uint32_t pace = 1;
    for (int32_t plug : plugs) {
        signals[plug] = [pace](uint32_t n) { return HOSTILE[(n / pace + pace) % HOSTILE_COUNT]; };
        pace += 2;
    }
    return signals;
}

TEST(FilterHostile, SampleRatesOfZeroNegativeNaNOrHugeRunEveryLoop)
{
    for (float rate : {0.0f, -44100.0f, NAN_F, 1e30f, INF_F}) {
        for (const LoopSetup &loop : EVERY_LOOP) {
            SCOPED_TRACE("rate " + std::to_string(rate) + " type " + std::to_string(loop.type));
            std::unique_ptr<V1Instance> instance = OpenFilter(SetupFor(loop, rate));
            ASSERT_TRUE(instance);
            Render(*instance, {{INPUT, Noise}}, 512);
            Render(*instance, HostileSignals(), 512);
        }
    }
}

// After a run of NaNs, infinities and huge control values, finite controls
// bring finite coefficients and a finite output back in every loop.
TEST(FilterHostile, ControlSamplesOfNaNInfinityOrHugeThenRecovery)
{
    for (const LoopSetup &loop : EVERY_LOOP) {
        SCOPED_TRACE("type " + std::to_string(loop.type) + " mode " + std::to_string(loop.mode) +
                     " quality " + std::to_string(loop.quality));
        std::unique_ptr<V1Instance> instance = OpenFilter(SetupFor(loop));
        ASSERT_TRUE(instance);
        Render(*instance, HostileSignals(), 2048);
        const Signals calm = {{INPUT, Noise},          {CENTER_FREQ, Constant(0.05f)},
                              {BANDWIDTH, Constant(0.05f)}, {GAIN, Constant(0.55f)},
                              {A0, Constant(0.1f)},    {A1, Constant(0.0f)},
                              {A2, Constant(0.0f)},    {B1, Constant(0.0f)},
                              {B2, Constant(0.0f)}};
        Render(*instance, calm, 256);
        const std::vector<float> y = Render(*instance, calm, 256);
        for (size_t n = 0; n < y.size(); ++n)
            ASSERT_TRUE(std::isfinite(y[n])) << n;
    }
}

// A host that opens the module without handing over its buffers: every loop
// reports it once per call and writes nothing, rather than through null.
TEST(FilterHostile, LoopsWithoutBuffersReportAndWriteNothing)
{
    for (const LoopSetup &loop : EVERY_LOOP) {
        SCOPED_TRACE("type " + std::to_string(loop.type) + " mode " + std::to_string(loop.mode) +
                     " quality " + std::to_string(loop.quality));
        std::string error;
        std::unique_ptr<V1Instance> instance = V1Instance::Create(FilterLibrary(), V1Options{}, &error);
        ASSERT_TRUE(instance);
        instance->Dispatch(se1::MODOP_OPEN, 0, 0, 0, 0.0f);
        instance->SetStatusValue(FILTER_TYPE, loop.type);
        instance->SetStatusValue(INPUT_MODE, loop.mode);
        instance->SetStatusValue(QUALITY, loop.quality);
        instance->SetStreaming(INPUT, loop.streaming);
        instance->SendInitialStatus();
        testing::internal::CaptureStderr();
        instance->ProcessPiece(0, 64);
        instance->ProcessPiece(0, 64);
        const std::string report = testing::internal::GetCapturedStderr();
        const std::string check = "failed check: m_input_buffer != 0 && m_output_buffer != 0";
        size_t reports = 0;
        for (size_t at = report.find(check); at != std::string::npos; at = report.find(check, at + 1))
            ++reports;
        EXPECT_EQ(reports, 2u) << "one per call\n" << report;
    }
}

// Traps the host enabled before open are masked by open, on this thread, so
// NaN, infinite and zero samples raise nothing.
void UnmaskTraps()
{
#if defined(_WIN32)
    std::feclearexcept(FE_ALL_EXCEPT);
    _clearfp();
    _controlfp(_EM_INEXACT, _MCW_EM);
    _mm_setcsr((_mm_getcsr() & ~0x0FBFu) | 0x1000u); // clear flags, unmask all but precision
#else
    std::feclearexcept(FE_ALL_EXCEPT);
    feenableexcept(FE_ALL_EXCEPT & ~FE_INEXACT);
#endif
}

void RestoreDefaultFloatEnvironment()
{
    std::fesetenv(FE_DFL_ENV);
#if defined(_WIN32)
    _controlfp(_CW_DEFAULT, 0xFFFFFFFFu);
    _mm_setcsr(0x1F80u);
#endif
}

TEST(FilterHostile, TrapsEnabledBeforeOpenAreMaskedAfterIt)
{
    for (const LoopSetup &loop : EVERY_LOOP) {
        SCOPED_TRACE("type " + std::to_string(loop.type));
        std::string error;
        std::unique_ptr<V1Instance> instance = V1Instance::Create(FilterLibrary(), V1Options{}, &error);
        ASSERT_TRUE(instance);
        instance->SetSampleRate(0.0f);
        instance->SetBlockSize(256);
        instance->Plugs();
        instance->BufferLength();
        UnmaskTraps();
        instance->Open();
        instance->SetStatusValue(FILTER_TYPE, loop.type);
        instance->SetStatusValue(INPUT_MODE, loop.mode);
        instance->SetStatusValue(QUALITY, loop.quality);
        instance->SetStreaming(INPUT, loop.streaming);
        instance->SendInitialStatus();
        Render(*instance, HostileSignals(), 1024);
        RestoreDefaultFloatEnvironment();
    }
}

// ---- Designed responses ----

// |H| in dB at f from the impulse response.
double ResponseDb(const std::vector<float> &h, double rate, double f)
{
    const double w = 2.0 * 3.14159265358979323846 * f / rate;
    std::complex<double> sum = 0.0;
    for (size_t n = 0; n < h.size(); ++n)
        sum += static_cast<double>(h[n]) * std::polar(1.0, -w * static_cast<double>(n));
    return 20.0 * std::log10(std::abs(sum));
}

std::vector<float> ImpulseResponse(int32_t type, int32_t mode, float freq, float bandwidth, float gain)
{
    FilterSetup setup;
    setup.type = type;
    setup.mode = mode;
    setup.block = 1024;
    std::unique_ptr<V1Instance> instance = OpenFilter(setup);
    if (!instance)
        return {};
    return Render(*instance,
                  {{INPUT, Impulse()}, {CENTER_FREQ, Constant(freq)}, {BANDWIDTH, Constant(bandwidth)},
                   {GAIN, Constant(gain)}},
                  16384);
}

struct ResponseCase {
    const char *what;
    int32_t type;
    int32_t mode;
    float freq, bandwidth, gain;    // plug samples
    double hz, octaves, db;         // the design they stand for
    std::vector<double> at;         // frequencies compared with the cookbook
};

// Where the sine table's interpolation (steps of 0.01 radian) moves the
// response least: levels within 0.1 dB of the double-precision design.
constexpr double LEVEL_TOLERANCE_DB = 0.1;

TEST(FilterResponse, DesignsMatchTheCookbookInBothInputModes)
{
    auto volts_hz = [](double s) { return 440.0 * std::pow(2.0, s * 10.0 - 5.0); };
    auto volts_octaves = [](double s) { return 22.0 / (s * 10.0 + 1.0) - 2.0; };
    auto volts_db = [](double s) { return 100.0 * std::log10(s * 10.0 / 5.0); };
    const std::vector<double> spread = {50, 200, 500, 800, 1000, 1250, 2000, 5000, 15000};
    std::vector<ResponseCase> cases = {
        {"LP", LP, HZ_MODE, 100.0f, 0.19f, 0.0f, 1000, 1.9, 0, spread},
        {"HP", HP, HZ_MODE, 100.0f, 0.19f, 0.0f, 1000, 1.9, 0, spread},
        {"BP", BP, HZ_MODE, 100.0f, 0.1f, 0.0f, 1000, 1.0, 0, spread},
        {"Notch", NOTCH, HZ_MODE, 100.0f, 0.1f, 0.0f, 1000, 1.0, 0, {50, 200, 500, 2000, 5000}},
        {"EQ Peak", EQ_PEAK, HZ_MODE, 100.0f, 0.1f, 1.2f, 1000, 1.0, 12, spread},
        {"Low Shelf", LOW_SHELF, HZ_MODE, 100.0f, 0.1f, 1.2f, 1000, 1.0, 12, spread},
        {"High Shelf", HIGH_SHELF, HZ_MODE, 100.0f, 0.1f, 1.2f, 1000, 1.0, 12, spread},
    };
    const float s_freq = 0.6f, s_bw = 0.63f, s_gain = 0.66f; // about 880 Hz, 1 octave, +12 dB
    for (int32_t type : {LP, BP, EQ_PEAK, LOW_SHELF, HIGH_SHELF})
        cases.push_back({"volts", type, VOLTS_MODE, s_freq, s_bw, s_gain, volts_hz(s_freq),
                         volts_octaves(s_bw), volts_db(s_gain), spread});
    for (const ResponseCase &c : cases) {
        SCOPED_TRACE(std::string(c.what) + " type " + std::to_string(c.type));
        const std::vector<float> h = ImpulseResponse(c.type, c.mode, c.freq, c.bandwidth, c.gain);
        ASSERT_FALSE(h.empty());
        const cookbook::Coefficients reference = cookbook::Design(c.type, 44100.0, c.hz, c.octaves, c.db);
        for (double f : c.at) {
            const double expected = cookbook::MagnitudeDb(reference, 44100.0, f);
            if (expected < -30.0)
                continue; // deep stop bands: the tables' error dominates there
            EXPECT_NEAR(ResponseDb(h, 44100.0, f), expected, LEVEL_TOLERANCE_DB) << f << " Hz";
        }
    }
}

TEST(FilterResponse, LevelsAtTheCentreAndTheEnds)
{
    struct Level {
        const char *what;
        int32_t type;
        float bandwidth;
        double f, db, tolerance;
    };
    const Level levels[] = {
        {"LP at f0, Q 0.707", LP, 0.19f, 1000, -3.0, 0.1},
        {"LP pass band", LP, 0.19f, 20, 0.0, 0.05},
        {"HP at f0, Q 0.707", HP, 0.19f, 1000, -3.0, 0.1},
        {"HP pass band", HP, 0.19f, 20000, 0.0, 0.05},
        {"EQ Peak centre", EQ_PEAK, 0.1f, 1000, 12.0, 0.1},
        {"EQ Peak far below", EQ_PEAK, 0.1f, 20, 0.0, 0.1},
        {"Low Shelf bottom", LOW_SHELF, 0.1f, 10, 12.0, 0.1},
        {"Low Shelf centre", LOW_SHELF, 0.1f, 1000, 6.0, 0.2},
        {"Low Shelf top", LOW_SHELF, 0.1f, 22000, 0.0, 0.1},
        {"High Shelf bottom", HIGH_SHELF, 0.1f, 10, 0.0, 0.1},
        {"High Shelf centre", HIGH_SHELF, 0.1f, 1000, 6.0, 0.2},
        {"High Shelf top", HIGH_SHELF, 0.1f, 22000, 12.0, 0.1},
    };
    for (const Level &level : levels) {
        SCOPED_TRACE(level.what);
        const std::vector<float> h = ImpulseResponse(level.type, HZ_MODE, 100.0f, level.bandwidth, 1.2f);
        EXPECT_NEAR(ResponseDb(h, 44100.0, level.f), level.db, level.tolerance);
    }
    const std::vector<float> notch = ImpulseResponse(NOTCH, HZ_MODE, 100.0f, 0.1f, 0.0f);
    EXPECT_LT(ResponseDb(notch, 44100.0, 1000.0), -50.0);
}

// ---- Called as 32-bit Windows callers may: stack aligned to 4 bytes only ----

std::vector<float> RenderWithSkew(int32_t skew)
{
    std::string error;
    V1Options options;
    options.stack_skew = skew;
    std::unique_ptr<V1Instance> instance = V1Instance::Create(FilterLibrary(), options, &error);
    if (!instance) {
        ADD_FAILURE() << error;
        return {};
    }
    instance->SetBlockSize(128);
    instance->Open();
    instance->SetStatusValue(FILTER_TYPE, EQ_PEAK);
    instance->SetStatusValue(QUALITY, FAST);
    instance->SetStreaming(INPUT, true);
    instance->SetStreaming(CENTER_FREQ, true);
    instance->SendInitialStatus();
    const Signals signals = {{INPUT, Noise},
                             {CENTER_FREQ, [](uint32_t n) { return Triangle(n, 300, 20.0f, 400.0f); }},
                             {BANDWIDTH, Constant(0.1f)},
                             {GAIN, Constant(1.2f)}};
    return Render(*instance, signals, 1024);
}

TEST(FilterEntries, EveryEntryRunsOnAMisalignedStackWithTheSameOutput)
{
    if (!StackSkewSupported())
        GTEST_SKIP() << "stacks are skewed on 32-bit x86 only";
    const std::vector<float> aligned = RenderWithSkew(0);
    ASSERT_EQ(aligned.size(), 1024u);
    for (int32_t skew : {4, 8, 12}) {
        const std::vector<float> skewed = RenderWithSkew(skew);
        ASSERT_EQ(skewed.size(), aligned.size()) << skew;
        for (size_t n = 0; n < aligned.size(); ++n)
            ASSERT_EQ(Bits(skewed[n]), Bits(aligned[n])) << "skew " << skew << " sample " << n;
    }
}

} // namespace
