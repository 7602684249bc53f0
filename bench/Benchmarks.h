#pragma once

// The fixed cases of the suite, in one place so that the suite and the
// world-space peer mesh the same scenes.

#include "Scenes.h"

#include <cstdint>

namespace kybench
{
struct BlobCase
{
    float width, height, cellSize; // viewport units
    std::uint32_t count;           // particles
};

// The whole-build and per-stage cases: the two dense balls, and sparse balls
// of the particle counts a real-time host meshes, where the per-node stages
// over a mostly empty grid dominate.
constexpr BlobCase wholeBuildBlobs[] = {{1280.0f, 720.0f, 5.0f, 100000}, {1920.0f, 1080.0f, 4.0f, 1000000},
                                        {1920.0f, 1080.0f, 4.0f, 10000},  {1920.0f, 1080.0f, 4.0f, 30000},
                                        {3840.0f, 2160.0f, 4.0f, 10000},  {3840.0f, 2160.0f, 4.0f, 30000}};

// The shared simulation frames are seen through this viewport.
constexpr float frameWidth = 1920.0f, frameHeight = 1080.0f, frameCellSize = 4.0f;

// Particle counts meshed on 1920 x 1080, cell size 4.
constexpr std::uint32_t scalingParticleCounts[] = {10000,  20000,  50000,   100000,  200000,
                                                   500000, 1000000, 2000000, 4000000};
// Viewports meshed with this many particles, cell size 4.
constexpr std::uint32_t scalingViewportParticles = 1000000;
constexpr float scalingViewports[][2] = {{640.0f, 360.0f},   {960.0f, 540.0f},   {1280.0f, 720.0f},
                                         {1920.0f, 1080.0f}, {2560.0f, 1440.0f}, {3840.0f, 2160.0f}};

void registerBuildBenchmarks();
void registerStageBenchmarks();
} // namespace kybench
