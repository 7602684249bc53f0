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

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define KY_SPLAT_SSE2 1
#else
#define KY_SPLAT_SSE2 0
#endif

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

// What every node of the disc needs from its particle.
struct Disc
{
    float cellSize, centerX, centerY, radiusSquared, inverseRadiusSquared, depth, depthOffset;
};

// The operations every node of the disc gets, in this order; dySquared is the
// row's squared distance from the centre.
inline void splatNode(const Disc& disc, float dySquared, float* weightRow, float* depthRow, std::int32_t i)
{
    const float dx = float(i) * disc.cellSize - disc.centerX;
    const float distanceSquared = dx * dx + dySquared;
    if (distanceSquared > disc.radiusSquared)
        return;
    const float weight = 1.0f - distanceSquared * disc.inverseRadiusSquared;
    weightRow[i] += weight;
    const float candidate = disc.depth - disc.depthOffset * weight;
    if (candidate < depthRow[i])
        depthRow[i] = candidate;
}

// A row whose squared distance from the centre already exceeds the squared
// radius holds no node of the disc: adding a node's dx * dx >= 0 can only
// round up. A NaN compares false and the row is visited, as each node would be.
inline bool rowMissesDisc(float dySquared, const Disc& disc)
{
    return dySquared > disc.radiusSquared;
}

#if KY_SPLAT_SSE2
// Columns of one SSE2 step: four, which always lie in the row (rows are at
// least four wide). A step that would pass the row's end is moved back to end
// at its last node; lanes outside the wanted columns write back what they read.
struct ColumnStep
{
    std::int32_t start;    // first of the four columns
    __m128 wanted;         // lanes whose node this step splats
    __m128 dxSquared;      // (column * cellSize - centerX)^2, as the scalar step rounds it
};

// Steps per block: the column terms of a block are computed once and reused
// on every row of the disc.
constexpr std::int32_t stepsPerBlock = 8;

// Nodes iLow..iHigh of rows jLow..jHigh, four columns at a time. Each lane
// does exactly the single-node operations and the branches become masks,
// which is what makes the splat fast: whether a node is inside and whether it
// is nearer are coin tosses to a branch predictor.
void splatDiscSse2(const Disc& disc, float* weightGrid, float* depthGrid, std::int32_t rowLength, std::int32_t iLow,
                   std::int32_t iHigh, std::int32_t jLow, std::int32_t jHigh)
{
    const __m128i laneOffsets = _mm_setr_epi32(0, 1, 2, 3);
    const __m128 cellSize = _mm_set1_ps(disc.cellSize);
    const __m128 centerX = _mm_set1_ps(disc.centerX);
    const __m128 radiusSquared = _mm_set1_ps(disc.radiusSquared);
    const __m128 inverseRadiusSquared = _mm_set1_ps(disc.inverseRadiusSquared);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 depth = _mm_set1_ps(disc.depth);
    const __m128 depthOffset = _mm_set1_ps(disc.depthOffset);
    const __m128i lastWanted = _mm_set1_epi32(iHigh);

    ColumnStep steps[stepsPerBlock];
    // Written so that no index passes iHigh + 1 or rowLength: a grid may be
    // nearly 2^31 nodes wide.
    std::int32_t i = iLow;
    while (i <= iHigh)
    {
        std::int32_t stepCount = 0;
        for (; stepCount < stepsPerBlock && i <= iHigh; ++stepCount, i = iHigh - i < 4 ? iHigh + 1 : i + 4)
        {
            ColumnStep& step = steps[stepCount];
            step.start = i <= rowLength - 4 ? i : rowLength - 4;
            const __m128i columns = _mm_add_epi32(_mm_set1_epi32(step.start), laneOffsets);
            // Lanes in i..iHigh; lanes before i belong to the previous step.
            const __m128i unwanted =
                _mm_or_si128(_mm_cmplt_epi32(columns, _mm_set1_epi32(i)), _mm_cmpgt_epi32(columns, lastWanted));
            step.wanted = _mm_castsi128_ps(_mm_andnot_si128(unwanted, _mm_set1_epi32(-1)));
            const __m128 dx = _mm_sub_ps(_mm_mul_ps(_mm_cvtepi32_ps(columns), cellSize), centerX);
            step.dxSquared = _mm_mul_ps(dx, dx);
        }

        for (std::int32_t j = jLow; j <= jHigh; ++j)
        {
            const float dy = float(j) * disc.cellSize - disc.centerY;
            const float dySquaredScalar = dy * dy;
            if (rowMissesDisc(dySquaredScalar, disc))
                continue;
            const __m128 dySquared = _mm_set1_ps(dySquaredScalar);
            float* weightRow = weightGrid + std::size_t(j) * std::size_t(rowLength);
            float* depthRow = depthGrid + std::size_t(j) * std::size_t(rowLength);
            for (std::int32_t k = 0; k < stepCount; ++k)
            {
                const ColumnStep& step = steps[k];
                const __m128 distanceSquared = _mm_add_ps(step.dxSquared, dySquared);
                // "Not greater", as the scalar test reads: a NaN distance is inside there and here.
                const __m128 inside = _mm_and_ps(_mm_cmpngt_ps(distanceSquared, radiusSquared), step.wanted);
                const __m128 weight = _mm_sub_ps(one, _mm_mul_ps(distanceSquared, inverseRadiusSquared));

                const __m128 oldWeight = _mm_loadu_ps(weightRow + step.start);
                const __m128 newWeight = _mm_add_ps(oldWeight, weight);
                _mm_storeu_ps(weightRow + step.start,
                              _mm_or_ps(_mm_and_ps(inside, newWeight), _mm_andnot_ps(inside, oldWeight)));

                const __m128 oldDepth = _mm_loadu_ps(depthRow + step.start);
                const __m128 candidate = _mm_sub_ps(depth, _mm_mul_ps(depthOffset, weight));
                const __m128 nearer = _mm_and_ps(inside, _mm_cmplt_ps(candidate, oldDepth));
                _mm_storeu_ps(depthRow + step.start,
                              _mm_or_ps(_mm_and_ps(nearer, candidate), _mm_andnot_ps(nearer, oldDepth)));
            }
        }
    }
}
#endif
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

    const Disc disc{cellSize, centerX, centerY, radiusSquared, inverseRadiusSquared, depth, depthOffset};
#if KY_SPLAT_SSE2
    if (gridWidth >= 4)
    {
        splatDiscSse2(disc, weightGrid.first, depthGrid.first, gridWidth, iLow, iHigh, jLow, jHigh);
        return;
    }
#endif
    for (std::int32_t j = jLow; j <= jHigh; ++j)
    {
        const float dy = float(j) * cellSize - centerY;
        const float dySquared = dy * dy;
        if (rowMissesDisc(dySquared, disc))
            continue;
        float* weightRow = weightGrid.first + std::size_t(j) * std::size_t(gridWidth);
        float* depthRow = depthGrid.first + std::size_t(j) * std::size_t(gridWidth);
        for (std::int32_t i = iLow; i <= iHigh; ++i)
            splatNode(disc, dySquared, weightRow, depthRow, i);
    }
}
