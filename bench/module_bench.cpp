// The cases of bench/cases.cpp under Google Benchmark. Every case reports the
// samples it processes, so the rate gives nanoseconds per sample.
#include <benchmark/benchmark.h>

#include "cases.h"
#include "run_registered.h"

namespace {

// Samples processed per iteration: the rate, and the time per sample (the
// console shows it as, for example, 2.9ns; the JSON holds seconds).
void CountSamples(benchmark::State &state, int32_t samples_per_iteration)
{
    state.SetItemsProcessed(state.iterations() * samples_per_iteration);
    state.counters["per_sample"] = benchmark::Counter(
        samples_per_iteration,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void Run(benchmark::State &state, const bench::Case &c)
{
    const bench::Iteration iteration = c.setup();
    for (auto _ : state)
        iteration();
    if (c.samples_per_iteration > 0)
        CountSamples(state, c.samples_per_iteration);
}

} // namespace

int main(int argc, char **argv)
{
    for (const bench::Case &c : bench::AllCases())
        benchmark::RegisterBenchmark(c.name.c_str(), [c](benchmark::State &s) { Run(s, c); });
    return bench::RunRegistered(argc, argv);
}
