// Whole builds: buildMesh as a host calls it, frame after frame on a steady
// scene, so every buffer already has its size and a build should allocate
// nothing (the allocs_per_build counter). The fixed scenes are the two seeded
// balls at the level counts 1 and 4, the shared simulation frames, and the two
// scaling series: particle count at a fixed viewport, and viewport at a fixed
// particle count, which bench/run fits to straight lines. Beside them, the
// clear at the start of a build for each fixed scene (a row of the stage
// tables), and the splat's profile on the million-particle ball.

#include "Benchmarks.h"
#include "Builder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <type_traits>
#include <vector>

namespace
{
using kybench::Scene;

void measureBuild(benchmark::State& state, const Scene& scene, std::uint32_t levelCount)
{
    auto builder = kybench::makeBuilder(scene, levelCount);
    kybench::buildScene(*builder, scene); // grows every buffer once
    const std::size_t allocationsBefore = kybench::heapAllocations();
    for (auto _ : state)
    {
        kybench::buildScene(*builder, scene);
        benchmark::ClobberMemory();
    }
    state.counters["allocs_per_build"] =
        double(kybench::heapAllocations() - allocationsBefore) / double(state.iterations());
    kybench::reportSizes(state, scene, *builder);
}

void registerBuild(const std::string& name, std::function<const Scene&()> scene, std::uint32_t levelCount)
{
    benchmark::RegisterBenchmark(name.c_str(),
                                 [scene, levelCount](benchmark::State& state) {
                                     measureBuild(state, scene(), levelCount);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

// Whether the library clears only what the previous build covered; one from
// before the covered region cleared the whole grid.
template <typename Builder, typename = void>
struct HasCoveredRegion : std::false_type
{
};

template <typename Builder>
struct HasCoveredRegion<Builder, std::void_t<decltype(&Builder::coveredRowBegin)>> : std::true_type
{
};

// Clearing the grids at the start of a build, timed alone, on the state a
// steady build of the scene leaves. The library's clear runs as the start of
// splatParticles with no particles; the covered region it empties is put
// back before each run (a few kilobytes: rows' bounds, not nodes). A library
// without the region gets the whole-grid loop its driver ran. This is part
// of the splat stage, shown apart because it is a per-node pass.
template <typename Builder>
void measureClear(benchmark::State& state, const Scene& scene, std::uint32_t levelCount)
{
    std::unique_ptr<Builder> builder = kybench::makeBuilder(scene, levelCount);
    kybench::buildScene(*builder, scene);
    kybench::buildScene(*builder, scene);
    if constexpr (HasCoveredRegion<Builder>::value)
    {
        const std::vector<std::int32_t> begins(builder->coveredColumnBegin.begin(), builder->coveredColumnBegin.end());
        const std::vector<std::int32_t> ends(builder->coveredColumnEnd.begin(), builder->coveredColumnEnd.end());
        const std::int32_t rowBegin = builder->coveredRowBegin, rowEnd = builder->coveredRowEnd;
        std::int64_t coveredNodes = 0;
        for (std::int32_t j = rowBegin; j < rowEnd; ++j)
            coveredNodes += std::max(0, ends[j] - begins[j]);
        for (auto _ : state)
        {
            std::copy(begins.begin(), begins.end(), builder->coveredColumnBegin.first);
            std::copy(ends.begin(), ends.end(), builder->coveredColumnEnd.first);
            builder->coveredRowBegin = rowBegin;
            builder->coveredRowEnd = rowEnd;
            builder->splatParticles(0, scene.positions.data(), 3 * sizeof(float));
            benchmark::ClobberMemory();
        }
        state.counters["covered_nodes"] = double(coveredNodes);
    }
    else
    {
        const std::uint32_t nodeCount = std::uint32_t(builder->gridNodeCount);
        for (auto _ : state)
        {
            for (std::uint32_t n = 0; n < nodeCount; ++n)
            {
                builder->weightGrid[n] = 0.0f;
                builder->depthGrid[n] = ky::emptyDepth;
            }
            benchmark::ClobberMemory();
        }
        state.counters["covered_nodes"] = double(nodeCount);
    }
    state.counters["allocs_per_build"] = 0.0;
    kybench::reportSizes(state, scene, *builder);
}

void registerClear(const std::string& sceneName, std::function<const Scene&()> scene)
{
    for (const std::uint32_t levels : {1u, 4u})
        benchmark::RegisterBenchmark(("Stage/" + sceneName + "/levels:" + std::to_string(levels) + "/clear").c_str(),
                                     [scene, levels](benchmark::State& state) {
                                         measureClear<ParticleSurfaceBuilder>(state, scene(), levels);
                                     })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
}

// Whether the library has the driver's particle loop as a member.
template <typename Builder, typename = void>
struct HasSplatParticles : std::false_type
{
};

template <typename Builder>
struct HasSplatParticles<Builder, std::void_t<decltype(&Builder::splatParticles)>> : std::true_type
{
};

// Where each particle lands, as the driver projects it (viewport centre and
// radius), for the splat profile's counts and orders.
struct Footprint
{
    float centerX, centerY, radius;
    bool kept;
};

std::vector<Footprint> footprints(const Scene& scene)
{
    const float* m = scene.viewProjection;
    const float clipXScale = std::sqrt(m[0] * m[0] + m[4] * m[4] + m[8] * m[8]);
    std::vector<Footprint> result;
    for (std::uint32_t k = 0; k < scene.particleCount(); ++k)
    {
        const float* p = &scene.positions[3 * std::size_t(k)];
        const float clipX = p[0] * m[0] + p[1] * m[4] + p[2] * m[8] + m[12];
        const float clipY = p[0] * m[1] + p[1] * m[5] + p[2] * m[9] + m[13];
        float clipW = p[0] * m[3] + p[1] * m[7] + p[2] * m[11] + m[15];
        if (clipW == 0.0f)
            clipW = 1.0f;
        const float inverseW = 1.0f / clipW;
        const float ndcX = inverseW * clipX, ndcY = inverseW * clipY;
        const bool kept = ndcX >= -1.1f && ndcX <= 1.1f && ndcY >= -1.1f && ndcY <= 1.1f;
        result.push_back({(ndcX + 1.0f) * 0.5f * scene.viewportWidth, (ndcY + 1.0f) * 0.5f * scene.viewportHeight,
                          0.5f * scene.viewportWidth * scene.particleRadius * inverseW * clipXScale, kept});
    }
    return result;
}

// What the splat's inner loop must do for a scene, per splatted particle: the
// nodes inside the discs, the rows they span, and the eight-column steps of
// those rows (the AVX2 kernel's unit: two loads, two stores and about eleven
// vector operations).
struct SplatWork
{
    double splatted = 0, discNodes = 0, discRows = 0, steps = 0;
};

SplatWork splatWork(const Scene& scene, const std::vector<Footprint>& feet)
{
    SplatWork work;
    const float cell = scene.cellSize;
    const std::int32_t width = std::int32_t(std::ceil(scene.viewportWidth / cell)) + 1;
    const std::int32_t height = std::int32_t(std::ceil(scene.viewportHeight / cell)) + 1;
    for (const Footprint& foot : feet)
    {
        if (!foot.kept)
            continue;
        const float r2 = foot.radius * foot.radius;
        const std::int32_t iLow = std::max(0, std::int32_t(std::floor((foot.centerX - foot.radius) / cell)));
        const std::int32_t iHigh = std::min(width - 1, std::int32_t(std::ceil((foot.centerX + foot.radius) / cell)));
        const std::int32_t jLow = std::max(0, std::int32_t(std::floor((foot.centerY - foot.radius) / cell)));
        const std::int32_t jHigh = std::min(height - 1, std::int32_t(std::ceil((foot.centerY + foot.radius) / cell)));
        std::int32_t firstColumn = iHigh + 1, lastColumn = iLow - 1, rows = 0, nodes = 0;
        for (std::int32_t j = jLow; j <= jHigh; ++j)
        {
            const float dy = float(j) * cell - foot.centerY;
            bool rowHit = false;
            for (std::int32_t i = iLow; i <= iHigh; ++i)
            {
                const float dx = float(i) * cell - foot.centerX;
                if (dx * dx + dy * dy > r2)
                    continue;
                ++nodes;
                rowHit = true;
                firstColumn = std::min(firstColumn, i);
                lastColumn = std::max(lastColumn, i);
            }
            rows += rowHit ? 1 : 0;
        }
        if (nodes == 0)
            continue;
        work.splatted += 1;
        work.discNodes += nodes;
        work.discRows += rows;
        work.steps += double(rows) * double((lastColumn - firstColumn) / 8 + 1);
    }
    return work;
}

// The scene's particles in another order: by the grid row of their centre,
// or by 16 x 16-node tile (tiles row by row), input order within each.
std::vector<float> reordered(const Scene& scene, const std::vector<Footprint>& feet, bool tiles)
{
    std::vector<std::uint32_t> order(scene.particleCount());
    std::iota(order.begin(), order.end(), 0u);
    const auto key = [&](std::uint32_t k) {
        const std::int64_t row = std::int64_t(std::floor(feet[k].centerY / scene.cellSize));
        const std::int64_t column = std::int64_t(std::floor(feet[k].centerX / scene.cellSize));
        return tiles ? (row / 16) * (1 << 20) + column / 16 : row;
    };
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
    std::vector<float> positions;
    positions.reserve(scene.positions.size());
    for (const std::uint32_t k : order)
        positions.insert(positions.end(), &scene.positions[3 * std::size_t(k)], &scene.positions[3 * std::size_t(k) + 3]);
    return positions;
}

// The splat (clear, projection, splat, outline) on the million-particle ball,
// with the work its inner loop must do as counters, in input order (random
// over the screen) and sorted by row or by tile. Sorted orders show what any
// binning of particles by rows or tiles could gain at most: each node then
// gets its adds from a few rows' worth of particles while they are in L1.
template <typename Builder>
void measureSplatProfile(benchmark::State& state, const Scene& scene, int order)
{
    if constexpr (!HasSplatParticles<Builder>::value)
    {
        state.SkipWithError("the library has no splatParticles");
        return;
    }
    else
    {
        const std::vector<Footprint> feet = footprints(scene);
        const std::vector<float> positions = order == 0 ? scene.positions : reordered(scene, feet, order == 2);
        std::unique_ptr<Builder> builder = kybench::makeBuilder(scene, 1);
        kybench::buildScene(*builder, scene);
        const std::uint32_t count = scene.particleCount();
        for (auto _ : state)
        {
            builder->splatParticles(count, positions.data(), 3 * sizeof(float));
            benchmark::ClobberMemory();
        }
        const SplatWork work = splatWork(scene, feet);
        state.counters["particles"] = count;
        state.counters["splatted"] = work.splatted;
        state.counters["disc_nodes"] = work.discNodes / work.splatted;
        state.counters["disc_rows"] = work.discRows / work.splatted;
        state.counters["steps"] = work.steps / work.splatted;
        state.counters["grid_bytes"] = 2.0 * 4.0 * double(builder->gridNodeCount);
        state.counters["nodes"] = builder->gridNodeCount;
    }
}

// The processor's clock while the suite runs, from a chain of dependent
// integer additions (one cycle each on every x86 processor of the last
// twenty years), so that the splat's profile can count cycles; the reported
// "MHz" of the run is the time-stamp counter's, not the clock's. CPU time,
// so time spent preempted on a loaded machine does not count.
void measureClock(benchmark::State& state)
{
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
    unsigned long chain = 0;
    double additions = 0.0;
    for (auto _ : state)
    {
        for (int k = 0; k < 1000; ++k)
            asm volatile("add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                         "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
                         : "+r"(chain));
        additions += 8000.0;
    }
    benchmark::DoNotOptimize(chain);
    state.counters["ghz"] = benchmark::Counter(additions * 1e-9, benchmark::Counter::kIsRate);
#else
    state.SkipWithError("no cycle chain for this processor");
#endif
}

// The blob with particles covering about 2.5 cells of screen radius.
std::function<const Scene&()> blob(float width, float height, float cellSize, std::uint32_t count)
{
    return [=]() -> const Scene& { return kybench::blobScene(width, height, cellSize, count); };
}
} // namespace

namespace kybench
{
void registerBuildBenchmarks()
{
    for (const BlobCase& blobCase : wholeBuildBlobs)
        for (const std::uint32_t levels : {1u, 4u})
            registerBuild("BuildMesh/" + blobName(blobCase.width, blobCase.height, blobCase.cellSize, blobCase.count) +
                              "/levels:" + std::to_string(levels),
                          blob(blobCase.width, blobCase.height, blobCase.cellSize, blobCase.count), levels);

    for (const Scene& frame : frameScenes(frameWidth, frameHeight, frameCellSize))
        for (const std::uint32_t levels : {1u, 4u})
            registerBuild("BuildMesh/" + frame.name + "/levels:" + std::to_string(levels),
                          [&frame]() -> const Scene& { return frame; }, levels);

    for (const BlobCase& blobCase : wholeBuildBlobs)
        registerClear(blobName(blobCase.width, blobCase.height, blobCase.cellSize, blobCase.count),
                      blob(blobCase.width, blobCase.height, blobCase.cellSize, blobCase.count));
    for (const Scene& frame : frameScenes(frameWidth, frameHeight, frameCellSize))
        registerClear(frame.name, [&frame]() -> const Scene& { return frame; });

    benchmark::RegisterBenchmark("Clock/dependent_additions", measureClock);
    const auto million = blob(1920.0f, 1080.0f, 4.0f, 1000000);
    for (const auto& [order, orderName] : {std::pair{0, "input"}, std::pair{1, "rows"}, std::pair{2, "tiles"}})
        benchmark::RegisterBenchmark(("SplatProfile/" + blobName(1920.0f, 1080.0f, 4.0f, 1000000) + "/order:" + orderName)
                                         .c_str(),
                                     [million, order = order](benchmark::State& state) {
                                         measureSplatProfile<ParticleSurfaceBuilder>(state, million(), order);
                                     })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();

    for (const std::uint32_t count : scalingParticleCounts)
        registerBuild("ScaleParticles/" + blobName(1920.0f, 1080.0f, 4.0f, count),
                      blob(1920.0f, 1080.0f, 4.0f, count), 1);

    for (const auto& viewport : scalingViewports)
        registerBuild("ScaleViewport/" + blobName(viewport[0], viewport[1], 4.0f, scalingViewportParticles),
                      blob(viewport[0], viewport[1], 4.0f, scalingViewportParticles), 1);
}
} // namespace kybench
