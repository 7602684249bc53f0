// The particle spacing of a frame, measured from the data: each particle's
// nearest neighbour is found in a uniform grid of hashed cells, searched in
// growing shells of cells around the particle's own, and the median of those
// distances is the spacing. The median ignores the few isolated droplets and
// the occasional pair of near-duplicates that a mean would follow. The cost is
// a sort and a few cells per particle, so even millions of particles take a
// fraction of a second.

#include "host/ParticleSpacing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <unordered_map>

namespace kyhost
{
namespace
{
// Shells searched around a particle's cell before it counts as isolated.
constexpr int maximumShell = 4;
// Cell coordinates are packed 21 bits per axis into one key.
constexpr std::int64_t coordinateLimit = (1 << 20) - 1;

struct Point
{
    double x, y, z;
};

double squaredDistance(const Point& a, const Point& b)
{
    const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

// The particles sorted by cell, with a table from a cell's key to its run.
class CellGrid
{
public:
    CellGrid(const std::vector<Point>& points, Point origin, double cellSize)
        : points(points), origin(origin), inverseCell(1.0 / cellSize)
    {
        order.resize(points.size());
        std::iota(order.begin(), order.end(), std::uint32_t{0});
        std::vector<std::uint64_t> keys(points.size());
        for (std::size_t p = 0; p < points.size(); ++p)
            keys[p] = key(cellOf(points[p]));
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
        runs.reserve(points.size());
        for (std::size_t begin = 0; begin < order.size();)
        {
            std::size_t end = begin + 1;
            while (end < order.size() && keys[order[end]] == keys[order[begin]])
                ++end;
            runs.emplace(keys[order[begin]], std::make_pair(std::uint32_t(begin), std::uint32_t(end)));
            begin = end;
        }
    }

    // Squared distance from particle p to its nearest distinct neighbour
    // within the searched shells, or infinity when there is none.
    double nearestSquared(std::size_t p) const
    {
        const std::array<std::int64_t, 3> home = cellOf(points[p]);
        const double cell = 1.0 / inverseCell;
        double best = std::numeric_limits<double>::infinity();
        for (int shell = 0; shell <= maximumShell; ++shell)
        {
            for (int i = -shell; i <= shell; ++i)
                for (int j = -shell; j <= shell; ++j)
                    for (int k = -shell; k <= shell; ++k)
                    {
                        if (std::max({std::abs(i), std::abs(j), std::abs(k)}) != shell)
                            continue;
                        const std::array<std::int64_t, 3> c{home[0] + i, home[1] + j, home[2] + k};
                        if (c[0] < 0 || c[1] < 0 || c[2] < 0 || c[0] > coordinateLimit || c[1] > coordinateLimit ||
                            c[2] > coordinateLimit)
                            continue;
                        const auto run = runs.find(key(c));
                        if (run == runs.end())
                            continue;
                        for (std::uint32_t n = run->second.first; n < run->second.second; ++n)
                        {
                            const double d = squaredDistance(points[p], points[order[n]]);
                            if (d > 0 && d < best)
                                best = d;
                        }
                    }
            // Every particle not yet looked at is at least `shell` cells away.
            const double reach = shell * cell;
            if (best <= reach * reach)
                return best;
        }
        return best;
    }

private:
    std::array<std::int64_t, 3> cellOf(const Point& p) const
    {
        const auto axis = [&](double value, double low) {
            return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor((value - low) * inverseCell)), 0,
                                            coordinateLimit);
        };
        return {axis(p.x, origin.x), axis(p.y, origin.y), axis(p.z, origin.z)};
    }

    static std::uint64_t key(const std::array<std::int64_t, 3>& c)
    {
        return (std::uint64_t(c[0]) << 42) | (std::uint64_t(c[1]) << 21) | std::uint64_t(c[2]);
    }

    const std::vector<Point>& points;
    Point origin;
    double inverseCell;
    std::vector<std::uint32_t> order;
    std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> runs;
};
} // namespace

std::optional<SpacingEstimate> estimateParticleSpacing(const std::vector<float>& positions)
{
    const std::size_t count = positions.size() / 3;
    if (count < 2)
        return std::nullopt;
    std::vector<Point> points(count);
    Point low{INFINITY, INFINITY, INFINITY}, high{-INFINITY, -INFINITY, -INFINITY};
    for (std::size_t p = 0; p < count; ++p)
    {
        points[p] = {positions[3 * p], positions[3 * p + 1], positions[3 * p + 2]};
        low = {std::min(low.x, points[p].x), std::min(low.y, points[p].y), std::min(low.z, points[p].z)};
        high = {std::max(high.x, points[p].x), std::max(high.y, points[p].y), std::max(high.z, points[p].z)};
    }
    const double extent = std::max({high.x - low.x, high.y - low.y, high.z - low.z});
    if (!(extent > 0) || !std::isfinite(extent))
        return std::nullopt;

    // A first cell size from the box as if the particles filled it evenly;
    // flat or hollow clouds are sparser than that, so the cells double until
    // most particles find a neighbour within the searched shells.
    const auto side = [&](double length) { return std::max(length, extent * 1e-3); };
    double cellSize = std::cbrt(side(high.x - low.x) * side(high.y - low.y) * side(high.z - low.z) / double(count));
    cellSize = std::max(cellSize, extent / double(coordinateLimit));
    // Particles with no neighbour within the shells count as infinitely far,
    // above the median, so a few isolated droplets don't move it.
    std::vector<double> distances(count);
    for (;;)
    {
        const CellGrid grid(points, low, cellSize);
        for (std::size_t p = 0; p < count; ++p)
            distances[p] = grid.nearestSquared(p);
        const auto middle = distances.begin() + (count - 1) / 2;
        std::nth_element(distances.begin(), middle, distances.end());
        if (std::isfinite(*middle))
        {
            const std::size_t measured = static_cast<std::size_t>(
                std::count_if(distances.begin(), distances.end(), [](double d) { return std::isfinite(d); }));
            return SpacingEstimate{std::sqrt(*middle), measured};
        }
        if (cellSize > extent)
            return std::nullopt;
        cellSize *= 2;
    }
}

} // namespace kyhost
