// The suite registers its cases at run time, since the frame cases depend on
// the files present.

#include "Benchmarks.h"

#include <benchmark/benchmark.h>

int main(int argc, char** argv)
{
    kybench::registerBuildBenchmarks();
    kybench::registerStageBenchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
