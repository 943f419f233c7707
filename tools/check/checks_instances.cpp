// The checks of many instances at once and of opens on another thread.
#include "check_context.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace modhost::tools::battery {

// ---- Many instances at once ----

namespace {

constexpr int MANY_INSTANCES = 64;
// The most calls an instance of many_instances gets: one per instance opened
// from its own on, one per close but its own.
constexpr int MOST_CALLS_OF_MANY = 2 * MANY_INSTANCES - 1;

// An instance fed as every other of its kind is, with its calls so far.
struct Voice {
    std::unique_ptr<CheckedInstance> instance;
    std::unique_ptr<Automation> feed;
    int calls = 0;
};

// One instance alone, fed from `seed`: its outputs call by call.
std::vector<Outputs> RenderAlone(CheckContext &context, float rate, uint64_t seed, int calls,
                                 std::string *fault)
{
    auto alone = context.NewInstance();
    alone->Open(rate, PLAIN_CALL);
    Automation feed(*alone, seed, false);
    std::vector<Outputs> outputs;
    for (int call = 0; call < calls && fault->empty(); ++call) {
        feed.Step(PLAIN_CALL);
        *fault = alone->Run(PLAIN_CALL, FULL_RULES);
        if (!fault->empty())
            *fault = "one instance alone, call " + std::to_string(call + 1) + ": " + *fault;
        outputs.push_back(alone->LastOutputs());
    }
    alone->Close();
    return outputs;
}

// One call of every open voice, in turn, each against the instance alone.
std::string ProcessVoices(std::vector<Voice> &voices, const std::vector<Outputs> &alone)
{
    for (size_t v = 0; v < voices.size(); ++v) {
        Voice &voice = voices[v];
        if (!voice.instance)
            continue;
        const std::string where = "instance " + std::to_string(v + 1) + ", call " +
                                  std::to_string(voice.calls + 1) + ": ";
        voice.feed->Step(PLAIN_CALL);
        if (std::string fault = voice.instance->Run(PLAIN_CALL, FULL_RULES); !fault.empty())
            return where + fault;
        const Outputs &expected = alone[static_cast<size_t>(voice.calls++)];
        if (std::string fault = CompareOutputs(voice.instance->LastOutputs(), expected,
                                               "this instance", "one instance alone");
            !fault.empty())
            return where + fault;
    }
    return "";
}

} // namespace

// A host that clones a module once per voice: MANY_INSTANCES at one rate,
// opened one after another with those already open processed between the
// opens, then closed one by one in a random order with those still open
// processed between the closes. Each is fed what one instance alone is fed,
// and must give what it gives.
std::string CheckManyInstances(CheckContext &context)
{
    const int episodes = context.level;
    for (int episode = 0; episode < episodes; ++episode) {
        const float rate = episode == 0 ? DEFAULT_RATE : Pick(context.random, PLAIN_RATES);
        const uint64_t seed = context.Seed();
        std::vector<int> close_order(MANY_INSTANCES);
        std::iota(close_order.begin(), close_order.end(), 0);
        std::shuffle(close_order.begin(), close_order.end(), context.random);
        const std::string where = "episode " + std::to_string(episode + 1) + " at rate " +
                                  RateText(rate) + ", ";
        std::string fault;
        const std::vector<Outputs> alone =
            RenderAlone(context, rate, seed, MOST_CALLS_OF_MANY, &fault);
        if (!fault.empty())
            return where + fault;
        std::vector<Voice> voices(MANY_INSTANCES);
        for (int v = 0; v < MANY_INSTANCES; ++v) {
            voices[v].instance = context.NewInstance();
            voices[v].instance->Open(rate, PLAIN_CALL);
            voices[v].feed = std::make_unique<Automation>(*voices[v].instance, seed, false);
            if (fault = ProcessVoices(voices, alone); !fault.empty())
                return where + std::to_string(v + 1) + " open, " + fault;
        }
        for (int closed = 0; closed < MANY_INSTANCES; ++closed) {
            Voice &voice = voices[static_cast<size_t>(close_order[closed])];
            voice.feed.reset();
            voice.instance->Close();
            voice.instance.reset();
            if (fault = ProcessVoices(voices, alone); !fault.empty())
                return where + std::to_string(closed + 1) + " closed (the last instance " +
                       std::to_string(close_order[closed] + 1) + "), " + fault;
        }
    }
    context.details["episodes"] = episodes;
    context.details["instances"] = MANY_INSTANCES;
    return "";
}

// ---- Opens and closes on one thread while another processes ----

namespace {

constexpr int LONG_LIVED = 2;
constexpr int MOST_OPEN_AT_ONCE = 3;

// The outputs of the last call, bit for bit, as one number.
uint64_t OutputsHash(const CheckedInstance &instance)
{
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (const auto &output : instance.LastOutputs())
        for (float sample : output) {
            uint32_t bits;
            std::memcpy(&bits, &sample, sizeof bits);
            for (int byte = 0; byte < 4; ++byte)
                hash = (hash ^ ((bits >> (8 * byte)) & 0xFFu)) * 1099511628211ull;
        }
    return hash;
}

// The host's loader thread: opens one to MOST_OPEN_AT_ONCE instances at
// `rate`, closes them in a random order, and again, until told to stop.
class Loader {
public:
    Loader(CheckContext &context, float rate, uint64_t seed)
        : m_context(context), m_rate(rate), m_random(seed), m_thread([this] { Run(); })
    {
    }
    ~Loader() { Join(); }

    int Cycles() const { return m_cycles.load(); }
    // Joins the thread; rethrows what stopped it early.
    void Stop()
    {
        Join();
        if (m_error)
            std::rethrow_exception(std::exchange(m_error, nullptr));
    }

private:
    void Join()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }

    void Run()
    {
        try {
            while (!m_stop.load()) {
                std::vector<std::unique_ptr<CheckedInstance>> open;
                for (int i = Between(m_random, 1, MOST_OPEN_AT_ONCE); i > 0; --i) {
                    open.push_back(m_context.NewInstance());
                    open.back()->Open(m_rate, PLAIN_CALL);
                }
                while (!open.empty()) {
                    const auto last = static_cast<int32_t>(open.size()) - 1;
                    const auto which = open.begin() + Between(m_random, 0, last);
                    (*which)->Close();
                    open.erase(which);
                    m_cycles.fetch_add(1);
                }
            }
        } catch (...) {
            m_error = std::current_exception();
        }
    }

    CheckContext &m_context;
    const float m_rate;
    Random m_random;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_cycles{0};
    std::exception_ptr m_error;
    std::thread m_thread; // last: starts once the rest is in place
};

} // namespace

// A host opens and closes instances on its loader thread while its audio
// thread processes the others: long-lived instances are processed here
// while a loader opens and closes others at the same rate, and must give
// what they give on one thread. At least so many calls, so many opens and
// so long: on a machine whose threads take turns on one core, a race shows
// only where the loader is stopped in the middle of an open, and that takes
// some turns.
std::string CheckThreads(CheckContext &context)
{
    const int episodes = context.level;
    const int least_calls = context.Calls(20);
    const int least_cycles = 16 * context.level;
    const auto least_time = std::chrono::milliseconds(25 * context.level);
    const int most_calls = 1000 * least_calls; // a loader that cannot open at all
    int total_calls = 0;
    int total_cycles = 0;
    for (int episode = 0; episode < episodes; ++episode) {
        const float rate = episode == 0 ? DEFAULT_RATE : Pick(context.random, PLAIN_RATES);
        const std::string where = "episode " + std::to_string(episode + 1) + " at rate " +
                                  RateText(rate) + ", ";
        std::vector<Voice> lived(LONG_LIVED);
        std::vector<uint64_t> seeds;
        for (Voice &voice : lived) {
            seeds.push_back(context.Seed());
            voice.instance = context.NewInstance();
            voice.instance->Open(rate, PLAIN_CALL);
            voice.feed = std::make_unique<Automation>(*voice.instance, seeds.back(), false);
        }
        std::vector<std::vector<uint64_t>> hashes(LONG_LIVED);
        int calls = 0;
        int cycles = 0;
        std::string fault;
        {
            Loader loader(context, rate, context.Seed());
            const auto start = std::chrono::steady_clock::now();
            auto enough = [&] {
                return calls >= least_calls && loader.Cycles() >= least_cycles &&
                       std::chrono::steady_clock::now() - start >= least_time;
            };
            while (fault.empty() && calls < most_calls && !enough()) {
                for (size_t v = 0; v < lived.size() && fault.empty(); ++v) {
                    lived[v].feed->Step(PLAIN_CALL);
                    fault = lived[v].instance->Run(PLAIN_CALL, FULL_RULES);
                    if (!fault.empty())
                        fault = "instance " + std::to_string(v + 1) + ", call " +
                                std::to_string(calls + 1) + ": " + fault;
                    hashes[v].push_back(OutputsHash(*lived[v].instance));
                }
                ++calls;
            }
            loader.Stop();
            cycles = loader.Cycles();
        }
        total_calls += calls;
        total_cycles += cycles;
        const std::string meanwhile = " while another thread opened and closed " +
                                      std::to_string(cycles) + " instances";
        if (!fault.empty())
            return where + fault + meanwhile;
        for (size_t v = 0; v < lived.size(); ++v) {
            auto alone = context.NewInstance();
            alone->Open(rate, PLAIN_CALL);
            Automation feed(*alone, seeds[v], false);
            for (int call = 0; call < calls; ++call) {
                feed.Step(PLAIN_CALL);
                if (fault = alone->Run(PLAIN_CALL, FULL_RULES); !fault.empty())
                    return where + "on one thread, call " + std::to_string(call + 1) + ": " + fault;
                if (OutputsHash(*alone) != hashes[v][static_cast<size_t>(call)])
                    return where + "instance " + std::to_string(v + 1) + ", call " +
                           std::to_string(call + 1) + ": the outputs differ from those of the "
                           "same calls on one thread," + meanwhile;
            }
        }
    }
    context.details["episodes"] = episodes;
    context.details["long_lived_instances"] = LONG_LIVED;
    context.timing["calls"] = total_calls;
    context.timing["opens_meanwhile"] = total_cycles;
    return "";
}

} // namespace modhost::tools::battery
