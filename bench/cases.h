// The benchmark cases, written once for both runners: module_bench (Google
// Benchmark, native builds) and module_timing (every build, the shipped
// 32-bit Windows one under wine). Plain C++: a case names itself, builds
// what it drives and hands back one iteration. Both modules are driven
// through their exports and records exactly as the host drives them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// One iteration of a case: one block through a module or a peer, or one open.
using Iteration = std::function<void()>;

struct Case {
    std::string name;
    // Samples processed per iteration; 0 where the figure is per iteration
    // (the opens).
    int32_t samples_per_iteration;
    // Builds the case's state (instances, buffers) and answers its
    // iteration, which owns that state.
    std::function<Iteration()> setup;
};

// Every case, in the order the reports list them. The names are stable:
// bench/report.py and earlier runs' figures refer to them.
std::vector<Case> AllCases();

// Keeps a result that the optimiser would otherwise drop as unused.
template <class T>
inline void Keep(const T &value)
{
    asm volatile("" : : "r,m"(value) : "memory");
}

} // namespace bench
