/*
 * Sets up a ParticleSurfaceBuilder from a Scene, runs one build of it, and reports a benchmark's
 * counters. Benchmarks call makeBuilder first, then buildScene in their loop, reading
 * heapAllocations before and after it to get allocations per build.
 */
#include "Builder.h"

#include "support/CountingHeap.h"

namespace kybench
{
std::unique_ptr<ParticleSurfaceBuilder> makeBuilder(const Scene& scene, std::uint32_t levelCount)
{
    auto builder = std::make_unique<ParticleSurfaceBuilder>();
    builder->setCellSize(scene.cellSize);
    builder->setViewProjection(scene.viewProjection, scene.viewportWidth, scene.viewportHeight);
    builder->setParticleRadius(scene.particleRadius);
    builder->setLevelCount(levelCount);
    return builder;
}

void buildScene(ParticleSurfaceBuilder& builder, const Scene& scene)
{
    // The stride of 3 * sizeof(float) matches the x, y, z triples of Scene::positions.
    builder.buildMesh(scene.particleCount(), scene.positions.data(), 3 * sizeof(float), 0, 0, 0, 0);
}

std::size_t heapAllocations()
{
    return ky::test::heapCounters().allocations;
}

void reportSizes(benchmark::State& state, const Scene& scene, const ParticleSurfaceBuilder& builder)
{
    using benchmark::Counter;
    state.counters["particles"] = scene.particleCount();
    state.counters["nodes"] = builder.gridNodeCount;
    state.counters["triangles"] = builder.indices.size() / 3;
    // Inverting the iteration-invariant rate gives seconds per particle: 1,000,000 particles at 10
    // ms per build report 10 ns.
    state.counters["per_particle"] =
        Counter(scene.particleCount(), Counter::kIsIterationInvariantRate | Counter::kInvert);
    state.counters["per_node"] = Counter(builder.gridNodeCount, Counter::kIsIterationInvariantRate | Counter::kInvert);
}
} // namespace kybench
