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
// stepFactor(vertex, its line of sight), at most half way to the eye.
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
        const Vec3 point{p[0], p[1], p[2]};
        const Vec3 sight = towardViewer(viewer, point);
        double step = distance * stepFactor(v, sight);
        if (viewer.hasEye)
        {
            const Vec3 toEye = viewer.eye - point;
            step = std::min(step, 0.5 * std::sqrt(dot(toEye, toEye)));
        }
        const Vec3 moved = point + sight * step;
        p[0] = static_cast<float>(moved.x);
        p[1] = static_cast<float>(moved.y);
        p[2] = static_cast<float>(moved.z);
    }
}
} // namespace

void moveTowardViewer(kyformats::SurfaceMesh& mesh, const Matrix& viewProjection, double distance)
{
    moveAlongLinesOfSight(mesh, viewProjection, distance, [](std::size_t, const Vec3&) { return 1.0; });
}

void moveSurfaceTowardViewer(kyformats::SurfaceMesh& mesh, const Matrix& viewProjection, double distance,
                             double leastCosine)
{
    if (mesh.normals.size() != mesh.positions.size())
    {
        moveTowardViewer(mesh, viewProjection, distance);
        return;
    }
    moveAlongLinesOfSight(mesh, viewProjection, distance, [&](std::size_t v, const Vec3& sight) {
        const Vec3 normal{mesh.normals[3 * v], mesh.normals[3 * v + 1], mesh.normals[3 * v + 2]};
        const double length = std::sqrt(dot(normal, normal));
        const double cosine = length > 0 ? std::abs(dot(normal, sight)) / length : 1.0;
        return 1.0 / std::max(cosine, leastCosine);
    });
}

} // namespace kyhost
