// The tool's depth correction of the library's surface. The library draws
// each particle as a cap whose top lies half a particle radius nearer than the
// particle's centre, and the smoothing of the depths rounds the caps off
// further, so its surface lies behind the surface of the spheres the particles
// stand for. Shifting the finished mesh towards the viewer along the lines of
// sight corrects that without changing what the picture covers; the quality
// benchmark measures how far.

#include "host/SurfaceOffset.h"

#include <algorithm>
#include <cmath>

namespace kyhost
{

void moveTowardViewer(kyformats::SurfaceMesh& mesh, const Matrix& viewProjection, double distance)
{
    if (distance == 0)
        return;
    const Viewer viewer = viewerOf(viewProjection);
    for (std::size_t v = 0; v < mesh.vertexCount(); ++v)
    {
        float* p = &mesh.positions[3 * v];
        const Vec3 point{p[0], p[1], p[2]};
        double step = distance;
        if (viewer.hasEye)
        {
            const Vec3 toEye = viewer.eye - point;
            step = std::min(step, 0.5 * std::sqrt(dot(toEye, toEye)));
        }
        const Vec3 moved = point + towardViewer(viewer, point) * step;
        p[0] = static_cast<float>(moved.x);
        p[1] = static_cast<float>(moved.y);
        p[2] = static_cast<float>(moved.z);
    }
}

} // namespace kyhost
