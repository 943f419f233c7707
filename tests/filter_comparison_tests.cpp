// The Calvex filter through its `main` export, as the host drives it, against
// the independent model of filter_model.h, bit for bit: the volts mode's
// frequency position at the samples where rounding its product and sum
// apart would move it, and seeded random scenarios of rates, block plans,
// control signals, settings and events through every loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "filter_model.h"
#include "support/plugs.h"
#include "test_signals.h"
#include "v1_host.h"

using namespace modhost;
using test_signals::Bits;
using test_signals::Noise;

namespace {

using namespace filter_plugs;

constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();
constexpr float INF_F = std::numeric_limits<float>::infinity();

const V1Library *Library(std::string *error)
{
    static std::string load_error;
    static const std::unique_ptr<V1Library> library =
        V1Library::Load(ExecutableDir() + "Module.dll", &load_error);
    *error = load_error;
    return library.get();
}

// The model's tables for an open at that rate, made once per rate.
const filter_model::Tables &ModelTables(float rate)
{
    static std::map<uint32_t, filter_model::Tables> made;
    auto found = made.find(Bits(rate));
    if (found == made.end()) {
        const float half = [rate] {
            const filter_model::Rounding nearest(FE_TONEAREST);
            float h = rate * 0.5f;
            filter_model::Fence(h);
            return h;
        }();
        found = made.emplace(Bits(rate), filter_model::TablesFor(half)).first;
    }
    return found->second;
}

// Equal bits, or both not a number (which NaN the arithmetic hands on is
// the processor's business).
bool SameSample(float a, float b) { return Bits(a) == Bits(b) || (a != a && b != b); }

// ---- One scenario, played on the library and the model side by side ----

struct Event {
    uint32_t at; // absolute sample position, inside the call it is queued for
    int32_t pin, state, value;
};

// A host call: from buffer position `start`, `count` samples, with the
// events queued just before it.
struct Call {
    int32_t start, count;
    std::vector<Event> events;
};

struct Scenario {
    float rate = 44100.0f;
    int32_t buffer = 256;
    int32_t type = LP, mode = HZ_MODE, quality = ECONOMY;
    std::vector<int32_t> streaming = {INPUT};
    // Samples of every position of the scenario for plugs 0 to 9 ("Filter
    // Type", plug 4, has none).
    std::vector<float> plug[10];
    std::vector<Call> calls;
};

// Where library and model first part, if they do.
struct Outcome {
    bool same = true;
    std::string where;
};

std::string Describe(const Scenario &s)
{
    char text[160];
    std::snprintf(text, sizeof text, "rate %g, buffer %d, type %d, mode %d, quality %d, %zu calls",
                  static_cast<double>(s.rate), s.buffer, s.type, s.mode, s.quality, s.calls.size());
    return text;
}

Outcome Play(const Scenario &s)
{
    Outcome outcome;
    std::string error;
    const V1Library *library = Library(&error);
    if (library == nullptr) {
        ADD_FAILURE() << error;
        return {false, error};
    }
    std::unique_ptr<V1Instance> instance = V1Instance::Create(*library, V1Options{}, &error);
    if (!instance) {
        ADD_FAILURE() << error;
        return {false, error};
    }
    instance->SetSampleRate(s.rate);
    instance->SetBlockSize(s.buffer);
    instance->Open();
    instance->SetStatusValue(FILTER_TYPE, s.type);
    instance->SetStatusValue(INPUT_MODE, s.mode);
    instance->SetStatusValue(QUALITY, s.quality);
    for (int32_t plug : s.streaming)
        instance->SetStreaming(plug, true);
    instance->SendInitialStatus();

    filter_model::Module model(ModelTables(s.rate), s.rate);
    // The first status of every plug but the output, in plug order, at 0.
    for (int32_t pin = 0; pin < filter_model::PLUGS; ++pin) {
        if (pin == OUTPUT)
            continue;
        const bool streams = std::find(s.streaming.begin(), s.streaming.end(), pin) != s.streaming.end();
        const int32_t value = pin == FILTER_TYPE ? s.type : pin == INPUT_MODE ? s.mode : pin == QUALITY ? s.quality : 0;
        model.Status(pin, streams ? filter_model::STREAMING : filter_model::STATIC, value);
    }
    const filter_model::Module::Samples samples{&s.plug[INPUT], &s.plug[CENTER_FREQ], &s.plug[BANDWIDTH],
                                                &s.plug[GAIN],
                                                {&s.plug[A0], &s.plug[A0 + 1], &s.plug[A0 + 2], &s.plug[A0 + 3],
                                                 &s.plug[A0 + 4]}};
    std::vector<float> expected;
    for (size_t c = 0; c < s.calls.size(); ++c) {
        const Call &call = s.calls[c];
        const uint32_t clock = instance->Clock();
        for (int32_t plug = 0; plug < 10; ++plug) {
            if (plug == FILTER_TYPE)
                continue; // a list, not a buffer
            float *buffer = instance->Buffer(plug);
            for (int32_t i = 0; i < call.count; ++i)
                buffer[call.start + i] = s.plug[plug][clock + static_cast<uint32_t>(i)];
        }
        for (const Event &e : call.events)
            instance->QueueStatus(e.pin, e.state, e.value, e.at);
        instance->ProcessFrom(call.start, call.count);

        expected.assign(static_cast<size_t>(call.count), 0.0f);
        uint32_t at = clock;
        const uint32_t end = clock + static_cast<uint32_t>(call.count);
        for (const Event &e : call.events) {
            if (e.at > at) {
                model.Run(samples, static_cast<int32_t>(at), static_cast<int32_t>(e.at - at),
                          expected.data() + (at - clock));
                at = e.at;
            }
            model.Status(e.pin, e.state, e.value);
        }
        if (at < end)
            model.Run(samples, static_cast<int32_t>(at), static_cast<int32_t>(end - at),
                      expected.data() + (at - clock));

        const float *out = instance->Buffer(OUTPUT) + call.start;
        for (int32_t i = 0; i < call.count; ++i) {
            if (!SameSample(out[i], expected[static_cast<size_t>(i)])) {
                char text[200];
                std::snprintf(text, sizeof text, "call %zu, sample %u: 0x%08x (%.9g), the model 0x%08x (%.9g)", c,
                              clock + static_cast<uint32_t>(i), Bits(out[i]), static_cast<double>(out[i]),
                              Bits(expected[static_cast<size_t>(i)]),
                              static_cast<double>(expected[static_cast<size_t>(i)]));
                return {false, text};
            }
        }
    }
    return outcome;
}

// ---- The volts frequency position rounded once ----

// t = f x 5000 + 5000 rounded in two steps: the product to float, then the
// sum.
float RoundedTwice(float f, int mode)
{
    const filter_model::Rounding rounding(mode);
    filter_model::Fence(f);
    float product = f * 5000.0f;
    filter_model::Fence(product);
    float t = product + 5000.0f;
    filter_model::Fence(t);
    return t;
}

struct PositionCase {
    const char *what;
    float rate;
    int32_t type;
    int32_t quality; // Economy forms t to nearest, Fast toward zero
    float freq;
};

// Constant controls and noise in: every output sample follows the one design.
Scenario SteadyVolts(const PositionCase &c)
{
    Scenario s;
    s.rate = c.rate;
    s.buffer = 64;
    s.type = c.type;
    s.mode = VOLTS_MODE;
    s.quality = c.quality;
    const int32_t total = 192;
    const float steady[10] = {0.0f, c.freq, 0.3f, 0.6f, 0.02f, 0.04f, 0.02f, -0.15f, 0.07f, 0.0f};
    for (int32_t plug = 0; plug < 10; ++plug)
        s.plug[plug].assign(total, steady[plug]);
    for (int32_t n = 0; n < total; ++n)
        s.plug[INPUT][static_cast<size_t>(n)] = Noise(static_cast<uint32_t>(n));
    for (int32_t done = 0; done < total; done += s.buffer)
        s.calls.push_back({0, s.buffer, {}});
    return s;
}

// Samples whose product and sum, rounded one after the other, land a float
// away from the sum rounded once, in the rounding of the loop: inside the
// table, below it (the fraction of a negative position is still used) and
// above it (at 192000 samples per second the last entries still differ).
// At the low frequencies of negative samples band-pass shows the change,
// its gain being alpha itself.
// Toward zero, a sample of 0 or more rounds the same either way: both
// roundings go down, so only negative samples tell there.
TEST(FilterVoltsPosition, RoundedOnceInTheRoundingOfEachLoop)
{
    const PositionCase cases[] = {
        {"the issue's example", 44100.0f, LP, ECONOMY, 0.25180006f},
        {"nearest, inside the table", 48000.0f, EQ_PEAK, ECONOMY, 0.737100661f},
        {"nearest, negative, inside the table", 44100.0f, BP, ECONOMY, -0.612450063f},
        {"nearest, below the table", 44100.0f, BP, ECONOMY, -1.2834301f},
        {"nearest, above the table", 192000.0f, LP, ECONOMY, 1.31213999f},
        {"toward zero, negative, inside the table", 44100.0f, BP, FAST, -0.612450004f},
        {"toward zero, negative, near 0 V", 22050.0f, BP, FAST, -0.0123456055f},
        {"toward zero, below the table", 96000.0f, BP, FAST, -1.28342998f},
    };
    for (const PositionCase &c : cases) {
        SCOPED_TRACE(c.what);
        const int mode = c.quality == FAST ? FE_TOWARDZERO : FE_TONEAREST;
        const float once = filter_model::ProductSumRoundedOnce(c.freq, 5000.0f, 5000.0f, mode);
        ASSERT_NE(Bits(RoundedTwice(c.freq, mode)), Bits(once)) << "the case shows no double rounding";
        const Outcome outcome = Play(SteadyVolts(c));
        EXPECT_TRUE(outcome.same) << outcome.where;
    }
}

// ---- Random scenarios ----

// SplitMix64: the same numbers in every build.
class Random {
public:
    explicit Random(uint64_t seed) : m_state(seed) {}
    uint64_t Next()
    {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 .. n-1
    int32_t Below(int32_t n) { return static_cast<int32_t>(Next() % static_cast<uint64_t>(n)); }
    bool Chance(int32_t percent) { return Below(100) < percent; }
    // A float in [lo, hi], from 24 random bits (exact steps in every build).
    float Between(float lo, float hi)
    {
        const float unit = static_cast<float>(Next() >> 40) * (1.0f / 16777216.0f);
        const filter_model::Rounding nearest(FE_TONEAREST);
        return lo + (hi - lo) * unit;
    }
    template <class T, size_t N>
    T OneOf(const T (&choices)[N])
    {
        return choices[Below(static_cast<int32_t>(N))];
    }

private:
    uint64_t m_state;
};

// Values beyond every range, and the ones where a rounding or a branch
// changes: NaN, infinities, the largest floats, subnormals, zeros of both
// signs, samples near 0 V, on the table's edges, and far beyond the
// integers' reach.
float Strange(Random &random)
{
    const float strange[] = {NAN_F, INF_F, -INF_F, 3.0e38f, -3.0e38f, 1.0e-40f, -1.0e-40f, 0.0f, -0.0f,
                             1.0e-7f, -3.0e-6f, 1.2e-5f, -1.0f, 0.5f, 1.2f, 1.19979f, -0.1f, 1.0f,
                             1.0e13f, -2.0e13f, 2.5e-3f};
    return random.OneOf(strange);
}

// One control plug's samples: held, stepped in runs, ramped or noisy, with
// strange values now and then.
std::vector<float> ControlSignal(Random &random, int32_t total, float lo, float hi)
{
    std::vector<float> v(static_cast<size_t>(total));
    const int32_t kind = random.Below(4);
    const int32_t strange_percent = random.OneOf({0, 0, 1, 5});
    float value = random.Between(lo, hi);
    int32_t left = 0;
    const float from = random.Between(lo, hi), to = random.Between(lo, hi);
    for (int32_t n = 0; n < total; ++n) {
        switch (kind) {
        case 0: break; // held
        case 1:        // runs of 1 to 40 samples
            if (left-- <= 0) {
                value = random.Between(lo, hi);
                left = random.Below(40);
            }
            break;
        case 2: { // a ramp, in exact steps
            const filter_model::Rounding nearest(FE_TONEAREST);
            value = from + (to - from) * (static_cast<float>(n) / static_cast<float>(total));
            break;
        }
        default: value = random.Between(lo, hi); break;
        }
        v[static_cast<size_t>(n)] = random.Chance(strange_percent) ? Strange(random) : value;
    }
    return v;
}

Scenario RandomScenario(Random &random)
{
    Scenario s;
    s.rate = random.OneOf({44100.0f, 44100.0f, 48000.0f, 22050.0f, 96000.0f, 192000.0f, 8000.0f, 11025.0f,
                           88200.0f, 32000.0f});
    s.buffer = random.Chance(30) ? random.OneOf({1, 2, 3, 7, 8, 9, 16, 17, 64, 256}) : 1 + random.Below(300);
    s.type = random.Chance(5) ? 8 : random.Below(8);
    s.mode = random.Chance(5) ? 2 : random.Below(2);
    s.quality = random.Chance(5) ? 2 : random.Below(2);
    s.streaming.clear();
    if (!random.Chance(15))
        s.streaming.push_back(INPUT);
    if (random.Chance(10))
        s.streaming.push_back(CENTER_FREQ);
    const int32_t total = 64 + random.Below(500);
    // The samples of each plug in both modes' ranges, reaching beyond them.
    const bool volts = random.Chance(50);
    s.plug[INPUT] = ControlSignal(random, total, -1.0f, 1.0f);
    if (random.Chance(70))
        for (int32_t n = 0; n < total; ++n)
            s.plug[INPUT][static_cast<size_t>(n)] = Noise(static_cast<uint32_t>(n) * 7u + 3u);
    s.plug[CENTER_FREQ] = volts ? ControlSignal(random, total, -1.3f, 1.3f) : ControlSignal(random, total, -100.0f, 2500.0f);
    s.plug[BANDWIDTH] = volts ? ControlSignal(random, total, -0.2f, 1.1f) : ControlSignal(random, total, -0.1f, 2.5f);
    s.plug[GAIN] = volts ? ControlSignal(random, total, -0.1f, 1.1f) : ControlSignal(random, total, -5.0f, 5.0f);
    const float custom_reach[5] = {0.2f, 0.2f, 0.2f, 0.15f, 0.08f};
    for (int32_t i = 0; i < 5; ++i)
        s.plug[A0 + i] = ControlSignal(random, total, -custom_reach[i], custom_reach[i]);

    // Calls from varying buffer positions, with status events inside.
    int32_t done = 0;
    while (done < total) {
        Call call;
        call.count = 1 + random.Below(std::min(s.buffer, total - done));
        call.start = random.Chance(30) ? random.Below(s.buffer - call.count + 1) : 0;
        const int32_t events = random.OneOf({0, 0, 0, 1, 1, 2, 3});
        for (int32_t e = 0; e < events; ++e) {
            Event event;
            event.at = static_cast<uint32_t>(done + random.Below(call.count));
            switch (random.Below(6)) {
            case 0:
            case 1: event = {event.at, FILTER_TYPE, filter_model::STATIC, random.Chance(5) ? 8 : random.Below(8)}; break;
            case 2: event = {event.at, INPUT_MODE, filter_model::STATIC, random.Below(2)}; break;
            case 3: event = {event.at, QUALITY, filter_model::STATIC, random.Below(2)}; break;
            case 4: event = {event.at, INPUT, random.Chance(70) ? filter_model::STREAMING : filter_model::STATIC, 0}; break;
            default: event = {event.at, random.Below(10), filter_model::ONE_CHANGE, 0}; break;
            }
            call.events.push_back(event);
        }
        std::stable_sort(call.events.begin(), call.events.end(),
                         [](const Event &a, const Event &b) { return a.at < b.at; });
        done += call.count;
        s.calls.push_back(call);
    }
    return s;
}

// Sanitizer builds run slower: there the same seed plays fewer scenarios.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int32_t SCENARIOS = 1500;
#else
constexpr int32_t SCENARIOS = 3000;
#endif

TEST(FilterComparison, RandomScenariosMatchTheModelBitForBit)
{
    Random random(0x5EED0019u);
    int32_t differing = 0;
    std::string first;
    for (int32_t i = 0; i < SCENARIOS; ++i) {
        const Scenario s = RandomScenario(random);
        const Outcome outcome = Play(s);
        if (!outcome.same) {
            if (differing++ == 0)
                first = "scenario " + std::to_string(i) + " (" + Describe(s) + "): " + outcome.where;
        }
    }
    EXPECT_EQ(differing, 0) << differing << " of " << SCENARIOS << " scenarios differ; the first: " << first;
}

} // namespace
