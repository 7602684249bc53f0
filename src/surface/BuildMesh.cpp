// The per-frame build: project and splat every particle into the weight and
// depth grids, smooth the depths, extract the covered cells as triangles in
// viewport space, relax the mesh in the viewport plane, carry it back into
// world space and give it normals. Each build starts from cleared grids, so
// its result depends only on its particles, the camera and the parameters.

#include "extension/ParticleSurfaceBuilder.h"

#include <cmath>
#include <cstring>

namespace
{
// A particle is splatted while its normalised-device x and y lie within
// +-1.1: its footprint may still reach the viewport from up to 5 % beyond an
// edge. Equal passes; NaN compares neither way and passes too (the splat
// rejects it).
constexpr float cullBound = 1.1f;

// Depth smoothing averages over at most this many nodes on each side.
constexpr std::int32_t depthFilterHalfWidth = 3;

// Length of three matrix entries, summed left to right in single precision.
float rowLength(float a, float b, float c)
{
    return std::sqrt(a * a + b * b + c * c);
}
} // namespace

void ParticleSurfaceBuilder::buildMesh(std::uint32_t particleCount, const float* positions, std::uint32_t strideBytes,
                                       std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t)
{
    // A grid the heap refused when the camera or the cell size was set is
    // sized again here, so the first build with enough memory works normally
    // even when the host sets the camera only once.
    if (gridNodeCount == 0)
        resizeGrids();

    const float* m = viewProjection;
    // World length to clip-space x (row 0) and to clip-space z (row 2).
    const float clipXScale = rowLength(m[0], m[4], m[8]);
    const float clipZScale = rowLength(m[2], m[6], m[10]);
    // Both products are exact in double; each is rounded once. Depth units.
    const float depthOffset = static_cast<float>(0.5 * double(particleRadius) * double(clipZScale));
    const float depthJump = static_cast<float>(3.0 * double(particleRadius) * double(clipZScale));

    const std::uint32_t nodeCount = static_cast<std::uint32_t>(gridNodeCount);
    for (std::uint32_t n = 0; n < nodeCount; ++n)
    {
        weightGrid[n] = 0.0f;
        depthGrid[n] = ky::emptyDepth;
    }

    const unsigned char* particleBytes = reinterpret_cast<const unsigned char*>(positions);
    const std::size_t stride = strideBytes - strideBytes % 4;
    for (std::uint32_t k = 0; k < particleCount; ++k)
    {
        float p[3];
        std::memcpy(p, particleBytes + k * stride, sizeof p);
        const float x = p[0], y = p[1], z = p[2];
        const float clipX = x * m[0] + y * m[4] + z * m[8] + m[12];
        const float clipY = x * m[1] + y * m[5] + z * m[9] + m[13];
        const float clipZ = x * m[2] + y * m[6] + z * m[10] + m[14];
        float clipW = x * m[3] + y * m[7] + z * m[11] + m[15];
        if (clipW == 0.0f)
            clipW = 1.0f;
        const float inverseW = 1.0f / clipW;
        const float ndcX = inverseW * clipX;
        const float ndcY = inverseW * clipY;
        if (ndcX < -cullBound || ndcX > cullBound || ndcY < -cullBound || ndcY > cullBound)
            continue;

        const float centerX = (ndcX + 1.0f) * 0.5f * viewportWidth;
        const float centerY = (ndcY + 1.0f) * 0.5f * viewportHeight;
        const float radius = 0.5f * viewportWidth * particleRadius * inverseW * clipXScale;
        splatParticle(centerX, centerY, clipZ, radius, depthOffset);
    }

    const bool built = smoothDepthGrid(depthFilterHalfWidth, depthJump) &&
                       (levelCount > 1 ? extractSurfaceMultiLevel(depthJump) : extractSurface()) && smoothMesh();
    if (built)
    {
        const std::uint32_t vertexCount = vertices.size();
        for (std::uint32_t v = 0; v < vertexCount; ++v)
            unproject(vertices[v], vertices[v]);
    }
    if (!built || !computeNormals())
    {
        // The heap refused a buffer: hand out a consistent, empty mesh rather
        // than a partial one. None of these calls allocates.
        vertices.clear();
        indices.clear();
        normals.resize(0);
    }
}
