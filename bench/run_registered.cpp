/*
 * Lets Google Benchmark take its flags from argv, returns 1 if any argument remains, else runs the
 * cases.
 */
#include "run_registered.h"

#include <benchmark/benchmark.h>

namespace bench {

int RunRegistered(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace bench
