// Fixed scenarios rendered through both plug-ins' exports, as the host drives
// them, and compared with stored outputs: every filter loop (static and
// every-sample-changing controls, blocks cut by events, both input modes,
// every filter type, the idle loop) and every oscillator path (three waves,
// constant, frequency-modulated and phase-modulated, both frequency scales,
// around the idle threshold). Any change to a hot path that alters a single
// output bit fails here, in every build: the stored values are the same for
// the native and the 32-bit Windows build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <xmmintrin.h>

#include "support/modules.h"
#include "support/plugs.h"
#include "test_signals.h"
#include "v1_host.h"
#include "v2_host.h"

using namespace modhost;
using test_signals::Bits;
using test_signals::Hash;
using test_signals::Noise;
using test_signals::Triangle;

namespace {

// Samples whose bits are stored beside the hash, so that a failure shows
// where and by how much a rendering moved.
constexpr size_t PROBES[] = {1, 100, 1000, 4095};
constexpr size_t PROBE_COUNT = sizeof PROBES / sizeof PROBES[0];
constexpr uint32_t TOTAL = 4096;

struct Reference {
    uint64_t hash;
    uint32_t probes[PROBE_COUNT];
};

std::string Describe(const std::vector<float> &y)
{
    char text[160];
    std::snprintf(text, sizeof text, "{0x%016llxull, {0x%08xu, 0x%08xu, 0x%08xu, 0x%08xu}}",
                  static_cast<unsigned long long>(Hash(y)), Bits(y[PROBES[0]]),
                  Bits(y[PROBES[1]]), Bits(y[PROBES[2]]), Bits(y[PROBES[3]]));
    return text;
}

void ExpectReference(const char *what, const std::vector<float> &y, const Reference &expected,
                     uint32_t total = TOTAL)
{
    ASSERT_EQ(y.size(), total) << what;
    bool same = Hash(y) == expected.hash;
    for (size_t i = 0; i < PROBE_COUNT; ++i)
        same = same && Bits(y[PROBES[i]]) == expected.probes[i];
    EXPECT_TRUE(same) << what << " rendered " << Describe(y);
}

// ---- The filter ----

namespace filter {

using namespace filter_plugs;

constexpr int32_t BLOCK = 256;

enum class Controls { STATIC, SWEPT };
// What the events inside each block do: cycle the filter type through every
// designed type (from the first block on, or from the second), or restate a
// plug's state (the loop stays, the block is cut).
enum class Events { NONE, TYPE_CYCLE, TYPE_CYCLE_AFTER_THE_FIRST_BLOCK, RESTATE };

struct Case {
    const char *what;
    int32_t type;
    int32_t mode;
    int32_t quality;
    bool input_streams; // false: the idle loop runs
    Controls controls;
    Events events;
    int32_t events_per_block;
    float rate;
    Reference expected;
    int32_t block = BLOCK;
    uint32_t total = TOTAL;
};

// A filter in blocks of `block` with its first statuses queued; null, with a
// failure, when none is made.
std::unique_ptr<V1Instance> OpenFilter(float rate, int32_t type, int32_t mode, int32_t quality,
                                       bool input_streams, int32_t block = BLOCK)
{
    return test_modules::OpenFilter(
        {rate, block, type, mode, quality,
         input_streams ? std::vector<int32_t>{INPUT} : std::vector<int32_t>{}});
}

using Signal = std::function<float(uint32_t)>;

std::vector<std::pair<int32_t, Signal>> SignalsFor(const Case &c)
{
    const bool volts = c.mode == VOLTS_MODE;
    std::vector<std::pair<int32_t, Signal>> signals = {{INPUT, Noise}};
    if (c.controls == Controls::STATIC) {
        signals.push_back({CENTER_FREQ, [volts](uint32_t) { return volts ? 0.5f : 100.0f; }});
        signals.push_back({BANDWIDTH, [volts](uint32_t) { return volts ? 0.2f : 0.1f; }});
        signals.push_back({GAIN, [volts](uint32_t) { return volts ? 0.7f : 0.6f; }});
        const float custom[] = {0.02f, 0.04f, 0.02f, -0.15f, 0.07f};
        for (int32_t i = 0; i < 5; ++i)
            signals.push_back({A0 + i, [v = custom[i]](uint32_t) { return v; }});
        return signals;
    }
    signals.push_back({CENTER_FREQ, [volts](uint32_t n) {
                           return volts ? Triangle(n, 1500, 0.1f, 0.9f) : Triangle(n, 1500, 5.0f, 800.0f);
                       }});
    signals.push_back({BANDWIDTH, [volts](uint32_t n) {
                           return volts ? Triangle(n, 700, 0.05f, 0.95f) : Triangle(n, 700, 0.02f, 0.4f);
                       }});
    signals.push_back({GAIN, [volts](uint32_t n) {
                           return volts ? Triangle(n, 900, 0.15f, 0.95f) : Triangle(n, 900, -1.5f, 1.5f);
                       }});
    signals.push_back({A0, [](uint32_t n) { return Triangle(n, 400, 0.02f, 0.1f); }});
    signals.push_back({A1, [](uint32_t n) { return Triangle(n, 330, -0.05f, 0.05f); }});
    signals.push_back({A2, [](uint32_t n) { return Triangle(n, 250, 0.0f, 0.03f); }});
    signals.push_back({B1, [](uint32_t n) { return Triangle(n, 610, -0.17f, -0.1f); }});
    signals.push_back({B2, [](uint32_t n) { return Triangle(n, 530, 0.05f, 0.08f); }});
    return signals;
}

// The events of one block, from its first sample `clock` on, spread evenly
// with the first one at 77 samples into the block when there is only one.
void QueueBlockEvents(V1Instance &filter, const Case &c, uint32_t clock, int32_t *next_type)
{
    if (c.events == Events::NONE || (c.events == Events::TYPE_CYCLE_AFTER_THE_FIRST_BLOCK && clock == 0))
        return;
    const int32_t spacing = c.block / c.events_per_block;
    for (int32_t i = 0; i < c.events_per_block; ++i) {
        const uint32_t at = clock + static_cast<uint32_t>(c.events_per_block == 1 ? 77 : i * spacing);
        if (c.events != Events::RESTATE) {
            *next_type = (*next_type + 1) % DESIGNED_TYPES;
            filter.QueueStatus(FILTER_TYPE, se1::PIN_STATE_STATIC, *next_type, at);
        } else {
            const int32_t state = c.input_streams ? se1::PIN_STATE_STREAMING : se1::PIN_STATE_STATIC;
            filter.QueueStatus(GAIN, state, 0, at);
        }
    }
}

std::vector<float> Render(const Case &c)
{
    std::unique_ptr<V1Instance> filter =
        OpenFilter(c.rate, c.type, c.mode, c.quality, c.input_streams, c.block);
    if (!filter)
        return {};

    const auto signals = SignalsFor(c);
    int32_t next_type = c.type;
    const auto block = static_cast<uint32_t>(c.block);
    std::vector<float> output;
    for (uint32_t done = 0; done < c.total; done += block) {
        for (const auto &[plug, signal] : signals) {
            float *buffer = filter->Buffer(plug);
            for (uint32_t i = 0; i < block; ++i)
                buffer[i] = signal(done + i);
        }
        QueueBlockEvents(*filter, c, filter->Clock(), &next_type);
        filter->Process(c.block);
        const float *out = filter->Buffer(OUTPUT);
        output.insert(output.end(), out, out + block);
    }
    return output;
}

using C = Controls;
using E = Events;

TEST(ReferenceOutputs, EveryFilterLoopRendersTheStoredBits)
{
    const Case cases[] = {
        // The four designing loops: static controls alone, static controls
        // under type changes, every control changing at every sample with a
        // type change inside each block or cut 16 times per block.
        {"Economy Hz, static", EQ_PEAK, HZ_MODE, ECONOMY, true, C::STATIC, E::NONE, 0, 44100.0f,
         {0x62d4854c582e3f57ull, {0x3f2f25ecu, 0x3df93970u, 0x3f190cbdu, 0x3e900f08u}}},
        {"Economy Hz, static, 16 type changes", LP, HZ_MODE, ECONOMY, true, C::STATIC, E::TYPE_CYCLE, 16, 44100.0f,
         {0x1ab5b0f1997abcc9ull, {0x3f09a768u, 0x40a03d99u, 0xbfc7f96du, 0xbf085fd6u}}},
        {"Economy Hz, swept, 1 type change", LP, HZ_MODE, ECONOMY, true, C::SWEPT, E::TYPE_CYCLE, 1, 44100.0f,
         {0x74cc7f1cb8d4bee3ull, {0x38406554u, 0xbea7f926u, 0x3e34da9fu, 0xbc2b343au}}},
        {"Economy Hz, swept, 16 cuts", HIGH_SHELF, HZ_MODE, ECONOMY, true, C::SWEPT, E::RESTATE, 16, 44100.0f,
         {0x71202dfc317a2041ull, {0x3de78c3bu, 0xbe146810u, 0x3e6b3d15u, 0xbf4040c0u}}},
        {"Economy volts, static", LOW_SHELF, VOLTS_MODE, ECONOMY, true, C::STATIC, E::NONE, 0, 44100.0f,
         {0x336c724173229b0full, {0x3f31ccceu, 0xbebc4c43u, 0x3f2d135au, 0xbda9e864u}}},
        {"Economy volts, static, 16 type changes", HP, VOLTS_MODE, ECONOMY, true, C::STATIC, E::TYPE_CYCLE, 16, 44100.0f,
         {0xe54a9070e3f2b317ull, {0x3e7ad530u, 0xc03ec3d0u, 0x41525fc3u, 0xbf144c00u}}},
        {"Economy volts, swept, 1 type change", LP, VOLTS_MODE, ECONOMY, true, C::SWEPT, E::TYPE_CYCLE, 1, 44100.0f,
         {0x57bbaff61581397aull, {0x37bc799du, 0xc0de88bau, 0xbd8bf1a4u, 0xbb8b0f76u}}},
        {"Economy volts, swept, 16 cuts", EQ_PEAK, VOLTS_MODE, ECONOMY, true, C::SWEPT, E::RESTATE, 16, 44100.0f,
         {0x3f32439f9d9088e9ull, {0x3a5c858cu, 0x3e0f5cfeu, 0x3f177d6du, 0x405ac17fu}}},
        {"Fast Hz, static", HIGH_SHELF, HZ_MODE, FAST, true, C::STATIC, E::NONE, 0, 44100.0f,
         {0x4b16a647b7db9f57ull, {0x3f920162u, 0x3e3b614fu, 0x3fb1151fu, 0x3e6a8232u}}},
        {"Fast Hz, static, 16 type changes", BP, HZ_MODE, FAST, true, C::STATIC, E::TYPE_CYCLE, 16, 44100.0f,
         {0xfd140919783f76e5ull, {0x3f0cf2d9u, 0x4035d243u, 0x3e6cabb5u, 0xbef1c883u}}},
        {"Fast Hz, swept, 1 type change", LP, HZ_MODE, FAST, true, C::SWEPT, E::TYPE_CYCLE, 1, 44100.0f,
         {0xce3eaaf56a6c84d3ull, {0x385693bfu, 0x3ba1f350u, 0x3e5afad5u, 0x3e9aa2c0u}}},
        {"Fast Hz, swept, 16 cuts", LOW_SHELF, HZ_MODE, FAST, true, C::SWEPT, E::RESTATE, 16, 44100.0f,
         {0xfe827962d7353764ull, {0x3f1ec046u, 0x3de2c0edu, 0x3f13eff0u, 0x3f48ee00u}}},
        {"Fast volts, static", NOTCH, VOLTS_MODE, FAST, true, C::STATIC, E::NONE, 0, 44100.0f,
         {0x7cd7ea3ab4d662b9ull, {0x3ec43a86u, 0x3e3b3e33u, 0x3f255205u, 0xbd8fbeeau}}},
        {"Fast volts, static, 16 type changes", NOTCH, VOLTS_MODE, FAST, true, C::STATIC, E::TYPE_CYCLE, 16, 44100.0f,
         {0xb5356908e016dff9ull, {0x3f9585eau, 0xc1ae31a7u, 0xc1a299feu, 0x417d078fu}}},
        {"Fast volts, swept, 1 type change", LP, VOLTS_MODE, FAST, true, C::SWEPT, E::TYPE_CYCLE, 1, 44100.0f,
         {0x39401a0b20c9686eull, {0x37bf2b5eu, 0xc0e36783u, 0x3f2b735bu, 0x3e8dfc10u}}},
        {"Fast volts, swept, 16 cuts", HIGH_SHELF, VOLTS_MODE, FAST, true, C::SWEPT, E::RESTATE, 16, 44100.0f,
         {0x0a60a40ffdc9994aull, {0x3bd24801u, 0xbc411186u, 0x3e0a7b14u, 0x3e59c3edu}}},
        // Every designed type on its own, every sample changing.
        {"Fast Hz, swept, LP", LP, HZ_MODE, FAST, true, C::SWEPT, E::NONE, 0, 44100.0f,
         {0x7c00675565084d78ull, {0x385693bfu, 0xbdda6749u, 0xbd487c50u, 0x3e57aff0u}}},
        {"Fast Hz, swept, HP", HP, HZ_MODE, FAST, true, C::SWEPT, E::NONE, 0, 44100.0f,
         {0xdb062ceeee045cc5ull, {0x3f20933du, 0x3e184f1au, 0x3e0feec3u, 0xbea0795fu}}},
        {"Fast Hz, swept, BP", BP, HZ_MODE, FAST, true, C::SWEPT, E::NONE, 0, 44100.0f,
         {0xe0df4331db9df550ull, {0x3a6fdc01u, 0xbad4b02eu, 0x3f16d3acu, 0x3e9aa2c0u}}},
        {"Fast Hz, swept, Notch", NOTCH, HZ_MODE, FAST, true, C::SWEPT, E::NONE, 0, 44100.0f,
         {0xeee3faef96f196d8ull, {0x3f209699u, 0x3d2c6f0du, 0x3dbb9f61u, 0xbdd2859du}}},
        {"Fast Hz, swept, EQ Peak", EQ_PEAK, HZ_MODE, FAST, true, C::SWEPT, E::NONE, 0, 44100.0f,
         {0xb66d89514f0c5b5dull, {0x3f205e11u, 0x3d80d505u, 0x3e5afad5u, 0x3f668c03u}}},
        {"Fast volts, swept, Low Shelf", LOW_SHELF, VOLTS_MODE, FAST, true, C::SWEPT, E::NONE, 0, 44100.0f,
         {0x2f3613ec00acb0b0ull, {0x3f1d6844u, 0x3e1801cau, 0x3f2e7ce5u, 0xbffb3c86u}}},
        {"Fast volts, swept, BP", BP, VOLTS_MODE, FAST, true, C::SWEPT, E::NONE, 0, 44100.0f,
         {0x00099621ee16f5e7ull, {0x3e51e207u, 0xbe1c0903u, 0xbbda73c4u, 0x3e8dfe9du}}},
        {"Fast Hz, swept, at 96000", EQ_PEAK, HZ_MODE, FAST, true, C::SWEPT, E::NONE, 0, 96000.0f,
         {0xadeae0c1d6bd2c08ull, {0x3f209cf8u, 0x3d775252u, 0x3ef4a0fau, 0x3e26bceeu}}},
        // Custom coefficients from the plugs.
        {"Economy Custom, static", CUSTOM, HZ_MODE, ECONOMY, true, C::STATIC, E::NONE, 0, 44100.0f,
         {0xc992dd6c3e2e4a85ull, {0x3efc4c7cu, 0xbee79791u, 0xbfa9263cu, 0x3ed6e0d7u}}},
        {"Economy Custom, swept, 16 cuts", CUSTOM, VOLTS_MODE, ECONOMY, true, C::SWEPT, E::RESTATE, 16, 44100.0f,
         {0xebc506bd4b53ae32ull, {0x3d2aea74u, 0x41fd97a6u, 0x3f3d7230u, 0x3f81a47bu}}},
        {"Fast Custom, static", CUSTOM, HZ_MODE, FAST, true, C::STATIC, E::NONE, 0, 44100.0f,
         {0xc992dd6c3e2e4a85ull, {0x3efc4c7cu, 0xbee79791u, 0xbfa9263cu, 0x3ed6e0d7u}}},
        {"Fast Custom, swept, 16 cuts", CUSTOM, VOLTS_MODE, FAST, true, C::SWEPT, E::RESTATE, 16, 44100.0f,
         {0x31658b28287bbc8bull, {0x3d413defu, 0xbfb239dau, 0x3f3ba28bu, 0x3f8ac750u}}},
        // No input streaming: the idle loop runs the loop the settings choose.
        {"Idle, Economy Hz, swept, 1 type change", LP, HZ_MODE, ECONOMY, false, C::SWEPT, E::TYPE_CYCLE, 1, 44100.0f,
         {0x74cc7f1cb8d4bee3ull, {0x38406554u, 0xbea7f926u, 0x3e34da9fu, 0xbc2b343au}}},
        {"Idle, Fast volts, static", BP, VOLTS_MODE, FAST, false, C::STATIC, E::NONE, 0, 48000.0f,
         {0x067e260f4ffa8f5cull, {0x3e6b6404u, 0xbe0ad39cu, 0x3ceb2168u, 0x3e840052u}}},
        {"Idle, Fast Hz, swept, 16 cuts", EQ_PEAK, HZ_MODE, FAST, false, C::SWEPT, E::RESTATE, 16, 44100.0f,
         {0xb66d89514f0c5b5dull, {0x3f205e11u, 0x3d80d505u, 0x3e5afad5u, 0x3f668c03u}}},
        {"Idle, Economy Custom, static", CUSTOM, HZ_MODE, ECONOMY, false, C::STATIC, E::NONE, 0, 44100.0f,
         {0xc992dd6c3e2e4a85ull, {0x3efc4c7cu, 0xbee79791u, 0xbfa9263cu, 0x3ed6e0d7u}}},
        {"Idle, Fast Custom, swept", CUSTOM, HZ_MODE, FAST, false, C::SWEPT, E::NONE, 0, 44100.0f,
         {0x31658b28287bbc8bull, {0x3d413defu, 0xbfb239dau, 0x3f3ba28bu, 0x3f8ac750u}}},
    };
    for (const Case &c : cases)
        ExpectReference(c.what, Render(c), c.expected);
}

// Every loop in blocks of 200 over 6000 samples, every control swept, and a
// designed filter's type moved on once a block from the second block on.
TEST(FilterGolden, EveryLoopRendersTheStoredBits)
{
    constexpr Events CYCLE = Events::TYPE_CYCLE_AFTER_THE_FIRST_BLOCK;
    const Case cases[] = {
        {"Economy Hz", LP, HZ_MODE, ECONOMY, true, C::SWEPT, CYCLE, 1, 44100.0f,
         {0x6ae9698b28f9307cull, {0x38406554u, 0xbc7066bbu, 0x3e77759eu, 0xbf47d820u}}, 200, 6000},
        {"Economy volts", LP, VOLTS_MODE, ECONOMY, true, C::SWEPT, CYCLE, 1, 44100.0f,
         {0x7dbc8ccddd5bc434ull, {0x37bc799du, 0xba4cef55u, 0x3fa742afu, 0xbfaba87fu}}, 200, 6000},
        {"Economy Custom", CUSTOM, HZ_MODE, ECONOMY, true, C::SWEPT, E::NONE, 0, 44100.0f,
         {0x58503cbf80ebcb78ull, {0x3d2aea74u, 0xd27debd5u, 0xc7f0c981u, 0xbe0f49eeu}}, 200, 6000},
        {"Fast Hz", LP, HZ_MODE, FAST, true, C::SWEPT, CYCLE, 1, 44100.0f,
         {0x55757e01b37896e3ull, {0x385693bfu, 0xbdda6749u, 0x3e5afad5u, 0xbf1cfbc5u}}, 200, 6000},
        {"Fast volts", LP, VOLTS_MODE, FAST, true, C::SWEPT, CYCLE, 1, 44100.0f,
         {0x7b1fa1f63a320062ull, {0x37bf2b5eu, 0xbbde148cu, 0x3f2b73f1u, 0xc0066f5du}}, 200, 6000},
        {"Fast Custom", CUSTOM, VOLTS_MODE, FAST, true, C::SWEPT, E::NONE, 0, 44100.0f,
         {0x51f9670da375ef6eull, {0x3d413defu, 0xbfb239dau, 0x3f3ba28bu, 0x3f8ac750u}}, 200, 6000},
        {"Idle, Economy Hz", LP, HZ_MODE, ECONOMY, false, C::SWEPT, CYCLE, 1, 44100.0f,
         {0x6ae9698b28f9307cull, {0x38406554u, 0xbc7066bbu, 0x3e77759eu, 0xbf47d820u}}, 200, 6000},
        {"Idle, Fast volts", LP, VOLTS_MODE, FAST, false, C::SWEPT, CYCLE, 1, 48000.0f,
         {0x6ceadad6056b233cull, {0x37b55a30u, 0xbbd912bdu, 0x3f35298cu, 0xc05e865du}}, 200, 6000},
        {"Fast Hz at 96000", LP, HZ_MODE, FAST, true, C::SWEPT, CYCLE, 1, 96000.0f,
         {0x8d6a8c426ac23e99ull, {0x37dc25f4u, 0xbdd94f77u, 0x3ef4a0efu, 0x3d5b6ebfu}}, 200, 6000},
    };
    for (const Case &c : cases)
        ExpectReference(c.what, Render(c), c.expected, c.total);
}

// EQ Peak in Hz with its input streaming, opened at 44100 samples per second.
std::unique_ptr<V1Instance> OpenStreamingPeak(int32_t quality)
{
    return OpenFilter(44100.0f, EQ_PEAK, HZ_MODE, quality, true);
}

// A host may hand the output the very buffer of a control plug, or one that
// overlaps it shifted by a sample: each sample's controls are read before its
// output is written over them, as in every other loop.
// The swept signals, the controls each held for `hold` samples at a time
// (the input still streams), so that a call has steady runs between designs.
std::vector<std::pair<int32_t, Signal>> SweptHeld(int32_t type, int32_t quality, uint32_t hold)
{
    const Case swept = {"", type, HZ_MODE, quality, true, Controls::SWEPT, Events::NONE, 0, 44100.0f, {}};
    auto signals = SignalsFor(swept);
    for (auto &[plug, signal] : signals)
        if (plug != INPUT && hold > 1)
            signal = [swept_signal = signal, hold](uint32_t n) { return swept_signal(n - n % hold); };
    return signals;
}

// The output pointed into the buffer of `plug_under`, `shift` samples on.
std::vector<float> RenderOver(int32_t plug_under, int32_t quality, int32_t shift,
                              int32_t type = EQ_PEAK, uint32_t hold = 1)
{
    std::unique_ptr<V1Instance> filter = OpenFilter(44100.0f, type, HZ_MODE, quality, true);
    if (!filter)
        return {};
    float *shared = filter->Buffer(plug_under);
    const std::vector<PlugInfo> plugs = filter->Plugs();
    *static_cast<float **>(plugs[OUTPUT].variable) = shared + shift;

    const auto signals = SweptHeld(type, quality, hold);
    // One sample short of the buffer, so that the shifted output stays inside it.
    const uint32_t piece = BLOCK - 1;
    std::vector<float> output;
    for (uint32_t done = 0; output.size() < TOTAL; done += piece) {
        for (const auto &[plug, signal] : signals)
            for (uint32_t i = 0; i < piece + 1; ++i)
                filter->Buffer(plug)[i] = signal(done + i);
        filter->Process(static_cast<int32_t>(piece));
        output.insert(output.end(), shared + shift, shared + shift + piece);
    }
    output.resize(TOTAL);
    return output;
}

TEST(ReferenceOutputs, FastLoopWritingOverItsControlsRendersTheStoredBits)
{
    const struct {
        const char *what;
        int32_t shift;
        Reference expected;
    } cases[] = {
        {"output is the Center Freq buffer", 0,
         {0xb66d89514f0c5b5dull, {0x3f205e11u, 0x3d80d505u, 0x3e5afad5u, 0x3f668c03u}}},
        {"output is the Center Freq buffer shifted by one", 1,
         {0x9237c3e006c972ecull, {0x3f208bfdu, 0x3cfc9b28u, 0xc50f2a9fu, 0xd3981366u}}},
    };
    for (const auto &c : cases)
        ExpectReference(c.what, RenderOver(CENTER_FREQ, FAST, c.shift), c.expected);
}

// Custom coefficients the same way: a coefficient the output has written over
// a sample ahead is the one that sample steps with (the shifted outputs grow
// to NaN within each call; the calls' first samples, before, tell the order
// of reads and writes apart).
TEST(ReferenceOutputs, FastCustomWritingOverItsCoefficientsRendersTheStoredBits)
{
    const struct {
        const char *what;
        int32_t plug;
        int32_t shift;
        Reference expected;
    } cases[] = {
        {"output is the a0 buffer", A0, 0,
         {0x31658b28287bbc8bull, {0x3d413defu, 0xbfb239dau, 0x3f3ba28bu, 0x3f8ac750u}}},
        {"output is the a0 buffer shifted by one", A0, 1,
         {0x4f6230ec30ca4647ull, {0x3f13f677u, 0xffc00000u, 0xffc00000u, 0xca391f8au}}},
        {"output is the b1 buffer shifted by one", B1, 1,
         {0x31d55eb6b7caa434ull, {0xbe76b5c6u, 0xffc00000u, 0xffc00000u, 0xffc00000u}}},
    };
    for (const auto &c : cases)
        ExpectReference(c.what, RenderOver(c.plug, FAST, c.shift, CUSTOM), c.expected);
}

// After a call whose output is the Center Freq buffer, the next call compares
// its controls with the last ones as they were read, not with the output
// written over them: a next call whose "Center Freq" is that output value
// (the other controls held) must design, as it does after a call with the
// buffers apart.
TEST(ReferenceOutputs, FastLoopOverItsControlsRemembersTheControlsItRead)
{
    std::unique_ptr<V1Instance> over = OpenStreamingPeak(FAST);
    std::unique_ptr<V1Instance> apart = OpenStreamingPeak(FAST);
    ASSERT_TRUE(over && apart);
    float **over_output = static_cast<float **>(over->Plugs()[OUTPUT].variable);
    float *const own_output = *over_output;
    const Case swept = {"", EQ_PEAK, HZ_MODE, FAST, true, Controls::SWEPT, Events::NONE, 0, 44100.0f, {}};
    const auto signals = SignalsFor(swept);
    for (V1Instance *filter : {over.get(), apart.get()})
        for (const auto &[plug, signal] : signals)
            for (int32_t i = 0; i < BLOCK; ++i)
                filter->Buffer(plug)[i] = signal(static_cast<uint32_t>(i));
    *over_output = over->Buffer(CENTER_FREQ);
    over->Process(BLOCK);
    apart->Process(BLOCK);
    const float last_output = apart->Buffer(OUTPUT)[BLOCK - 1];
    const float last_control = apart->Buffer(CENTER_FREQ)[BLOCK - 1];
    ASSERT_EQ(0, std::memcmp(&last_output, over->Buffer(CENTER_FREQ) + BLOCK - 1, sizeof(float)));
    ASSERT_NE(0, std::memcmp(&last_output, &last_control, sizeof(float)));

    // The other controls held where they ended, so that only "Center Freq"
    // can ask for a design.
    *over_output = own_output;
    const float last_bandwidth = apart->Buffer(BANDWIDTH)[BLOCK - 1];
    const float last_gain = apart->Buffer(GAIN)[BLOCK - 1];
    for (V1Instance *filter : {over.get(), apart.get()}) {
        for (int32_t i = 0; i < BLOCK; ++i)
            filter->Buffer(INPUT)[i] = Noise(static_cast<uint32_t>(BLOCK + i));
        std::fill_n(filter->Buffer(CENTER_FREQ), BLOCK, last_output);
        std::fill_n(filter->Buffer(BANDWIDTH), BLOCK, last_bandwidth);
        std::fill_n(filter->Buffer(GAIN), BLOCK, last_gain);
        filter->Process(BLOCK);
    }
    EXPECT_EQ(0, std::memcmp(over->Buffer(OUTPUT), apart->Buffer(OUTPUT), BLOCK * sizeof(float)));
}

// What the input shifted by one gives, made one sample per call with buffers
// apart: the first input of each piece from the signal, then the last output.
std::vector<float> RenderFeedingBackOneByOne(uint32_t hold = 1)
{
    std::unique_ptr<V1Instance> filter = OpenStreamingPeak(FAST);
    if (!filter)
        return {};
    const auto signals = SweptHeld(EQ_PEAK, FAST, hold);
    const uint32_t piece = BLOCK - 1;
    std::vector<float> output;
    for (uint32_t n = 0; output.size() < TOTAL; ++n) {
        for (const auto &[plug, signal] : signals)
            filter->Buffer(plug)[0] = signal(n);
        if (n % piece != 0)
            filter->Buffer(INPUT)[0] = output.back();
        filter->Process(1);
        output.push_back(filter->Buffer(OUTPUT)[0]);
    }
    return output;
}

// The output over the input buffer itself reads each input sample before it
// is written over; over the input shifted by a sample, each step after a
// call's first takes the output just written as its input, as one sample at
// a time would: with a design at every sample, and with controls held for
// stretches, where a call's steady runs come before and between its designs.
TEST(ReferenceOutputs, FastLoopWritingOverItsInput)
{
    const Reference separate = {0xb66d89514f0c5b5dull, {0x3f205e11u, 0x3d80d505u, 0x3e5afad5u, 0x3f668c03u}};
    ExpectReference("output is the input buffer", RenderOver(INPUT, FAST, 0), separate);
    for (uint32_t hold : {1u, 37u}) {
        const std::vector<float> shifted = RenderOver(INPUT, FAST, 1, EQ_PEAK, hold);
        const std::vector<float> one_by_one = RenderFeedingBackOneByOne(hold);
        ASSERT_EQ(shifted.size(), one_by_one.size());
        EXPECT_EQ(0, std::memcmp(shifted.data(), one_by_one.data(), shifted.size() * sizeof(float)))
            << "output is the input buffer shifted by one, controls held " << hold;
    }
}

// Fast loops over controls that change in runs of every length from 1 to 12,
// each cut by a repeated sample, with NaNs, infinities and values far out of
// range inside the runs: designs made side by side must match the designs
// made one by one, wherever a run starts, ends or holds a strange value.
float Irregular(uint32_t n, float lo, float hi, uint32_t salt)
{
    // Run lengths 1, 2, .., 12 then again; the sample after each run repeats it.
    uint32_t at = (n + salt) % 91, length = 1;
    while (at > length) {
        at -= length + 1;
        length = length % 12 + 1;
    }
    const uint32_t held = at == length ? n - 1 : n;
    return Triangle(held, 600 + salt, lo, hi);
}

// Now and then a value beyond every range; the first `skipped` of them left
// out (a NaN or infinite gain in Hz makes a NaN design, which silences the
// rest of the block and would hide what follows).
float Strange(uint32_t n, float value, uint32_t salt, uint32_t skipped = 0)
{
    const float strange[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), 3.0e38f, -3.0e38f, 1.0e-40f, -0.0f};
    const uint32_t k = (n * 7 + salt) % 311;
    return k < 7 && k >= skipped ? strange[k] : value;
}

// An opened filter running the Fast loop of that type and mode; null, with a
// failure, when none is made.
std::unique_ptr<V1Instance> OpenFastFilter(int32_t type, int32_t mode, float rate)
{
    return OpenFilter(rate, type, mode, FAST, true);
}

// Runs of changing controls shaped by `runs` (salted per control), with the
// strange values inside, and noise on the input, for one block from sample
// `done` on.
using Runs = float (*)(uint32_t n, float lo, float hi, uint32_t salt);

void FillRunsOfControls(V1Instance &filter, uint32_t done, bool volts, Runs runs,
                        const uint32_t salts[2])
{
    for (uint32_t i = 0; i < static_cast<uint32_t>(BLOCK); ++i) {
        const uint32_t n = done + i;
        filter.Buffer(INPUT)[i] = Noise(n);
        filter.Buffer(CENTER_FREQ)[i] =
            Strange(n, volts ? runs(n, -0.2f, 1.2f, 0) : runs(n, -10.0f, 2300.0f, 0), 0);
        filter.Buffer(BANDWIDTH)[i] =
            Strange(n, volts ? runs(n, -0.2f, 1.1f, salts[0]) : runs(n, -0.1f, 2.5f, salts[0]), 50);
        filter.Buffer(GAIN)[i] =
            Strange(n, volts ? runs(n, -0.1f, 1.1f, salts[1]) : runs(n, -5.0f, 5.0f, salts[1]), 100,
                    volts ? 0 : 3);
    }
}

std::vector<float> RenderIrregular(int32_t type, int32_t mode, float rate)
{
    std::unique_ptr<V1Instance> filter = OpenFastFilter(type, mode, rate);
    if (!filter)
        return {};
    const uint32_t salts[2] = {5, 11};
    std::vector<float> output;
    for (uint32_t done = 0; done < TOTAL; done += BLOCK) {
        FillRunsOfControls(*filter, done, mode == VOLTS_MODE, Irregular, salts);
        filter->Process(BLOCK);
        const float *out = filter->Buffer(OUTPUT);
        output.insert(output.end(), out, out + BLOCK);
    }
    return output;
}

TEST(ReferenceOutputs, FastLoopsOverIrregularRunsRenderTheStoredBits)
{
    const struct {
        const char *what;
        int32_t type;
        int32_t mode;
        float rate;
        Reference expected;
    } cases[] = {
        {"Fast Hz, LP", LP, HZ_MODE, 44100.0f,
         {0x11ce1efc8e16b062ull, {0x36a90470u, 0xbe11a094u, 0x417518edu, 0xc2321154u}}},
        {"Fast Hz, HP", HP, HZ_MODE, 44100.0f,
         {0x66b93d092553649dull, {0x3f20d23au, 0x3f2f7946u, 0x43d339a1u, 0x41891903u}}},
        {"Fast Hz, BP", BP, HZ_MODE, 48000.0f,
         {0xc1aca9046876bd75ull, {0x24afbc30u, 0xbf0a2388u, 0xc3b6a8cbu, 0x418311f0u}}},
        {"Fast Hz, Notch", NOTCH, HZ_MODE, 44100.0f,
         {0xfaac5ca1ce7cb05eull, {0x3f20d290u, 0x3f0b1121u, 0x43dae264u, 0xc1db097cu}}},
        {"Fast Hz, EQ Peak", EQ_PEAK, HZ_MODE, 44100.0f,
         {0x7cc1985c96a2593full, {0x3f20d290u, 0xc1603891u, 0x4428994bu, 0xc1e6aad0u}}},
        {"Fast Hz, Low Shelf", LOW_SHELF, HZ_MODE, 44100.0f,
         {0x4e449ded4c14c313ull, {0x3f20cf40u, 0x3ef1ee22u, 0x3fd472ddu, 0x3f950d6cu}}},
        {"Fast Hz, High Shelf", HIGH_SHELF, HZ_MODE, 96000.0f,
         {0x88310edf9c097c5cull, {0x3bcdde82u, 0xc31f3d2bu, 0x403f2288u, 0xbea6bb43u}}},
        {"Fast volts, LP", LP, VOLTS_MODE, 44100.0f,
         {0x835bce17e4770735ull, {0x36b4adf8u, 0xb9d1b7ffu, 0x3e2238a1u, 0x412f5c82u}}},
        {"Fast volts, EQ Peak", EQ_PEAK, VOLTS_MODE, 44100.0f,
         {0x2a46874cfb8539d3ull, {0x3e3bd821u, 0x3f90da04u, 0xc3cfbc16u, 0xc2e702d6u}}},
        {"Fast volts, Low Shelf", LOW_SHELF, VOLTS_MODE, 48000.0f,
         {0x8a4b8799d10803b2ull, {0x3f20a903u, 0x411f7592u, 0x3e4138a5u, 0xc289e201u}}},
        {"Fast volts, High Shelf", HIGH_SHELF, VOLTS_MODE, 44100.0f,
         {0xc3104f9b0e4b4118ull, {0x3bce13d5u, 0xc710cac8u, 0x40a8213fu, 0xc2628516u}}},
    };
    for (const auto &c : cases)
        ExpectReference(c.what, RenderIrregular(c.type, c.mode, c.rate), c.expected);
}

// Runs far longer than the irregular ones (up to 70 samples, across calls),
// each cut by a repeated sample, with the same strange values inside; every
// block is processed in pieces that start at uneven places of the buffer.
float LongRuns(uint32_t n, float lo, float hi, uint32_t salt)
{
    constexpr uint32_t LENGTHS[] = {33, 1, 64, 5, 47, 31, 32, 70, 2, 40, 17, 65};
    uint32_t period = 0;
    for (uint32_t length : LENGTHS)
        period += length + 1;
    uint32_t at = (n + salt) % period;
    for (uint32_t length : LENGTHS) {
        if (at <= length)
            return Triangle(at == length ? n - 1 : n, 600 + salt, lo, hi);
        at -= length + 1;
    }
    return lo;
}

constexpr int32_t PIECES[] = {1, 37, 90, 5, 123};

// The floating-point control bits a host thread may have in force when it
// opens the module: none, or flushing results and inputs that are subnormal.
enum class Flush { NONE, RESULTS, INPUTS, BOTH };

uint32_t FlushBits(Flush flush)
{
    constexpr uint32_t FLUSH_TO_ZERO = 0x8000u, DENORMALS_ARE_ZERO = 0x0040u;
    switch (flush) {
    case Flush::RESULTS: return FLUSH_TO_ZERO;
    case Flush::INPUTS: return DENORMALS_ARE_ZERO;
    case Flush::BOTH: return FLUSH_TO_ZERO | DENORMALS_ARE_ZERO;
    default: return 0;
    }
}

// Sets the SSE control bits for the life of the object, then puts the
// thread's back.
class ControlBits {
public:
    explicit ControlBits(uint32_t bits) : m_before(_mm_getcsr()) { _mm_setcsr(m_before | bits); }
    ~ControlBits() { _mm_setcsr(m_before); }
    ControlBits(const ControlBits &) = delete;
    ControlBits &operator=(const ControlBits &) = delete;

private:
    uint32_t m_before;
};

std::vector<float> RenderLongRuns(int32_t type, int32_t mode, Flush flush)
{
    const ControlBits bits(FlushBits(flush));
    std::unique_ptr<V1Instance> filter = OpenFastFilter(type, mode, 44100.0f);
    if (!filter)
        return {};
    const uint32_t salts[2] = {9, 23};
    std::vector<float> output;
    for (uint32_t done = 0; done < TOTAL; done += BLOCK) {
        FillRunsOfControls(*filter, done, mode == VOLTS_MODE, LongRuns, salts);
        int32_t start = 0;
        for (int32_t piece : PIECES) {
            filter->ProcessFrom(start, piece);
            start += piece;
        }
        const float *out = filter->Buffer(OUTPUT);
        output.insert(output.end(), out, out + BLOCK);
    }
    return output;
}

TEST(ReferenceOutputs, FastLoopsOverLongRunsRenderTheStoredBits)
{
    const struct {
        const char *what;
        int32_t type;
        int32_t mode;
        Flush flush;
        Reference expected;
    } cases[] = {
        {"Fast Hz, LP", LP, HZ_MODE, Flush::NONE,
         {0x90e6c4933f9c0130ull, {0x36a90470u, 0xbe1154c5u, 0x4159fad5u, 0xc24a9f9bu}}},
        {"Fast Hz, HP", HP, HZ_MODE, Flush::NONE,
         {0x78bd95d81461836cull, {0x3f20d23au, 0x3f2f5200u, 0x43d60273u, 0x418b7be6u}}},
        {"Fast Hz, BP", BP, HZ_MODE, Flush::NONE,
         {0x2d3859b1aa89ed8aull, {0x24bf46beu, 0xbf00a03eu, 0xc3dc7b2bu, 0x4205addfu}}},
        {"Fast Hz, Notch", NOTCH, HZ_MODE, Flush::NONE,
         {0xf4248f896c05f22aull, {0x3f20d290u, 0x3f0afcceu, 0x43dcd244u, 0xc204e1a6u}}},
        {"Fast Hz, EQ Peak", EQ_PEAK, HZ_MODE, Flush::NONE,
         {0x0231026caf46edd8ull, {0x3f20d290u, 0xc15fc999u, 0x444ba6b3u, 0x422db2e4u}}},
        {"Fast Hz, Low Shelf", LOW_SHELF, HZ_MODE, Flush::NONE,
         {0x82d666fb65d00355ull, {0x3f20cf40u, 0x3ef550a4u, 0x3fa644e1u, 0x40e83b0eu}}},
        {"Fast Hz, High Shelf", HIGH_SHELF, HZ_MODE, Flush::NONE,
         {0x1b48a585dff76c6bull, {0x3bcdde82u, 0xbe692279u, 0xc103efdeu, 0x4151cd0bu}}},
        {"Fast volts, LP", LP, VOLTS_MODE, Flush::NONE,
         {0xd8b0531fbf1622f8ull, {0x36b4d3c3u, 0xb9e3a5f4u, 0x3f037debu, 0xc117b73du}}},
        {"Fast volts, Notch", NOTCH, VOLTS_MODE, Flush::NONE,
         {0x813b03eea808679aull, {0x3eff69e8u, 0x40eecd65u, 0x40015526u, 0x4173fff2u}}},
        {"Fast volts, EQ Peak", EQ_PEAK, VOLTS_MODE, Flush::NONE,
         {0xbbf9b6af83caf249ull, {0x3e37ad57u, 0x3f6db70cu, 0xc3b24162u, 0xc3d408d1u}}},
        {"Fast volts, High Shelf", HIGH_SHELF, VOLTS_MODE, Flush::NONE,
         {0x39d9fc522bd3b6cbull, {0x3bce159cu, 0xc710b7fcu, 0x41072195u, 0xc36d4ee3u}}},
        // Opened with subnormals flushed: the design environment keeps the bits.
        {"Fast Hz, EQ Peak, results flushed", EQ_PEAK, HZ_MODE, Flush::RESULTS,
         {0x71b482e4096df656ull, {0x3f20d290u, 0xc15fc999u, 0x444ba6b2u, 0x422db335u}}},
        {"Fast Hz, EQ Peak, inputs flushed", EQ_PEAK, HZ_MODE, Flush::INPUTS,
         {0x71b482e4096df656ull, {0x3f20d290u, 0xc15fc999u, 0x444ba6b2u, 0x422db335u}}},
        {"Fast Hz, Low Shelf, both flushed", LOW_SHELF, HZ_MODE, Flush::BOTH,
         {0x82d666fb65d00355ull, {0x3f20cf40u, 0x3ef550a4u, 0x3fa644e1u, 0x40e83b0eu}}},
        {"Fast volts, BP, inputs flushed", BP, VOLTS_MODE, Flush::INPUTS,
         {0x5826334290642ff1ull, {0x3e047673u, 0xc0ed81cau, 0xbfab868fu, 0xc170cfdfu}}},
        {"Fast volts, High Shelf, both flushed", HIGH_SHELF, VOLTS_MODE, Flush::BOTH,
         {0x39d9fc522bd3b6cbull, {0x3bce159cu, 0xc710b7fcu, 0x41072195u, 0xc36d4ee3u}}},
    };
    for (const auto &c : cases)
        ExpectReference(c.what, RenderLongRuns(c.type, c.mode, c.flush), c.expected);
}


// ---- Host-sized and event-cut calls ----
// Every loop with each 256-sample block handed over in calls of one length
// (1, 8, 16 or 64 samples) or of irregular lengths, as hosts with small
// buffers and events cutting them do: the work done once per call and the
// groups and tails of designs that short calls leave are all covered.

enum class Cut { ONE, EIGHT, SIXTEEN, SIXTY_FOUR, IRREGULAR, COUNT };
constexpr size_t CUT_COUNT = static_cast<size_t>(Cut::COUNT);
const char *const CUT_NAMES[CUT_COUNT] = {"1-sample calls", "8-sample calls", "16-sample calls",
                                          "64-sample calls", "irregular calls"};

// Irregular call lengths that fill one block (256 samples).
constexpr int32_t IRREGULAR_CALLS[] = {3, 1, 13, 8, 2, 29, 7, 64, 5, 16, 1, 9, 98};

std::vector<int32_t> CallsOf(Cut cut)
{
    switch (cut) {
    case Cut::ONE: return std::vector<int32_t>(BLOCK, 1);
    case Cut::EIGHT: return std::vector<int32_t>(BLOCK / 8, 8);
    case Cut::SIXTEEN: return std::vector<int32_t>(BLOCK / 16, 16);
    case Cut::SIXTY_FOUR: return std::vector<int32_t>(BLOCK / 64, 64);
    default: return std::vector<int32_t>(std::begin(IRREGULAR_CALLS), std::end(IRREGULAR_CALLS));
    }
}

// Fills one block from sample `done` on.
using FillBlock = std::function<void(V1Instance &filter, uint32_t done)>;

std::vector<float> RenderInCalls(V1Instance &filter, const FillBlock &fill, Cut cut)
{
    const std::vector<int32_t> calls = CallsOf(cut);
    std::vector<float> output;
    for (uint32_t done = 0; done < TOTAL; done += BLOCK) {
        fill(filter, done);
        int32_t start = 0;
        for (int32_t call : calls) {
            filter.ProcessFrom(start, call);
            start += call;
        }
        const float *out = filter.Buffer(OUTPUT);
        output.insert(output.end(), out, out + BLOCK);
    }
    return output;
}

TEST(ReferenceOutputs, EveryFilterLoopInShortCallsRendersTheStoredBits)
{
    const struct {
        const char *what;
        int32_t type;
        int32_t mode;
        int32_t quality;
        bool input_streams;
        Controls controls;
        Reference expected[CUT_COUNT];
    } cases[] = {
        {"Economy Hz, static", EQ_PEAK, HZ_MODE, ECONOMY, true, C::STATIC,
         {{0x62d4854c582e3f57ull, {0x3f2f25ecu, 0x3df93970u, 0x3f190cbdu, 0x3e900f08u}},
          {0x62d4854c582e3f57ull, {0x3f2f25ecu, 0x3df93970u, 0x3f190cbdu, 0x3e900f08u}},
          {0x62d4854c582e3f57ull, {0x3f2f25ecu, 0x3df93970u, 0x3f190cbdu, 0x3e900f08u}},
          {0x62d4854c582e3f57ull, {0x3f2f25ecu, 0x3df93970u, 0x3f190cbdu, 0x3e900f08u}},
          {0x62d4854c582e3f57ull, {0x3f2f25ecu, 0x3df93970u, 0x3f190cbdu, 0x3e900f08u}}}},
        {"Economy Hz, swept", EQ_PEAK, HZ_MODE, ECONOMY, true, C::SWEPT,
         {{0xd3c9e11156f39cd5ull, {0x3f205e14u, 0x3d80d4feu, 0x3e5afad6u, 0x3f668c03u}},
          {0x4274ee2a34302095ull, {0x3f2068c7u, 0x3d8ca805u, 0x3e6204aeu, 0x3f73b731u}},
          {0xf3436d10225210d7ull, {0x3f2068c7u, 0x3d8cc137u, 0x3e432a94u, 0x3f878cbbu}},
          {0xb3522378b131acc4ull, {0x3f2068c7u, 0x3d01cdc3u, 0x3deb8558u, 0x3faa06d6u}},
          {0x111c5776f73f2acaull, {0x3f2068c7u, 0x3d05f063u, 0x3d4a8aebu, 0x3f604b8au}}}},
        {"Economy volts, static", LOW_SHELF, VOLTS_MODE, ECONOMY, true, C::STATIC,
         {{0x336c724173229b0full, {0x3f31ccceu, 0xbebc4c43u, 0x3f2d135au, 0xbda9e864u}},
          {0x336c724173229b0full, {0x3f31ccceu, 0xbebc4c43u, 0x3f2d135au, 0xbda9e864u}},
          {0x336c724173229b0full, {0x3f31ccceu, 0xbebc4c43u, 0x3f2d135au, 0xbda9e864u}},
          {0x336c724173229b0full, {0x3f31ccceu, 0xbebc4c43u, 0x3f2d135au, 0xbda9e864u}},
          {0x336c724173229b0full, {0x3f31ccceu, 0xbebc4c43u, 0x3f2d135au, 0xbda9e864u}}}},
        {"Economy volts, swept", LOW_SHELF, VOLTS_MODE, ECONOMY, true, C::SWEPT,
         {{0x25a0372a45295566ull, {0x3f1d6847u, 0x3e18018au, 0x3f2e7cddu, 0xbffb3d27u}},
          {0x398f4b2c5f379a92ull, {0x3f1d6aa9u, 0x3dee35deu, 0x3f33ff82u, 0xc000c2edu}},
          {0xc430a5455f02ea33ull, {0x3f1d6aa9u, 0x3e0ab75eu, 0x3f2d1bcbu, 0xbff9add4u}},
          {0xd65e9b96b011d492ull, {0x3f1d6aa9u, 0x3e08b665u, 0x3f2967f6u, 0xbfb5b9e5u}},
          {0xf97690ba1e388c55ull, {0x3f1d6aa9u, 0x3e03cdc3u, 0x3ee7f314u, 0xbea535a8u}}}},
        {"Economy Custom, static", CUSTOM, HZ_MODE, ECONOMY, true, C::STATIC,
         {{0xc992dd6c3e2e4a85ull, {0x3efc4c7cu, 0xbee79791u, 0xbfa9263cu, 0x3ed6e0d7u}},
          {0xc992dd6c3e2e4a85ull, {0x3efc4c7cu, 0xbee79791u, 0xbfa9263cu, 0x3ed6e0d7u}},
          {0xc992dd6c3e2e4a85ull, {0x3efc4c7cu, 0xbee79791u, 0xbfa9263cu, 0x3ed6e0d7u}},
          {0xc992dd6c3e2e4a85ull, {0x3efc4c7cu, 0xbee79791u, 0xbfa9263cu, 0x3ed6e0d7u}},
          {0xc992dd6c3e2e4a85ull, {0x3efc4c7cu, 0xbee79791u, 0xbfa9263cu, 0x3ed6e0d7u}}}},
        {"Economy Custom, swept", CUSTOM, HZ_MODE, ECONOMY, true, C::SWEPT,
         {{0x31658b28287bbc8bull, {0x3d413defu, 0xbfb239dau, 0x3f3ba28bu, 0x3f8ac750u}},
          {0x9666f32171b9d1a5ull, {0x3d2aea74u, 0x3fc60e92u, 0x3f488901u, 0x3f842d14u}},
          {0xebc506bd4b53ae32ull, {0x3d2aea74u, 0x41fd97a6u, 0x3f3d7230u, 0x3f81a47bu}},
          {0xf86a054b0a4ba96full, {0x3d2aea74u, 0xca00f22au, 0x3f1d14b7u, 0x3f07f5c6u}},
          {0xcb79afdf9c8426b5ull, {0x3d2aea74u, 0xc5e6895eu, 0x3f05f09bu, 0xbe1a8805u}}}},
        {"Fast Hz, static", EQ_PEAK, HZ_MODE, FAST, true, C::STATIC,
         {{0x07598a7df60355baull, {0x3f2f25e9u, 0x3df93988u, 0x3f190cc6u, 0x3e900ed7u}},
          {0x07598a7df60355baull, {0x3f2f25e9u, 0x3df93988u, 0x3f190cc6u, 0x3e900ed7u}},
          {0x07598a7df60355baull, {0x3f2f25e9u, 0x3df93988u, 0x3f190cc6u, 0x3e900ed7u}},
          {0x07598a7df60355baull, {0x3f2f25e9u, 0x3df93988u, 0x3f190cc6u, 0x3e900ed7u}},
          {0x07598a7df60355baull, {0x3f2f25e9u, 0x3df93988u, 0x3f190cc6u, 0x3e900ed7u}}}},
        {"Fast Hz, swept", EQ_PEAK, HZ_MODE, FAST, true, C::SWEPT,
         {{0xb66d89514f0c5b5dull, {0x3f205e11u, 0x3d80d505u, 0x3e5afad5u, 0x3f668c03u}},
          {0xb66d89514f0c5b5dull, {0x3f205e11u, 0x3d80d505u, 0x3e5afad5u, 0x3f668c03u}},
          {0xb66d89514f0c5b5dull, {0x3f205e11u, 0x3d80d505u, 0x3e5afad5u, 0x3f668c03u}},
          {0xb66d89514f0c5b5dull, {0x3f205e11u, 0x3d80d505u, 0x3e5afad5u, 0x3f668c03u}},
          {0xb66d89514f0c5b5dull, {0x3f205e11u, 0x3d80d505u, 0x3e5afad5u, 0x3f668c03u}}}},
        {"Fast Hz, swept, LP", LP, HZ_MODE, FAST, true, C::SWEPT,
         {{0x7c00675565084d78ull, {0x385693bfu, 0xbdda6749u, 0xbd487c50u, 0x3e57aff0u}},
          {0x7c00675565084d78ull, {0x385693bfu, 0xbdda6749u, 0xbd487c50u, 0x3e57aff0u}},
          {0x7c00675565084d78ull, {0x385693bfu, 0xbdda6749u, 0xbd487c50u, 0x3e57aff0u}},
          {0x7c00675565084d78ull, {0x385693bfu, 0xbdda6749u, 0xbd487c50u, 0x3e57aff0u}},
          {0x7c00675565084d78ull, {0x385693bfu, 0xbdda6749u, 0xbd487c50u, 0x3e57aff0u}}}},
        {"Fast volts, static", EQ_PEAK, VOLTS_MODE, FAST, true, C::STATIC,
         {{0x2fd720788c6aa4ddull, {0x3f9585eau, 0xbe4231ebu, 0x3f427fbbu, 0x3f8b4975u}},
          {0x2fd720788c6aa4ddull, {0x3f9585eau, 0xbe4231ebu, 0x3f427fbbu, 0x3f8b4975u}},
          {0x2fd720788c6aa4ddull, {0x3f9585eau, 0xbe4231ebu, 0x3f427fbbu, 0x3f8b4975u}},
          {0x2fd720788c6aa4ddull, {0x3f9585eau, 0xbe4231ebu, 0x3f427fbbu, 0x3f8b4975u}},
          {0x2fd720788c6aa4ddull, {0x3f9585eau, 0xbe4231ebu, 0x3f427fbbu, 0x3f8b4975u}}}},
        {"Fast volts, swept", EQ_PEAK, VOLTS_MODE, FAST, true, C::SWEPT,
         {{0x51c1844fc7e5bcedull, {0x3a175c31u, 0x3e19682au, 0x3f2b7363u, 0x405f7d82u}},
          {0x51c1844fc7e5bcedull, {0x3a175c31u, 0x3e19682au, 0x3f2b7363u, 0x405f7d82u}},
          {0x51c1844fc7e5bcedull, {0x3a175c31u, 0x3e19682au, 0x3f2b7363u, 0x405f7d82u}},
          {0x51c1844fc7e5bcedull, {0x3a175c31u, 0x3e19682au, 0x3f2b7363u, 0x405f7d82u}},
          {0x51c1844fc7e5bcedull, {0x3a175c31u, 0x3e19682au, 0x3f2b7363u, 0x405f7d82u}}}},
        {"Fast volts, swept, High Shelf", HIGH_SHELF, VOLTS_MODE, FAST, true, C::SWEPT,
         {{0x0a60a40ffdc9994aull, {0x3bd24801u, 0xbc411186u, 0x3e0a7b14u, 0x3e59c3edu}},
          {0x0a60a40ffdc9994aull, {0x3bd24801u, 0xbc411186u, 0x3e0a7b14u, 0x3e59c3edu}},
          {0x0a60a40ffdc9994aull, {0x3bd24801u, 0xbc411186u, 0x3e0a7b14u, 0x3e59c3edu}},
          {0x0a60a40ffdc9994aull, {0x3bd24801u, 0xbc411186u, 0x3e0a7b14u, 0x3e59c3edu}},
          {0x0a60a40ffdc9994aull, {0x3bd24801u, 0xbc411186u, 0x3e0a7b14u, 0x3e59c3edu}}}},
        {"Fast Custom, static", CUSTOM, HZ_MODE, FAST, true, C::STATIC,
         {{0xc992dd6c3e2e4a85ull, {0x3efc4c7cu, 0xbee79791u, 0xbfa9263cu, 0x3ed6e0d7u}},
          {0xc992dd6c3e2e4a85ull, {0x3efc4c7cu, 0xbee79791u, 0xbfa9263cu, 0x3ed6e0d7u}},
          {0xc992dd6c3e2e4a85ull, {0x3efc4c7cu, 0xbee79791u, 0xbfa9263cu, 0x3ed6e0d7u}},
          {0xc992dd6c3e2e4a85ull, {0x3efc4c7cu, 0xbee79791u, 0xbfa9263cu, 0x3ed6e0d7u}},
          {0xc992dd6c3e2e4a85ull, {0x3efc4c7cu, 0xbee79791u, 0xbfa9263cu, 0x3ed6e0d7u}}}},
        {"Fast Custom, swept", CUSTOM, HZ_MODE, FAST, true, C::SWEPT,
         {{0x31658b28287bbc8bull, {0x3d413defu, 0xbfb239dau, 0x3f3ba28bu, 0x3f8ac750u}},
          {0x31658b28287bbc8bull, {0x3d413defu, 0xbfb239dau, 0x3f3ba28bu, 0x3f8ac750u}},
          {0x31658b28287bbc8bull, {0x3d413defu, 0xbfb239dau, 0x3f3ba28bu, 0x3f8ac750u}},
          {0x31658b28287bbc8bull, {0x3d413defu, 0xbfb239dau, 0x3f3ba28bu, 0x3f8ac750u}},
          {0x31658b28287bbc8bull, {0x3d413defu, 0xbfb239dau, 0x3f3ba28bu, 0x3f8ac750u}}}},
        {"Idle, Fast volts, static", BP, VOLTS_MODE, FAST, false, C::STATIC,
         {{0x7e7f89d87846e3deull, {0x3e7ad52fu, 0xbe11cbd0u, 0x3d0f5948u, 0x3e89f126u}},
          {0x7e7f89d87846e3deull, {0x3e7ad52fu, 0xbe11cbd0u, 0x3d0f5948u, 0x3e89f126u}},
          {0x7e7f89d87846e3deull, {0x3e7ad52fu, 0xbe11cbd0u, 0x3d0f5948u, 0x3e89f126u}},
          {0x7e7f89d87846e3deull, {0x3e7ad52fu, 0xbe11cbd0u, 0x3d0f5948u, 0x3e89f126u}},
          {0x7e7f89d87846e3deull, {0x3e7ad52fu, 0xbe11cbd0u, 0x3d0f5948u, 0x3e89f126u}}}},
        {"Idle, Fast Hz, swept", HP, HZ_MODE, FAST, false, C::SWEPT,
         {{0xdb062ceeee045cc5ull, {0x3f20933du, 0x3e184f1au, 0x3e0feec3u, 0xbea0795fu}},
          {0xdb062ceeee045cc5ull, {0x3f20933du, 0x3e184f1au, 0x3e0feec3u, 0xbea0795fu}},
          {0xdb062ceeee045cc5ull, {0x3f20933du, 0x3e184f1au, 0x3e0feec3u, 0xbea0795fu}},
          {0xdb062ceeee045cc5ull, {0x3f20933du, 0x3e184f1au, 0x3e0feec3u, 0xbea0795fu}},
          {0xdb062ceeee045cc5ull, {0x3f20933du, 0x3e184f1au, 0x3e0feec3u, 0xbea0795fu}}}},
        {"Idle, Economy volts, swept", NOTCH, VOLTS_MODE, ECONOMY, false, C::SWEPT,
         {{0x9466b8f8070177b2ull, {0x3ed8b41au, 0x3e457a95u, 0x3f2ffc7cu, 0xbd9ff609u}},
          {0xc41200f33b478ff7ull, {0x3ed6785cu, 0x3f23baf4u, 0x3f278debu, 0xbd8eaaf7u}},
          {0xcb7711afd55b70f8ull, {0x3ed6785cu, 0x3f45be1au, 0x3f15ed77u, 0xbd5184d5u}},
          {0xd0824931170d6f30ull, {0x3ed6785cu, 0x3f84007bu, 0x3f1b1a64u, 0xbbfbeb19u}},
          {0xabe5ee1c3246de5dull, {0x3ed6785cu, 0x3ea5b646u, 0x3f23f46bu, 0x3dd74d91u}}}},
    };
    for (const auto &c : cases) {
        const Case signals_of{c.what, c.type, c.mode, c.quality, c.input_streams, c.controls,
                              Events::NONE, 0, 44100.0f, {}};
        const auto signals = SignalsFor(signals_of);
        const FillBlock fill = [&signals](V1Instance &filter, uint32_t done) {
            for (const auto &[plug, signal] : signals)
                for (uint32_t i = 0; i < static_cast<uint32_t>(BLOCK); ++i)
                    filter.Buffer(plug)[i] = signal(done + i);
        };
        for (size_t cut = 0; cut < CUT_COUNT; ++cut) {
            std::unique_ptr<V1Instance> filter =
                OpenFilter(44100.0f, c.type, c.mode, c.quality, c.input_streams);
            ASSERT_TRUE(filter);
            const std::string what = std::string(c.what) + ", " + CUT_NAMES[cut];
            ExpectReference(what.c_str(), RenderInCalls(*filter, fill, static_cast<Cut>(cut)),
                            c.expected[cut]);
        }
    }
}

// The Fast loops over irregular runs with strange values inside, in short
// calls: groups of designs cut by the call's end, padded tails meeting NaN,
// infinite and subnormal controls. A Fast loop follows every sample, so
// every cut renders the bits of whole blocks (those of
// FastLoopsOverIrregularRunsRenderTheStoredBits).
TEST(ReferenceOutputs, FastLoopsOverIrregularRunsInShortCallsRenderTheStoredBits)
{
    const struct {
        const char *what;
        int32_t type;
        int32_t mode;
        Reference expected;
    } cases[] = {
        {"Fast Hz, EQ Peak", EQ_PEAK, HZ_MODE,
         {0x7cc1985c96a2593full, {0x3f20d290u, 0xc1603891u, 0x4428994bu, 0xc1e6aad0u}}},
        {"Fast Hz, Notch", NOTCH, HZ_MODE,
         {0xfaac5ca1ce7cb05eull, {0x3f20d290u, 0x3f0b1121u, 0x43dae264u, 0xc1db097cu}}},
        {"Fast volts, EQ Peak", EQ_PEAK, VOLTS_MODE,
         {0x2a46874cfb8539d3ull, {0x3e3bd821u, 0x3f90da04u, 0xc3cfbc16u, 0xc2e702d6u}}},
        {"Fast volts, Low Shelf", LOW_SHELF, VOLTS_MODE,
         {0x6cb14091453b3c60ull, {0x3f20a5a5u, 0x4125f7beu, 0x3ee94941u, 0xc2353544u}}},
    };
    const uint32_t salts[2] = {5, 11};
    for (const auto &c : cases)
        for (size_t cut = 0; cut < CUT_COUNT; ++cut) {
            std::unique_ptr<V1Instance> filter = OpenFastFilter(c.type, c.mode, 44100.0f);
            ASSERT_TRUE(filter);
            const bool volts = c.mode == VOLTS_MODE;
            const FillBlock fill = [&](V1Instance &f, uint32_t done) {
                FillRunsOfControls(f, done, volts, Irregular, salts);
            };
            const std::string what = std::string(c.what) + ", " + CUT_NAMES[cut];
            ExpectReference(what.c_str(), RenderInCalls(*filter, fill, static_cast<Cut>(cut)),
                            c.expected);
        }
}

} // namespace filter

// ---- The oscillator ----

namespace oscillator {

using namespace lfo_plugs;

constexpr int32_t BLOCK = 512;

using Signal = float (*)(uint32_t);

struct Case {
    const char *what;
    int16_t wave;
    int16_t scale;
    Signal freq;
    Signal phase;
    float rate;
    Reference expected;
};

float SteadyFreq(uint32_t) { return 3.7f; }          // 37 Hz, or 37 kHz
float SteadyKhzFreq(uint32_t) { return 0.0123f; } // 123 Hz
float SweptFreq(uint32_t n) { return Triangle(n, 1900, 0.5f, 30.0f); }
float SweptKhzFreq(uint32_t n) { return Triangle(n, 1900, 0.0005f, 0.05f); }
// Through 0.1 Hz both ways: idles, runs, idles again.
float ThresholdFreq(uint32_t n) { return Triangle(n, 1300, 0.0f, 0.03f); }
float NoPhase(uint32_t) { return 0.0f; }
float SteadyPhase(uint32_t) { return 9.0f; }
float SteadyNegativePhase(uint32_t) { return -100.0f; } // minus 2.78 cycles
// Negative and beyond a whole cycle too.
float SweptPhase(uint32_t n) { return Triangle(n, 700, -400.0f, 400.0f); }

// An oscillator at that rate with that wave, opened; null, with a failure,
// when none is made.
std::unique_ptr<V2Instance> OpenLfo(float rate, int16_t wave)
{
    std::unique_ptr<V2Instance> lfo = test_modules::OpenLfo({rate, BLOCK});
    if (lfo)
        lfo->SetListValue(WAVE, wave);
    return lfo;
}

// TOTAL samples in blocks: fixed In, Depth and Offset, Freq and Phase from
// the signals; `out` is where the host finds each block's output.
std::vector<float> RenderBlocks(V2Instance &lfo, Signal freq, Signal phase, const float *out)
{
    std::vector<float> output;
    for (uint32_t done = 0; done < TOTAL; done += BLOCK) {
        for (uint32_t i = 0; i < static_cast<uint32_t>(BLOCK); ++i) {
            const uint32_t n = done + i;
            lfo.Buffer(IN)[i] = Triangle(n, 977, 0.5f, 1.0f);
            lfo.Buffer(DEPTH)[i] = 0.8f;
            lfo.Buffer(OFFSET)[i] = 0.1f;
            lfo.Buffer(FREQ)[i] = freq(n);
            lfo.Buffer(PHASE)[i] = phase(n);
        }
        lfo.Process(BLOCK);
        output.insert(output.end(), out, out + BLOCK);
    }
    return output;
}

std::vector<float> Render(const Case &c)
{
    std::unique_ptr<V2Instance> lfo = OpenLfo(c.rate, c.wave);
    if (!lfo)
        return {};
    lfo->SetListValue(FREQ_SCALE, c.scale);
    return RenderBlocks(*lfo, c.freq, c.phase, lfo->Buffer(OUT));
}

TEST(ReferenceOutputs, EveryOscillatorPathRendersTheStoredBits)
{
    const Case cases[] = {
        {"sine, constant", SINE, HZ, SteadyFreq, SteadyPhase, 44100.0f,
         {0xf96c29af64d04aeeull, {0x3ee6de8bu, 0x3ef41e6bu, 0x3e8c7d92u, 0xbee0da76u}}},
        {"triangle, constant", TRIANGLE, HZ, SteadyFreq, SteadyPhase, 44100.0f,
         {0x370867de8be70acaull, {0x3ee62ef8u, 0x3ec2ce2au, 0x3e4e2d37u, 0xbeaeac35u}}},
        {"square, constant", SQUARE, HZ, SteadyFreq, SteadyPhase, 44100.0f,
         {0xd501be98ef1d317full, {0x3ee6df45u, 0x3f0ace7bu, 0x3ef14250u, 0xbef7de6du}}},
        {"sine, freq modulated", SINE, HZ, SweptFreq, NoPhase, 44100.0f,
         {0xf1e5b13036b148d4ull, {0x3d4e759cu, 0x3e4c283du, 0x3dc202b9u, 0x3f1a849du}}},
        {"triangle, freq modulated", TRIANGLE, HZ, SweptFreq, NoPhase, 44100.0f,
         {0x35043987eeb5a6ccull, {0x3d4e02b1u, 0x3e19b32au, 0x3da291a1u, 0x3f07bcdau}}},
        {"square, freq modulated", SQUARE, HZ, SweptFreq, NoPhase, 44100.0f,
         {0x2bee58f71ea0bc2full, {0x3ee6df45u, 0x3f0ace7bu, 0x3ef14250u, 0x3f1f5822u}}},
        {"sine, phase modulated", SINE, HZ, SteadyFreq, SweptPhase, 44100.0f,
         {0xb802cab3d494a1b6ull, {0xbd84100au, 0x3efc1debu, 0xbeb8f87cu, 0x3d23ddf8u}}},
        {"triangle, phase modulated", TRIANGLE, HZ, SteadyFreq, SweptPhase, 44100.0f,
         {0xf47bcb94d9fce464ull, {0xbcc39431u, 0x3ecd9202u, 0xbea60e87u, 0x3d4f3b21u}}},
        {"square, phase modulated", SQUARE, HZ, SteadyFreq, SweptPhase, 44100.0f,
         {0x137382a57946bbc9ull, {0xbeb39135u, 0x3f0ace7bu, 0xbebba55au, 0xbef7de6du}}},
        {"sine, constant, negative phase", SINE, HZ, SteadyFreq, SteadyNegativePhase, 44100.0f,
         {0xc378e66d38afb808ull, {0x3ee4236fu, 0x3f02f72du, 0x3e58b339u, 0xbeca6202u}}},
        {"triangle, constant, negative phase", TRIANGLE, HZ, SteadyFreq, SteadyNegativePhase, 44100.0f,
         {0x7530ab78cd02f662ull, {0x3ed18617u, 0x3edd4dc7u, 0x3e201ea5u, 0xbe9040e6u}}},
        {"sine, both modulated", SINE, HZ, SweptFreq, SweptPhase, 44100.0f,
         {0x98a2f4ee7c0b71cbull, {0xbd89eae6u, 0x3f07c5feu, 0x3e82e1cfu, 0xbef68d70u}}},
        {"sine, kHz, constant", SINE, KHZ, SteadyKhzFreq, NoPhase, 44100.0f,
         {0xf65329a2b4b1d0b4ull, {0x3d69f145u, 0x3f08d399u, 0xbeb6542du, 0x3ec025a0u}}},
        {"triangle, kHz, freq modulated", TRIANGLE, KHZ, SweptKhzFreq, SweptPhase, 44100.0f,
         {0x2e430497f0f80d78ull, {0xbcd313b4u, 0x3edacc53u, 0xbe81ff56u, 0xbe567f37u}}},
        {"sine, through the threshold", SINE, HZ, ThresholdFreq, SteadyPhase, 44100.0f,
         {0xc811de2e208de546ull, {0x3d4d383du, 0x3d76c468u, 0x3ef1305cu, 0x3d8da3acu}}},
        {"square, through the threshold", SQUARE, HZ, ThresholdFreq, SweptPhase, 44100.0f,
         {0xe76f7318dcc21872ull, {0x3d4d383du, 0x3d76c468u, 0xbebba55au, 0x3d8da3acu}}},
        {"no shape, freq modulated", NO_SHAPE, HZ, SweptFreq, NoPhase, 44100.0f,
         {0xe3bc697325138c31ull, {0x3d4d383du, 0x3d76c468u, 0x3d5673d5u, 0x3d8da3acu}}},
        {"sine, constant, at 96000", SINE, HZ, SteadyFreq, NoPhase, 96000.0f,
         {0x750760483efe0945ull, {0x3d512f47u, 0x3e340656u, 0x3ea8441fu, 0xbe43f813u}}},
        {"sine, freq modulated, at 192000", SINE, HZ, SweptFreq, SweptPhase, 192000.0f,
         {0x0da3c3e5d93faf86ull, {0xbd8b1fabu, 0x3f0ace08u, 0xbeb3333du, 0x3e853b6eu}}},
    };
    for (const Case &c : cases)
        ExpectReference(c.what, Render(c), c.expected);
}

// A host may hand "Out" the buffer of an input: each sample's inputs are
// read before its output is written over them.
std::vector<float> RenderOverInput(int32_t shared_plug, int16_t wave)
{
    std::unique_ptr<V2Instance> lfo = OpenLfo(44100.0f, wave);
    if (!lfo)
        return {};
    float *shared = lfo->Buffer(shared_plug);
    *static_cast<float **>(lfo->Plugs()[OUT].variable) = shared;
    return RenderBlocks(*lfo, SteadyFreq, SteadyPhase, shared);
}

TEST(ReferenceOutputs, OscillatorWritingOverAnInputRendersTheStoredBits)
{
    const struct {
        const char *what;
        int32_t plug;
        int16_t wave;
        Reference expected;
    } cases[] = {
        {"sine, Out is the Freq buffer", FREQ, SINE,
         {0xf96c29af64d04aeeull, {0x3ee6de8bu, 0x3ef41e6bu, 0x3e8c7d92u, 0xbee0da76u}}},
        {"square, Out is the Phase buffer", PHASE, SQUARE,
         {0xd501be98ef1d317full, {0x3ee6df45u, 0x3f0ace7bu, 0x3ef14250u, 0xbef7de6du}}},
    };
    for (const auto &c : cases)
        ExpectReference(c.what, RenderOverInput(c.plug, c.wave), c.expected);
}

// Under modulation too: "Out" over the buffer of a changing input, and cycle
// lengths alternating between 100 and 50 samples, whose rescales meet exact
// halves (40 + 1 of 100 becomes 20.5 + 0.5 of 50) as well as every other
// fraction.
float AlternatingFreq(uint32_t n) { return (n / 7) % 2 == 0 ? 44.1f : 88.2f; }

std::vector<float> RenderModulatedOverInput(int32_t shared_plug, int16_t wave, Signal freq,
                                            Signal phase)
{
    std::unique_ptr<V2Instance> lfo = OpenLfo(44100.0f, wave);
    if (!lfo)
        return {};
    float *shared = lfo->Buffer(shared_plug);
    *static_cast<float **>(lfo->Plugs()[OUT].variable) = shared;
    return RenderBlocks(*lfo, freq, phase, shared);
}

TEST(ReferenceOutputs, ModulatedOscillatorPathsRenderTheStoredBits)
{
    const struct {
        const char *what;
        int32_t shared_plug; // OUT: no input shared
        int16_t wave;
        Signal freq;
        Signal phase;
        Reference expected;
    } cases[] = {
        {"sine, freq modulated, Out is the Freq buffer", FREQ, SINE, SweptFreq, SweptPhase,
         {0x98a2f4ee7c0b71cbull, {0xbd89eae6u, 0x3f07c5feu, 0x3e82e1cfu, 0xbef68d70u}}},
        {"square, phase modulated, Out is the Phase buffer", PHASE, SQUARE, SweptFreq, SweptPhase,
         {0x6fbd85ea0c557d2full, {0xbeb39135u, 0x3f0ace7bu, 0x3ef14250u, 0xbef7de6du}}},
        {"sine, lengths alternating 100 and 50", OUT, SINE, AlternatingFreq, NoPhase,
         {0x1509687911585911ull, {0x3d9a273bu, 0xbd742e46u, 0xbe19036du, 0xbe09be7au}}},
        {"triangle, lengths alternating 100 and 50, phase modulated", OUT, TRIANGLE, AlternatingFreq,
         SweptPhase, {0xd7865b9c644f138cull, {0x3b0357f6u, 0xbeb07044u, 0x3c9a67f2u, 0x3ccbf604u}}},
    };
    for (const auto &c : cases)
        ExpectReference(c.what, RenderModulatedOverInput(c.shared_plug, c.wave, c.freq, c.phase),
                        c.expected);
}


// Freq changing at every sample, processed in calls of irregular lengths (1
// to 97 samples, starting anywhere in the buffer): through the idle
// threshold, through cycles of one and two samples at the kHz scale, through
// cycle lengths that jump by factors of thousands, past values no plug range
// holds, and with "Out" over an input or over one shifted by a sample.
float KhzThroughShortCycles(uint32_t n) { return Triangle(n, 1500, 0.0f, 12.0f); } // up to 120 kHz
float JumpingFreq(uint32_t n) { return ((n / 29) % 2 ? 1000.0f : 0.5f) + 0.001f * (n % 29); }
float StrangeFreq(uint32_t n)
{
    const float strange[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), 0.0f, -5.0f, 1.0e30f, 3.0e38f,
                             0.01f, 0.0100001f, 1.0e-40f};
    const uint32_t k = (n * 7) % 53;
    return k < 10 ? strange[k] : SweptFreq(n);
}
float SweptBeyondFreq(uint32_t n) { return Triangle(n, 2300, -3.0f, 3000.0f); }
// Just above the threshold, so that cycles run to millions of samples: at a
// high rate the sine's table length times the cycle length passes 2^43.
float SlowSweptFreq(uint32_t n) { return Triangle(n, 1900, 0.0101f, 0.05f); }
// At 430000 samples per second: cycles of 4.1 to 4.3 million samples, through
// the longest a stretch takes (2^22) both ways.
float NearLongestFreq(uint32_t n) { return Triangle(n, 1900, 0.01001f, 0.0105f); }

// The lengths of the calls, a pattern that does not line up with the buffer.
int32_t CallLength(uint32_t k)
{
    const int32_t lengths[] = {1, 97, 2, 31, 32, 33, 3, 64, 63, 65, 17, 16, 5, 90, 48};
    return lengths[k % (sizeof lengths / sizeof lengths[0])];
}

std::vector<float> RenderInPieces(float rate, int16_t wave, int16_t scale, Signal freq, Signal phase,
                                  int32_t shared_plug, int32_t shift)
{
    std::unique_ptr<V2Instance> lfo = OpenLfo(rate, wave);
    if (!lfo)
        return {};
    lfo->SetListValue(FREQ_SCALE, scale);
    float *out = lfo->Buffer(shared_plug) + shift;
    *static_cast<float **>(lfo->Plugs()[OUT].variable) = out;
    // One sample short of the buffer, so that a shifted output stays inside it.
    const uint32_t piece = BLOCK - 1;
    std::vector<float> output;
    uint32_t calls = 0;
    for (uint32_t done = 0; output.size() < TOTAL; done += piece) {
        for (uint32_t i = 0; i < piece + 1; ++i) {
            const uint32_t n = done + i;
            lfo->Buffer(IN)[i] = Triangle(n, 977, 0.5f, 1.0f);
            lfo->Buffer(DEPTH)[i] = 0.8f;
            lfo->Buffer(OFFSET)[i] = 0.1f;
            lfo->Buffer(FREQ)[i] = freq(n);
            lfo->Buffer(PHASE)[i] = phase(n);
        }
        for (int32_t start = 0; start < static_cast<int32_t>(piece);) {
            const int32_t count = std::min(CallLength(calls++), static_cast<int32_t>(piece) - start);
            lfo->ProcessFrom(start, count);
            start += count;
        }
        output.insert(output.end(), out, out + piece);
    }
    output.resize(TOTAL);
    return output;
}

TEST(ReferenceOutputs, FreqModulatedOscillatorInIrregularCallsRendersTheStoredBits)
{
    const struct {
        const char *what;
        float rate;
        int16_t wave;
        int16_t scale;
        Signal freq;
        Signal phase;
        int32_t shared_plug; // OUT: no input shared
        int32_t shift;
        Reference expected;
    } cases[] = {
        {"sine, swept", 44100.0f, SINE, HZ, SweptFreq, SteadyPhase, OUT, 0,
         {0xca00ce8ba51f3127ull, {0x3ee6df41u, 0x3f058228u, 0xbebac122u, 0x3e59749fu}}},
        {"triangle, swept, phase swept", 44100.0f, TRIANGLE, HZ, SweptFreq, SweptPhase, OUT, 0,
         {0xdd695ae03cb9b0e8ull, {0xbcd3268bu, 0x3ef2b4e1u, 0x3e3ff836u, 0xbee6797cu}}},
        {"square, through the threshold", 44100.0f, SQUARE, HZ, ThresholdFreq, SteadyPhase, OUT, 0,
         {0xf6c0f0faee8884fcull, {0x3d4d383du, 0x3d76c468u, 0x3ef14250u, 0x3d8da3acu}}},
        {"sine, kHz, cycles down to one sample", 44100.0f, SINE, KHZ, KhzThroughShortCycles, SweptPhase,
         OUT, 0, {0x4c05bf4843c35907ull, {0xbd6db92bu, 0xbeb6dc5cu, 0x3d5673d5u, 0x3d8da3acu}}},
        {"triangle, kHz, cycles down to one sample", 48000.0f, TRIANGLE, KHZ, KhzThroughShortCycles,
         SteadyPhase, OUT, 0, {0xe41fb4b74cceee46ull, {0x3ee6df45u, 0x3d76c468u, 0x3d5673d5u, 0x3d8da3acu}}},
        {"square, kHz, cycles down to one sample", 44100.0f, SQUARE, KHZ, KhzThroughShortCycles, NoPhase,
         OUT, 0, {0x5643da49a47ba019ull, {0x3ee6df45u, 0x3f0ace7bu, 0x3ef14250u, 0x3f1f5822u}}},
        {"sine, lengths jumping by thousands", 44100.0f, SINE, HZ, JumpingFreq, SteadyPhase, OUT, 0,
         {0x295ee6153c0f2970ull, {0x3ee6df3du, 0xbed7ebdbu, 0x3d43a1a9u, 0x3f1f5822u}}},
        {"triangle, lengths jumping by thousands", 96000.0f, TRIANGLE, HZ, JumpingFreq, SweptPhase, OUT, 0,
         {0xaa5c34656a4f5ed5ull, {0xbcd54b77u, 0x3d76c468u, 0x3ee6688bu, 0x3f030432u}}},
        {"sine, strange frequencies", 44100.0f, SINE, HZ, StrangeFreq, SweptPhase, OUT, 0,
         {0x91b084b7d809c75full, {0x3d4d383du, 0x3f0a7facu, 0x3d5673d5u, 0xbe23e39au}}},
        {"square, strange frequencies", 44100.0f, SQUARE, HZ, StrangeFreq, SteadyNegativePhase, OUT, 0,
         {0xa7840170114ee21aull, {0x3d4d383du, 0x3f0ace7bu, 0x3d5673d5u, 0x3f1f5822u}}},
        {"triangle, swept beyond both ends", 44100.0f, TRIANGLE, HZ, SweptBeyondFreq, SteadyPhase, OUT, 0,
         {0x3f9179c023e97c2full, {0x3d4d383du, 0x3e31d14bu, 0x3d5673d5u, 0x3d8da3acu}}},
        {"sine, swept, at 192000", 192000.0f, SINE, KHZ, SweptKhzFreq, SteadyPhase, OUT, 0,
         {0x08e25f930967819dull, {0x3ee6df45u, 0x3f0a2ac8u, 0x3cf2b0a3u, 0x3f0bc028u}}},
        {"sine, slow sweep, phase swept, at 192000", 192000.0f, SINE, HZ, SlowSweptFreq, SweptPhase, OUT, 0,
         {0xd52ba6b9f1f299efull, {0xbd8b582fu, 0x3f0a7746u, 0xbdd95971u, 0xbe0ff441u}}},
        {"sine, cycles through the longest, phase swept, at 430000", 430000.0f, SINE, HZ, NearLongestFreq,
         SweptPhase, OUT, 0, {0xbfffa9ac9b021f93ull, {0xbd8b58a7u, 0x3f0a7684u, 0xbde0c430u, 0xbdfc60f2u}}},
        {"square, cycles through the longest, at 430000", 430000.0f, SQUARE, HZ, NearLongestFreq, SteadyPhase,
         OUT, 0, {0xc545b10452978653ull, {0x3ee6df45u, 0x3f0ace7bu, 0x3ef14250u, 0x3f1f5822u}}},
        {"sine, Out is the Freq buffer", 44100.0f, SINE, HZ, SweptFreq, SteadyPhase, FREQ, 0,
         {0xca00ce8ba51f3127ull, {0x3ee6df41u, 0x3f058228u, 0xbebac122u, 0x3e59749fu}}},
        {"triangle, Out is the Freq buffer shifted by one", 44100.0f, TRIANGLE, HZ, SweptFreq, SteadyPhase,
         FREQ, 1, {0x78564af09a1b6204ull, {0x3ee6c9d3u, 0x3f04fc2eu, 0x3e84998au, 0x3d218502u}}},
        {"square, Out is the Phase buffer shifted by one", 44100.0f, SQUARE, HZ, SweptFreq, SweptPhase,
         PHASE, 1, {0x5fe350bb17b7de01ull, {0xbeb39135u, 0x3f0ace7bu, 0x3ef14250u, 0x3f1f5822u}}},
        {"sine, Out is the Offset buffer shifted by one", 44100.0f, SINE, HZ, SweptFreq, SteadyPhase, OFFSET, 1,
         {0x00d39bd8c284628full, {0x3f2053eeu, 0x3f93d58fu, 0xbf5dbbdcu, 0x3efb7595u}}},
        {"triangle, Out is the Depth buffer", 44100.0f, TRIANGLE, HZ, SweptFreq, SweptPhase, DEPTH, 0,
         {0xdd695ae03cb9b0e8ull, {0xbcd3268bu, 0x3ef2b4e1u, 0x3e3ff836u, 0xbee6797cu}}},
    };
    for (const auto &c : cases)
        ExpectReference(c.what,
                        RenderInPieces(c.rate, c.wave, c.scale, c.freq, c.phase, c.shared_plug, c.shift),
                        c.expected);
}

// Under phase modulation every sample stands on its own but for the count of
// samples, so renderings here move the phase at every sample while the
// frequency holds for stretches that start and end anywhere in a call, with
// In, Depth and Offset moving too. The phases land on exact halves of a
// sample, lie far beyond the cycle either way, are huge or not finite; the
// cycles are as short as one sample and as long as the longest; "Out" lies
// over an input or one sample ahead of one; the host's rounding is any of the
// four.
float MovingIn(uint32_t n) { return 2.0f * Noise(n); }
float MovingDepth(uint32_t n) { return Triangle(n, 333, -1.5f, 1.5f); }
float MovingOffset(uint32_t n) { return 0.5f * Noise(n + 7777u); }
// Not a number and infinities now and then, never at one sample together.
float OddIn(uint32_t n)
{
    if (n % 97 == 3)
        return std::numeric_limits<float>::quiet_NaN();
    if (n % 89 == 5)
        return -std::numeric_limits<float>::infinity();
    return MovingIn(n);
}
float OddDepth(uint32_t n)
{
    return n % 83 == 7 ? std::numeric_limits<float>::infinity() : MovingDepth(n);
}

// Not numbers with payloads of their own, meeting in one sample's arithmetic
// (the payload that survives is the first operand's), and infinite depths
// that make one of a zero wave.
float NotANumber(uint32_t n, uint32_t sign)
{
    const uint32_t bits = sign | 0x7FC00000u | ((n * 2654435761u) >> 10);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}
float NanIn(uint32_t n) { return n % 5 == 0 ? NotANumber(n, 0) : MovingIn(n); }
float NanDepth(uint32_t n)
{
    if (n % 3 == 0)
        return NotANumber(n + 1, 0x80000000u);
    return n % 7 == 1 ? std::numeric_limits<float>::infinity() : MovingDepth(n);
}
float NanOffset(uint32_t n) { return n % 4 == 0 ? NotANumber(n + 2, 0) : MovingOffset(n); }

// One cycle over the plug's range, 0 to 360 degrees.
float UnitPhase(uint32_t n) { return Triangle(n, 700, 0.0f, 36.0f); }
// Whole numbers of 1/128 cycle, up to about 7.8 cycles either way: at a cycle
// of 64 samples every odd one lies half a sample from a whole one.
float HalvesFreq(uint32_t) { return 68.90625f; } // 44100 / 689.0625 = 64 exactly
float HalvesPhase(uint32_t n)
{
    return static_cast<float>(static_cast<int32_t>((n * 37u) % 2001u) - 1000) * 0.28125f;
}
// Often far out of range, huge or not finite, between phases near the cycle.
float OddPhase(uint32_t n)
{
    constexpr float NOT_A_NUMBER = std::numeric_limits<float>::quiet_NaN();
    constexpr float INFINITE = std::numeric_limits<float>::infinity();
    const float odd[] = {NOT_A_NUMBER, INFINITE, -INFINITE, FLT_MAX, -FLT_MAX, 1.0e12f, -1.0e12f,
                         3.6e9f, -7.77e10f, 4.5e7f, -4.5e7f, 1.0e-40f, -0.0f, 72.0f, -72.0f, 89.99f,
                         -90.01f, 1.0e5f};
    const uint32_t k = (n * 7u) % 61u;
    return k < sizeof odd / sizeof odd[0] ? odd[k] : Triangle(n, 700, -10.0f, 46.0f);
}

// Which run of a repeating list of run lengths sample n falls in.
uint32_t RunIndex(uint32_t n, const uint32_t *lengths, uint32_t count)
{
    uint32_t period = 0;
    for (uint32_t i = 0; i < count; ++i)
        period += lengths[i];
    uint32_t at = n % period, run = 0;
    while (at >= lengths[run % count])
        at -= lengths[run++ % count];
    return run + (n / period) * count;
}
// Cycles of 100 and 50 samples in turn, held for 1 to 13, 40 and 97 samples.
float StretchedFreq(uint32_t n)
{
    static const uint32_t lengths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 40, 97};
    return RunIndex(n, lengths, 15) % 2 == 0 ? 44.1f : 88.2f;
}
// Cycles of 1, 2, 3, 4, 5, 7 and 8 samples, and one past twice the rate
// (held at one sample), 37 samples each.
float ShortCycleFreq(uint32_t n)
{
    const float freqs[] = {4410.0f, 2205.0f, 1470.0f, 1102.5f, 882.0f, 630.0f, 551.25f, 5.0e5f};
    return freqs[(n / 37) % 8];
}
// Just above the idle threshold: the longest cycle there is.
float SlowestFreq(uint32_t) { return 0.0100001f; }

enum class Calls { WHOLE, IRREGULAR };

// Call lengths 1 to 13, then longer ones, at most a block less one sample.
int32_t CallLength(Calls calls, uint32_t call)
{
    static const int32_t lengths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 100, 301, 511};
    return calls == Calls::WHOLE ? BLOCK : lengths[call % 16];
}

struct Drive {
    Signal freq;
    Signal phase;
    Signal in;
    Signal depth;
    Signal offset;
};

struct Sharing {
    int32_t plug;  // OUT: "Out" has a buffer of its own
    int32_t shift; // 1: "Out" one sample ahead of the plug's buffer
};

// TOTAL samples, each call's inputs written from the buffers' start, in the
// rounding given.
std::vector<float> RenderCalls(int16_t wave, float rate, const Drive &d, Calls calls,
                               Sharing sharing, int rounding)
{
    std::unique_ptr<V2Instance> lfo = OpenLfo(rate, wave);
    if (!lfo)
        return {};
    float *out = lfo->Buffer(sharing.plug) + sharing.shift;
    *static_cast<float **>(lfo->Plugs()[OUT].variable) = out;
    std::vector<float> output;
    for (uint32_t call = 0; output.size() < TOTAL; ++call) {
        const auto wanted = static_cast<size_t>(CallLength(calls, call) - sharing.shift);
        const auto count = static_cast<uint32_t>(std::min(wanted, TOTAL - output.size()));
        const auto done = static_cast<uint32_t>(output.size());
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t n = done + i;
            lfo->Buffer(IN)[i] = d.in(n);
            lfo->Buffer(DEPTH)[i] = d.depth(n);
            lfo->Buffer(OFFSET)[i] = d.offset(n);
            lfo->Buffer(FREQ)[i] = d.freq(n);
            lfo->Buffer(PHASE)[i] = d.phase(n);
        }
        std::fesetround(rounding);
        lfo->Process(static_cast<int32_t>(count));
        std::fesetround(FE_TONEAREST);
        output.insert(output.end(), out, out + count);
    }
    return output;
}

TEST(ReferenceOutputs, PhaseModulatedStretchesRenderTheStoredBits)
{
    const Drive moving = {SteadyFreq, UnitPhase, MovingIn, MovingDepth, MovingOffset};
    const Drive beyond = {SteadyFreq, SweptPhase, MovingIn, MovingDepth, MovingOffset};
    const Drive stretched = {StretchedFreq, SweptPhase, MovingIn, MovingDepth, MovingOffset};
    const Drive stretched_unit = {StretchedFreq, UnitPhase, MovingIn, MovingDepth, MovingOffset};
    const Drive halves = {HalvesFreq, HalvesPhase, MovingIn, MovingDepth, MovingOffset};
    const Drive odd = {SteadyFreq, OddPhase, OddIn, OddDepth, MovingOffset};
    const Drive nans = {SteadyFreq, UnitPhase, NanIn, NanDepth, NanOffset};
    const Drive steady_nans = {SteadyFreq, SteadyPhase, NanIn, NanDepth, NanOffset};
    const Drive short_cycles = {ShortCycleFreq, SweptPhase, MovingIn, MovingDepth, MovingOffset};
    const Drive short_unit = {ShortCycleFreq, UnitPhase, MovingIn, MovingDepth, MovingOffset};
    const Drive slowest = {SlowestFreq, SweptPhase, MovingIn, MovingDepth, MovingOffset};
    const Sharing own = {OUT, 0};
    constexpr Calls WHOLE = Calls::WHOLE, CUT = Calls::IRREGULAR;
    constexpr int NEAREST = FE_TONEAREST;
    const struct {
        const char *what;
        int16_t wave;
        const Drive &drive;
        Calls calls;
        Sharing sharing;
        int rounding;
        float rate;
        Reference expected;
    } cases[] = {
        {"sine, one cycle of phase, every input moving", SINE, moving, CUT, own, NEAREST, 44100.0f,
         {0x5fdf73a4a95c74bfull, {0x3ebd076eu, 0x3ad0af25u, 0x40095ed2u, 0xbe1b431fu}}},
        {"triangle, one cycle of phase, every input moving", TRIANGLE, moving, CUT, own, NEAREST, 44100.0f,
         {0xc5bb8b9deb1fc8d5ull, {0x3ec451dbu, 0xbb6c4633u, 0x3fe9d4c9u, 0xbe150151u}}},
        {"square, one cycle of phase, every input moving", SQUARE, moving, CUT, own, NEAREST, 44100.0f,
         {0xa7658dd89f1f5b9full, {0xbfba0c63u, 0x3c0876c5u, 0x4010a636u, 0xbe1bbc53u}}},
        {"sine, phase beyond the cycle both ways", SINE, beyond, WHOLE, own, NEAREST, 44100.0f,
         {0xc9003badead3b1f4ull, {0x3f70d2e3u, 0x3bbcba0bu, 0x400f09cfu, 0xbd2fe19fu}}},
        {"triangle, phase beyond the cycle both ways", TRIANGLE, beyond, CUT, own, NEAREST, 44100.0f,
         {0xb74a5b7d49e5b648ull, {0x3f4087fau, 0x3a8c076du, 0x4003a62cu, 0xbd26d9e0u}}},
        {"sine, stretches of every length", SINE, stretched, CUT, own, NEAREST, 44100.0f,
         {0xf01410a8b03ee251ull, {0x3ed11da8u, 0xbd19c33bu, 0xbfa7f8c1u, 0xbe00a90cu}}},
        {"triangle, stretches of every length", TRIANGLE, stretched_unit, WHOLE, own, NEAREST, 44100.0f,
         {0xe77f36813cf196acull, {0x3e84d9e1u, 0xbcf998e2u, 0xbe77a61au, 0x3ce287b2u}}},
        {"square, stretches of every length", SQUARE, stretched, WHOLE, own, NEAREST, 44100.0f,
         {0x65366ae6b17a2dc0ull, {0xbfba0c63u, 0xbd299ee4u, 0xbfe33dc0u, 0xbe1bbc53u}}},
        {"sine, phases at exact halves", SINE, halves, WHOLE, own, NEAREST, 44100.0f,
         {0x3b35cc3e885357c3ull, {0x3ed11da4u, 0xbc3f8446u, 0x3e783aacu, 0x3c8ee96cu}}},
        {"triangle, phases at exact halves", TRIANGLE, halves, CUT, own, NEAREST, 44100.0f,
         {0xf4624e9b0967ed74ull, {0x3ed11da8u, 0xbc5c1341u, 0x3e783ab3u, 0xba626021u}}},
        {"square, phases at exact halves", SQUARE, halves, WHOLE, own, NEAREST, 44100.0f,
         {0x11d38d4601381290ull, {0x40114d9bu, 0x3c0876c5u, 0x4010a636u, 0x3da074e9u}}},
        {"sine, odd phases and inputs", SINE, odd, WHOLE, own, NEAREST, 44100.0f,
         {0x1715122c8e1fc062ull, {0x3ecc1a9eu, 0x7fc00000u, 0x3fbe3a0fu, 0xbdf17a26u}}},
        {"triangle, odd phases and inputs", TRIANGLE, odd, CUT, own, NEAREST, 44100.0f,
         {0x7c89a5724928ccadull, {0x3ecdeab5u, 0x7fc00000u, 0x3f8c3ae4u, 0xbdc0b28du}}},
        {"square, odd phases and inputs", SQUARE, odd, WHOLE, own, NEAREST, 44100.0f,
         {0xbbe7a9d099e189a7ull, {0xbfba0c63u, 0x7fc00000u, 0x4010a636u, 0xbe1bbc53u}}},
        {"sine, not numbers meeting", SINE, nans, CUT, own, NEAREST, 44100.0f,
         {0xb976325e0e8e2d92ull, {0x7f800000u, 0x7fc2869fu, 0x7fd14893u, 0xffdde6c4u}}},
        {"triangle, not numbers meeting", TRIANGLE, nans, WHOLE, own, NEAREST, 44100.0f,
         {0xbcb6444b97e7c4dbull, {0x7f800000u, 0x7fc2869fu, 0x7fd14893u, 0xffdde6c4u}}},
        {"square, not numbers meeting", SQUARE, nans, CUT, own, NEAREST, 44100.0f,
         {0x225852789d9e8fc6ull, {0x7f800000u, 0x7fc2869fu, 0x7fd14893u, 0xffdde6c4u}}},
        {"sine, not numbers meeting, steady phase", SINE, steady_nans, CUT, own, NEAREST, 44100.0f,
         {0xaf42bf2c57899425ull, {0x7f800000u, 0x7fc2869fu, 0x7fd14893u, 0xffdde6c4u}}},
        {"triangle, not numbers meeting, steady phase", TRIANGLE, steady_nans, WHOLE, own, NEAREST, 44100.0f,
         {0x46b1fd020385e76aull, {0x7f800000u, 0x7fc2869fu, 0x7fd14893u, 0xffdde6c4u}}},
        {"square, not numbers meeting, steady phase", SQUARE, steady_nans, CUT, own, NEAREST, 44100.0f,
         {0x0c03383963c047fdull, {0x7f800000u, 0x7fc2869fu, 0x7fd14893u, 0xffdde6c4u}}},
        {"sine, short cycles", SINE, short_cycles, CUT, own, NEAREST, 44100.0f,
         {0x3c7efce9f567d75cull, {0x3ed11da8u, 0xbc878133u, 0xbfe33dc0u, 0xbdf25be9u}}},
        {"triangle, short cycles", TRIANGLE, short_unit, WHOLE, own, NEAREST, 44100.0f,
         {0x2effec7e51ef7d12ull, {0x3ed11da8u, 0xbd07aa21u, 0x3e783ab3u, 0x3da074e9u}}},
        {"square, short cycles", SQUARE, short_unit, CUT, own, NEAREST, 44100.0f,
         {0x1bf8ee6df9379577ull, {0xbfba0c63u, 0xbd299ee4u, 0xbfe33dc0u, 0x3da074e9u}}},
        {"sine, the longest cycle", SINE, slowest, WHOLE, own, NEAREST, 44100.0f,
         {0x9605100315cfd5f4ull, {0x3f750c44u, 0x3c075e18u, 0x3f7fe78eu, 0xbda901c8u}}},
        {"triangle, the longest cycle, at 192000", TRIANGLE, slowest, WHOLE, own, NEAREST, 192000.0f,
         {0x233c4c2522ae5c68ull, {0x3f4358bfu, 0x3bea4b23u, 0x3f402a50u, 0xbd81f530u}}},
        {"sine, Out is the Phase buffer", SINE, moving, CUT, {PHASE, 0}, NEAREST, 44100.0f,
         {0x5fdf73a4a95c74bfull, {0x3ebd076eu, 0x3ad0af25u, 0x40095ed2u, 0xbe1b431fu}}},
        {"triangle, Out is the In buffer", TRIANGLE, beyond, WHOLE, {IN, 0}, NEAREST, 44100.0f,
         {0xb74a5b7d49e5b648ull, {0x3f4087fau, 0x3a8c076du, 0x4003a62cu, 0xbd26d9e0u}}},
        {"square, Out is the Depth buffer", SQUARE, stretched, CUT, {DEPTH, 0}, NEAREST, 44100.0f,
         {0x65366ae6b17a2dc0ull, {0xbfba0c63u, 0xbd299ee4u, 0xbfe33dc0u, 0xbe1bbc53u}}},
        {"sine, Out is the Freq buffer", SINE, stretched_unit, CUT, {FREQ, 0}, NEAREST, 44100.0f,
         {0x690fb0a8904da82cull, {0x3e3344ddu, 0xbd123e45u, 0xbf0017f8u, 0x3d549cb7u}}},
        {"sine, Out one ahead of Phase", SINE, moving, CUT, {PHASE, 1}, NEAREST, 44100.0f,
         {0x8b30e9a7985bd0fbull, {0x3ebd076eu, 0xbbc0dbadu, 0x3ff28120u, 0x3c55ba96u}}},
        {"triangle, Out one ahead of Offset", TRIANGLE, moving, CUT, {OFFSET, 1}, NEAREST, 44100.0f,
         {0x59fa14841369304dull, {0x3ec451dbu, 0x3e410db3u, 0x3ddfa122u, 0xbe6ac527u}}},
        {"square, Out one ahead of Freq", SQUARE, stretched_unit, CUT, {FREQ, 1}, NEAREST, 44100.0f,
         {0xc088a7096257654full, {0xbfba0c63u, 0xbc878133u, 0x4010a636u, 0xbd1703beu}}},
        {"sine, rounding upwards", SINE, beyond, CUT, own, FE_UPWARD, 44100.0f,
         {0x99cd16e5575ce3d5ull, {0x3f70d2e3u, 0x3bbcba0cu, 0x400f09d0u, 0xbd2fe19eu}}},
        {"triangle, rounding downwards", TRIANGLE, moving, CUT, own, FE_DOWNWARD, 44100.0f,
         {0x2a0f9f01081dcfe7ull, {0x3ec451dau, 0xbb6c4627u, 0x3fe9d4c4u, 0xbe150150u}}},
        {"triangle, rounding towards zero", TRIANGLE, halves, WHOLE, own, FE_TOWARDZERO, 44100.0f,
         {0x95b966a3eb21eaffull, {0x3ed11da7u, 0xbc5c1340u, 0x3e783ab3u, 0xba626021u}}},
        {"sine, rounding downwards, short cycles", SINE, short_unit, WHOLE, own, FE_DOWNWARD, 44100.0f,
         {0x11a7e469c1031bc3ull, {0x3ed11da7u, 0xbd1bf911u, 0x3e783ab3u, 0x3da074e9u}}},
        {"square, rounding upwards", SQUARE, halves, CUT, own, FE_UPWARD, 44100.0f,
         {0xf0f6cdaceb188165ull, {0x40114d9cu, 0x3c0876c6u, 0x4010a637u, 0x3da074eau}}},
    };
    for (const auto &c : cases)
        ExpectReference(c.what, RenderCalls(c.wave, c.rate, c.drive, c.calls, c.sharing, c.rounding),
                        c.expected);
}

// The same under frequency modulation: the cycle length changes at every
// sample while every other input moves, and the host's rounding is not the
// default. (Not-a-numbers meeting in the output's arithmetic are rendered
// under phase modulation above; under frequency modulation such samples take
// the one-sample loop.)
TEST(ReferenceOutputs, FreqModulatedOscillatorWithEveryInputMovingRendersTheStoredBits)
{
    const Drive moving = {SweptFreq, SweptPhase, MovingIn, MovingDepth, MovingOffset};
    const Drive jumping = {JumpingFreq, UnitPhase, MovingIn, MovingDepth, MovingOffset};
    const Sharing own = {OUT, 0};
    constexpr Calls WHOLE = Calls::WHOLE, CUT = Calls::IRREGULAR;
    const struct {
        const char *what;
        int16_t wave;
        const Drive &drive;
        Calls calls;
        int rounding;
        Reference expected;
    } cases[] = {
        {"sine, lengths jumping, every input moving", SINE, jumping, CUT, FE_TONEAREST,
         {0x363af22e06b64bc2ull, {0x3ebf6ec1u, 0xbd299ee4u, 0xbf842a60u, 0x3da074e9u}}},
        {"triangle, rounding upwards", TRIANGLE, moving, CUT, FE_UPWARD,
         {0x173d9c6d3a3caf45ull, {0x3f42caa9u, 0x3b9da632u, 0xbed12300u, 0xbe147dbbu}}},
        {"square, rounding downwards", SQUARE, moving, WHOLE, FE_DOWNWARD,
         {0xaa1ba209325d4c59ull, {0x40114d9bu, 0x3c0876c5u, 0xbfe33dc0u, 0xbe1bbc54u}}},
        {"sine, rounding towards zero", SINE, moving, CUT, FE_TOWARDZERO,
         {0x85d2450341a05fb4ull, {0x3f743938u, 0x3bfce4dfu, 0xbf3c9fa1u, 0xbe1b2ff9u}}},
    };
    for (const auto &c : cases)
        ExpectReference(c.what, RenderCalls(c.wave, 44100.0f, c.drive, c.calls, own, c.rounding), c.expected);
}

// Under frequency modulation, scattered samples in which two of "In",
// "Depth" and "Offset" are not numbers, each with a payload of its own, at
// every place in a group of four: the stretches leave each such sample to
// the one-sample loop, whose payload the rendering holds, and go on after it.
float PairedNanIn(uint32_t n) { return n % 37 == 5 || n % 41 == 11 ? NotANumber(n, 0) : MovingIn(n); }
float PairedNanDepth(uint32_t n)
{
    return n % 37 == 5 || n % 43 == 17 ? NotANumber(n + 1, 0x80000000u) : MovingDepth(n);
}
float PairedNanOffset(uint32_t n)
{
    return n % 41 == 11 || n % 43 == 17 ? NotANumber(n + 2, 0) : MovingOffset(n);
}

TEST(ReferenceOutputs, FreqModulatedStretchesLeaveNotNumbersMeetingToTheOneSampleLoop)
{
    const Drive nans = {SweptFreq, SweptPhase, PairedNanIn, PairedNanDepth, PairedNanOffset};
    const Sharing own = {OUT, 0};
    const struct {
        const char *what;
        int16_t wave;
        Calls calls;
        Reference expected;
    } cases[] = {
        {"sine, not numbers meeting, freq modulated", SINE, Calls::IRREGULAR,
         {0xc3036f483af28d80ull, {0x3f743938u, 0x3bfce4dfu, 0xbf3c9fa1u, 0xbe1b2ff9u}}},
        {"triangle, not numbers meeting, freq modulated", TRIANGLE, Calls::WHOLE,
         {0x5bce94b451e27239ull, {0x3f42caa9u, 0x3b9da638u, 0xbed12308u, 0xbe147dbbu}}},
        {"square, not numbers meeting, freq modulated", SQUARE, Calls::IRREGULAR,
         {0x0edbfd1030765140ull, {0x40114d9bu, 0x3c0876c5u, 0xbfe33dc0u, 0xbe1bbc53u}}},
    };
    for (const auto &c : cases)
        ExpectReference(c.what, RenderCalls(c.wave, 44100.0f, nans, c.calls, own, FE_TONEAREST), c.expected);
}

// Every wave steady, frequency modulated and phase modulated, every other
// input moving, in calls of 1, 8, 16 and 64 samples and of irregular
// lengths, as a host's small buffers and events cut them: each call's first
// sample, the stretches in lanes and their tails.
std::vector<float> RenderInShortCalls(int16_t wave, const Drive &d, const std::vector<int32_t> &calls)
{
    std::unique_ptr<V2Instance> lfo = OpenLfo(44100.0f, wave);
    if (!lfo)
        return {};
    const float *out = lfo->Buffer(OUT);
    std::vector<float> output;
    for (size_t call = 0; output.size() < TOTAL; ++call) {
        const auto done = static_cast<uint32_t>(output.size());
        const auto count = static_cast<uint32_t>(calls[call % calls.size()]);
        for (uint32_t i = 0; i < count; ++i) {
            lfo->Buffer(IN)[i] = d.in(done + i);
            lfo->Buffer(DEPTH)[i] = d.depth(done + i);
            lfo->Buffer(OFFSET)[i] = d.offset(done + i);
            lfo->Buffer(FREQ)[i] = d.freq(done + i);
            lfo->Buffer(PHASE)[i] = d.phase(done + i);
        }
        lfo->Process(static_cast<int32_t>(count));
        output.insert(output.end(), out, out + count);
    }
    return output;
}

TEST(ReferenceOutputs, EveryOscillatorPathInShortCallsRendersTheStoredBits)
{
    const Drive constant = {SteadyFreq, SteadyPhase, MovingIn, MovingDepth, MovingOffset};
    const Drive fm = {SweptFreq, SteadyPhase, MovingIn, MovingDepth, MovingOffset};
    const Drive pm = {SteadyFreq, UnitPhase, MovingIn, MovingDepth, MovingOffset};
    const struct {
        const char *what;
        int16_t wave;
        const Drive &drive;
        Reference expected; // the same bits however the calls are cut
    } cases[] = {
        {"sine, constant", SINE, constant,
         {0x31198d94599155e3ull, {0xbfba0b8bu, 0x3ba25033u, 0xbf53c452u, 0xbe122666u}}},
        {"sine, freq modulated", SINE, fm,
         {0xed7f6353ae2e1b43ull, {0xbfba0c5eu, 0x3bedef10u, 0x40101ccau, 0xbbe6f70fu}}},
        {"sine, phase modulated", SINE, pm,
         {0x5fdf73a4a95c74bfull, {0x3ebd076eu, 0x3ad0af25u, 0x40095ed2u, 0xbe1b431fu}}},
        {"triangle, constant", TRIANGLE, constant,
         {0xbd82dff191784953ull, {0xbfb93fa5u, 0xb78b4b07u, 0xbef35b48u, 0xbdfa8031u}}},
        {"triangle, freq modulated", TRIANGLE, fm,
         {0xf589634401cc3150ull, {0xbfb9eeffu, 0x3b70aacdu, 0x400926b0u, 0xbc90b84eu}}},
        {"triangle, phase modulated", TRIANGLE, pm,
         {0xc5bb8b9deb1fc8d5ull, {0x3ec451dbu, 0xbb6c4633u, 0x3fe9d4c9u, 0xbe150151u}}},
        {"square, constant", SQUARE, constant,
         {0xbee8ec265e663825ull, {0xbfba0c63u, 0x3c0876c5u, 0xbfe33dc0u, 0xbe1bbc53u}}},
        {"square, freq modulated", SQUARE, fm,
         {0xa24e08becb662c0full, {0xbfba0c63u, 0x3c0876c5u, 0x4010a636u, 0x3da074e9u}}},
        {"square, phase modulated", SQUARE, pm,
         {0xa7658dd89f1f5b9full, {0xbfba0c63u, 0x3c0876c5u, 0x4010a636u, 0xbe1bbc53u}}},
    };
    for (const auto &c : cases)
        for (size_t cut = 0; cut < filter::CUT_COUNT; ++cut) {
            const std::string what = std::string(c.what) + ", " + filter::CUT_NAMES[cut];
            ExpectReference(what.c_str(),
                            RenderInShortCalls(c.wave, c.drive, filter::CallsOf(static_cast<filter::Cut>(cut))),
                            c.expected);
        }
}

} // namespace oscillator

} // namespace
