// Splatting adds one projected particle to the grids: a disc of `radius`
// viewport units around its centre whose weight falls from 1 at the centre to
// 0 at the rim as 1 - d^2 / radius^2. The particle's surface follows the same
// profile in depth, `depthOffset` nearer than its centre depth at the centre
// and level with it at the rim, so each particle leaves a rounded cap and the
// nearest-depth rule keeps the front-most cap at every node.
//
// Only the nodes of the disc's bounding square, widened to whole nodes and
// clipped to the grid, are visited; squared distances pick out the disc, so
// no square root is taken. The bounds are clipped in floating point before
// they become integers, so a radius of billions of cells stays in the grid.

#include "extension/ParticleSurfaceBuilder.h"

#include <cmath>
#include <cstdint>

namespace
{
// A node bound, clipped to [0, lastNode] when it lies in the grid's range.
// A low bound past the far edge or a high bound below 0 stays outside, so the
// range it closes is empty; so does a NaN bound (a NaN cell size), which no
// integer represents. Compared in double: a float near 2^31 is not an int32.
std::int32_t clipLowBound(float bound, std::int32_t lastNode)
{
    if (bound < 0.0f)
        return 0;
    return double(bound) <= double(lastNode) ? static_cast<std::int32_t>(bound) : lastNode + 1;
}

std::int32_t clipHighBound(float bound, std::int32_t lastNode)
{
    if (double(bound) >= double(lastNode))
        return lastNode;
    return bound >= 0.0f ? static_cast<std::int32_t>(bound) : -1;
}
} // namespace

void ParticleSurfaceBuilder::splatParticle(float centerX, float centerY, float depth, float radius, float depthOffset)
{
    const float radiusSquared = radius * radius;
    const float inverseRadiusSquared = 1.0f / radiusSquared;
    // A particle that exploded to non-finite values, or whose disc has no
    // area, leaves nothing rather than NaN weights or unbounded loops.
    if (!std::isfinite(centerX) || !std::isfinite(centerY) || !std::isfinite(depth) || !std::isfinite(radius) ||
        radiusSquared == 0.0f || !std::isfinite(inverseRadiusSquared))
        return;

    // A negative radius (a particle behind the eye) keeps its sign here, as the
    // bounds of the cap it came from; the disc test uses its square.
    const std::int32_t iLow = clipLowBound(std::floor((centerX - radius) * inverseCellSize), gridWidth - 1);
    const std::int32_t iHigh = clipHighBound(std::ceil((centerX + radius) * inverseCellSize), gridWidth - 1);
    const std::int32_t jLow = clipLowBound(std::floor((centerY - radius) * inverseCellSize), gridHeight - 1);
    const std::int32_t jHigh = clipHighBound(std::ceil((centerY + radius) * inverseCellSize), gridHeight - 1);

    for (std::int32_t j = jLow; j <= jHigh; ++j)
    {
        const float dy = float(j) * cellSize - centerY;
        const float dySquared = dy * dy;
        float* weightRow = weightGrid.first + std::size_t(j) * std::size_t(gridWidth);
        float* depthRow = depthGrid.first + std::size_t(j) * std::size_t(gridWidth);

        const auto splatNode = [&](std::int32_t i) {
            const float dx = float(i) * cellSize - centerX;
            const float distanceSquared = dx * dx + dySquared;
            if (distanceSquared > radiusSquared)
                return;
            const float weight = 1.0f - distanceSquared * inverseRadiusSquared;
            weightRow[i] += weight;
            const float candidate = depth - depthOffset * weight;
            if (candidate < depthRow[i])
                depthRow[i] = candidate;
        };

        // Four columns at a time while four remain, then one at a time; each
        // node gets exactly the operations of the single-node step.
        std::int32_t i = iLow;
        for (; i + 3 <= iHigh; i += 4)
        {
            splatNode(i);
            splatNode(i + 1);
            splatNode(i + 2);
            splatNode(i + 3);
        }
        for (; i <= iHigh; ++i)
            splatNode(i);
    }
}
