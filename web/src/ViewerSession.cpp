// The viewer's state and its one per-frame step. The demo's animation is a
// slosh: the water's surface tilts back and forth about the tank's middle,
// each particle keeping its height as a fraction of the water above the
// floor, so the surface changes on every frame for one multiply per
// particle and the scene at time 0 is the demo's own.

#include "ViewerSession.h"

#include "formats/ParticleFile.h"
#include "host/DemoScene.h"
#include "host/Fnv1a.h"

#include <cmath>
#include <tuple>

namespace kyweb
{
namespace
{
constexpr double pi = 3.14159265358979323846;
constexpr double sloshPeriod = 2.4;     // seconds
constexpr double sloshAmplitude = 0.18; // relative height change at the tank's ends
} // namespace

void ViewerSession::loadDemo()
{
    const kyhost::DemoScene scene = kyhost::makeDemoScene(double(viewport.width) / viewport.height);
    original = scene.positions;
    current = original;
    statedRadius = scene.particleRadius;
    particleFormat = "demo: dam break";
    demo = true;
    lookAt = scene.camera;
    updateMatrix();
    measureRadius();
}

void ViewerSession::loadFile(const std::string& path)
{
    kyformats::ParticleData data = kyformats::loadParticleFile(path);
    lookAt = kyhost::frameBounds(kyhost::boundsOf(data.positions), double(viewport.width) / viewport.height);
    original = std::move(data.positions);
    current = original;
    statedRadius = data.radius;
    particleFormat = data.format;
    demo = false;
    updateMatrix();
    measureRadius();
}

void ViewerSession::setViewport(int width, int height)
{
    viewport = {width, height};
    updateMatrix();
}

void ViewerSession::setCamera(const kyhost::LookAt& camera)
{
    lookAt = camera;
    updateMatrix();
}

void ViewerSession::updateMatrix()
{
    matrix = kyhost::viewProjection(lookAt, double(viewport.width) / viewport.height);
    frameChoice.reset();
}

void ViewerSession::setOptions(const kyhost::SurfaceOptions& options)
{
    const auto fields = [](const kyhost::SurfaceOptions& o) {
        return std::tie(o.cellSize, o.particleRadius, o.depthBlurPasses, o.smoothingPasses, o.levels, o.depthBias,
                        o.winding, o.keepDepthJumps);
    };
    if (fields(options) == fields(userOptions))
        return;
    userOptions = options;
    frameChoice.reset();
}

void ViewerSession::setTime(double seconds)
{
    if (!demo)
        return;
    const double tankMiddle = 1.6, halfLength = 1.6; // world units
    const double tilt = sloshAmplitude * std::sin(2 * pi * seconds / sloshPeriod);
    for (std::size_t k = 0; k + 2 < original.size(); k += 3)
    {
        const double x = original[k], y = original[k + 1];
        current[k + 1] = static_cast<float>(y * (1.0 + tilt * (x - tankMiddle) / halfLength));
    }
}

void ViewerSession::measureRadius()
{
    loadedChoice = kyhost::chooseParameters(original, matrix, viewport, kyhost::SurfaceOptions{}, statedRadius);
}

kyhost::SurfaceChoice ViewerSession::defaults() const
{
    kyhost::SurfaceOptions options;
    options.particleRadius = loadedChoice.particleRadius;
    kyhost::SurfaceChoice choice = kyhost::chooseParameters(current, matrix, viewport, options, statedRadius);
    adoptLoadedRadius(choice, options);
    return choice;
}

// The data's radius reaches chooseParameters as an option, which alone would
// make it a user's radius; what the data said of it (a spray, a packed cloud)
// still decides the cells and the mesh smoothing, as in kysurface.
void ViewerSession::adoptLoadedRadius(kyhost::SurfaceChoice& choice, const kyhost::SurfaceOptions& options) const
{
    choice.spacing = loadedChoice.spacing;
    choice.medianNeighbours = loadedChoice.medianNeighbours;
    choice.radiusSource = loadedChoice.radiusSource;
    if (!options.cellSize && choice.screenRadius && loadedChoice.cellsPerRadius > 0)
    {
        choice.cellsPerRadius = loadedChoice.cellsPerRadius;
        choice.cellSize = kyhost::cellSizeForScreenRadius(*choice.screenRadius, choice.cellsPerRadius);
    }
}

const kyhost::MeshedFrame& ViewerSession::mesh()
{
    kyhost::SurfaceOptions options = userOptions;
    if (!options.particleRadius)
        options.particleRadius = loadedChoice.particleRadius;
    if (!frameChoice)
    {
        frameChoice = kyhost::chooseParameters(current, matrix, viewport, options, statedRadius);
        if (!userOptions.particleRadius)
            adoptLoadedRadius(*frameChoice, options);
    }
    meshed = kyhost::meshFrame(surface, current, matrix, viewport, options, *frameChoice);
    return meshed;
}

std::uint64_t ViewerSession::meshHash() const
{
    const kyformats::SurfaceMesh& mesh = meshed.mesh;
    std::uint64_t hash =
        kyhost::fnv1a(kyhost::fnvOffsetBasis, mesh.positions.data(), mesh.positions.size() * sizeof(float));
    hash = kyhost::fnv1a(hash, mesh.normals.data(), mesh.normals.size() * sizeof(float));
    return kyhost::fnv1a(hash, mesh.indices.data(), mesh.indices.size() * sizeof(std::uint32_t));
}

std::uint64_t ViewerSession::particleHash() const
{
    return kyhost::fnv1a(kyhost::fnvOffsetBasis, current.data(), current.size() * sizeof(float));
}

} // namespace kyweb
