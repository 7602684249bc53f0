// Whole builds: buildMesh as a host calls it, frame after frame on a steady
// scene, so every buffer already has its size and a build should allocate
// nothing (the allocs_per_build counter). The fixed scenes are the two seeded
// balls at the level counts 1 and 4, the shared simulation frames, and the two
// scaling series: particle count at a fixed viewport, and viewport at a fixed
// particle count, which bench/run fits to straight lines.

#include "Benchmarks.h"
#include "Builder.h"

#include <functional>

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

    for (const std::uint32_t count : scalingParticleCounts)
        registerBuild("ScaleParticles/" + blobName(1920.0f, 1080.0f, 4.0f, count),
                      blob(1920.0f, 1080.0f, 4.0f, count), 1);

    for (const auto& viewport : scalingViewports)
        registerBuild("ScaleViewport/" + blobName(viewport[0], viewport[1], 4.0f, scalingViewportParticles),
                      blob(viewport[0], viewport[1], 4.0f, scalingViewportParticles), 1);
}
} // namespace kybench
