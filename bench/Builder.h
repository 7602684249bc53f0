#pragma once

// Helpers the benchmark files share: a builder set up for a scene, and the
// counters every benchmark reports.

#include "Scenes.h"

#include "extension/ParticleSurfaceBuilder.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace kybench
{
// A builder with the scene's camera, grid and radius and the given level
// count; every other parameter keeps its default.
std::unique_ptr<ParticleSurfaceBuilder> makeBuilder(const Scene& scene, std::uint32_t levelCount);

void buildScene(ParticleSurfaceBuilder& builder, const Scene& scene);

// Allocate and reallocate calls that reached the heap so far.
std::size_t heapAllocations();

// particles, nodes, triangles and the times per particle and per node; the
// fits of bench/run read the first two.
void reportSizes(benchmark::State& state, const Scene& scene, const ParticleSurfaceBuilder& builder);
} // namespace kybench
