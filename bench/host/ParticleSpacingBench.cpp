// The particle spacing measurement that kysurface runs before meshing a frame
// with its data-driven defaults, on the three kinds of cloud it must handle
// in a fraction of the time their file takes to read: uniform random, tight
// clusters in a mostly empty box, and a regular lattice, 10^4 to 10^7
// particles each. Beside it, the time to read the same cloud from a binary
// legacy VTK file (the format of the shared frames), so the two compare
// within one run.

#include "Clouds.h"
#include "formats/ParticleFile.h"
#include "host/ParticleSpacing.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace
{
using kybench::Cloud;

// The cloud as a binary legacy VTK file in the system's temporary folder;
// removed when the benchmark ends.
class CloudFile
{
public:
    explicit CloudFile(const std::vector<float>& positions)
        : path((std::filesystem::temp_directory_path() /
                ("kyhost-bench-" + std::to_string(positions.size() / 3) + ".vtk"))
                   .string())
    {
        kybench::writeVtkCloud(path, positions);
    }
    ~CloudFile() { std::remove(path.c_str()); }
    CloudFile(const CloudFile&) = delete;
    CloudFile& operator=(const CloudFile&) = delete;

    const std::string path;
};

void reading(benchmark::State& state, Cloud kind)
{
    const CloudFile file(kybench::makeCloud(kind, static_cast<std::size_t>(state.range(0))));
    for (auto _ : state)
    {
        const kyformats::ParticleData data = kyformats::loadParticleFile(file.path, {});
        benchmark::DoNotOptimize(data.positions.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void spacing(benchmark::State& state, Cloud kind)
{
    const std::vector<float> positions = kybench::makeCloud(kind, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
    {
        const auto estimate = kyhost::estimateParticleSpacing(positions);
        benchmark::DoNotOptimize(estimate);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void uniformCloud(benchmark::State& state)
{
    spacing(state, Cloud::uniform);
}
void clusteredCloud(benchmark::State& state)
{
    spacing(state, Cloud::clustered);
}
void latticeCloud(benchmark::State& state)
{
    spacing(state, Cloud::lattice);
}
void readUniformCloud(benchmark::State& state)
{
    reading(state, Cloud::uniform);
}
void readClusteredCloud(benchmark::State& state)
{
    reading(state, Cloud::clustered);
}
void readLatticeCloud(benchmark::State& state)
{
    reading(state, Cloud::lattice);
}
} // namespace

BENCHMARK(uniformCloud)->RangeMultiplier(10)->Range(10000, 10000000)->Unit(benchmark::kMillisecond);
BENCHMARK(clusteredCloud)->RangeMultiplier(10)->Range(10000, 10000000)->Unit(benchmark::kMillisecond);
BENCHMARK(latticeCloud)->RangeMultiplier(10)->Range(10000, 10000000)->Unit(benchmark::kMillisecond);
BENCHMARK(readUniformCloud)->RangeMultiplier(10)->Range(10000, 10000000)->Unit(benchmark::kMillisecond);
BENCHMARK(readClusteredCloud)->RangeMultiplier(10)->Range(10000, 10000000)->Unit(benchmark::kMillisecond);
BENCHMARK(readLatticeCloud)->RangeMultiplier(10)->Range(10000, 10000000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
