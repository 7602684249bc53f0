// The cut of the exported mesh at depth jumps. The library joins neighbouring
// covered cells of its grid whatever their depths, so where a near part of the
// fluid overlaps a far part its mesh holds triangles that run along the lines
// of sight from the near part to the far one: edge-on and invisible from the
// camera, walls from anywhere else. A mesh exported to be seen from other
// views must not have them, so the tool cuts every triangle whose depth extent
// is larger than the jump the library itself uses (three particle radii).
// Removing those triangles was measured first: it opens gaps between the near
// part's silhouette and the far part that the camera sees as holes (worst
// frame's IoU 0.98 down to 0.76). So the mesh is split instead: the vertices
// along the cut are duplicated, each wall triangle goes to the side that holds
// two of its corners, and its third corner becomes a copy on the same line of
// sight at that side's depth. The near part ends in an open border at its own
// depth (its silhouette), the far part gets its own border behind it, and
// from the camera the picture is as before; each copy reaches a hair past
// the line of sight of its corner, so that the two sides overlap on screen
// instead of meeting on a line that float rounding can open. A triangle whose three
// corners lie on three layers lies flat on the middle one.

#include "host/DepthJumpCut.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace kyhost
{
namespace
{
// How far past the corner it replaces a copy along the cut lies, as a share
// of that corner's distance from the middle of its triangle's other two:
// far above float rounding, far below anything seen.
constexpr double overlapFraction = 0.01;

// Distance from the viewer: to the eye for a perspective camera, along the
// viewing direction for an orthographic one.
double distanceTo(const Viewer& viewer, Vec3 p)
{
    if (!viewer.hasEye)
        return -(p.x * viewer.direction.x + p.y * viewer.direction.y + p.z * viewer.direction.z);
    const double x = p.x - viewer.eye.x, y = p.y - viewer.eye.y, z = p.z - viewer.eye.z;
    return std::sqrt(x * x + y * y + z * z);
}

std::vector<double> viewerDistances(const kyformats::SurfaceMesh& mesh, const Viewer& viewer)
{
    std::vector<double> distances(mesh.vertexCount());
    for (std::size_t v = 0; v < distances.size(); ++v)
        distances[v] = distanceTo(viewer, {mesh.positions[3 * v], mesh.positions[3 * v + 1], mesh.positions[3 * v + 2]});
    return distances;
}

double extentOf(const std::vector<double>& distance, const std::uint32_t* corner)
{
    const double a = distance[corner[0]], b = distance[corner[1]], c = distance[corner[2]];
    return std::max({a, b, c}) - std::min({a, b, c});
}

void dropUnusedVertices(kyformats::SurfaceMesh& mesh)
{
    constexpr std::uint32_t unused = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> newIndex(mesh.vertexCount(), unused);
    for (const std::uint32_t v : mesh.indices)
        newIndex[v] = 0;
    std::uint32_t next = 0;
    for (std::size_t v = 0; v < newIndex.size(); ++v)
    {
        if (newIndex[v] == unused)
            continue;
        newIndex[v] = next;
        for (int axis = 0; axis < 3; ++axis)
        {
            mesh.positions[3 * next + axis] = mesh.positions[3 * v + axis];
            if (!mesh.normals.empty())
                mesh.normals[3 * next + axis] = mesh.normals[3 * v + axis];
        }
        ++next;
    }
    mesh.positions.resize(3 * std::size_t(next));
    if (!mesh.normals.empty())
        mesh.normals.resize(3 * std::size_t(next));
    for (std::uint32_t& v : mesh.indices)
        v = newIndex[v];
}
} // namespace

double depthExtent(const kyformats::SurfaceMesh& mesh, const Matrix& viewProjection, std::size_t triangle)
{
    const Viewer viewer = viewerOf(viewProjection);
    double low = std::numeric_limits<double>::infinity(), high = -low;
    for (int k = 0; k < 3; ++k)
    {
        const float* q = &mesh.positions[3 * std::size_t(mesh.indices[3 * triangle + k])];
        const Vec3 p{q[0], q[1], q[2]};
        const double d = viewer.hasEye ? std::sqrt(dot(p - viewer.eye, p - viewer.eye)) : -dot(p, viewer.direction);
        low = std::min(low, d);
        high = std::max(high, d);
    }
    return high - low;
}

DepthJumpCut cutDepthJumps(kyformats::SurfaceMesh& mesh, const Matrix& viewProjection, double jump)
{
    DepthJumpCut cut;
    if (mesh.indices.empty())
        return cut;
    const Viewer viewer = viewerOf(viewProjection);
    const std::vector<double> distance = viewerDistances(mesh, viewer);

    // Each triangle across a jump goes to the side that holds two of its
    // corners; its third corner is replaced by a copy on the same line of
    // sight at the depth of the nearer of the two. Each such triangle has its
    // own copy (a shared one at a mean depth could leave a triangle across
    // the jump).
    struct Move
    {
        std::size_t corner; // index into mesh.indices
        double depth;
    };
    std::vector<Move> moves;
    std::size_t wallTriangles = 0;
    const std::size_t triangles = mesh.indices.size() / 3;
    for (std::size_t t = 0; t < triangles; ++t)
    {
        const std::uint32_t* corner = &mesh.indices[3 * t];
        if (extentOf(distance, corner) <= jump)
            continue;
        ++wallTriangles;
        int order[3] = {0, 1, 2};
        std::sort(order, order + 3, [&](int a, int b) { return distance[corner[a]] < distance[corner[b]]; });
        const double d0 = distance[corner[order[0]]], d1 = distance[corner[order[1]]], d2 = distance[corner[order[2]]];
        if (d2 - d1 >= d1 - d0 && d1 - d0 <= jump)
            moves.push_back({3 * t + std::size_t(order[2]), d1});
        else if (d2 - d1 < d1 - d0 && d2 - d1 <= jump)
            moves.push_back({3 * t + std::size_t(order[0]), d1});
        else
        {
            // Three layers: the triangle lies flat at the middle one.
            moves.push_back({3 * t + std::size_t(order[0]), d1});
            moves.push_back({3 * t + std::size_t(order[2]), d1});
        }
    }
    if (moves.empty())
        return cut;

    // Two sides of the cut meet on screen along a shared line that each
    // side now draws with vertices of its own; rounding the copies to float
    // can open that line by a hair, and a pixel centre lying on it (the
    // grid's edges often run through pixel centres) is then covered by
    // neither. So each copy is pushed a hair past the corner it replaces,
    // away from its triangle's other two corners: on screen both sides reach
    // over the line, the far side's border tucked under the near side.
    const auto cornerAt = [&](std::size_t index) {
        const std::uint32_t v = mesh.indices[index];
        return Vec3{mesh.positions[3 * v], mesh.positions[3 * v + 1], mesh.positions[3 * v + 2]};
    };
    std::vector<Vec3> pushed(moves.size());
    for (std::size_t m = 0; m < moves.size(); ++m)
    {
        const std::size_t first = moves[m].corner - moves[m].corner % 3;
        const Vec3 p = cornerAt(moves[m].corner);
        const Vec3 others = (cornerAt(first) + cornerAt(first + 1) + cornerAt(first + 2) - p) * 0.5;
        pushed[m] = p + (p - others) * overlapFraction;
    }
    for (std::size_t m = 0; m < moves.size(); ++m)
    {
        const Move& move = moves[m];
        const std::uint32_t v = mesh.indices[move.corner];
        const Vec3 p = pushed[m];
        const Vec3 moved = p + towardViewer(viewer, p) * (distanceTo(viewer, p) - move.depth);
        mesh.indices[move.corner] = static_cast<std::uint32_t>(mesh.vertexCount());
        mesh.positions.insert(mesh.positions.end(), {float(moved.x), float(moved.y), float(moved.z)});
        if (!mesh.normals.empty())
            for (int axis = 0; axis < 3; ++axis)
                mesh.normals.push_back(mesh.normals[3 * v + std::size_t(axis)]);
    }
    cut.verticesCopied = moves.size();
    cut.trianglesMoved = wallTriangles;

    dropUnusedVertices(mesh);
    return cut;
}

} // namespace kyhost
