#pragma once

// The scenes every benchmark meshes: particle positions in world space, a
// camera and a grid, all fixed so that two runs mesh the same bits. Shared by
// the suite and by the world-space peer, so both mesh the same particles.

#include <cstdint>
#include <string>
#include <vector>

namespace kybench
{
struct Scene
{
    std::string name;
    std::vector<float> positions; // x, y, z per particle, world units
    float viewProjection[16];     // column-major, world to clip
    float viewportWidth = 0.0f;   // viewport units
    float viewportHeight = 0.0f;
    float cellSize = 5.0f;        // viewport units
    float particleRadius = 0.05f; // world units

    std::uint32_t particleCount() const { return std::uint32_t(positions.size() / 3); }
};

// A ball of `particleCount` particles of radius 1 around the origin, spread
// uniformly by a fixed-seed generator, seen from 3 units away with a 45-degree
// vertical field of view; it fills about 80 % of the viewport's height. The
// particle radius is chosen so that a particle at the ball's centre covers
// 2.5 cells of screen radius (1.9 at the back, 3.75 at the front).
// Scenes are cached by their parameters, so a benchmark may ask again cheaply.
const Scene& blobScene(float width, float height, float cellSize, std::uint32_t particleCount);
std::string blobName(float width, float height, float cellSize, std::uint32_t particleCount);

// The real simulation frames that the shared data folder holds and this build
// can read, each framed by a fixed camera looking down -z at the middle of its
// bounding box, with the radius the frames were simulated with. Empty when the
// folder is missing.
const std::vector<Scene>& frameScenes(float width, float height, float cellSize);

// Where the frames are looked for (compiled in; the bench/run script passes
// no path of its own).
std::string particleDataFolder();
} // namespace kybench
