// Depth-grid smoothing. Splatting leaves the depth grid a patchwork of
// overlapping particle caps, with creases where caps meet; extracted as it
// is, the mesh would be bumpy. Each pass filters every row, then every
// column, with a binomial kernel of half-width h (1, 6, 15, 20, 15, 6, 1 for
// h = 3), and the filter preserves edges:
// - an empty node (no particle depth) stays empty and never enters a sum;
// - a neighbour more than depthJump away in depth (a nearer sheet of fluid
//   over a farther one) ends the window;
// - the window stays symmetric: it stops at the first distance where either
//   side is unusable, so nodes at a silhouette or the grid border are not
//   pulled towards one side.
// Weights are the unnormalised binomial coefficients; each node divides by
// the weights it used. Sums are double, so a node whose window stops at
// distance 1 gets back exactly its own depth.
//
// Where SSE2 is available, four neighbouring nodes are filtered side by side,
// each lane with the single-node operations in their order. The vertical step
// sweeps the grid row by row rather than column by column, so it reads memory
// in order; results wait in a few held rows until no window reaches back to
// them.

#include "extension/ParticleSurfaceBuilder.h"
#include "surface/Sse2.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace
{
constexpr std::int32_t maxHalfWidth = 10;

struct Kernel
{
    float weights[2 * maxHalfWidth + 1]; // C(2h, k), exact in single precision
    std::int32_t halfWidth;
    double inverseWholeWeight; // 1 / 4^h, the reciprocal of all weights' sum, exact
};

// Pascal's recurrence in place: after step m, weights[k] = C(m, k).
Kernel binomialKernel(std::int32_t halfWidth)
{
    Kernel kernel{};
    kernel.halfWidth = halfWidth;
    kernel.weights[0] = 1.0f;
    for (std::int32_t m = 1; m <= 2 * halfWidth; ++m)
    {
        for (std::int32_t k = m - 1; k >= 1; --k)
            kernel.weights[k] = kernel.weights[k - 1] + kernel.weights[k];
        kernel.weights[m] = 1.0f;
    }
    kernel.inverseWholeWeight = 1.0;
    for (std::int32_t k = 0; k < halfWidth; ++k)
        kernel.inverseWholeWeight *= 0.25;
    return kernel;
}

// A neighbour takes part when it has a depth within depthJump of the centre.
bool usable(float neighbour, float centre, float depthJump)
{
    return neighbour != ky::emptyDepth && std::fabs(neighbour - centre) <= depthJump;
}

// The line filter at position p of a row or column of `length` nodes,
// `stride` floats apart; `centre` points at node p.
float filterNode(const float* centre, std::int32_t p, std::int32_t length, std::ptrdiff_t stride,
                 const Kernel& kernel, float depthJump)
{
    const float c = *centre;
    if (c == ky::emptyDepth)
        return c;
    const std::int32_t h = kernel.halfWidth;
    const float* weights = kernel.weights;
    // The window can reach no farther than the nearer end of the line.
    const std::int32_t reach = std::min(h, std::min(p, length - 1 - p));
    double sum = double(weights[h]) * c;
    double weightSum = weights[h];

    std::int32_t d = 1;
    // Four distances at a time: all four are checked before any is added,
    // and then added in order, exactly as single steps would.
    for (; d + 3 <= reach; d += 4)
    {
        bool allUsable = true;
        for (std::int32_t k = 0; k < 4 && allUsable; ++k)
            allUsable = usable(centre[-(d + k) * stride], c, depthJump) && usable(centre[(d + k) * stride], c, depthJump);
        if (!allUsable)
            break;
        for (std::int32_t k = 0; k < 4; ++k)
        {
            const double weight = weights[h - (d + k)];
            sum += weight * (double(centre[-(d + k) * stride]) + double(centre[(d + k) * stride]));
            weightSum += 2.0 * weight;
        }
    }
    for (; d <= reach; ++d)
    {
        const float a = centre[-d * stride];
        const float b = centre[d * stride];
        if (!usable(a, c, depthJump) || !usable(b, c, depthJump))
            break;
        const double weight = weights[h - d];
        sum += weight * (double(a) + double(b));
        weightSum += 2.0 * weight;
    }
    return static_cast<float>(sum / weightSum);
}

#if KY_HAS_SSE2
// Selects `yes` in the lanes where `mask` is set, else `no`.
__m128d select(__m128d mask, __m128d yes, __m128d no)
{
    return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
}

// The line filter on four neighbouring nodes at once, `centre` pointing at the
// first; the lines run across the four (`stride` floats from one window node
// to the next), and every window reaches `reach` nodes at most. Each lane does
// filterNode's operations in its order: a lane whose window has ended keeps
// its sums rather than adding zero, so the bits are the scalar filter's.
// When all four windows are whole, the weights add up to 4^h, and dividing by
// a power of two is the exact multiplication by its inverse.
[[gnu::always_inline]] inline __m128 filterFour(const float* centre, std::int32_t reach, std::ptrdiff_t stride, const Kernel& kernel,
                  float depthJump)
{
    const __m128 c = _mm_loadu_ps(centre);
    const __m128 empty = _mm_set1_ps(ky::emptyDepth);
    const __m128 covered = _mm_cmpneq_ps(c, empty);
    if (_mm_movemask_ps(covered) == 0)
        return c;
    const std::int32_t h = kernel.halfWidth;
    const __m128 jump = _mm_set1_ps(depthJump);
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    // open[d]: the lanes whose window still reaches distance d.
    __m128 open[maxHalfWidth + 1];
    open[0] = covered;
    std::int32_t lastDistance = 0;
    while (lastDistance < reach)
    {
        const std::int32_t d = lastDistance + 1;
        const __m128 a = _mm_loadu_ps(centre - d * stride);
        const __m128 b = _mm_loadu_ps(centre + d * stride);
        const __m128 usableA =
            _mm_and_ps(_mm_cmpneq_ps(a, empty), _mm_cmple_ps(_mm_and_ps(_mm_sub_ps(a, c), magnitude), jump));
        const __m128 usableB =
            _mm_and_ps(_mm_cmpneq_ps(b, empty), _mm_cmple_ps(_mm_and_ps(_mm_sub_ps(b, c), magnitude), jump));
        open[d] = _mm_and_ps(open[d - 1], _mm_and_ps(usableA, usableB));
        if (_mm_movemask_ps(open[d]) == 0)
            break;
        lastDistance = d;
    }

    const __m128d centreWeight = _mm_set1_pd(kernel.weights[h]);
    __m128d sumLow = _mm_mul_pd(centreWeight, _mm_cvtps_pd(c));
    __m128d sumHigh = _mm_mul_pd(centreWeight, _mm_cvtps_pd(_mm_movehl_ps(c, c)));
    __m128 filtered;
    if (lastDistance == h && _mm_movemask_ps(open[h]) == 0xf)
    {
        for (std::int32_t d = 1; d <= h; ++d)
        {
            const __m128 a = _mm_loadu_ps(centre - d * stride);
            const __m128 b = _mm_loadu_ps(centre + d * stride);
            const __m128d weight = _mm_set1_pd(kernel.weights[h - d]);
            sumLow = _mm_add_pd(sumLow, _mm_mul_pd(weight, _mm_add_pd(_mm_cvtps_pd(a), _mm_cvtps_pd(b))));
            sumHigh = _mm_add_pd(sumHigh, _mm_mul_pd(weight, _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(a, a)),
                                                                        _mm_cvtps_pd(_mm_movehl_ps(b, b)))));
        }
        const __m128d inverseWeightSum = _mm_set1_pd(kernel.inverseWholeWeight);
        filtered = _mm_movelh_ps(_mm_cvtpd_ps(_mm_mul_pd(sumLow, inverseWeightSum)),
                                 _mm_cvtpd_ps(_mm_mul_pd(sumHigh, inverseWeightSum)));
    }
    else
    {
        __m128d weightSumLow = centreWeight, weightSumHigh = centreWeight;
        for (std::int32_t d = 1; d <= lastDistance; ++d)
        {
            const __m128 a = _mm_loadu_ps(centre - d * stride);
            const __m128 b = _mm_loadu_ps(centre + d * stride);
            const double weight = kernel.weights[h - d];
            const __m128d weightPair = _mm_set1_pd(weight);
            const __m128d twiceWeight = _mm_set1_pd(2.0 * weight);
            const __m128d openLow = _mm_castps_pd(_mm_unpacklo_ps(open[d], open[d]));
            const __m128d openHigh = _mm_castps_pd(_mm_unpackhi_ps(open[d], open[d]));
            const __m128d pairLow = _mm_add_pd(_mm_cvtps_pd(a), _mm_cvtps_pd(b));
            const __m128d pairHigh = _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(a, a)), _mm_cvtps_pd(_mm_movehl_ps(b, b)));
            sumLow = select(openLow, _mm_add_pd(sumLow, _mm_mul_pd(weightPair, pairLow)), sumLow);
            sumHigh = select(openHigh, _mm_add_pd(sumHigh, _mm_mul_pd(weightPair, pairHigh)), sumHigh);
            weightSumLow = select(openLow, _mm_add_pd(weightSumLow, twiceWeight), weightSumLow);
            weightSumHigh = select(openHigh, _mm_add_pd(weightSumHigh, twiceWeight), weightSumHigh);
        }
        filtered = _mm_movelh_ps(_mm_cvtpd_ps(_mm_div_pd(sumLow, weightSumLow)),
                                 _mm_cvtpd_ps(_mm_div_pd(sumHigh, weightSumHigh)));
    }
    return _mm_or_ps(_mm_and_ps(covered, filtered), _mm_andnot_ps(covered, c));
}
#endif

// Filters one row of `length` nodes into `filtered`; the row itself is read
// only, so every node sees the values the row had before this step.
void filterRow(const float* row, std::int32_t length, const Kernel& kernel, float depthJump, float* filtered)
{
    const std::int32_t h = kernel.halfWidth;
    std::int32_t p = 0;
#if KY_HAS_SSE2
    // Four neighbouring nodes side by side wherever all four windows may
    // reach h nodes; the ends of the row go one node at a time.
    for (; p < std::min(h, length); ++p)
        filtered[p] = filterNode(row + p, p, length, 1, kernel, depthJump);
    for (; p + 3 + h < length; p += 4)
        _mm_storeu_ps(filtered + p, filterFour(row + p, h, 1, kernel, depthJump));
#endif
    for (; p < length; ++p)
        filtered[p] = filterNode(row + p, p, length, 1, kernel, depthJump);
}

// Filters row p of the grid in the column direction into `filtered`.
void filterAcrossRow(const float* grid, std::int32_t width, std::int32_t height, std::int32_t p, const Kernel& kernel,
                     float depthJump, float* filtered)
{
    const float* row = grid + std::ptrdiff_t(p) * width;
    std::int32_t i = 0;
#if KY_HAS_SSE2
    const std::int32_t reach = std::min(kernel.halfWidth, std::min(p, height - 1 - p));
    for (; i + 4 <= width; i += 4)
        _mm_storeu_ps(filtered + i, filterFour(row + i, reach, width, kernel, depthJump));
#endif
    for (; i < width; ++i)
        filtered[i] = filterNode(row + i, p, height, width, kernel, depthJump);
}
} // namespace

bool ParticleSurfaceBuilder::smoothDepthGrid(std::int32_t halfWidth, float depthJump)
{
    if (depthBlurPasses == 0 || halfWidth < 1)
        return true;
    const Kernel kernel = binomialKernel(std::min(halfWidth, maxHalfWidth));
    const std::int32_t h = kernel.halfWidth;

    const std::uint32_t columns = static_cast<std::uint32_t>(gridWidth);
    const std::uint32_t rows = static_cast<std::uint32_t>(gridHeight);
    const std::uint32_t heldRows = static_cast<std::uint32_t>(std::min(h + 1, gridHeight));
    if ((lineBuffer.size() < columns && !lineBuffer.resize(columns, 0.0f)) ||
        (lineBuffer.size() < rows && !lineBuffer.resize(rows, 0.0f)) ||
        (heldRowBuffer.size() < heldRows * columns && !heldRowBuffer.resize(heldRows * columns, 0.0f)))
        return false;

    float* grid = depthGrid.first;
    float* filtered = lineBuffer.first;
    const auto rowOf = [&](std::int32_t j) { return grid + std::ptrdiff_t(j) * gridWidth; };
    const auto heldRow = [&](std::int32_t j) { return heldRowBuffer.first + std::ptrdiff_t(j % (h + 1)) * gridWidth; };
    for (std::uint32_t pass = 0; pass < depthBlurPasses; ++pass)
    {
        for (std::int32_t j = 0; j < gridHeight; ++j)
        {
            filterRow(rowOf(j), gridWidth, kernel, depthJump, filtered);
            std::copy(filtered, filtered + gridWidth, rowOf(j));
        }
        // The vertical step sweeps the grid row by row, all columns side by
        // side. A filtered row waits until no later window reaches it (h rows
        // on), so every column is filtered from its values before this step.
        for (std::int32_t j = 0; j < gridHeight; ++j)
        {
            filterAcrossRow(grid, gridWidth, gridHeight, j, kernel, depthJump, heldRow(j));
            if (j >= h)
                std::copy(heldRow(j - h), heldRow(j - h) + gridWidth, rowOf(j - h));
        }
        for (std::int32_t j = std::max(0, gridHeight - h); j < gridHeight; ++j)
            std::copy(heldRow(j), heldRow(j) + gridWidth, rowOf(j));
    }
    return true;
}
