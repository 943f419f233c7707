#include "cases.h"

#include <memory>
#include <vector>

#include "../tests/test_signals.h"
#include "bench_modules.h"
#include "oscillator_peers.h"
#include "peers.h"

using namespace modhost;
using test_signals::Noise;
using test_signals::Triangle;

namespace bench {

namespace {

constexpr float RATE = 44100.0f;

// Block sizes of the filter's loops and their peers: hosts hand over 16 to
// 256 samples, 1024 is the long-block figure.
constexpr int32_t BLOCKS[] = {16, 64, 256, 1024};
// Calls shorter than any host block, as events cut them; timed per call.
constexpr int32_t SHORT_CALLS[] = {1, 8};

// A case whose setup keeps its state alive in the iteration it answers.
template <class State, class Step>
Iteration Owning(std::shared_ptr<State> state, Step step)
{
    // std::function needs a copyable callable, so the state sits in a shared_ptr: copies of an
    // iteration work on one state, and the last copy to go frees it.
    return [state, step]() { step(*state); };
}

// ---- The filter ----

namespace filter {

constexpr int32_t INPUT = 0, CENTER_FREQ = 1, BANDWIDTH = 2, GAIN = 3, FILTER_TYPE = 4, A0 = 5,
                  OUTPUT = 10, INPUT_MODE = 11, QUALITY = 12;
constexpr int32_t LP = 0, HP = 1, BP = 2, NOTCH = 3, EQ_PEAK = 4, LOW_SHELF = 5, HIGH_SHELF = 6,
                  CUSTOM = 7;

// One setting of the filter's choices. Mode 1 makes FillControls write volt values; quality is 0
// for the Economy entries and 1 for the Fast ones. With input_streams false the input is announced
// as not streaming.
struct Loop {
    const char *name;
    int32_t type;
    int32_t mode;
    int32_t quality;
    bool input_streams;
};

// Add picks entries 0 and 3 by position for its event cases, so reordering this table changes what
// they measure.
const Loop LOOPS[] = {
    {"EconomyHz", EQ_PEAK, 0, 0, true},   {"EconomyVolts", EQ_PEAK, 1, 0, true},
    {"EconomyCustom", CUSTOM, 0, 0, true}, {"FastHz", EQ_PEAK, 0, 1, true},
    {"FastVolts", EQ_PEAK, 1, 1, true},   {"FastCustom", CUSTOM, 0, 1, true},
    {"Idle", EQ_PEAK, 0, 0, false},
};

// Fast Hz for the other designed types, every control changing only: where
// each design stands beside EQ Peak's.
const Loop OTHER_TYPES[] = {
    {"FastHzLP", LP, 0, 1, true},         {"FastHzHP", HP, 0, 1, true},
    {"FastHzBP", BP, 0, 1, true},         {"FastHzNotch", NOTCH, 0, 1, true},
    {"FastHzLowShelf", LOW_SHELF, 0, 1, true}, {"FastHzHighShelf", HIGH_SHELF, 0, 1, true},
};

// Control samples: constant, or different at every sample.
void FillControls(V1Instance &f, const Loop &loop, bool swept, int32_t block)
{
    const bool volts = loop.mode == 1;
    for (int32_t i = 0; i < block; ++i) {
        const uint32_t n = static_cast<uint32_t>(i);
        f.Buffer(INPUT)[i] = Noise(n);
        // In Hz mode a sample carries a tenth of the value: 100 is 1000 Hz, and below 0.1 is 1
        // octave and 0.6 is 6 dB, the setting PEAK_COEFFICIENTS is made for. The sweep spans 50 to
        // 8000 Hz over 1500 samples, so a block of 64 sees only a small part of it.
        f.Buffer(CENTER_FREQ)[i] = !swept ? (volts ? 0.5f : 100.0f)
                                          : (volts ? Triangle(n, 1500, 0.1f, 0.9f)
                                                   : Triangle(n, 1500, 5.0f, 800.0f));
        f.Buffer(BANDWIDTH)[i] = !swept ? 0.1f : Triangle(n, 700, 0.05f, 0.4f);
        // The Hz mode sweep spans -15 to 9.5 dB, while the volt sweep stays above zero. The
        // periods 1500, 700 and 900 differ, so the controls do not all turn at the same samples.
        f.Buffer(GAIN)[i] = !swept ? 0.6f : Triangle(n, 900, volts ? 0.15f : -1.5f, 0.95f);
        const float custom[] = {0.02f, 0.04f, 0.02f, -0.15f, 0.07f};
        // Swept coefficients are scaled by 0.9 to 1.0, each triangle 97 samples ahead of the one
        // before, so the five do not move in step.
        for (int32_t c = 0; c < 5; ++c)
            f.Buffer(A0 + c)[i] = swept ? custom[c] * Triangle(n + 97 * c, 600, 0.9f, 1.0f) : custom[c];
    }
}

// An open instance running `loop`, its first status events carried out.
std::unique_ptr<V1Instance> Start(const Loop &loop, bool swept, int32_t block)
{
    // Rate and block size are set before Open, and FillControls writes a full block, so the size
    // has to be known by then. The Process call here is not timed: it takes up the opening status
    // events, so the first timed block starts after them.
    auto f = NewFilter();
    f->SetSampleRate(RATE);
    f->SetBlockSize(block);
    f->Open();
    f->SetStatusValue(FILTER_TYPE, loop.type);
    f->SetStatusValue(INPUT_MODE, loop.mode);
    f->SetStatusValue(QUALITY, loop.quality);
    f->SetStreaming(INPUT, loop.input_streams);
    f->SendInitialStatus();
    FillControls(*f, loop, swept, block);
    f->Process(block);
    f->ClearRequests();
    return f;
}

// `events` status events per block, spread evenly, each re-announcing the
// "Gain" plug's state: carried out, it selects the loop again, announces the
// output and cuts the block. They are handed over latest first, so that each
// goes to the head of the module's list and handing over costs no list walk.
void QueueEvents(V1Instance &f, const Loop &loop, int32_t events, int32_t block)
{
    // Static for a loop whose input does not stream, so that the events themselves start no
    // streaming.
    const int32_t state = loop.input_streams ? se1::PIN_STATE_STREAMING : se1::PIN_STATE_STATIC;
    // For 1024 samples and 16 events the spacing is 64, which puts events at 0, 64 and so on up to
    // 960. The count must not be 0, since it divides, nor exceed the block, which would put every
    // event on the first sample.
    const int32_t spacing = block / events;
    for (int32_t i = events - 1; i >= 0; --i)
        f.QueueStatus(GAIN, state, 0, f.Clock() + static_cast<uint32_t>(i * spacing));
}

Case Block(const std::string &name, const Loop &loop, bool swept, int32_t block, int32_t events)
{
    return {name, block, [=]() {
                std::shared_ptr<V1Instance> f = Start(loop, swept, block);
                const float *out = f->Buffer(OUTPUT);
                return Owning(f, [=](V1Instance &filter) {
                    // The module's entry alone where no event needs the
                    // host's clock: the stand-in host's own checks per call
                    // are no cost of the module's.
                    if (events > 0) {
                        QueueEvents(filter, loop, events, block);
                        filter.Process(block);
                    } else {
                        filter.ProcessPiece(0, block);
                    }
                    filter.ClearRequests();
                    Keep(out[block - 1]);
                });
            }};
}

// Calls of `call` samples, as a host's events cut its buffers: each
// iteration is one call, from where the last one ended in a buffer of
// CALLS_BUFFER samples, so that swept controls still change at every sample.
// Timed per call.
constexpr int32_t CALLS_BUFFER = 1024;

Case Calls(const std::string &name, const Loop &loop, bool swept, int32_t call)
{
    return {name, call, [=]() {
                std::shared_ptr<V1Instance> f = Start(loop, swept, CALLS_BUFFER);
                const float *out = f->Buffer(OUTPUT);
                auto start = std::make_shared<int32_t>(0);
                return Owning(f, [=](V1Instance &filter) {
                    filter.ProcessPiece(*start, call);
                    filter.ClearRequests();
                    Keep(out[*start]);
                    *start = (*start + call) % CALLS_BUFFER;
                });
            }};
}

// Open: a new instance, its plug descriptions, open (the shared tables and
// the first design) and close.
Case Open()
{
    return {"filter/open", 0, []() -> Iteration {
                return []() {
                    auto f = NewFilter();
                    f->SetSampleRate(RATE);
                    f->Open();
                    f->Close();
                };
            },
            true};
}

void Add(std::vector<Case> &cases)
{
    for (const Loop &loop : LOOPS)
        for (bool swept : {false, true}) {
            const std::string prefix = std::string("filter/") + loop.name + "/" +
                                       (swept ? "swept" : "static") + "/";
            for (int32_t block : BLOCKS)
                cases.push_back(Block(prefix + std::to_string(block), loop, swept, block, 0));
            for (int32_t call : SHORT_CALLS)
                cases.push_back(Calls(prefix + "calls:" + std::to_string(call), loop, swept, call));
        }
    for (const Loop &loop : OTHER_TYPES)
        cases.push_back(Block(std::string("filter/") + loop.name + "/swept/1024", loop, true, 1024, 0));
    for (const Loop *loop : {&LOOPS[0], &LOOPS[3]})
        for (int32_t events : {1, 16, 256})
            cases.push_back(Block(std::string("filter/") + loop->name + "/static/1024/events:" +
                                      std::to_string(events),
                                  *loop, false, 1024, events));
    cases.push_back(Open());
}

} // namespace filter

// ---- The oscillator ----

namespace oscillator {

constexpr int32_t IN = 0, DEPTH = 1, OFFSET = 2, FREQ = 3, PHASE = 4, WAVE = 5, OUT = 6;
constexpr int32_t BLOCK = 1024;

// Which control varies from sample to sample. The signal input moves in all three, while depth and
// offset stay constant.
enum class Drive { CONSTANT, FREQ_MODULATED, PHASE_MODULATED };

// The wave numbers go both to the module's list plug and to the switch of the plain loop, so they
// have to mean the same in both.
const struct {
    const char *name;
    int16_t wave;
} WAVES[] = {{"sine", 0}, {"triangle", 1}, {"square", 2}};

const struct {
    const char *name;
    Drive drive;
} DRIVES[] = {{"constant", Drive::CONSTANT},
              {"freq_modulated", Drive::FREQ_MODULATED},
              {"phase_modulated", Drive::PHASE_MODULATED}};

// "Freq" samples carry a tenth of the frequency in Hz.
float FreqSample(Drive drive, uint32_t n)
{
    // The constant 3.7 is 37 Hz, a cycle of 1192 samples at 44100 and so longer than one block.
    // The modulated samples span 5 to 300 Hz.
    return drive == Drive::FREQ_MODULATED ? Triangle(n, 1900, 0.5f, 30.0f) : 3.7f;
}

// One block of every input, the same for the module and its peers.
void FillInputs(Drive drive, float *in, float *depth, float *offset, float *freq, float *phase)
{
    // Iterations read this one block again and again, so a modulated input jumps back to its first
    // value between them. The constant phase of 9 is 90 degrees, a quarter of a cycle.
    for (int32_t i = 0; i < BLOCK; ++i) {
        const uint32_t n = static_cast<uint32_t>(i);
        in[i] = Triangle(n, 977, 0.5f, 1.0f);
        depth[i] = 0.8f;
        offset[i] = 0.1f;
        freq[i] = FreqSample(drive, n);
        // Over the plug's range, 0 to 360 degrees (samples carry a tenth).
        phase[i] = drive == Drive::PHASE_MODULATED ? Triangle(n, 700, 0.0f, 36.0f) : 9.0f;
    }
}

std::shared_ptr<V2Instance> Start(int16_t wave, Drive drive)
{
    std::shared_ptr<V2Instance> lfo = NewLfo();
    lfo->SetSampleRate(RATE);
    lfo->SetBlockSize(BLOCK);
    lfo->Open();
    lfo->SetListValue(WAVE, wave);
    FillInputs(drive, lfo->Buffer(IN), lfo->Buffer(DEPTH), lfo->Buffer(OFFSET), lfo->Buffer(FREQ),
               lfo->Buffer(PHASE));
    return lfo;
}

// Blocks of `block` samples from the buffer's start (at most BLOCK).
Case Block(const std::string &name, int16_t wave, Drive drive, int32_t block = BLOCK)
{
    return {name, block, [=]() {
                std::shared_ptr<V2Instance> lfo = Start(wave, drive);
                const float *out = lfo->Buffer(OUT);
                return Owning(lfo, [=](V2Instance &l) {
                    l.ProcessPiece(0, block);
                    Keep(out[block - 1]);
                });
            }};
}

// Calls of `call` samples, each from where the last one ended in the
// buffer, as events cut a host's block; timed per call.
Case Calls(const std::string &name, int16_t wave, Drive drive, int32_t call)
{
    return {name, call, [=]() {
                std::shared_ptr<V2Instance> lfo = Start(wave, drive);
                const float *out = lfo->Buffer(OUT);
                auto start = std::make_shared<int32_t>(0);
                return Owning(lfo, [=](V2Instance &l) {
                    l.ProcessPiece(*start, call);
                    Keep(out[*start]);
                    *start = (*start + call) % BLOCK;
                });
            }};
}

// Open at a sample rate: a new instance, open (the sine table) and close.
Case Open(float rate)
{
    return {"lfo/open/" + std::to_string(static_cast<int>(rate)), 0, [=]() -> Iteration {
                return [=]() {
                    auto lfo = NewLfo();
                    lfo->SetSampleRate(rate);
                    lfo->Open();
                    lfo->Close();
                };
            },
            true};
}

void Add(std::vector<Case> &cases)
{
    for (const auto &w : WAVES)
        for (const auto &d : DRIVES)
            cases.push_back(Block(std::string("lfo/") + w.name + "/" + d.name, w.wave, d.drive));
    // Host-sized blocks and short calls ("lfo/WAVE/DRIVE" alone is 1024).
    for (const auto &w : WAVES)
        for (const auto &d : DRIVES) {
            const std::string prefix = std::string("lfo/") + w.name + "/" + d.name + "/";
            for (int32_t block : BLOCKS)
                if (block != BLOCK)
                    cases.push_back(Block(prefix + std::to_string(block), w.wave, d.drive, block));
            for (int32_t call : SHORT_CALLS)
                cases.push_back(Calls(prefix + "calls:" + std::to_string(call), w.wave, d.drive, call));
        }
    for (float rate : {44100.0f, 96000.0f, 192000.0f})
        cases.push_back(Open(rate));
}

} // namespace oscillator

// ---- The peers ----

namespace peers {

// The filter's static EQ Peak at 1000 Hz, 1 octave, +6 dB (rounded values).
const float PEAK_COEFFICIENTS[5] = {1.0334f, -1.8847f, 0.8706f, -1.8847f, 0.9040f};

// The history sits beside the buffers, so the recurrence runs on across iterations instead of
// starting from rest each time.
struct Signal {
    std::vector<float> input, output;
    PeerHistory history;
};

Case Recurrence(int32_t block)
{
    return {"peer/recurrence/" + std::to_string(block), block, [=]() {
                auto s = std::make_shared<Signal>();
                for (int32_t i = 0; i < block; ++i)
                    s->input.push_back(Noise(static_cast<uint32_t>(i)));
                s->output.resize(s->input.size());
                return Owning(s, [=](Signal &x) {
                    // The coefficients are fixed, so the recurrence is timed without any
                    // coefficient design.
                    BareRecurrence(PEAK_COEFFICIENTS, x.history, x.input.data(), x.output.data(),
                                   block);
                    Keep(x.output[static_cast<size_t>(block) - 1]);
                });
            }};
}

using DesignedPeer = void (*)(float, const float *, const float *, const float *, PeerHistory &,
                              const float *, float *, int32_t);

struct Controls : Signal {
    std::vector<float> hz, octaves, db;
};

// Both libm peers run through here on identical inputs, so the function passed in is all that
// differs between their cases at one block size.
Case LibmDesign(const std::string &name, int32_t block, DesignedPeer peer)
{
    return {name, block, [=]() {
                auto s = std::make_shared<Controls>();
                for (int32_t i = 0; i < block; ++i) {
                    const uint32_t n = static_cast<uint32_t>(i);
                    s->input.push_back(Noise(n));
                    // The Hz mode sweeps of FillControls, times ten to give plain units: 50 to
                    // 8000 Hz, 0.5 to 4 octaves and -15 to 9.5 dB.
                    s->hz.push_back(10.0f * Triangle(n, 1500, 5.0f, 800.0f));
                    s->octaves.push_back(10.0f * Triangle(n, 700, 0.05f, 0.4f));
                    s->db.push_back(10.0f * Triangle(n, 900, -1.5f, 0.95f));
                }
                s->output.resize(s->input.size());
                return Owning(s, [=](Controls &x) {
                    peer(RATE, x.hz.data(), x.octaves.data(), x.db.data(), x.history,
                         x.input.data(), x.output.data(), block);
                    Keep(x.output[static_cast<size_t>(block) - 1]);
                });
            }};
}

// The oscillator cases' inputs, for the oscillator's peers.
struct OscillatorInputs {
    // Members are initialised in the order declared, and the others take their length from
    // in.size(), so in has to stay first.
    std::vector<float> in, depth, offset, freq, phase, out;
    explicit OscillatorInputs(oscillator::Drive drive)
        : in(oscillator::BLOCK), depth(in.size()), offset(in.size()), freq(in.size()),
          phase(in.size()), out(in.size())
    {
        oscillator::FillInputs(drive, in.data(), depth.data(), offset.data(), freq.data(),
                               phase.data());
    }
};

Case Sinf(bool modulated)
{
    const auto drive = modulated ? oscillator::Drive::FREQ_MODULATED : oscillator::Drive::CONSTANT;
    return {std::string("peer/sinf_oscillator/") + (modulated ? "freq_modulated" : "constant"),
            oscillator::BLOCK, [=]() {
                // The inherited constructor fills the inputs, while osc keeps its own defaults
                // until the rate is set below.
                struct State : OscillatorInputs {
                    using OscillatorInputs::OscillatorInputs;
                    PeerOscillator osc;
                };
                auto s = std::make_shared<State>(drive);
                // The shared inputs carry tenths, so 3.7 becomes 37 Hz. Only this case's own copy
                // is changed.
                for (float &hz : s->freq)
                    hz *= 10.0f;
                s->osc.sample_rate = RATE;
                return Owning(s, [](State &x) {
                    SinfOscillator(x.osc, x.in.data(), x.depth.data(), x.offset.data(),
                                   x.freq.data(), x.out.data(), oscillator::BLOCK);
                    Keep(x.out[oscillator::BLOCK - 1]);
                });
            }};
}

// The oscillator's steps written plainly, on the oscillator cases' inputs.
Case PlainLoopCase(const std::string &name, int16_t wave, oscillator::Drive drive)
{
    return {name, oscillator::BLOCK, [=]() {
                struct State : OscillatorInputs {
                    using OscillatorInputs::OscillatorInputs;
                    // The sine table is filled during setup, so the timed loop only reads it.
                    PlainOscillator osc = OpenPlainOscillator(RATE);
                };
                auto s = std::make_shared<State>(drive);
                return Owning(s, [=](State &x) {
                    const OscillatorBuffers b = {x.in.data(),   x.depth.data(), x.offset.data(),
                                                 x.freq.data(), x.phase.data(), x.out.data()};
                    // A freq_scale of 0 multiplies the samples by 10, so here the tenths need no
                    // conversion beforehand.
                    PlainLoop(x.osc, wave, 0, b, oscillator::BLOCK);
                    Keep(x.out[oscillator::BLOCK - 1]);
                });
            }};
}

// The carried position alone, under the cycle lengths that the frequency
// modulated case's "Freq" samples give.
Case PositionChainCase()
{
    return {"peer/position_chain/freq_modulated", oscillator::BLOCK, []() {
                struct State {
                    std::vector<int32_t> lengths, positions;
                    PositionChainState chain;
                };
                auto s = std::make_shared<State>();
                // Lengths lie between 147 samples, for 300 Hz, and 8820, for 5 Hz. No sample is
                // low enough to idle, which matters because PositionChain divides by the length
                // before and so cannot take a 0.
                for (int32_t i = 0; i < oscillator::BLOCK; ++i)
                    s->lengths.push_back(PlainCycleLength(
                        static_cast<int32_t>(RATE),
                        oscillator::FreqSample(oscillator::Drive::FREQ_MODULATED,
                                               static_cast<uint32_t>(i)),
                        0));
                s->positions.resize(s->lengths.size());
                return Owning(s, [](State &x) {
                    PositionChain(x.chain, x.lengths.data(), x.positions.data(), oscillator::BLOCK);
                    Keep(x.positions[oscillator::BLOCK - 1]);
                });
            }};
}

void Add(std::vector<Case> &cases)
{
    for (int32_t call : SHORT_CALLS)
        cases.push_back(Recurrence(call));
    for (int32_t block : BLOCKS) {
        const std::string size = std::to_string(block);
        cases.push_back(Recurrence(block));
        cases.push_back(LibmDesign("peer/libm_design/" + size, block, LibmDesignedPeak));
        cases.push_back(LibmDesign("peer/libm_float_design/" + size, block, LibmFloatDesignedPeak));
    }
    cases.push_back(Sinf(false));
    cases.push_back(Sinf(true));
    for (const auto &w : oscillator::WAVES)
        for (const auto &d : oscillator::DRIVES)
            cases.push_back(PlainLoopCase(std::string("peer/plain_loop/") + w.name + "/" + d.name,
                                          w.wave, d.drive));
    cases.push_back(PositionChainCase());
}

} // namespace peers

} // namespace

// Gives 35 filter, 12 oscillator and 18 peer cases. These are descriptions only, so building the
// list opens no instance and loads no library.
std::vector<Case> AllCases()
{
    std::vector<Case> cases;
    filter::Add(cases);
    oscillator::Add(cases);
    peers::Add(cases);
    return cases;
}

} // namespace bench
