// The orientation of the tool's meshes. The library builds its mesh on the
// screen: its triangles run counter-clockwise in viewport space with y up, and
// its normals are the reverse of their right-hand normals, which points them
// towards smaller depth in the coordinates of the picture. Whether that side
// is the viewer's depends on the camera: a right-handed (OpenGL-style)
// camera's picture shows the world as it is, and the normals come out facing
// away; a left-handed one mirrors it, and the normals face the viewer but the
// triangles' right-hand normals face away. Either way exactly one of the two
// is wrong, and this file turns it round. The decision is made once per
// camera from its matrix alone, so it holds for any --view-projection.

#include "host/Orientation.h"

#include "host/SurfaceOffset.h"

#include <algorithm>

namespace kyhost
{
namespace
{
// A world point in front of the camera: where clip w is 1 on the line of
// sight through the middle of the picture.
Vec3 pointInFront(const Matrix& m, const Viewer& viewer)
{
    if (viewer.hasEye)
    {
        // w grows along its gradient; one gradient step over its squared
        // length from the eye (w = 0) reaches w = 1.
        const Vec3 gradient{m[3], m[7], m[11]};
        return viewer.eye + gradient * (1.0 / dot(gradient, gradient));
    }
    return unprojectNdc(m, {0, 0, 0});
}

Vec3 ndcOf(const Matrix& m, Vec3 p)
{
    const double cx = p.x * m[0] + p.y * m[4] + p.z * m[8] + m[12];
    const double cy = p.x * m[1] + p.y * m[5] + p.z * m[9] + m[13];
    const double cz = p.x * m[2] + p.y * m[6] + p.z * m[10] + m[14];
    const double cw = p.x * m[3] + p.y * m[7] + p.z * m[11] + m[15];
    const double w = cw != 0 ? cw : 1.0;
    return {cx / w, cy / w, cz / w};
}
} // namespace

bool screenCounterClockwiseFacesViewer(const Matrix& viewProjection)
{
    // A small counter-clockwise triangle on the screen, carried into the
    // world at the depth of a point in front of the camera.
    const Viewer viewer = viewerOf(viewProjection);
    const Vec3 p = pointInFront(viewProjection, viewer);
    const Vec3 centre = ndcOf(viewProjection, p);
    constexpr double step = 1e-3; // normalised-device units
    const Vec3 a = unprojectNdc(viewProjection, centre);
    const Vec3 b = unprojectNdc(viewProjection, {centre.x + step, centre.y, centre.z});
    const Vec3 c = unprojectNdc(viewProjection, {centre.x, centre.y + step, centre.z});
    return dot(cross(b - a, c - a), towardViewer(viewer, a)) > 0;
}

kyformats::SurfaceMesh takeMesh(const KyExtensionParticleSurface& surface, const Matrix& viewProjection,
                                bool counterClockwise, double nearerBy)
{
    // The library's triangles are counter-clockwise on the screen and its
    // normals the reverse of their right-hand normals.
    const bool rightHandNormalFacesViewer = screenCounterClockwiseFacesViewer(viewProjection);
    const bool flipNormals = rightHandNormalFacesViewer;
    const bool reverseTriangles = rightHandNormalFacesViewer != counterClockwise;
    const float normalSign = flipNormals ? -1.0f : 1.0f;

    kyformats::SurfaceMesh mesh;
    const DynamicArray<Float3>& vertices = surface.getVertices();
    const DynamicArray<Float3>& normals = surface.getNormals();
    const DynamicArray<std::uint32_t>& indices = surface.getIndices();
    mesh.positions.resize(std::size_t{vertices.size()} * 3);
    mesh.normals.resize(std::size_t{vertices.size()} * 3, 0.0f);
    for (std::uint32_t v = 0; v < vertices.size(); ++v)
    {
        mesh.positions[3 * v] = vertices[v].x;
        mesh.positions[3 * v + 1] = vertices[v].y;
        mesh.positions[3 * v + 2] = vertices[v].z;
        if (v < normals.size())
        {
            mesh.normals[3 * v] = normalSign * normals[v].x;
            mesh.normals[3 * v + 1] = normalSign * normals[v].y;
            mesh.normals[3 * v + 2] = normalSign * normals[v].z;
        }
    }
    mesh.indices.assign(indices.begin(), indices.end());
    mesh.indices.resize(mesh.indices.size() / 3 * 3);
    if (reverseTriangles)
        for (std::size_t t = 0; t < mesh.indices.size(); t += 3)
            std::swap(mesh.indices[t + 1], mesh.indices[t + 2]);
    moveTowardViewer(mesh, viewProjection, nearerBy);
    return mesh;
}

} // namespace kyhost
