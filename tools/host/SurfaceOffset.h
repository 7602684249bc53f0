#pragma once

#include "formats/MeshWriters.h"
#include "host/Camera.h"

namespace kyhost
{

// Moves every vertex of the mesh `distance` world units towards the viewer
// of the camera: along its ray to the eye for a perspective camera, against
// the viewing direction for an orthographic one. Each vertex stays on its own
// line of sight, so the picture's silhouette doesn't change, only its depth.
// A vertex moves at most half way to the eye, so none passes the eye. A
// negative distance moves away from the viewer.
void moveTowardViewer(kyformats::SurfaceMesh& mesh, const Matrix& viewProjection, double distance);

// Moves the surface `distance` world units towards the viewer measured along
// its normals: each vertex moves along its own line of sight (as above) by
// `distance` over the cosine of the angle between its normal and that line,
// the cosine taken as at least `leastCosine` (0 < leastCosine <= 1) so that
// the step stays bounded near the silhouette. A mesh without a normal per
// vertex moves `distance` along the lines of sight.
void moveSurfaceTowardViewer(kyformats::SurfaceMesh& mesh, const Matrix& viewProjection, double distance,
                             double leastCosine);

} // namespace kyhost
