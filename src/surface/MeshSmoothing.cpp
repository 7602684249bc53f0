// Mesh smoothing relaxes the extracted mesh in the viewport plane: in each
// pass every vertex moves to the plain average of itself and its neighbour
// terms, gathered from the positions all vertices had when the pass began.
// Each triangle adds its two other corners to a vertex, so a neighbour across
// an interior edge (shared by two triangles) counts twice and one across the
// outline once, which keeps the outline from shrinking faster than the
// interior relaxes. Depth is left as extraction gave it, and vertices within
// one cell of the viewport border stay put so the mesh keeps reaching the
// edges. The per-vertex sums borrow the normals array, which the normals
// stage rebuilds afterwards.

#include "extension/ParticleSurfaceBuilder.h"

#include <cstdint>

bool ParticleSurfaceBuilder::smoothMesh()
{
    if (smoothingPasses == 0)
        return true;
    const std::uint32_t vertexCount = vertices.size();
    if ((neighbourCounts.size() != vertexCount && !neighbourCounts.resize(vertexCount, 0)) ||
        (normals.size() != vertexCount && !normals.resize(vertexCount, Float3{0.0f, 0.0f, 0.0f})))
        return false;

    Float3* const position = vertices.first;
    Float3* const neighbourSum = normals.first; // x and y sums; z unused
    std::int32_t* const neighbourCount = neighbourCounts.first;
    const std::uint32_t* const triangle = indices.first;
    const std::uint32_t triangleCount = indices.size() / 3;
    // The band of vertices that may move, inclusive, in viewport units.
    const float lowBound = cellSize;
    const float highX = viewportWidth - cellSize;
    const float highY = viewportHeight - cellSize;

    for (std::uint32_t pass = 0; pass < smoothingPasses; ++pass)
    {
        for (std::uint32_t v = 0; v < vertexCount; ++v)
        {
            neighbourCount[v] = 0;
            neighbourSum[v] = Float3{0.0f, 0.0f, 0.0f};
        }
        for (std::uint32_t t = 0; t < triangleCount; ++t)
        {
            const std::uint32_t a = triangle[3 * t], b = triangle[3 * t + 1], c = triangle[3 * t + 2];
            neighbourCount[a] += 2;
            neighbourCount[b] += 2;
            neighbourCount[c] += 2;
            neighbourSum[a].x += position[b].x + position[c].x;
            neighbourSum[a].y += position[b].y + position[c].y;
            neighbourSum[b].x += position[a].x + position[c].x;
            neighbourSum[b].y += position[a].y + position[c].y;
            neighbourSum[c].x += position[a].x + position[b].x;
            neighbourSum[c].y += position[a].y + position[b].y;
        }
        for (std::uint32_t v = 0; v < vertexCount; ++v)
        {
            Float3& p = position[v];
            if (p.x >= lowBound && p.x <= highX && p.y >= lowBound && p.y <= highY)
            {
                const float divisor = float(neighbourCount[v] + 1);
                p.x = (p.x + neighbourSum[v].x) / divisor;
                p.y = (p.y + neighbourSum[v].y) / divisor;
            }
        }
    }
    return true;
}
