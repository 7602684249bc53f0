#pragma once

#include "formats/MeshWriters.h"
#include "host/Camera.h"

#include <cstddef>

namespace kyhost
{

// Depth differences that count as jumps: three particle radii along the line
// of sight, the rule the library's smoothing and multi-level extraction use.
inline constexpr double depthJumpRadii = 3.0;

struct DepthJumpCut
{
    std::size_t trianglesMoved = 0; // wall triangles given to one side of the jump
    std::size_t verticesCopied = 0; // copies made along the cut
};

// Splits the mesh along every depth jump: no triangle of the result has
// vertices whose distances from the viewer (along their lines of sight)
// differ by more than `jump` world units. A triangle across a jump keeps two
// corners on one side and gets, for its third, a copy of that vertex on the
// same line of sight at that side's depth (reaching a hair past it, so the
// two sides overlap on screen); one across three layers lies flat on the
// middle one. The picture from the camera keeps its silhouette and opens no
// crack along the cut.
DepthJumpCut cutDepthJumps(kyformats::SurfaceMesh& mesh, const Matrix& viewProjection, double jump);

// The largest difference, world units, between the distances from the viewer
// of a triangle's three vertices: its extent along the line of sight.
double depthExtent(const kyformats::SurfaceMesh& mesh, const Matrix& viewProjection, std::size_t triangle);

} // namespace kyhost
