// The per-frame path every host shares: the data-driven parameters, one
// buildMesh through the public interface, and the orientation, depth
// correction and cut at depth jumps of its output. kysurface, the Python
// module and the web viewer all call it, so they give the same mesh for the
// same inputs.

#include "host/SurfacePipeline.h"

#include "host/Orientation.h"
#include "host/SurfaceOffset.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace kyhost
{

SurfaceChoice chooseParameters(const std::vector<float>& positions, const Matrix& viewProjection,
                               const Viewport& viewport, const SurfaceOptions& options,
                               std::optional<float> statedRadius, const Bounds* positionsBounds)
{
    return chooseSurfaceParameters(positions, viewProjection, viewport.width, options.particleRadius,
                                   options.cellSize, statedRadius, options.depthBlurPasses, options.depthBias,
                                   positionsBounds);
}

MeshedFrame meshFrame(KyExtensionParticleSurface& surface, const std::vector<float>& positions,
                      const Matrix& viewProjection, const Viewport& viewport, const SurfaceOptions& options,
                      const SurfaceChoice& choice)
{
    if (positions.size() / 3 > 0xffffffffu)
        throw std::runtime_error("more than 2^32 particles in one frame");
    surface.setViewProjection(viewProjection.data(), static_cast<float>(viewport.width),
                              static_cast<float>(viewport.height));
    surface.setCellSize(choice.cellSize);
    surface.setParticleRadius(choice.particleRadius);
    surface.setDepthBlurPasses(choice.depthBlurPasses);
    // Set every time: a surface reused with other options must not keep the
    // last frame's values.
    surface.setSmoothingPasses(meshSmoothingPasses(choice, options.smoothingPasses));
    surface.setLevelCount(options.levels.value_or(defaultLevelCount));
    // The library keeps its own winding (counter-clockwise on the screen);
    // takeMesh turns the output the way the user asked.
    surface.setWindingOrder(true);

    MeshedFrame frame;
    frame.choice = choice;
    const auto start = std::chrono::steady_clock::now();
    surface.buildMesh(static_cast<std::uint32_t>(positions.size() / 3), positions.data(), 3 * sizeof(float), 0, 0, 0,
                      0);
    frame.buildMilliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const auto built = std::chrono::steady_clock::now();
    frame.mesh = takeMesh(surface, viewProjection, options.winding != "cw");
    moveSurfaceTowardViewer(frame.mesh, viewProjection, choice.depthBias * choice.particleRadius,
                            choice.depthBiasLeastCosine);
    if (!options.keepDepthJumps)
        frame.cut = cutDepthJumps(frame.mesh, viewProjection, depthJumpRadii * choice.particleRadius);
    frame.stepsMilliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - built).count();
    return frame;
}

} // namespace kyhost
