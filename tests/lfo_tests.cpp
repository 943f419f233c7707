// The Undulo plug-in, driven only through its two exports and its record, as
// the host drives it. Waveforms are checked against literal values and against
// an oscillator written here from the module's documented rules.
#include <gtest/gtest.h>

#include <atomic>
#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lfo_threshold.h"
#include "support/modules.h"
#include "support/plugs.h"
#include "v2_host.h"

using namespace modhost;
using namespace modhost::test_modules;

namespace {

using namespace lfo_plugs;

constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();
constexpr float INF_F = std::numeric_limits<float>::infinity();

// A sample no module would write: shows that a buffer was left alone.
constexpr float UNTOUCHED = -12345.5f;

// One sample of every input buffer. The defaults give the bare waveform.
struct Frame {
    // With in and depth at 1 and offset at 0, (wave x depth + offset) x in reduces to the wave
    // itself, so a test changes just the fields it is about.
    float in = 1.0f;
    float depth = 1.0f;
    float offset = 0.0f;
    // Zero is below the idle threshold: a frame left at its defaults does not oscillate, and gives
    // in x offset, which is 0.
    float freq = 0.0f;
    float phase = 0.0f;
};

// Takes plug samples, not cycles per second or degrees. In the Hz scale 44.1 is 441 cycles per
// second, or 100 samples a cycle at 44100, and a phase of 36 is one whole cycle.
Frame AtFreq(float freq, float phase = 0.0f)
{
    Frame frame;
    frame.freq = freq;
    frame.phase = phase;
    return frame;
}

// Comparing bit patterns tells 0.0 from -0.0, which compare equal as floats, and lets a NaN match
// an identical NaN. The memcpy reads the representation without breaking the aliasing rules.
uint32_t Bits(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Bit-exact comparison of two runs of samples, reporting the first few
// differences rather than thousands.
void ExpectSameSamples(const std::vector<float> &actual, const std::vector<float> &expected)
{
    // A size mismatch ends this helper here, since the loop below indexes both vectors by the
    // length of the first. It returns from the helper alone; the calling test goes on.
    ASSERT_EQ(actual.size(), expected.size());
    int reported = 0;
    size_t differing = 0;
    for (size_t i = 0; i < actual.size(); ++i) {
        if (Bits(actual[i]) == Bits(expected[i]))
            continue;
        ++differing;
        // The post-increment caps the printed differences at five, while the other counter keeps
        // the full number for the summary check.
        if (reported++ < 5)
            ADD_FAILURE() << "sample " << i << ": got " << actual[i] << " (0x" << std::hex
                          << Bits(actual[i]) << std::dec << "), expected " << expected[i]
                          << " (0x" << std::hex << Bits(expected[i]) << std::dec << ")";
    }
    EXPECT_EQ(differing, 0u) << "of " << actual.size() << " samples";
}

// ---- The reference oscillator -------------------------------------------

// Entry k of a sine table of that length, as the table is documented.
float TableEntry(int64_t k, int64_t table_length)
{
    // The constant is deliberately kept at 3.1415926, because results are compared bit for bit:
    // entry 220500 of 441000 is sin(3.1415926), about 5.36e-8, not 0. The division and the sine
    // are done in double and rounded to float once, at the end; another order of operations could
    // change the last bit.
    return static_cast<float>(std::sin((static_cast<double>(k) / table_length) * 3.1415926 * 2));
}

// C++ remainders take the sign of the dividend, so -24 % 100 is -24; adding the divisor gives the
// wrapped position 76. The divisor must be positive.
int64_t FloorMod(int64_t a, int64_t b)
{
    const int64_t r = a % b;
    return r < 0 ? r + b : r;
}

// Expects 0 <= position < period. Within that range the sine index stays below the table length,
// since table_length x position / period is less than table_length.
double ReferenceWave(int16_t shape, int64_t position, int64_t period, int64_t table_length)
{
    switch (shape) {
    case SINE:
        // Multiplying before the integer division keeps the fraction until the end and then rounds
        // down: position 25 of 100 with 441000 entries reads entry 110250. Dividing first would
        // give entry 0 for every position.
        return TableEntry(table_length * position / period, table_length);
    case TRIANGLE: {
        // The quotient is formed in double and narrowed to float, and the folding below is float
        // arithmetic. At position 26 of 100, x is 1.04 and the result about 0.96; at 76 it is 3.04
        // and about -0.96. Literal expectations in the tests repeat this same order of rounding.
        const float x = static_cast<float>(4.0 * position / period);
        if (x < 1.0f)
            return x;
        return x < 3.0f ? 2.0f - x : x - 4.0f;
    }
    case SQUARE:
        // Doubling the position avoids halving an odd period. With a period of 5, positions 0, 1
        // and 2 give +1 and positions 3 and 4 give -1; with a period of 1 the one position gives
        // +1.
        return 2 * position < period ? 1.0 : -1.0;
    default:
        return 0.0;
    }
}

// The oscillator as its rules read, sample by sample; a phase that is not a
// number counts as 0 and every position is wrapped into the cycle.
class ReferenceLfo {
public:
    // Ten table entries per sample of the rate match the slowest running frequency: just above 0.1
    // cycles per second a cycle lasts about 10 seconds, so 44100 samples per second need 441000
    // entries for one entry per sample. Callers pass the rate already cut to a whole number.
    explicit ReferenceLfo(int64_t samples_per_second)
        : m_samples_per_second(samples_per_second), m_table_length(10 * samples_per_second)
    {
    }

    // Advances the oscillator by one sample. The order matters: the position moves on first, then
    // idling may reset it, then a changed cycle length rescales it, then it wraps, and the phase
    // is added last to a copy. Moving the rescale before the advance would put a changed cycle at
    // a different sample.
    float Step(const Frame &x, int16_t wave, int16_t scale)
    {
        // The product is rounded to float here but compared with the double 0.1 below, so float
        // rounding decides which "Freq" samples run. A very large "Freq" in the kHz scale
        // overflows to infinity, which the cycle length handles.
        const float f = (scale == 0 ? 10.0f : 10000.0f) * x.freq;
        // Divided in double, then narrowed to float, giving a fraction of a cycle: 9 becomes 0.25.
        float p = static_cast<float>(x.phase / 36.0);
        ++m_position;
        // Written as a negated comparison so that NaN, which is not greater than anything, idles
        // along with zero and negative frequencies.
        if (!(f > 0.1)) {
            // Both values go back to -1, as after construction. The next running sample then
            // increments the position to 0 and finds no earlier period to rescale from. Depth,
            // phase and shape have no part in the idle output.
            m_period = -1;
            m_position = -1;
            return x.in * x.offset;
        }
        // Rounds to the nearest whole number of samples: 44100 / 8820 + 0.5 is 5.5, so 5. Above
        // twice the sample rate the quotient falls below 0.5 and the result would be 0, as it
        // would be for an infinite frequency. It is raised to 1 because the length is a divisor
        // further down.
        int64_t t = static_cast<int64_t>(m_samples_per_second / static_cast<double>(f) + 0.5);
        if (t < 1)
            t = 1;
        // Keeps the same fraction of the cycle when its length changes: position 10 of 50 becomes
        // 10 / 50 x 100 + 0.5, cut to 20. A period of -1 means the oscillator was idle or new, so
        // there is no fraction to carry over.
        if (m_period > 0 && m_period != t)
            m_position = static_cast<int64_t>(
                static_cast<double>(m_position) / static_cast<double>(m_period) * t + 0.5);
        m_period = t;
        // Wraps after the rescale because both steps can reach the end of the cycle. Position 99
        // advances to 100 of 100, rescales to 50 of 50, and must become 0.
        m_position %= t;
        if (!std::isfinite(p))
            p = 0.0f;
        // The 0.5 is added for negative phases too and the sum is cut toward zero, so they do not
        // round like positive ones: -25 + 0.5 becomes -24, while 25 + 0.5 becomes 25.
        const double o = std::trunc(static_cast<double>(t) * p + 0.5);
        // Reduced while still a double. A phase such as FLT_MAX gives an offset far beyond
        // int64_t, and converting that directly would be undefined. The result lies strictly
        // between -t and t.
        const auto o_in_cycle = static_cast<int64_t>(std::fmod(o, static_cast<double>(t)));
        // The sum can be negative or reach past the end of the cycle, so it is wrapped once more.
        // It goes into a local, not the member: a phase shifts this one sample and does not
        // accumulate in the oscillator.
        const int64_t position = FloorMod(m_position + o_in_cycle, t);
        const double w = ReferenceWave(wave, position, t, m_table_length);
        // The wave, depth and offset are combined in double and rounded to float once, after the
        // multiplication by the input.
        return static_cast<float>((w * x.depth + x.offset) * x.in);
    }

    // Does not reset anything first, so successive calls on one object continue the same
    // oscillation, just as successive process calls do.
    std::vector<float> Run(const std::vector<Frame> &frames, int16_t wave, int16_t scale)
    {
        std::vector<float> out;
        for (const Frame &frame : frames)
            out.push_back(Step(frame, wave, scale));
        return out;
    }

private:
    int64_t m_samples_per_second;
    int64_t m_table_length;
    // -1 while idle or before the first running sample; otherwise at least 1.
    int64_t m_period = -1;
    // Position of the last sample rendered, before its phase was added. Starting at -1 makes the
    // first running sample land on 0.
    int64_t m_position = -1;
};

// ---- Modulated inputs ------------------------------------------------------

class Lcg {
public:
    explicit Lcg(uint32_t seed) : m_state(seed) {}
    // Uniform in [0, 1).
    double Next()
    {
        // Unsigned arithmetic wraps modulo 2^32 by definition, so a given seed yields the same
        // sequence on every platform.
        m_state = m_state * 1664525u + 1013904223u;
        // Keeps the upper 24 bits and divides by 2^24, so the largest result is 16777215 /
        // 16777216. Being below 1, it can be multiplied by an array length and cut to an index
        // without running past the end.
        return (m_state >> 8) / 16777216.0;
    }
    double Between(double low, double high) { return low + (high - low) * Next(); }

private:
    uint32_t m_state;
};

const double TWO_PI = 6.283185307179586;

// Frequency in cycles per second for sample i: steady, modulated at audio
// rate, hovering around the idle threshold, far above twice the sample rate,
// jumping, slow and back.
double ModulatedHz(int32_t i, Lcg &rng)
{
    // The index expression below multiplies by 8, the number of entries here; change both
    // together. At this threshold 0.05, 0, -3 and NaN idle while 0.5, 2 and 0.1000001 run, so the
    // segment keeps starting and stopping the oscillator.
    static const double AROUND_THRESHOLD[] = {0.05, 0.5, 0.0, -3.0, NAN_F, 0.1, 2.0, 0.1000001};
    // Eight segments of 400 samples make a round of 3200, the length the tests render, so one run
    // passes through each segment once.
    switch ((i / 400) % 8) {
    case 0:
    case 7:
        return 441.0;
    case 1:
        return 300.0 + 250.0 * std::sin(TWO_PI * i / 97.0);
    case 2:
        return AROUND_THRESHOLD[static_cast<int>(rng.Next() * 8)];
    case 3:
        // The number of draws depends on the branch taken, so adding or removing a draw here
        // shifts every later frame of the sequence. The range starts above 88200, twice the usual
        // 44100, and so holds the cycle at one sample there.
        return rng.Next() < 0.1 ? INF_F : rng.Between(9.0e4, 1.0e6);
    case 4:
        return rng.Between(1.0, 20000.0);
    case 5:
        // Sweeps from 0.2 to just under 2 cycles per second, where cycles are tens of thousands of
        // samples long and their length changes from sample to sample.
        return 0.2 + 1.8 * (i % 400) / 400.0;
    default:
        return 5000.0 + 4000.0 * std::sin(TWO_PI * i / 31.0);
    }
}

// Phase samples: mostly swinging through negative and positive values, now
// and then far out of range or not a number.
float ModulatedPhase(int32_t i, Lcg &rng)
{
    // Ten entries, matching the factor 10 in the index expression below. The values mix plain
    // wraps, offsets too large for an integer, infinities and NaN.
    static const float ODD[] = {-9.0f,   1.0e12f, -1.0e12f, INF_F,   -INF_F,
                                NAN_F,   FLT_MAX, -FLT_MAX, 3.6e9f, -77.7f};
    // The first segment has no phase at all, so a mismatch there points at the frequency or the
    // position and not at the phase rule.
    if ((i / 400) % 8 == 0)
        return 0.0f;
    if (rng.Next() < 0.03)
        return ODD[static_cast<int>(rng.Next() * 10)];
    // A swing of 40 either way is a little more than one cycle, as 36 is a full cycle, so ordinary
    // modulation crosses the wrap in both directions.
    return static_cast<float>(40.0 * std::sin(TWO_PI * i / 53.0));
}

std::vector<Frame> ModulatedFrames(int32_t count, int16_t scale)
{
    // Divides out what the module will multiply by, so both scales aim at the same cycles per
    // second: 441 becomes 44.1 here in the Hz scale and 0.0441 in the kHz scale.
    const double unit = scale == 0 ? 10.0 : 10000.0;
    // The seed is fixed and the generator local, so equal arguments give equal frames. Tests rely
    // on this when they render one input through several instances. Reordering the draws in the
    // loop below would change the whole sequence.
    Lcg rng(20240601u);
    std::vector<Frame> frames(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        Frame &frame = frames[static_cast<size_t>(i)];
        frame.freq = static_cast<float>(ModulatedHz(i, rng) / unit);
        frame.phase = ModulatedPhase(i, rng);
        frame.in = static_cast<float>(rng.Between(-2.0, 2.0));
        frame.depth = static_cast<float>(rng.Between(-1.5, 1.5));
        frame.offset = static_cast<float>(rng.Between(-1.0, 1.0));
    }
    return frames;
}

// ---- Driving the module ----------------------------------------------------

std::unique_ptr<V2Instance> CreateLfo()
{
    std::string error;
    auto lfo = V2Instance::Create(LfoLibrary(), {}, &error);
    if (!lfo)
        ADD_FAILURE() << error;
    return lfo;
}

// Must be larger than the modulated run below: the block split test reads the output sample just
// after it to see that nothing was written there.
constexpr int32_t BLOCK = 4096;
constexpr int32_t MODULATED_SAMPLES = 3200;

std::unique_ptr<V2Instance> OpenLfo(float sample_rate = 44100.0f)
{
    return test_modules::OpenLfo({sample_rate, BLOCK});
}

// Sets both choices together before rendering, so a test does not depend on what the plugs held
// before.
void SetChoices(V2Instance &lfo, int16_t wave, int16_t scale)
{
    lfo.SetListValue(WAVE, wave);
    lfo.SetListValue(FREQ_SCALE, scale);
}

// Spreads the frames over the five input buffers, one buffer per field. The start plus the number
// of frames must stay within the block size the instance was given.
void WriteFrames(V2Instance &lfo, const std::vector<Frame> &frames, int32_t start = 0)
{
    for (size_t i = 0; i < frames.size(); ++i) {
        const size_t s = static_cast<size_t>(start) + i;
        lfo.Buffer(IN)[s] = frames[i].in;
        lfo.Buffer(DEPTH)[s] = frames[i].depth;
        lfo.Buffer(OFFSET)[s] = frames[i].offset;
        lfo.Buffer(FREQ)[s] = frames[i].freq;
        lfo.Buffer(PHASE)[s] = frames[i].phase;
    }
}

// Writes the frames into the buffers from `start` on, runs one process call
// over them and answers what it wrote.
std::vector<float> RunFrames(V2Instance &lfo, const std::vector<Frame> &frames, int32_t start = 0)
{
    // Buffers may be reused from index 0 for successive calls. The oscillator's position lives in
    // the instance, so it carries on from the previous call whatever the start index is.
    WriteFrames(lfo, frames, start);
    lfo.ProcessPiece(start, static_cast<int32_t>(frames.size()));
    const float *out = lfo.Buffer(OUT) + start;
    // Copied out, so a later call that writes the same buffer leaves the returned samples as they
    // were.
    return std::vector<float>(out, out + frames.size());
}

std::vector<float> RunConstant(V2Instance &lfo, const Frame &frame, int32_t count)
{
    return RunFrames(lfo, std::vector<Frame>(static_cast<size_t>(count), frame));
}

std::vector<Frame> Repeat(const Frame &frame, int32_t count)
{
    return std::vector<Frame>(static_cast<size_t>(count), frame);
}

// The first argument is taken by value and extended, so calls can be nested to build longer
// sequences.
std::vector<Frame> Concat(std::vector<Frame> a, const std::vector<Frame> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    // getline drops the newline and yields no extra empty line after a final one. Text ending in a
    // newline therefore gives exactly its written lines, and empty text gives none.
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

// Counts lines containing the marker, so two markers on one line would count once.
int CountFailedChecks(const std::string &captured)
{
    int count = 0;
    for (const std::string &line : Lines(captured))
        if (line.find("failed check:") != std::string::npos)
            ++count;
    return count;
}

// ---- Module description and creation -------------------------------------

TEST(LfoLibrary, ModulePropertiesForIndexZero)
{
    se2::ModuleInfo info;
    std::memset(&info, 0xA5, sizeof info);
    const int32_t untouched_word = info.unused_12;

    ASSERT_EQ(LfoLibrary().GetModuleProperties(0, &info), 1);
    EXPECT_EQ(info.interface_version, 2050);
    EXPECT_EQ(info.unused_12, untouched_word);
    EXPECT_EQ(info.unused_16, untouched_word);
    EXPECT_STREQ(info.name, "Undulo");
    EXPECT_STREQ(info.unique_id, "ZEM Undulo");
}

TEST(LfoLibrary, OtherIndicesWriteOnlyTheInterfaceVersion)
{
    for (int32_t index : {1, 2, -1, INT32_MAX, INT32_MIN}) {
        SCOPED_TRACE(index);
        se2::ModuleInfo info;
        std::memset(&info, 0x5C, sizeof info);
        se2::ModuleInfo before = info;
        EXPECT_EQ(LfoLibrary().GetModuleProperties(index, &info), 0);
        EXPECT_EQ(info.interface_version, 2050);
        before.interface_version = 2050;
        EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
    }
}

TEST(LfoLibrary, AboutTextLinesAndFormat)
{
    se2::ModuleInfo info{};
    ASSERT_EQ(LfoLibrary().GetModuleProperties(0, &info), 1);
    ASSERT_NE(info.about_text, nullptr);
    const std::string about = info.about_text;

    ASSERT_FALSE(about.empty());
    EXPECT_EQ(about.back(), '\n');
    EXPECT_EQ(about.find("\r"), std::string::npos);
    const std::vector<std::string> lines = Lines(about);
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i + 1) + ": \"" + lines[i] + "\"");
        if (lines[i].empty())
            continue;
        ASSERT_GE(lines[i].size(), 2u);
        EXPECT_EQ(lines[i].back(), ' ');
        EXPECT_NE(lines[i][lines[i].size() - 2], ' ');
    }

    // The first line, then credit lines of the maker's choosing up to an
    // empty line, then the fixed text.
    const std::vector<std::string> fixed_tail = {
        "See also SynthEdit's Oscillator module ",
        "",
        "Generates LFO using choice of waveforms. FREQ input may ",
        "itself be modulated by (eg) another Undulo without zippering ",
        "problems. Likewise for PHASE input. You can make a FM or PM ",
        "synth by applying frequency (eg from MIDItoCV) to an Undulo ",
        "and a multiple of this frequency to another Undulo which ",
        "itself modulates the FREQ or PHASE input of the first. ",
        "OK, it's not really a L(low) F(requency) O(scillator) then... ",
        "",
        "For a tremolo effect, set the OFFSET to 1, DEPTH to 1, ",
        "FREQ in the 0.1 to 10 Hz range, and apply the Undulo to ",
        "the gain of an audio signal, OR, simply apply the audio ",
        "signal to the Undulo's optional IN pin. ",
        "",
        "For a stereo chorus/flanger, use two Undulo filters on two ",
        "delay filters, with OFFSET=delay, DEPTH=delay variation. Adjust ",
        "the PHASE of the Undulo's differently so each Undulo is ",
        "at a different point in the LFO and mix the delay outputs ",
        "in with the signal to obtain L and R stereo outputs. ",
    };
    ASSERT_GE(lines.size(), fixed_tail.size() + 3);
    EXPECT_EQ(lines.front(), "Undulo v.1.0 ");
    const size_t credits_end = lines.size() - fixed_tail.size() - 1;
    EXPECT_EQ(lines[credits_end], "");
    for (size_t i = 1; i < credits_end; ++i)
        EXPECT_FALSE(lines[i].empty()) << "credit line " << i + 1;
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(credits_end) + 1,
                                       lines.end()),
              fixed_tail);
}

TEST(LfoLibrary, MakeModuleCreatesOnlyIndexZeroTypeOne)
{
    struct Refused {
        int32_t index;
        int32_t type;
    };
    for (const Refused &refused : {Refused{0, 2}, Refused{1, 1}, Refused{-1, 1}, Refused{0, 0},
                                   Refused{0, -1}, Refused{1, 0}, Refused{INT32_MIN, 1}}) {
        SCOPED_TRACE(std::to_string(refused.index) + ", " + std::to_string(refused.type));
        EXPECT_EQ(LfoLibrary().MakeModule(refused.index, refused.type, nullptr, nullptr), nullptr);
    }

    int host_marker = 0;
    se2::HostModuleRecord *record = LfoLibrary().MakeModule(0, 1, nullptr, &host_marker);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->magic, 0x5345507Bu);
    EXPECT_EQ(record->one, 1);
    EXPECT_EQ(record->host_handle, &host_marker);
    EXPECT_NE(record->object, nullptr);
    EXPECT_NE(record->process, nullptr);
    EXPECT_EQ(record->dispatcher(record, se2::MODOP_CLOSE, 0, 0, 0, 0.0f), 1);
}

// ---- The plug table --------------------------------------------------------

TEST(LfoPlugs, DescriptionsWriteOnlyTheirFields)
{
    struct Expected {
        const char *name;
        int32_t direction;
        int32_t datatype;
        const char *default_value; // null: not written
        const char *range_text;    // null: not written
    };
    const Expected table[PLUG_COUNT] = {
        {"In", se2::DIR_IN, se2::DT_FSAMPLE, "10", nullptr},
        {"Depth", se2::DIR_IN, se2::DT_FSAMPLE, "5", "10,0,10,0"},
        {"Offset", se2::DIR_IN, se2::DT_FSAMPLE, "0", "10,0,10,0"},
        {"Freq", se2::DIR_IN, se2::DT_FSAMPLE, ".001", "20,.0001,20,.0001"},
        {"Phase", se2::DIR_IN, se2::DT_FSAMPLE, "0", "360,0,360,0"},
        {"Wave", se2::DIR_IN, se2::DT_LIST, "0", "sine=0,triangle=1,square=2"},
        {"Out", se2::DIR_OUT, se2::DT_FSAMPLE, nullptr, nullptr},
        {"Freq scale", se2::DIR_SETTING, se2::DT_LIST, "0", "Hz=0,kHz=1"},
    };
    static const char MARKER_TEXT[] = "left by the caller";

    auto lfo = CreateLfo();
    ASSERT_TRUE(lfo);
    std::set<void *> variables;
    for (int32_t i = 0; i < PLUG_COUNT; ++i) {
        SCOPED_TRACE(table[i].name);
        se2::PlugDescription description;
        std::memset(&description, 0x6B, sizeof description);
        const int32_t marker_word = description.flags;
        description.default_value = MARKER_TEXT;
        description.range_text = MARKER_TEXT;

        ASSERT_EQ(lfo->Dispatch(se2::MODOP_GET_PIN_PROPERTIES, i, 0,
                                reinterpret_cast<intptr_t>(&description), 0.0f),
                  1);
        EXPECT_STREQ(description.name, table[i].name);
        EXPECT_EQ(description.direction, table[i].direction);
        EXPECT_EQ(description.datatype, table[i].datatype);
        if (table[i].default_value)
            EXPECT_STREQ(description.default_value, table[i].default_value);
        else
            EXPECT_EQ(description.default_value, MARKER_TEXT);
        if (table[i].range_text)
            EXPECT_STREQ(description.range_text, table[i].range_text);
        else
            EXPECT_EQ(description.range_text, MARKER_TEXT);
        EXPECT_EQ(description.flags, marker_word);
        EXPECT_EQ(description.reserved_28, marker_word);
        EXPECT_NE(description.variable, nullptr);
        variables.insert(description.variable);
    }
    EXPECT_EQ(variables.size(), static_cast<size_t>(PLUG_COUNT)) << "one variable per plug";
    // The numbers every test drives the plugs by, through the names checked above.
    const std::pair<int32_t, const char *> numbered[] = {
        {IN, "In"},       {DEPTH, "Depth"}, {OFFSET, "Offset"}, {FREQ, "Freq"},
        {PHASE, "Phase"}, {WAVE, "Wave"},   {OUT, "Out"},       {FREQ_SCALE, "Freq scale"}};
    for (const auto &[number, name] : numbered)
        EXPECT_STREQ(table[number].name, name);
}

TEST(LfoPlugs, IndicesOutsideTheTableAnswerNoAndWriteNothing)
{
    auto lfo = CreateLfo();
    ASSERT_TRUE(lfo);
    // Starts with 8, the first index past the table, and includes the extremes, where a signed
    // comparison or an index calculation would go wrong first.
    for (int32_t index : {8, -1, 9, 100, INT32_MAX, INT32_MIN}) {
        SCOPED_TRACE(index);
        se2::PlugDescription description;
        std::memset(&description, 0x3E, sizeof description);
        const se2::PlugDescription before = description;
        EXPECT_EQ(lfo->Dispatch(se2::MODOP_GET_PIN_PROPERTIES, index, 0,
                                reinterpret_cast<intptr_t>(&description), 0.0f),
                  0);
        EXPECT_EQ(std::memcmp(&description, &before, sizeof description), 0);
    }
}

// ---- Open ------------------------------------------------------------------

TEST(LfoOpen, RequestsInstallPinsAndAnnounceTheOutputStreaming)
{
    auto lfo = CreateLfo();
    ASSERT_TRUE(lfo);
    // Kept to show that opening swaps the process function in the record, which is what the first
    // expected request announces to the host.
    const se2::SE2ProcessFn before_open = lfo->Record()->process;
    // An arbitrary clock value that must come back as the pointer argument of the status request,
    // proving that the module passes on the clock it asked for.
    lfo->SetClock(777);
    // Discards whatever creation asked of the host, so the list below covers the open call alone.
    lfo->ClearRequests();
    lfo->Open();

    struct Request {
        int32_t opcode, index, value;
        intptr_t ptr;
    };
    const std::vector<Request> expected = {
        {se2::HOSTOP_SET_PROCESS_FUNCTION, 0, 0, 0},
        {se2::HOSTOP_GET_PIN_COUNT, 0, 0, 0},
        {se2::HOSTOP_GET_SAMPLE_CLOCK, 0, 0, 0},
        {se2::HOSTOP_SET_PIN_STATUS, OUT, se2::PIN_STATE_STREAMING, 777},
    };
    const std::vector<HostRequestRecord> &requests = lfo->Requests();
    ASSERT_EQ(requests.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(requests[i].opcode, expected[i].opcode);
        EXPECT_EQ(requests[i].index, expected[i].index);
        EXPECT_EQ(requests[i].value, expected[i].value);
        EXPECT_EQ(requests[i].ptr, expected[i].ptr);
        EXPECT_EQ(requests[i].opt, 0.0f);
    }
    EXPECT_NE(lfo->Record()->process, before_open);
    EXPECT_EQ(lfo->AnnouncedState(OUT), se2::PIN_STATE_STREAMING);
}

TEST(LfoOpen, HostPinCountDecidesWhetherTheOutputIsAnnounced)
{
    struct Case {
        int32_t pins;
        bool announced;
    };
    // "Out" has index 6, so 7 pins is the smallest count that includes it; the cases sit on both
    // sides of that edge.
    for (const Case &c : {Case{0, false}, Case{5, false}, Case{6, false}, Case{7, true},
                          Case{8, true}, Case{10, true}}) {
        SCOPED_TRACE("host pins " + std::to_string(c.pins));
        auto lfo = CreateLfo();
        ASSERT_TRUE(lfo);
        lfo->SetBlockSize(64);
        lfo->SetPinCount(c.pins);
        // Captured around the open call alone, so the number of failed checks counted below
        // belongs to it: one when the output has no pin, none otherwise.
        testing::internal::CaptureStderr();
        lfo->Open();
        const std::string diagnostics = testing::internal::GetCapturedStderr();

        EXPECT_EQ(lfo->RequestsWith(se2::HOSTOP_SET_PIN_STATUS).size(), c.announced ? 1u : 0u);
        EXPECT_EQ(CountFailedChecks(diagnostics), c.announced ? 0 : 1) << diagnostics;
        // Without a pin for "Out" the host hands over no output buffer, and
        // the module writes nowhere; with one it runs.
        SetChoices(*lfo, SQUARE, HZ);
        // Fills the sample inputs the host has pins for; indices from 5 up are not sample inputs.
        // With everything but the frequency at 1, the square gives (1 x 1 + 1) x 1 = 2. The phase
        // of 1 moves it to position 3 of 100, still in the +1 half.
        for (int32_t pin = 0; pin < std::min(c.pins, 5); ++pin)
            lfo->FillInput(pin, pin == FREQ ? 44.1f : 1.0f);
        lfo->ProcessPiece(0, 64);
        if (c.announced) {
            EXPECT_EQ(lfo->Buffer(OUT)[0], 2.0f);
        }
    }
}

TEST(LfoOpen, ProcessBeforeOpenWritesNothing)
{
    auto lfo = CreateLfo();
    ASSERT_TRUE(lfo);
    lfo->SetBlockSize(64);
    // The instance already has a process function before it is opened, so calling it is legal; the
    // marker shows that it leaves the output alone.
    std::fill(lfo->Buffer(OUT), lfo->Buffer(OUT) + 64, UNTOUCHED);
    lfo->ProcessPiece(0, 64);
    EXPECT_EQ(lfo->Buffer(OUT)[0], UNTOUCHED);
    EXPECT_EQ(lfo->Buffer(OUT)[63], UNTOUCHED);
}

// The host writes every buffer address but one before the module opens: that
// buffer member starts out empty, and the call writes nothing.
TEST(LfoOpen, ABufferTheHostNeverWroteIsNotUsed)
{
    for (int32_t never_written : {IN, DEPTH, OFFSET, FREQ, PHASE}) {
        SCOPED_TRACE("plug " + std::to_string(never_written));
        auto lfo = CreateLfo();
        ASSERT_TRUE(lfo);
        lfo->SetBlockSize(64);
        const std::vector<PlugInfo> plugs = lfo->Plugs();
        for (const PlugInfo &plug : plugs) {
            // List plugs are passed over because their variable holds a number, while that of a
            // sample plug holds the buffer's address, which is what gets stored here.
            if (plug.datatype != se2::DT_FSAMPLE || plug.index == never_written)
                continue;
            float *buffer = lfo->Buffer(plug.index);
            std::memcpy(plug.variable, &buffer, sizeof buffer);
            // The inputs would make the oscillator run and give values other than the marker, so
            // an unchanged output cannot come from idling or silence.
            std::fill(buffer, buffer + 64, plug.index == FREQ ? 44.1f : 1.0f);
        }
        float *out = lfo->Buffer(OUT);
        std::fill(out, out + 64, UNTOUCHED);
        lfo->Dispatch(se2::MODOP_OPEN, 0, 0, 0, 0.0f);
        lfo->ProcessPiece(0, 64);
        EXPECT_EQ(out[0], UNTOUCHED);
        EXPECT_EQ(out[63], UNTOUCHED);
    }
}

TEST(LfoOpen, AMissingBufferMeansTheCallWritesNothing)
{
    for (int32_t missing : {IN, DEPTH, OFFSET, FREQ, PHASE, OUT}) {
        SCOPED_TRACE("missing plug " + std::to_string(missing));
        auto lfo = OpenLfo();
        ASSERT_TRUE(lfo);
        SetChoices(*lfo, SQUARE, HZ);
        float *out = lfo->Buffer(OUT);
        std::fill(out, out + BLOCK, UNTOUCHED);
        float *const no_buffer = nullptr;
        // Cleared after opening, so a check made just at open would not notice it. The memcpy
        // writes an empty address into the module's own pointer. Indexing the plug list by plug
        // number relies on the list being in index order.
        std::memcpy(lfo->Plugs()[static_cast<size_t>(missing)].variable, &no_buffer,
                    sizeof no_buffer);
        lfo->FillInput(FREQ, 44.1f);
        lfo->ProcessPiece(0, 256);
        EXPECT_EQ(out[0], UNTOUCHED);
        EXPECT_EQ(out[255], UNTOUCHED);
    }
}

// A second open rebuilds the table at the rate then set; leak checking in the
// sanitizer build shows the first table released.
TEST(LfoOpen, SecondOpenStartsAfresh)
{
    auto lfo = OpenLfo(44100.0f);
    ASSERT_TRUE(lfo);
    SetChoices(*lfo, SQUARE, HZ);
    // Leaves the oscillator part way through its cycle so that a missing reset would show. Carried
    // over, the next sample would be 30 / 100 x 50 + 0.5 = 15 of 50, and the square would fall at
    // sample 10 instead of 25.
    RunConstant(*lfo, AtFreq(44.1f), 30);
    lfo->SetSampleRate(22050.0f);
    lfo->Dispatch(se2::MODOP_OPEN, 0, 0, 0, 0.0f);

    // 441 cycles per second at 22050 samples per second: 50 samples a cycle,
    // from the start of the cycle.
    const std::vector<float> out = RunConstant(*lfo, AtFreq(44.1f), 51);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[24], 1.0f);
    EXPECT_EQ(out[25], -1.0f);
    EXPECT_EQ(out[49], -1.0f);
    EXPECT_EQ(out[50], 1.0f);

    // Its sine table is the one for 22050 samples per second.
    lfo->Dispatch(se2::MODOP_OPEN, 0, 0, 0, 0.0f);
    SetChoices(*lfo, SINE, HZ);
    const std::vector<Frame> frames = ModulatedFrames(MODULATED_SAMPLES, HZ);
    ExpectSameSamples(RunFrames(*lfo, frames), ReferenceLfo(22050).Run(frames, SINE, HZ));
}

// ---- Sample rate -----------------------------------------------------------

// Where the square first returns to +1: the cycle length.
int32_t SquarePeriod(const std::vector<float> &out)
{
    // The leading +1 samples are skipped until the square has fallen once; the next non-negative
    // sample starts the second cycle, and its index is the length. The run must start at the
    // beginning of a cycle. Answers -1 if no full cycle fits.
    bool fell = false;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] < 0.0f)
            fell = true;
        else if (fell)
            return static_cast<int32_t>(i);
    }
    return -1;
}

TEST(LfoSampleRate, ReadOnlyAtOpen)
{
    struct Case {
        float rate_at_open;
        float rate_after_open; // 0: none sent
        float freq;
        int32_t period;
    };
    for (const Case &c : {Case{44100.0f, 0.0f, 44.1f, 100}, Case{44100.0f, 22050.0f, 44.1f, 100},
                          Case{22050.0f, 96000.0f, 44.1f, 50}, Case{48000.0f, 0.0f, 48.0f, 100},
                          Case{44100.9f, 0.0f, 44.1f, 100}}) {
        SCOPED_TRACE(std::to_string(c.rate_at_open) + " then " +
                     std::to_string(c.rate_after_open));
        auto lfo = OpenLfo(c.rate_at_open);
        ASSERT_TRUE(lfo);
        if (c.rate_after_open != 0.0f)
            lfo->SetSampleRate(c.rate_after_open);
        SetChoices(*lfo, SQUARE, HZ);
        // Three cycles are rendered so that a length up to three times the expected one is still
        // reported as a number, which tells more than -1.
        EXPECT_EQ(SquarePeriod(RunConstant(*lfo, AtFreq(c.freq), 3 * c.period)), c.period);
    }
}

// No usable sine table at such rates: the module stays up, the sine gives 0
// and the other shapes still give their values.
TEST(LfoSampleRate, RatesWithoutATable)
{
    for (float rate : {0.0f, 0.5f, -44100.0f, NAN_F, INF_F, -INF_F, 1.0e9f, FLT_MAX}) {
        SCOPED_TRACE(rate);
        auto lfo = OpenLfo(rate);
        ASSERT_TRUE(lfo);
        // 441 cycles per second is above the idle threshold whatever the sample rate, so the
        // module runs and does not merely give its idle output. A sine of 0 then leaves (0 x 1 +
        // 0.25) x 2 = 0.5.
        Frame frame = AtFreq(44.1f, 3.0f);
        frame.in = 2.0f;
        frame.depth = 1.0f;
        frame.offset = 0.25f;

        SetChoices(*lfo, SINE, HZ);
        for (float sample : RunConstant(*lfo, frame, 200))
            ASSERT_EQ(sample, 0.5f);
        SetChoices(*lfo, SQUARE, HZ);
        // (1 + 0.25) x 2 is 2.5 and (-1 + 0.25) x 2 is -1.5. Either is accepted, since the place
        // in the cycle is not fixed at these rates; the triangle below must stay between the same
        // two values.
        for (float sample : RunConstant(*lfo, frame, 200))
            ASSERT_TRUE(sample == 2.5f || sample == -1.5f) << sample;
        SetChoices(*lfo, TRIANGLE, KHZ);
        for (float sample : RunConstant(*lfo, frame, 200))
            ASSERT_TRUE(sample >= -1.5f && sample <= 2.5f) << sample;
    }
}

// ---- Waveforms: the documented examples -----------------------------------

struct WaveCase {
    const char *what;
    int16_t wave;
    int16_t scale;
    Frame frame;
    std::vector<float> expected; // the first outputs after open
};

TEST(LfoWaves, DocumentedExamples)
{
    const float t8 = 551.25f;  // 5512.5 cycles per second: 8 samples at 44100
    const float t5 = 882.0f;   // 8820 cycles per second: 5 samples
    const float t100 = 44.1f;  // 441 cycles per second: 100 samples
    const std::vector<float> triangle8 = {0, 0.5f, 1, 0.5f, 0, -0.5f, -1, -0.5f, 0, 0.5f};
    const std::vector<float> square5 = {1, 1, 1, -1, -1, 1, 1, 1, -1, -1};
    // Fifty samples at +1 and fifty at -1, then one more at +1 to show the wrap into the second
    // cycle.
    std::vector<float> square100(50, 1.0f);
    square100.resize(100, -1.0f);
    square100.push_back(1.0f);
    // The +1 part gives (0.5 + 0.25) x 3 = 2.25 and the -1 part (-0.5 + 0.25) x 3 = -0.75.
    Frame scaled = AtFreq(t5);
    scaled.in = 3.0f;
    scaled.depth = 0.5f;
    scaled.offset = 0.25f;
    Frame no_shape = AtFreq(t100);
    no_shape.in = 3.0f;
    no_shape.offset = 0.25f;

    const WaveCase cases[] = {
        {"triangle, t = 8", TRIANGLE, HZ, AtFreq(t8), triangle8},
        {"square, t = 5: the +1 part is a sample longer", SQUARE, HZ, AtFreq(t5), square5},
        {"kHz scale", SQUARE, KHZ, AtFreq(0.882f), square5},
        {"any non-zero scale is kHz", SQUARE, 7, AtFreq(0.882f), square5},
        {"negative scale is kHz", SQUARE, -1, AtFreq(0.882f), square5},
        {"first sample at phase 0: sine table entry 0", SINE, HZ, AtFreq(t100), {0.0f}},
        {"t = 100 at 441 cycles per second", SQUARE, HZ, AtFreq(t100), square100},
        {"phase 9 with t = 100: a quarter cycle on", TRIANGLE, HZ, AtFreq(t100, 9.0f),
         {1.0f, 2.0f - static_cast<float>(4.0 * 26 / 100), 2.0f - static_cast<float>(4.0 * 27 / 100)}},
        {"phase 18 with t = 100: sine table entry 220500 = sin(3.1415926)", SINE, HZ,
         AtFreq(t100, 18.0f), {static_cast<float>(std::sin(3.1415926))}},
        {"Wave 3: offset x in", NO_SHAPE, HZ, no_shape, {0.75f, 0.75f, 0.75f, 0.75f}},
        {"Wave -1: offset x in", -1, HZ, no_shape, {0.75f, 0.75f}},
        {"depth and offset scale the wave, in multiplies it", SQUARE, HZ, scaled,
         {2.25f, 2.25f, 2.25f, -0.75f, -0.75f, 2.25f}},
    };
    for (const WaveCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A new instance for each case, because the expected values count from position 0.
        auto lfo = OpenLfo();
        ASSERT_TRUE(lfo);
        SetChoices(*lfo, c.wave, c.scale);
        ExpectSameSamples(RunConstant(*lfo, c.frame, static_cast<int32_t>(c.expected.size())),
                          c.expected);
    }
}

// Sequences of inputs, each checked at chosen samples.
struct SequenceCase {
    const char *what;
    int16_t wave;
    std::vector<Frame> frames;
    std::vector<std::pair<size_t, float>> expected; // sample index, value
};

TEST(LfoWaves, DocumentedSequences)
{
    const Frame t100 = AtFreq(44.1f);
    const Frame t50 = AtFreq(88.2f);
    // While idling this frame gives 3 x 0.5 = 1.5, a value the bare triangle cannot reach, so idle
    // samples stand out in the sequence.
    Frame idle = AtFreq(0.0f);
    idle.in = 3.0f;
    idle.offset = 0.5f;
    // In the square case position 48 advances to 49, and 49 / 100 x 50 + 0.5 is 25 of 50, the
    // first position of the -1 half. A restart or a kept position 48 would give other signs or
    // places.
    const SequenceCase cases[] = {
        // Position 40 before the change: 41, then 41 / 100 x 50 + 0.5 = 21.
        {"cycle length 100 -> 50 at position 40 goes on at 21 of 50", TRIANGLE,
         Concat(Repeat(t100, 41), Repeat(t50, 2)),
         {{40, 2.0f - static_cast<float>(4.0 * 40 / 100)},
          {41, 2.0f - static_cast<float>(4.0 * 21 / 50)},
          {42, 2.0f - static_cast<float>(4.0 * 22 / 50)}}},
        {"running again after idling starts at position 0", TRIANGLE,
         Concat(Concat(Repeat(t100, 3), Repeat(idle, 2)), Repeat(t100, 2)),
         {{0, 0.0f},
          {1, static_cast<float>(0.04)},
          {2, static_cast<float>(0.08)},
          {3, 1.5f},
          {4, 1.5f},
          {5, 0.0f},
          {6, static_cast<float>(0.04)}}},
        {"the square keeps its place through a rescale", SQUARE,
         Concat(Repeat(t100, 49), Repeat(t50, 2)), {{48, 1.0f}, {49, -1.0f}, {50, -1.0f}}},
    };
    for (const SequenceCase &c : cases) {
        SCOPED_TRACE(c.what);
        auto lfo = OpenLfo();
        ASSERT_TRUE(lfo);
        SetChoices(*lfo, c.wave, HZ);
        const std::vector<float> out = RunFrames(*lfo, c.frames);
        for (const auto &[index, value] : c.expected)
            EXPECT_EQ(Bits(out[index]), Bits(value)) << "sample " << index << ": " << out[index]
                                                     << ", expected " << value;
    }
}

// The frequency is a 32-bit float compared with the double 0.1; the boundary
// is shown with the two adjacent "Freq" samples around it.
TEST(LfoWaves, IdleThreshold)
{
    // As a float, 0.1 is slightly larger than the double 0.1, so a frequency of exactly this value
    // would run. The largest idling frequency is the float just below it.
    const float threshold_float = 0.1f;
    const float below_threshold_float = std::nextafter(threshold_float, 0.0f);
    for (int16_t scale : {HZ, KHZ}) {
        SCOPED_TRACE(scale == HZ ? "Hz" : "kHz");
        const float unit = scale == HZ ? 10.0f : 10000.0f;
        const float idling = lfo_threshold::LastIdlingFreqSample(unit);
        const float running = std::nextafter(idling, 1.0f);
        // These two checks verify the sample taken from the header: its product is the last float
        // that idles, and the next sample's product is already beyond 0.1f. The cases below
        // therefore sit directly on both sides of the threshold.
        ASSERT_EQ(unit * idling, below_threshold_float);
        ASSERT_GT(unit * running, threshold_float);

        Frame frame;
        frame.in = 2.0f;
        frame.offset = 0.25f;
        // A running square starts at +1 and gives (1 + 0.25) x 2 = 2.5; idling gives 2 x 0.25 =
        // 0.5.
        for (const auto &[freq, runs] :
             {std::pair<float, bool>{idling, false}, {running, true}, {0.0f, false}}) {
            auto lfo = OpenLfo();
            ASSERT_TRUE(lfo);
            SetChoices(*lfo, SQUARE, scale);
            frame.freq = freq;
            EXPECT_EQ(RunConstant(*lfo, frame, 1)[0], runs ? 2.5f : 0.5f) << freq;
        }
    }
    // The example as written: 0.01 in the Hz scale is just below and idles.
    auto lfo = OpenLfo();
    ASSERT_TRUE(lfo);
    SetChoices(*lfo, SQUARE, HZ);
    // The float nearest 0.01, times 10, lies exactly halfway between two floats. The tie goes to
    // the even one, which is below 0.1.
    Frame frame = AtFreq(0.01f);
    frame.offset = 0.25f;
    EXPECT_EQ(RunConstant(*lfo, frame, 1)[0], 0.25f);
}

// The table has 441000 entries at 44100 samples per second: with a cycle of
// 441000 samples the position is the entry, up to the last one.
TEST(LfoWaves, SineTableEntriesAt44100)
{
    // Ten times this sample is about 0.10000001. Dividing 44100 by it gives about 440999.96, which
    // rounds to the full 441000, so the step from one position to the next is one table entry.
    const float longest_cycle = std::nextafter(0.01f, 1.0f); // just above 0.1 Hz
    struct Case {
        float phase;
        int64_t entry;
        double approximately;
    };
    for (const Case &c : {Case{0.0f, 0, 0.0}, Case{9.0f, 110250, 1.0},
                          Case{18.0f, 220500, 5.358979e-8}, Case{27.0f, 330750, -1.0},
                          // 3.1415926 rather than pi shows here: -1.4248e-5 with pi.
                          Case{35.99992f, 440999, -1.43548e-5}}) {
        SCOPED_TRACE(c.entry);
        auto lfo = OpenLfo();
        ASSERT_TRUE(lfo);
        SetChoices(*lfo, SINE, HZ);
        // The documented rules put this phase at that entry.
        ASSERT_EQ(static_cast<int64_t>(441000.0 * static_cast<float>(c.phase / 36.0) + 0.5),
                  c.entry);
        // One sample is enough: the position is 0 after open, so the phase offset alone selects
        // the table entry.
        const float out = RunConstant(*lfo, AtFreq(longest_cycle, c.phase), 1)[0];
        EXPECT_EQ(out, TableEntry(c.entry, 441000));
        // The equality above relies on this file's own formula, so the value is also held against
        // an independent literal. The tolerance is relative, with a small absolute part for the
        // case where the literal is 0.
        EXPECT_NEAR(out, c.approximately, 1e-10 + 1e-6 * std::fabs(c.approximately));
    }
}

TEST(LfoWaves, DepthOffsetAndInAreCombinedInDoublePrecision)
{
    struct Case {
        const char *what;
        float depth, offset, in;
        float expected; // square at +1
    };
    // In the wide case a float sum would lose the 1 and give 16777216 x 3 = 50331648, so the
    // expected value tells the two precisions apart.
    const Case cases[] = {
        // 2^24 + 1 survives until the product: (16777217 x 3) rounds to 50331652.
        {"wide intermediate", 16777216.0f, 1.0f, 3.0f, 50331652.0f},
        {"plain", 0.5f, 0.25f, 2.0f, 1.5f},
        {"negative depth", -2.0f, 0.5f, 4.0f, -6.0f},
        {"in 0 silences", 5.0f, 3.0f, 0.0f, 0.0f},
        {"depth 0 leaves offset x in", 0.0f, 0.75f, -2.0f, -1.5f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto lfo = OpenLfo();
        ASSERT_TRUE(lfo);
        SetChoices(*lfo, SQUARE, HZ);
        Frame frame = AtFreq(44.1f);
        frame.depth = c.depth;
        frame.offset = c.offset;
        frame.in = c.in;
        EXPECT_EQ(RunConstant(*lfo, frame, 1)[0], c.expected);
    }
}

TEST(LfoWaves, IdleOutputIsInTimesOffset)
{
    for (float freq : {0.0f, -0.0f, -1.0f, -INF_F, NAN_F, 0.01f, 0.005f}) {
        SCOPED_TRACE(freq);
        for (int16_t wave : {SINE, TRIANGLE, SQUARE}) {
            auto lfo = OpenLfo();
            ASSERT_TRUE(lfo);
            SetChoices(*lfo, wave, HZ);
            // Phase and depth are set to values that would change the result if the idle path used
            // them; 3 x 0.5 is left.
            Frame frame = AtFreq(freq, 9.0f);
            frame.in = 3.0f;
            frame.offset = 0.5f;
            frame.depth = 7.0f;
            for (float sample : RunConstant(*lfo, frame, 5))
                EXPECT_EQ(sample, 1.5f);
        }
    }
}

// ---- Inputs the written rules do not survive -------------------------------

// Above twice the sample rate the cycle is held at one sample: position 0
// every time.
TEST(LfoRobustness, FrequenciesAboveTwiceTheSampleRate)
{
    struct Case {
        int16_t wave;
        int16_t scale;
        float freq;
        float expected;
    };
    // 8820 in the Hz scale is exactly twice the rate: 44100 / 88200 + 0.5 is 1, the last frequency
    // that reaches one sample without being raised to it. FLT_MAX in the kHz scale overflows to
    // infinity and ends up at the same length.
    for (const Case &c : {Case{SQUARE, HZ, 8820.0f, 1.0f}, Case{SQUARE, HZ, 8820.1f, 1.0f},
                          Case{SQUARE, HZ, 1.0e6f, 1.0f},
                          Case{TRIANGLE, HZ, 1.0e6f, 0.0f}, Case{SINE, HZ, 1.0e6f, 0.0f},
                          Case{SQUARE, HZ, INF_F, 1.0f}, Case{SQUARE, KHZ, 9.0f, 1.0f},
                          Case{SQUARE, KHZ, FLT_MAX, 1.0f}, Case{TRIANGLE, KHZ, INF_F, 0.0f}}) {
        SCOPED_TRACE(std::to_string(c.wave) + " at " + std::to_string(c.freq));
        auto lfo = OpenLfo();
        ASSERT_TRUE(lfo);
        SetChoices(*lfo, c.wave, c.scale);
        // A phase of 20 is more than half a cycle, yet with a one-sample cycle the offset rounds
        // to 1 and wraps to 0, so it must have no effect.
        Frame frame = AtFreq(c.freq, 20.0f);
        for (float sample : RunConstant(*lfo, frame, 10))
            EXPECT_EQ(sample, c.expected);
    }
    // Up to two thirds of the rate the cycle is 2 samples long and alternates.
    auto lfo = OpenLfo();
    ASSERT_TRUE(lfo);
    SetChoices(*lfo, SQUARE, HZ);
    // 44100 / 29400 is 1.5 and rounds up to a cycle of 2: position 0 gives +1 and position 1 gives
    // -1.
    ExpectSameSamples(RunConstant(*lfo, AtFreq(2940.0f), 4), {1, -1, 1, -1});
}

TEST(LfoRobustness, PhaseOutsideTheCycle)
{
    const float t8 = 551.25f;
    const float t100 = 44.1f;
    const std::vector<float> triangle8 = {0, 0.5f, 1, 0.5f, 0, -0.5f, -1, -0.5f};
    struct Case {
        const char *what;
        float freq;
        float phase;
        std::vector<float> expected; // empty: the reference oscillator
    };
    const Case cases[] = {
        // -9 / 36 x 100 + 0.5 = -24.5, truncated -24: position 76.
        {"phase -9 wraps to position 76", t100, -9.0f,
         {static_cast<float>(4.0 * 76 / 100) - 4.0f, static_cast<float>(4.0 * 77 / 100) - 4.0f}},
        // -8 + 0.5 truncates toward zero to -7: one sample on.
        {"phase -36 with t = 8", t8, -36.0f, {0.5f, 1, 0.5f, 0, -0.5f, -1, -0.5f, 0}},
        // -10 + 0.5 truncates to -9: one sample back.
        {"phase -45 with t = 8", t8, -45.0f, {-0.5f, 0, 0.5f, 1, 0.5f, 0, -0.5f, -1}},
        {"not a number counts as 0", t8, NAN_F, triangle8},
        {"infinity counts as 0", t8, INF_F, triangle8},
        {"minus infinity counts as 0", t8, -INF_F, triangle8},
        // Multiples of 2^11 and more: whole cycles of 8 samples.
        {"1e12: whole cycles", t8, 1.0e12f, triangle8},
        {"-1e12", t8, -1.0e12f, {}},
        {"largest float", t8, FLT_MAX, triangle8},
        {"3.6e9 at t = 100", t100, 3.6e9f, {}},
        {"-7.77e10 at t = 100", t100, -7.77e10f, {}},
        {"-1e9 at t = 5", 882.0f, -1.0e9f, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (int16_t wave : {SINE, TRIANGLE, SQUARE}) {
            // The literal sequences describe the triangle, so the other shapes are skipped there.
            // Cases without literals run all three shapes against the reference.
            if (!c.expected.empty() && wave != TRIANGLE)
                continue;
            SCOPED_TRACE(wave);
            auto lfo = OpenLfo();
            ASSERT_TRUE(lfo);
            SetChoices(*lfo, wave, HZ);
            // 120 samples run past the end of the longest cycle here, 100 samples, so the wrap is
            // covered too.
            const std::vector<Frame> frames = Repeat(AtFreq(c.freq, c.phase), 120);
            std::vector<float> expected = c.expected;
            if (expected.empty())
                expected = ReferenceLfo(44100).Run(frames, wave, HZ);
            const std::vector<float> out = RunFrames(*lfo, frames);
            // Literal expectations are shorter than the run, so just the leading samples are
            // compared with them.
            ExpectSameSamples(std::vector<float>(out.begin(), out.begin() + static_cast<long>(expected.size())),
                              expected);
        }
    }
}

// ---- Modulation, sample by sample ------------------------------------------

TEST(LfoModulation, FollowsTheReferenceSampleBySample)
{
    for (int16_t scale : {HZ, KHZ}) {
        // Generated once per scale, so all shapes see the same input and a failure in one shape
        // alone points at that shape.
        const std::vector<Frame> frames = ModulatedFrames(MODULATED_SAMPLES, scale);
        for (int16_t wave : {SINE, TRIANGLE, SQUARE, NO_SHAPE}) {
            SCOPED_TRACE("wave " + std::to_string(wave) + ", scale " + std::to_string(scale));
            auto lfo = OpenLfo();
            ASSERT_TRUE(lfo);
            SetChoices(*lfo, wave, scale);
            ExpectSameSamples(RunFrames(*lfo, frames),
                              ReferenceLfo(44100).Run(frames, wave, scale));
        }
    }
}

// Phase modulation at a frequency that holds for stretches of 1 to 300
// samples: phases near the cycle, beyond it either way, huge or not a
// number, now and then holding for a few samples; the stretches end
// anywhere in a call.
std::vector<Frame> PhaseModulatedFrames(int32_t count)
{
    static const float FREQS[] = {44.1f, 3.7f, 88.2f, 0.0123f, 551.25f, 1102.5f, 4410.0f};
    static const float ODD[] = {NAN_F, INF_F, -INF_F, FLT_MAX, 1.0e12f, -3.6e9f, 4.0e7f, -0.0f};
    Lcg rng(7031u);
    std::vector<Frame> frames(static_cast<size_t>(count));
    float freq = FREQS[0];
    float phase = 0.0f;
    for (int32_t i = 0; i < count; ++i) {
        if (rng.Next() < 0.01)
            freq = FREQS[static_cast<int>(rng.Next() * 7)];
        const double pick = rng.Next();
        if (pick < 0.02)
            phase = ODD[static_cast<int>(rng.Next() * 8)];
        else if (pick < 0.1)
            phase = static_cast<float>(rng.Between(-200.0, 200.0));
        else if (pick < 0.9)
            phase = static_cast<float>(rng.Between(0.0, 36.0));
        // else the phase holds
        Frame &frame = frames[static_cast<size_t>(i)];
        frame.freq = freq;
        frame.phase = phase;
        frame.in = static_cast<float>(rng.Between(-2.0, 2.0));
        frame.depth = static_cast<float>(rng.Between(-1.5, 1.5));
        frame.offset = static_cast<float>(rng.Between(-1.0, 1.0));
    }
    return frames;
}

TEST(LfoModulation, PhaseModulatedFollowsTheReference)
{
    const std::vector<Frame> frames = PhaseModulatedFrames(MODULATED_SAMPLES);
    for (int16_t wave : {SINE, TRIANGLE, SQUARE}) {
        SCOPED_TRACE("wave " + std::to_string(wave));
        auto lfo = OpenLfo();
        ASSERT_TRUE(lfo);
        SetChoices(*lfo, wave, HZ);
        ReferenceLfo reference(44100);
        std::vector<float> actual;
        for (int32_t start = 0, call = 0; start < MODULATED_SAMPLES; ++call) {
            const int32_t count = std::min(1 + (call * 37) % 301, MODULATED_SAMPLES - start);
            const std::vector<Frame> piece(frames.begin() + start, frames.begin() + start + count);
            const std::vector<float> out = RunFrames(*lfo, piece, start);
            actual.insert(actual.end(), out.begin(), out.end());
            start += count;
        }
        ExpectSameSamples(actual, reference.Run(frames, wave, HZ));
    }
}

TEST(LfoModulation, FollowsTheReferenceAtOtherRates)
{
    const std::vector<Frame> frames = ModulatedFrames(MODULATED_SAMPLES, HZ);
    // The sine is used because it reads the table, whose length depends on the rate. The
    // fractional rate 22050.5 must behave as 22050, which the conversion in the reference call
    // expresses.
    for (float rate : {48000.0f, 22050.5f, 8000.0f, 192000.0f}) {
        SCOPED_TRACE(rate);
        auto lfo = OpenLfo(rate);
        ASSERT_TRUE(lfo);
        SetChoices(*lfo, SINE, HZ);
        ExpectSameSamples(RunFrames(*lfo, frames),
                          ReferenceLfo(static_cast<int64_t>(rate)).Run(frames, SINE, HZ));
    }
}

// Choices are taken afresh with every call: the shape and the scale change
// between calls while the oscillator keeps its place.
TEST(LfoModulation, ChoicesChangeBetweenCalls)
{
    const std::vector<Frame> frames = ModulatedFrames(MODULATED_SAMPLES, HZ);
    auto lfo = OpenLfo();
    ASSERT_TRUE(lfo);
    ReferenceLfo reference(44100);
    std::vector<float> actual;
    std::vector<float> expected;
    const int16_t waves[] = {SINE, TRIANGLE, SQUARE, NO_SHAPE, SINE};
    // The last scale, 3, counts as kHz. The frames are made for the Hz scale, so in the kHz calls
    // the frequency is a thousand times higher and the cycle length jumps hard at the call
    // boundaries.
    const int16_t scales[] = {HZ, HZ, KHZ, HZ, 3};
    int32_t call = 0;
    // 173 does not divide the 400-sample segments, so calls start at varying places within them.
    // The run takes 19 calls, and the last one has 3200 - 18 x 173 = 86 samples.
    for (int32_t start = 0; start < MODULATED_SAMPLES; start += 173, ++call) {
        const int16_t wave = waves[call % 5];
        const int16_t scale = scales[call % 5];
        SetChoices(*lfo, wave, scale);
        const int32_t count = std::min(173, MODULATED_SAMPLES - start);
        const std::vector<Frame> piece(frames.begin() + start, frames.begin() + start + count);
        const std::vector<float> out = RunFrames(*lfo, piece, start);
        actual.insert(actual.end(), out.begin(), out.end());
        for (const Frame &frame : piece)
            expected.push_back(reference.Step(frame, wave, scale));
    }
    ExpectSameSamples(actual, expected);
}

// The same "Freq" and "Phase" samples in another rounding from one call to the
// next: the cycle and the phase offset are worked out again in the new
// rounding, not carried over from the call before. Each call is one whole
// cycle, so the second starts at position 0 either way and renders what a
// fresh oscillator renders in its rounding.
TEST(LfoModulation, ACycleAndPhaseOffsetAreWorkedOutAgainInAnotherRounding)
{
    struct Case {
        const char *what;
        uint32_t freq_bits;
        uint32_t phase_bits;
        int first_rounding;
        int32_t first_cycle;
        int second_rounding;
        int32_t second_cycle;
    };
    const Case cases[] = {
        {"to nearest, then upwards", 0x4122054au, 0, FE_TONEAREST, 436, FE_UPWARD, 435},
        {"upwards, then to nearest", 0x4122054au, 0, FE_UPWARD, 435, FE_TONEAREST, 436},
        {"to nearest, then towards zero", 0x412147aeu, 0, FE_TONEAREST, 437, FE_TOWARDZERO, 438},
        {"towards zero, then to nearest", 0x412147aeu, 0, FE_TOWARDZERO, 438, FE_TONEAREST, 437},
        // 441 samples in either rounding; the offset 2.5 cycles (1103 or 1104).
        {"phase, to nearest, then upwards", 0x41200000u, 0x42b429cbu, FE_TONEAREST, 441, FE_UPWARD, 441},
        {"phase, upwards, then to nearest", 0x41200000u, 0x42b429cbu, FE_UPWARD, 441, FE_TONEAREST, 441},
    };
    for (const Case &c : cases) {
        float freq, phase;
        std::memcpy(&freq, &c.freq_bits, sizeof freq);
        std::memcpy(&phase, &c.phase_bits, sizeof phase);
        const Frame frame = AtFreq(freq, phase);
        for (const int16_t wave : {SINE, TRIANGLE, SQUARE}) {
            SCOPED_TRACE(testing::Message() << c.what << ", wave " << wave);
            const auto Rendered = [&](V2Instance &lfo, int rounding, int32_t count) {
                std::fesetround(rounding);
                std::vector<float> out = RunConstant(lfo, frame, count);
                std::fesetround(FE_TONEAREST);
                return out;
            };
            auto lfo = OpenLfo();
            auto fresh = OpenLfo();
            ASSERT_TRUE(lfo && fresh);
            SetChoices(*lfo, wave, HZ);
            SetChoices(*fresh, wave, HZ);
            Rendered(*lfo, c.first_rounding, c.first_cycle);
            // Three cycles: the square's first cycle is the same for both lengths.
            ExpectSameSamples(Rendered(*lfo, c.second_rounding, 3 * c.second_cycle),
                              Rendered(*fresh, c.second_rounding, 3 * c.second_cycle));
        }
    }
}

// One call, or many calls with start offsets into the same buffers: the same
// samples.
TEST(LfoModulation, BlockSplitsGiveIdenticalOutput)
{
    // The counts in each row must add up to 3200. Calls of 0 samples are included because they
    // must not advance the oscillator or write anything.
    const std::vector<std::vector<int32_t>> splits = {
        {1, 1, 1, 997, 2200},
        {64, 64, 64, 64, 64, 2880},
        {7, 0, 13, 1500, 0, 1, 1679},
        {3199, 1},
    };
    const std::vector<Frame> frames = ModulatedFrames(MODULATED_SAMPLES, HZ);
    for (int16_t wave : {SINE, TRIANGLE, SQUARE}) {
        auto whole = OpenLfo();
        ASSERT_TRUE(whole);
        SetChoices(*whole, wave, HZ);
        const std::vector<float> expected = RunFrames(*whole, frames);
        for (const std::vector<int32_t> &split : splits) {
            SCOPED_TRACE("wave " + std::to_string(wave) + ", split starting " +
                         std::to_string(split[0]));
            auto lfo = OpenLfo();
            ASSERT_TRUE(lfo);
            SetChoices(*lfo, wave, HZ);
            // All input is written once, ahead of the calls, so each piece has to read from its
            // own start offset to get the right samples.
            WriteFrames(*lfo, frames);
            std::fill(lfo->Buffer(OUT), lfo->Buffer(OUT) + BLOCK, UNTOUCHED);
            int32_t start = 0;
            for (int32_t count : split) {
                lfo->ProcessPiece(start, count);
                start += count;
            }
            // Guards the table of splits itself: a row with a wrong total would otherwise be
            // compared against marker values.
            ASSERT_EQ(start, MODULATED_SAMPLES);
            const float *out = lfo->Buffer(OUT);
            ExpectSameSamples(std::vector<float>(out, out + MODULATED_SAMPLES), expected);
            EXPECT_EQ(out[MODULATED_SAMPLES], UNTOUCHED) << "nothing past the last call";
        }
    }
}

} // namespace

// ---- Many instances --------------------------------------------------------

// Instances at one rate share one sine table and instances at other rates
// have their own; neither is visible through the exports except as output.
// So a patch of voices is driven through opens, reopens and closes, and after
// every step each open voice renders its next piece of modulated input, which
// must be exactly what a lone instance at its rate renders. A table freed
// while a voice still reads it, or one of the wrong rate, shows as wrong
// samples or as a fault (AddressSanitizer in the sanitizer build).
class LfoVoices {
public:
    // CLOSE_UNOPENED makes and closes an extra instance that was not opened, and leaves the voice
    // it names untouched. Such an instance has taken no table, so closing it must not disturb the
    // ones others use.
    enum class Step { OPEN, REOPEN, CLOSE, CLOSE_UNOPENED };
    struct Action {
        Step step;
        size_t voice;
        float rate;
    };

    // Uses ASSERT macros, which just return from this function, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. REOPEN and CLOSE need a voice that is open; its pointer is
    // dereferenced without a check.
    void Apply(const Action &a)
    {
        Voice &v = m_voices[a.voice];
        switch (a.step) {
        case Step::OPEN:
            v.lfo = OpenLfo(a.rate);
            ASSERT_TRUE(v.lfo);
            SetChoices(*v.lfo, SINE, HZ);
            Restart(v, a.rate);
            break;
        case Step::REOPEN:
            v.lfo->SetSampleRate(a.rate);
            // The plug choices are not sent again, so this also relies on the Wave and scale
            // values lasting through a second open.
            v.lfo->Dispatch(se2::MODOP_OPEN, 0, 0, 0, 0.0f);
            Restart(v, a.rate);
            break;
        case Step::CLOSE:
            EXPECT_EQ(v.lfo->Close(), 1);
            // An empty pointer is what marks the voice as closed for the rendering below.
            v.lfo.reset();
            break;
        case Step::CLOSE_UNOPENED: {
            auto never_opened = CreateLfo();
            ASSERT_TRUE(never_opened);
            EXPECT_EQ(never_opened->Close(), 1);
            break;
        }
        }
    }

    // Every open voice renders its next piece.
    void RenderAll()
    {
        for (size_t i = 0; i < m_voices.size(); ++i) {
            Voice &v = m_voices[i];
            if (!v.lfo)
                continue;
            SCOPED_TRACE("voice " + std::to_string(i));
            std::vector<Frame> piece;
            for (int32_t n = 0; n < PIECE; ++n)
                piece.push_back(m_frames[static_cast<size_t>(v.next++ % MODULATED_SAMPLES)]);
            // The instance and its reference must be given the same pieces in the same order;
            // skipping either for one piece would put them out of step for good.
            ExpectSameSamples(RunFrames(*v.lfo, piece), v.reference->Run(piece, v.wave, HZ));
        }
    }

private:
    // Does not divide the 3200 frames evenly, so after a round the pieces start at new places in
    // the input.
    static constexpr int32_t PIECE = 233;

    struct Voice {
        std::unique_ptr<V2Instance> lfo;
        std::unique_ptr<ReferenceLfo> reference;
        // The shape the reference should render, not the one the plug is set to: the plug stays at
        // sine.
        int16_t wave = SINE;
        int32_t next = 0;
    };

    // Open starts the oscillator afresh. Past the longest table there is no
    // sine table, and the sine gives 0 as no shape does.
    static void Restart(Voice &v, float rate)
    {
        const auto samples_per_second = static_cast<int64_t>(rate);
        v.reference = std::make_unique<ReferenceLfo>(samples_per_second);
        // The limit is 2^26 entries. 44100 needs 441000 and stays far below it, while 1.0e8 would
        // need 10^9. The reference computes entries on demand and has no limit of its own, so it
        // is switched to the shape that gives 0.
        v.wave = 10 * samples_per_second > (int64_t{1} << 26) ? NO_SHAPE : SINE;
        v.next = 0;
    }

    std::vector<Frame> m_frames = ModulatedFrames(MODULATED_SAMPLES, HZ);
    // Eight slots, so the actions may use voice numbers 0 to 7.
    std::vector<Voice> m_voices = std::vector<Voice>(8);
};

TEST(LfoInstances, VoicesOpenedAndClosedInAnyOrderRenderWhatALoneInstanceRenders)
{
    using Step = LfoVoices::Step;
    const LfoVoices::Action actions[] = {
        {Step::OPEN, 0, 44100.0f},
        {Step::OPEN, 1, 44100.0f},
        {Step::OPEN, 2, 22050.0f},
        {Step::OPEN, 3, 1.0e8f}, // no table at this rate
        {Step::OPEN, 4, 44100.9f},
        {Step::CLOSE, 0, 0},      // the instance that built the 44100 table
        {Step::CLOSE_UNOPENED, 5, 0},
        {Step::REOPEN, 1, 44100.0f}, // its own rate, others holding it
        {Step::REOPEN, 4, 22050.0f}, // onto another voice's table
        {Step::CLOSE, 2, 0},
        {Step::REOPEN, 3, 44100.0f}, // from no table to a shared one
        {Step::CLOSE, 1, 0},
        {Step::CLOSE, 3, 0},         // nobody left at 44100
        {Step::OPEN, 6, 44100.0f},   // built anew
        {Step::REOPEN, 4, 1.0e8f},   // from a shared table to none
        {Step::OPEN, 7, 22050.0f},   // nobody left at 22050 either
        {Step::CLOSE, 4, 0},
        {Step::CLOSE, 6, 0},
        {Step::CLOSE, 7, 0},
    };
    LfoVoices voices;
    // All open voices render after each step, not just the one acted on, since the damage from a
    // wrongly freed or replaced table would appear in another voice.
    for (size_t i = 0; i < sizeof actions / sizeof actions[0]; ++i) {
        SCOPED_TRACE("after step " + std::to_string(i));
        ASSERT_NO_FATAL_FAILURE(voices.Apply(actions[i]));
        voices.RenderAll();
    }
}

// The host opens and closes instances on its loader thread while its audio
// thread runs the others: voices running here render what a lone instance
// renders while another thread opens and closes instances at their rates and
// at others, sharing, building and freeing tables all the while.
TEST(LfoInstances, OpensAndClosesOnAnotherThreadLeaveRunningVoicesAlone)
{
    using Step = LfoVoices::Step;
    LfoVoices voices;
    ASSERT_NO_FATAL_FAILURE(voices.Apply({Step::OPEN, 0, 44100.0f}));
    ASSERT_NO_FATAL_FAILURE(voices.Apply({Step::OPEN, 1, 22050.0f}));

    std::atomic<bool> done{false};
    std::atomic<int32_t> cycles{0};
    std::thread loader([&] {
        const float rates[] = {44100.0f, 22050.0f, 8000.0f, 44100.0f, 1.0e8f};
        std::string error;
        while (!done.load()) {
            auto lfo = V2Instance::Create(LfoLibrary(), {}, &error);
            if (!lfo)
                break;
            lfo->SetSampleRate(rates[cycles.load() % 5]);
            lfo->SetBlockSize(64);
            lfo->Open();
            lfo->FillInput(FREQ, 44.1f);
            lfo->Process(64);
            lfo->Close();
            ++cycles;
        }
    });
    while (cycles.load() == 0)
        std::this_thread::yield();
    // Rendering goes on until the loader has been round its rates many times.
    for (int32_t piece = 0; piece < 60 || (cycles.load() < 100 && piece < 100000); ++piece)
        voices.RenderAll();
    done = true;
    loader.join();
    EXPECT_GE(cycles.load(), 100);
}
