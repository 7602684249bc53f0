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

#include "extension/ParticleSurfaceBuilder.h"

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
    return kernel;
}

// A neighbour takes part when it has a depth within depthJump of the centre.
bool usable(float neighbour, float centre, float depthJump)
{
    return neighbour != ky::emptyDepth && std::fabs(neighbour - centre) <= depthJump;
}

// Filters one row or column of `length` nodes, `stride` floats apart, into
// `filtered` (contiguous). The line is read only, so every node sees the
// values the line had before this step.
void filterLine(const float* line, std::int32_t length, std::ptrdiff_t stride, const Kernel& kernel, float depthJump,
                float* filtered)
{
    const std::int32_t h = kernel.halfWidth;
    const float* weights = kernel.weights;
    for (std::int32_t p = 0; p < length; ++p)
    {
        const float centre = line[p * stride];
        if (centre == ky::emptyDepth)
        {
            filtered[p] = centre;
            continue;
        }
        // The window can reach no farther than the nearer end of the line.
        const std::int32_t reach = std::min(h, std::min(p, length - 1 - p));
        const float* low = line + p * stride;
        const float* high = low;
        double sum = double(weights[h]) * centre;
        double weightSum = weights[h];

        std::int32_t d = 1;
        // Four distances at a time: all four are checked before any is added,
        // and then added in order, exactly as single steps would.
        for (; d + 3 <= reach; d += 4)
        {
            bool allUsable = true;
            for (std::int32_t k = 0; k < 4 && allUsable; ++k)
                allUsable = usable(low[-(d + k) * stride], centre, depthJump) &&
                            usable(high[(d + k) * stride], centre, depthJump);
            if (!allUsable)
                break;
            for (std::int32_t k = 0; k < 4; ++k)
            {
                const double weight = weights[h - (d + k)];
                sum += weight * (double(low[-(d + k) * stride]) + double(high[(d + k) * stride]));
                weightSum += 2.0 * weight;
            }
        }
        for (; d <= reach; ++d)
        {
            const float a = low[-d * stride];
            const float b = high[d * stride];
            if (!usable(a, centre, depthJump) || !usable(b, centre, depthJump))
                break;
            const double weight = weights[h - d];
            sum += weight * (double(a) + double(b));
            weightSum += 2.0 * weight;
        }
        filtered[p] = static_cast<float>(sum / weightSum);
    }
}
} // namespace

bool ParticleSurfaceBuilder::smoothDepthGrid(std::int32_t halfWidth, float depthJump)
{
    if (depthBlurPasses == 0 || halfWidth < 1)
        return true;
    const Kernel kernel = binomialKernel(std::min(halfWidth, maxHalfWidth));

    const std::uint32_t columns = static_cast<std::uint32_t>(gridWidth);
    const std::uint32_t rows = static_cast<std::uint32_t>(gridHeight);
    if ((lineBuffer.size() < columns && !lineBuffer.resize(columns, 0.0f)) ||
        (lineBuffer.size() < rows && !lineBuffer.resize(rows, 0.0f)))
        return false;

    float* grid = depthGrid.first;
    float* filtered = lineBuffer.first;
    for (std::uint32_t pass = 0; pass < depthBlurPasses; ++pass)
    {
        for (std::int32_t j = 0; j < gridHeight; ++j)
        {
            float* row = grid + std::ptrdiff_t(j) * gridWidth;
            filterLine(row, gridWidth, 1, kernel, depthJump, filtered);
            std::copy(filtered, filtered + gridWidth, row);
        }
        for (std::int32_t i = 0; i < gridWidth; ++i)
        {
            float* column = grid + i;
            filterLine(column, gridHeight, gridWidth, kernel, depthJump, filtered);
            for (std::int32_t j = 0; j < gridHeight; ++j)
                column[std::ptrdiff_t(j) * gridWidth] = filtered[j];
        }
    }
    return true;
}
