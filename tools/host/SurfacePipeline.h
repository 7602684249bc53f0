#pragma once

#include "formats/MeshWriters.h"
#include "host/Camera.h"
#include "host/DepthJumpCut.h"
#include "host/SurfaceDefaults.h"

#include <KyExtensions/KyExtensionParticleSurface.h>

#include <optional>
#include <string>
#include <vector>

namespace kyhost
{

// The library's parameters as a host's user gives them; unset values are
// derived from the data (SurfaceDefaults) or keep the library's defaults.
struct SurfaceOptions
{
    std::optional<float> cellSize;         // viewport units
    std::optional<float> particleRadius;   // world units, the library's splat radius
    std::optional<unsigned> depthBlurPasses;
    std::optional<unsigned> smoothingPasses;
    std::optional<unsigned> levels;
    std::optional<double> depthBias;       // particle radii towards the viewer, along the normals
    std::string winding = "ccw";            // triangle winding seen from the viewer, "ccw" or "cw"
    bool keepDepthJumps = false;            // keep the triangles that span depth jumps (DepthJumpCut)
};

struct Viewport
{
    int width = 1280, height = 720; // pixels
};

// One frame meshed the way kysurface writes it.
struct MeshedFrame
{
    SurfaceChoice choice;
    kyformats::SurfaceMesh mesh;
    double buildMilliseconds = 0; // buildMesh alone
    double stepsMilliseconds = 0; // the tool's steps on the library's mesh: orientation, depth, the cut
    DepthJumpCut cut;
};

// The values derived from the data for this frame and camera, with the
// explicit options winning. statedRadius: the spheres' radius a file states;
// positionsBounds: the positions' own bounds (boundsOf), when the caller
// has them.
SurfaceChoice chooseParameters(const std::vector<float>& positions, const Matrix& viewProjection,
                               const Viewport& viewport, const SurfaceOptions& options,
                               std::optional<float> statedRadius, const Bounds* positionsBounds = nullptr);

// Sets the camera and the chosen parameters, builds, and returns the mesh
// oriented towards the viewer, moved by the choice's depth bias and cut at
// depth jumps unless the options keep them: what every host of this project
// shows or writes. positions: x, y, z per particle.
MeshedFrame meshFrame(KyExtensionParticleSurface& surface, const std::vector<float>& positions,
                      const Matrix& viewProjection, const Viewport& viewport, const SurfaceOptions& options,
                      const SurfaceChoice& choice);

} // namespace kyhost
