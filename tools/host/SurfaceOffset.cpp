// The tool's depth correction of the library's surface. The library's surface
// and the surface of the spheres the particles stand for lie apart by about
// the same distance measured along the surface's normal: the caps the
// library draws for the particles don't match the spheres' bumps, and the
// smoothing of the depths and of the mesh rounds them off. Shifting the
// finished mesh along the lines of sight corrects that without changing what
// the picture covers; a surface turned away from the camera needs a longer
// step along its line of sight (the distance along the normal over the cosine
// of the angle between them) than one facing it. The quality benchmark
// measures how far.

#include "host/SurfaceOffset.h"

#include <algorithm>
#include <cmath>

namespace kyhost
{
namespace
{
// Moves every vertex along its line of sight by `distance` times
// stepFactor(vertex, unit vector towards the viewer), at most half way to
// the eye. Written out per coordinate: it runs once per vertex of every
// frame.
template <typename StepFactor>
void moveAlongLinesOfSight(kyformats::SurfaceMesh& mesh, const Matrix& viewProjection, double distance,
                           StepFactor&& stepFactor)
{
    if (distance == 0)
        return;
    const Viewer viewer = viewerOf(viewProjection);
    for (std::size_t v = 0; v < mesh.vertexCount(); ++v)
    {
        float* p = &mesh.positions[3 * v];
        double sight[3] = {viewer.direction.x, viewer.direction.y, viewer.direction.z};
        double eyeDistance = 0;
        if (viewer.hasEye)
        {
            sight[0] = viewer.eye.x - p[0];
            sight[1] = viewer.eye.y - p[1];
            sight[2] = viewer.eye.z - p[2];
            eyeDistance = std::sqrt(sight[0] * sight[0] + sight[1] * sight[1] + sight[2] * sight[2]);
            if (eyeDistance > 0)
                for (double& component : sight)
                    component /= eyeDistance;
        }
        double step = distance * stepFactor(v, sight);
        if (viewer.hasEye)
            step = std::min(step, 0.5 * eyeDistance);
        for (int axis = 0; axis < 3; ++axis)
            p[axis] = static_cast<float>(p[axis] + sight[axis] * step);
    }
}
} // namespace

void moveTowardViewer(kyformats::SurfaceMesh& mesh, const Matrix& viewProjection, double distance)
{
    moveAlongLinesOfSight(mesh, viewProjection, distance, [](std::size_t, const double*) { return 1.0; });
}

void moveSurfaceTowardViewer(kyformats::SurfaceMesh& mesh, const Matrix& viewProjection, double distance,
                             double leastCosine)
{
    if (mesh.normals.size() != mesh.positions.size())
    {
        moveTowardViewer(mesh, viewProjection, distance);
        return;
    }
    moveAlongLinesOfSight(mesh, viewProjection, distance, [&](std::size_t v, const double* sight) {
        const float* n = &mesh.normals[3 * v];
        const double length = std::sqrt(double(n[0]) * n[0] + double(n[1]) * n[1] + double(n[2]) * n[2]);
        const double along = n[0] * sight[0] + n[1] * sight[1] + n[2] * sight[2];
        const double cosine = length > 0 ? std::abs(along) / length : 1.0;
        return 1.0 / std::max(cosine, leastCosine);
    });
}

} // namespace kyhost
