// The particle spacing measurement that kysurface runs before meshing a frame
// with its data-driven defaults, on the three kinds of cloud it must handle
// in a fraction of the time their file takes to read: uniform random, tight
// clusters in a mostly empty box, and a regular lattice, 10^4 to 10^7
// particles each. Beside it, the time to read the same cloud from a binary
// legacy VTK file (the format of the shared frames), so the two compare
// within one run.

#include "formats/ParticleFile.h"
#include "host/ParticleSpacing.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
enum class Cloud
{
    uniform,
    clustered,
    lattice
};

std::vector<float> makeCloud(Cloud kind, std::size_t count)
{
    std::mt19937_64 random(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> positions;
    positions.reserve(3 * count);
    if (kind == Cloud::uniform)
        for (std::size_t i = 0; i < 3 * count; ++i)
            positions.push_back(unit(random));
    else if (kind == Cloud::clustered)
    {
        // 64 balls of radius 0.02 in the unit box: a thousandth of its volume.
        std::vector<float> centres;
        for (int c = 0; c < 3 * 64; ++c)
            centres.push_back(unit(random));
        std::normal_distribution<float> spread(0.0f, 0.01f);
        for (std::size_t i = 0; i < count; ++i)
        {
            const std::size_t c = random() % 64;
            for (int axis = 0; axis < 3; ++axis)
                positions.push_back(centres[3 * c + axis] + spread(random));
        }
    }
    else
    {
        const std::size_t side = static_cast<std::size_t>(std::ceil(std::cbrt(double(count))));
        for (std::size_t i = 0; positions.size() < 3 * count; ++i)
        {
            positions.push_back(float(i % side) * 0.01f);
            positions.push_back(float(i / side % side) * 0.01f);
            positions.push_back(float(i / side / side) * 0.01f);
        }
    }
    return positions;
}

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
        const std::string header = "# vtk DataFile Version 3.0\nspacing benchmark cloud\nBINARY\n"
                                   "DATASET POLYDATA\nPOINTS " +
                                   std::to_string(positions.size() / 3) + " float\n";
        std::string bytes = header;
        bytes.resize(header.size() + 4 * positions.size());
        char* at = bytes.data() + header.size();
        for (const float value : positions)
        {
            std::uint32_t bits = 0;
            std::memcpy(&bits, &value, 4);
            for (int shift = 24; shift >= 0; shift -= 8)
                *at++ = static_cast<char>(bits >> shift);
        }
        bytes += "\n";
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
            throw std::runtime_error(path + ": cannot write the benchmark's cloud");
        std::fclose(file);
    }
    ~CloudFile() { std::remove(path.c_str()); }
    CloudFile(const CloudFile&) = delete;
    CloudFile& operator=(const CloudFile&) = delete;

    const std::string path;
};

void reading(benchmark::State& state, Cloud kind)
{
    const CloudFile file(makeCloud(kind, static_cast<std::size_t>(state.range(0))));
    for (auto _ : state)
    {
        const kyformats::ParticleData data = kyformats::loadParticleFile(file.path, {});
        benchmark::DoNotOptimize(data.positions.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void spacing(benchmark::State& state, Cloud kind)
{
    const std::vector<float> positions = makeCloud(kind, static_cast<std::size_t>(state.range(0)));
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
