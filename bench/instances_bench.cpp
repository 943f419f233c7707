// Many instances in one process, as a polyphonic patch has them: the open
// time and the resident memory of the first oscillator at a rate and of the
// 2nd to 32nd, and the filter's open while its tables are current, at a rate
// new to the process and at one opened before. Driven through the exports
// with the stand-in host, in a program of its own so that no other case's
// heap sits in the resident figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "bench_modules.h"
#include "run_registered.h"

using namespace modhost;

namespace {

constexpr int32_t INSTANCES = 32;
constexpr int32_t BLOCK = 1024;

// Resident bytes of the whole process.
int64_t ResidentBytes()
{
    std::FILE *statm = std::fopen("/proc/self/statm", "r");
    if (!statm)
        return 0;
    long size = 0, resident = 0;
    const int read = std::fscanf(statm, "%ld %ld", &size, &resident);
    std::fclose(statm);
    return read == 2 ? static_cast<int64_t>(resident) * 4096 : 0;
}

// Freed memory goes back to the system between rounds, and large blocks are
// always mapped on their own (glibc would otherwise raise its threshold
// after the first free and serve later tables from memory already
// resident), so each round's growth is the round's own.
void SettleHeap()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void FixHeapThresholds()
{
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
}

double Seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// What one round measured, per instance in the order opened.
struct Round {
    std::vector<double> open_seconds;
    std::vector<int64_t> resident_growth;
};

// Sums over rounds, turned into the case's counters at its end.
struct Figures {
    double first_open_us = 0, rest_open_us_mean = 0, rest_open_us_max = 0;
    double first_kib = 0, rest_kib_mean = 0, rest_kib_max = 0, all_kib = 0;
    int64_t rounds = 0;

    void Add(const Round &r)
    {
        const size_t rest = r.open_seconds.size() - 1;
        double rest_sum = 0, rest_max = 0, kib_sum = 0, kib_max = 0, all = 0;
        for (size_t i = 1; i <= rest; ++i) {
            rest_sum += r.open_seconds[i];
            rest_max = std::max(rest_max, r.open_seconds[i]);
            const double kib = static_cast<double>(r.resident_growth[i]) / 1024.0;
            kib_sum += kib;
            kib_max = std::max(kib_max, kib);
        }
        for (int64_t growth : r.resident_growth)
            all += static_cast<double>(growth) / 1024.0;
        first_open_us += r.open_seconds[0] * 1e6;
        rest_open_us_mean += rest_sum / static_cast<double>(rest) * 1e6;
        rest_open_us_max += rest_max * 1e6;
        first_kib += static_cast<double>(r.resident_growth[0]) / 1024.0;
        rest_kib_mean += kib_sum / static_cast<double>(rest);
        rest_kib_max += kib_max;
        all_kib += all;
        ++rounds;
    }

    void Report(benchmark::State &state) const
    {
        const double n = static_cast<double>(std::max<int64_t>(rounds, 1));
        state.counters["first_open_us"] = first_open_us / n;
        state.counters["rest_open_us_mean"] = rest_open_us_mean / n;
        state.counters["rest_open_us_max"] = rest_open_us_max / n;
        state.counters["first_kib"] = first_kib / n;
        state.counters["rest_kib_mean"] = rest_kib_mean / n;
        state.counters["rest_kib_max"] = rest_kib_max / n;
        state.counters["all_kib"] = all_kib / n;
    }
};

// Times the open and measures the resident growth it causes; the host's own
// buffers for the instance are made beforehand, so the figures are the
// module's.
template <class Instance>
void OpenMeasured(Instance &instance, Round &round)
{
    const int64_t before = ResidentBytes();
    const auto start = std::chrono::steady_clock::now();
    instance.Open();
    const auto stop = std::chrono::steady_clock::now();
    round.open_seconds.push_back(Seconds(stop - start));
    round.resident_growth.push_back(ResidentBytes() - before);
}

// A new instance at `rate`, the host's buffers for it made, not yet open.
template <class Instance>
std::unique_ptr<Instance> Prepared(std::unique_ptr<Instance> instance, float rate)
{
    instance->SetSampleRate(rate);
    instance->SetBlockSize(BLOCK);
    instance->Buffer(0);
    return instance;
}

// ---- The oscillator ----

// One round: 32 instances at one rate opened one after another, then closed.
void LfoInstances(benchmark::State &state, float rate)
{
    Figures figures;
    for (auto _ : state) {
        std::vector<std::unique_ptr<V2Instance>> lfos;
        for (int32_t i = 0; i < INSTANCES; ++i)
            lfos.push_back(Prepared(bench::NewLfo(), rate));
        Round round;
        for (auto &lfo : lfos)
            OpenMeasured(*lfo, round);
        double total = 0;
        for (double s : round.open_seconds)
            total += s;
        state.SetIterationTime(total);
        figures.Add(round);
        for (auto &lfo : lfos)
            lfo->Close();
        lfos.clear();
        SettleHeap();
    }
    figures.Report(state);
}

// ---- The filter ----

constexpr float FILTER_RATE = 44100.0f;
constexpr float KEPT_RATE = 48000.0f;

// A rate no filter of this process has opened at: its tables are made anew.
float FreshRate()
{
    static int32_t opened = 0;
    return static_cast<float>(20000 + opened++);
}

// One round: an instance open at 44100 (its tables current), 32 more opened
// at that rate, then one at a rate never opened before (the tables made
// anew) and one at 48000, the rate of an instance open all along (tables of
// it may be kept).
void FilterInstances(benchmark::State &state)
{
    double current_mean = 0, current_max = 0, rebuild = 0, again = 0;
    int64_t rounds = 0;
    // An instance at 48000 stays open throughout, so that tables of that rate
    // may be kept for the rounds' opens there.
    auto kept = Prepared(bench::NewFilter(), KEPT_RATE);
    kept->Open();
    for (auto _ : state) {
        auto anchor = Prepared(bench::NewFilter(), FILTER_RATE);
        anchor->Open();
        std::vector<std::unique_ptr<V1Instance>> filters;
        for (int32_t i = 0; i < INSTANCES; ++i)
            filters.push_back(Prepared(bench::NewFilter(), FILTER_RATE));
        filters.push_back(Prepared(bench::NewFilter(), FreshRate()));
        filters.push_back(Prepared(bench::NewFilter(), KEPT_RATE));
        Round round;
        for (auto &filter : filters)
            OpenMeasured(*filter, round);
        double sum = 0, max = 0;
        for (int32_t i = 0; i < INSTANCES; ++i) {
            sum += round.open_seconds[static_cast<size_t>(i)];
            max = std::max(max, round.open_seconds[static_cast<size_t>(i)]);
        }
        const double fresh = round.open_seconds[INSTANCES];
        const double back = round.open_seconds[INSTANCES + 1];
        state.SetIterationTime(sum + fresh + back);
        current_mean += sum / INSTANCES * 1e6;
        current_max += max * 1e6;
        rebuild += fresh * 1e6;
        again += back * 1e6;
        ++rounds;
        for (auto &filter : filters)
            filter->Close();
        anchor->Close();
    }
    const double n = static_cast<double>(std::max<int64_t>(rounds, 1));
    state.counters["current_open_us_mean"] = current_mean / n;
    state.counters["current_open_us_max"] = current_max / n;
    state.counters["rebuild_open_us"] = rebuild / n;
    state.counters["other_rate_again_open_us"] = again / n;
}

void Register()
{
    for (float rate : {44100.0f, 96000.0f}) {
        const std::string name = "instances/lfo/" + std::to_string(static_cast<int>(rate));
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &s) { LfoInstances(s, rate); })
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("instances/filter/44100", FilterInstances)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char **argv)
{
    FixHeapThresholds();
    Register();
    return bench::RunRegistered(argc, argv);
}
