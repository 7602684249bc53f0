// The benchmark scenes: a seeded ball of particles for the synthetic cases and
// the real simulation frames of the shared data folder, each with a fixed
// perspective camera. The generator is written out here rather than taken from
// <random>, whose distributions may differ between standard libraries, so the
// same seed gives the same particles everywhere.

#include "Scenes.h"

#include "FrameReader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <map>
#include <memory>
#include <tuple>

namespace
{
constexpr double verticalFieldOfView = 0.7853981633974483; // 45 degrees, radians
constexpr double blobDistance = 3.0;                        // eye to ball centre, world units
constexpr double blobRadius = 1.0;
constexpr double cellsPerParticleRadius = 2.5;
constexpr float frameParticleRadius = 0.025f; // the radius the shared frames were simulated with

// splitmix64: a tiny generator with a full 64-bit period, plenty for scenes.
class Generator
{
public:
    explicit Generator(std::uint64_t seed) : state(seed) {}

    // Uniform in [-1, 1), 24 random bits.
    double symmetric()
    {
        return double(next() >> 40) * (2.0 / 16777216.0) - 1.0;
    }

private:
    std::uint64_t state;

    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
};

// Perspective projection (OpenGL clip conventions) times a view that looks
// down -z from (eyeX, eyeY, eyeZ). Column-major.
void lookDownZ(float matrix[16], double eyeX, double eyeY, double eyeZ, double width, double height, double nearPlane,
               double farPlane)
{
    const double f = 1.0 / std::tan(verticalFieldOfView / 2.0);
    const double aspect = width / height;
    const double a = (farPlane + nearPlane) / (nearPlane - farPlane);
    const double b = 2.0 * farPlane * nearPlane / (nearPlane - farPlane);
    const double m[16] = {f / aspect, 0, 0, 0, //
                          0, f, 0, 0,          //
                          0, 0, a, -1,         //
                          -f / aspect * eyeX, -f * eyeY, -a * eyeZ + b, eyeZ};
    for (int k = 0; k < 16; ++k)
        matrix[k] = float(m[k]);
}

std::string sceneName(float width, float height, float cellSize)
{
    char text[64];
    std::snprintf(text, sizeof text, "%gx%g_cell%g", double(width), double(height), double(cellSize));
    return text;
}

kybench::Scene frameScene(const std::string& fileName, std::vector<float> positions, float width, float height,
                          float cellSize)
{
    kybench::Scene scene;
    // "bunny_frame_14_7705_particles.vtk" becomes "bunny_frame_14_7705_vtk_...".
    std::string stem = fileName.substr(0, fileName.rfind('.'));
    const std::size_t suffix = stem.rfind("_particles");
    if (suffix != std::string::npos)
        stem.erase(suffix);
    scene.name = stem + "_" + fileName.substr(fileName.rfind('.') + 1) + "_" + sceneName(width, height, cellSize);
    scene.positions = std::move(positions);
    scene.viewportWidth = width;
    scene.viewportHeight = height;
    scene.cellSize = cellSize;
    scene.particleRadius = frameParticleRadius;

    double low[3] = {INFINITY, INFINITY, INFINITY}, high[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (std::size_t k = 0; k < scene.positions.size(); ++k)
    {
        low[k % 3] = std::min(low[k % 3], double(scene.positions[k]));
        high[k % 3] = std::max(high[k % 3], double(scene.positions[k]));
    }
    double centre[3], boundingRadius = 0.0;
    for (int a = 0; a < 3; ++a)
    {
        centre[a] = 0.5 * (low[a] + high[a]);
        boundingRadius += 0.25 * (high[a] - low[a]) * (high[a] - low[a]);
    }
    boundingRadius = std::sqrt(boundingRadius) + frameParticleRadius;
    // Far enough back that the bounding sphere fits the vertical field of view.
    const double distance = boundingRadius / std::sin(verticalFieldOfView / 2.0);
    lookDownZ(scene.viewProjection, centre[0], centre[1], centre[2] + distance, width, height, 0.01 * distance,
              4.0 * distance);
    return scene;
}
} // namespace

namespace kybench
{
std::string particleDataFolder()
{
    return KYBENCH_PARTICLE_DATA;
}

std::string blobName(float width, float height, float cellSize, std::uint32_t particleCount)
{
    return "blob_" + sceneName(width, height, cellSize) + "_n" + std::to_string(particleCount);
}

const Scene& blobScene(float width, float height, float cellSize, std::uint32_t particleCount)
{
    static std::map<std::tuple<float, float, float, std::uint32_t>, std::unique_ptr<Scene>> cache;
    std::unique_ptr<Scene>& cached = cache[{width, height, cellSize, particleCount}];
    if (cached)
        return *cached;

    cached = std::make_unique<Scene>();
    Scene& scene = *cached;
    scene.name = blobName(width, height, cellSize, particleCount);
    scene.viewportWidth = width;
    scene.viewportHeight = height;
    scene.cellSize = cellSize;
    lookDownZ(scene.viewProjection, 0.0, 0.0, blobDistance, width, height, 0.1, 100.0);
    // A particle at depth d covers 0.5 * height * f * r / d viewport units of
    // radius; solve for r at the ball's centre.
    const double f = 1.0 / std::tan(verticalFieldOfView / 2.0);
    scene.particleRadius = float(cellsPerParticleRadius * cellSize * 2.0 * blobDistance / (double(height) * f));

    Generator generator(0x6b7945787400ull + particleCount);
    scene.positions.reserve(std::size_t(particleCount) * 3);
    while (scene.positions.size() < std::size_t(particleCount) * 3)
    {
        const double x = generator.symmetric(), y = generator.symmetric(), z = generator.symmetric();
        if (x * x + y * y + z * z >= 1.0)
            continue;
        scene.positions.insert(scene.positions.end(),
                               {float(x * blobRadius), float(y * blobRadius), float(z * blobRadius)});
    }
    return scene;
}

const std::vector<Scene>& frameScenes(float width, float height, float cellSize)
{
    static std::map<std::tuple<float, float, float>, std::vector<Scene>> cache;
    const auto key = std::make_tuple(width, height, cellSize);
    const auto found = cache.find(key);
    if (found != cache.end())
        return found->second;

    std::vector<std::string> files;
    if (DIR* folder = opendir(particleDataFolder().c_str()))
    {
        while (const dirent* entry = readdir(folder))
            files.emplace_back(entry->d_name);
        closedir(folder);
    }
    std::sort(files.begin(), files.end());

    std::vector<Scene>& scenes = cache[key];
    for (const std::string& file : files)
    {
        std::vector<float> positions = readFramePositions(particleDataFolder() + "/" + file);
        if (!positions.empty())
            scenes.push_back(frameScene(file, std::move(positions), width, height, cellSize));
    }
    return scenes;
}
} // namespace kybench
