// The particle spacing of a frame, measured from the data: the distance from
// each particle of a fixed-size sample to its nearest neighbour among all the
// particles; the median of those distances is the spacing. The median ignores
// the few isolated droplets and the occasional pair of near-duplicates that a
// mean would follow. Up to `spacingSampleSize` particles every particle is in
// the sample and the answer is exact; above it the sample, spread evenly over
// the file's order with a fixed jitter, gives the same answer for the same
// data and a median within about a percent of the exact one.
//
// The search needs no index of the whole cloud: one streaming pass over the
// particles keeps only those in the cells around a sample particle's own cell
// (a bit mask in the cache turns almost every other particle away after one
// look), and the sample's neighbours are searched among those. A sample
// particle whose nearest neighbour may lie beyond the cells around it counts
// as unmeasured, above every measured one, so the median is exact as long as
// most of the sample is measured; when it isn't, the cells double and the pass
// runs again. Cells that hold many particles around the sample (a clustered
// cloud in a large box) shrink first, so the pass keeps few particles.

#include "host/ParticleSpacing.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace kyhost
{
namespace
{
// Cell coordinates are packed 21 bits per axis into one key, one cell of
// margin on each side for the neighbours of the border cells.
constexpr double cellsPerAxisLimit = double((1 << 20) - 2);
// More particles than this in a sample particle's own cell (the median over
// the sample) and the cells shrink towards `targetOccupancy`.
constexpr double crowdedCell = 8, targetOccupancy = 2;
constexpr int maximumShrinks = 4;
// Neighbours are counted within this many median spacings.
constexpr double neighbourReach = 1.5;
// The bit mask that turns away particles far from the sample: 16 bits per
// wanted cell, at most 2^21 bits.
constexpr unsigned maximumMaskBits = 21;

struct Point
{
    double x, y, z;
};

std::uint64_t mix(std::uint64_t key)
{
    key ^= key >> 30;
    key *= 0xbf58476d1ce4e5b9u;
    key ^= key >> 27;
    key *= 0x94d049bb133111ebu;
    key ^= key >> 31;
    return key;
}

// The cells around the sample particles and the particles of the cloud that
// lie in them, for one cell size.
class SampleNeighbourhood
{
public:
    SampleNeighbourhood(const std::vector<float>& positions, const std::vector<std::size_t>& sample, Point origin,
                        Point extent, double cellSize)
        : positions(positions), origin(origin), inverseCell(1.0 / cellSize)
    {
        // Linear probing at most four fifths full. The table's size is what
        // the measurement costs on a small cloud, so it is not rounded up,
        // and a box of fewer cells than the sample's neighbourhoods bounds it.
        const auto cellsAlong = [&](double length) { return std::floor(length * inverseCell) + 3; };
        const double cellsInBox = cellsAlong(extent.x) * cellsAlong(extent.y) * cellsAlong(extent.z);
        const std::size_t slots =
            static_cast<std::size_t>(std::min(27.0 * double(sample.size()), cellsInBox) * 1.25) + 64;
        keys.assign(slots, emptyKey);
        maskBits = 12;
        while (maskBits < maximumMaskBits && (std::size_t(1) << maskBits) < 16 * slots)
            ++maskBits;
        mask.assign((std::size_t(1) << maskBits) / 64, 0);
        for (const std::size_t p : sample)
        {
            const std::uint64_t home = keyOf(p);
            for (int n = 0; n < 27; ++n)
            {
                const std::uint64_t key = neighbour(home, n);
                std::size_t slot = firstSlot(key);
                while (keys[slot] != emptyKey && keys[slot] != key)
                    slot = slot + 1 == slots ? 0 : slot + 1;
                keys[slot] = key;
                const std::uint64_t bit = mix(key) >> (64 - maskBits);
                mask[bit / 64] |= std::uint64_t(1) << (bit % 64);
            }
        }

        // The first pass over the cloud counts the particles of each wanted
        // cell.
        const std::size_t count = positions.size() / 3;
        start.assign(keys.size() + 1, 0);
        for (std::size_t p = 0; p < count; ++p)
            if (const std::size_t cell = wantedCell(p); cell != notFound)
                ++start[cell + 1];
        for (std::size_t cell = 0; cell < keys.size(); ++cell)
            start[cell + 1] += start[cell];
    }

    // The second pass: copies the particles of the wanted cells, so that
    // each cell's particles lie together for the search.
    void gather()
    {
        const std::size_t count = positions.size() / 3;
        std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
        members.resize(start.back());
        for (std::size_t p = 0; p < count; ++p)
            if (const std::size_t cell = wantedCell(p); cell != notFound)
                members[next[cell]++] = {positions[3 * p], positions[3 * p + 1], positions[3 * p + 2]};
    }

    // Particles in particle p's own cell, itself included; p is a sample's.
    std::size_t homeOccupancy(std::size_t p) const
    {
        const std::size_t cell = find(keyOf(p));
        return start[cell + 1] - start[cell];
    }

    // Squared distance from the sample's particle p to its nearest distinct
    // neighbour, or infinity when that may lie beyond the cells around it.
    double nearestSquared(std::size_t p) const
    {
        const std::uint64_t home = keyOf(p);
        const float x = positions[3 * p], y = positions[3 * p + 1], z = positions[3 * p + 2];
        double best = std::numeric_limits<double>::infinity();
        for (int n = 0; n < 27; ++n)
        {
            const std::size_t cell = find(neighbour(home, n));
            for (std::uint32_t m = start[cell]; m < start[cell + 1]; ++m)
            {
                const double dx = double(x) - members[m].x, dy = double(y) - members[m].y,
                             dz = double(z) - members[m].z;
                const double d = dx * dx + dy * dy + dz * dz;
                if (d > 0 && d < best)
                    best = d;
            }
        }
        // Any particle outside the 27 cells is at least a cell away.
        const double reach = 1.0 / inverseCell;
        return best <= reach * reach ? best : std::numeric_limits<double>::infinity();
    }

    // Distinct particles within `reach` of the sample's particle p; reach
    // must not exceed the cell size.
    std::size_t countWithin(std::size_t p, double reach) const
    {
        const std::uint64_t home = keyOf(p);
        const float x = positions[3 * p], y = positions[3 * p + 1], z = positions[3 * p + 2];
        std::size_t within = 0;
        for (int n = 0; n < 27; ++n)
        {
            const std::size_t cell = find(neighbour(home, n));
            for (std::uint32_t m = start[cell]; m < start[cell + 1]; ++m)
            {
                const double dx = double(x) - members[m].x, dy = double(y) - members[m].y,
                             dz = double(z) - members[m].z;
                const double d = dx * dx + dy * dy + dz * dz;
                within += d > 0 && d <= reach * reach;
            }
        }
        return within;
    }

private:
    static constexpr std::size_t notFound = ~std::size_t(0);
    static constexpr std::uint64_t emptyKey = ~std::uint64_t(0);

    struct Member
    {
        float x, y, z; // world units, as read
    };

    // The n-th of the 27 cells around (and including) the cell of `home`.
    static std::uint64_t neighbour(std::uint64_t home, int n)
    {
        const std::uint64_t dx = std::uint64_t(n / 9), dy = std::uint64_t(n / 3 % 3), dz = std::uint64_t(n % 3);
        return home + (dx << 42) + (dy << 21) + dz - ((std::uint64_t(1) << 42) + (std::uint64_t(1) << 21) + 1);
    }

    std::uint64_t keyOf(std::size_t p) const
    {
        // Never below the box's low corner, so truncation is the floor.
        const auto axis = [&](double value, double low) {
            return std::uint64_t(std::min((value - low) * inverseCell, cellsPerAxisLimit)) + 1;
        };
        return axis(positions[3 * p], origin.x) << 42 | axis(positions[3 * p + 1], origin.y) << 21 |
               axis(positions[3 * p + 2], origin.z);
    }

    // The key's first slot: its hash scaled to the table's size.
    std::size_t firstSlot(std::uint64_t key) const
    {
        return static_cast<std::size_t>((mix(key) >> 32) * keys.size() >> 32);
    }

    std::size_t find(std::uint64_t key) const
    {
        for (std::size_t slot = firstSlot(key);; slot = slot + 1 == keys.size() ? 0 : slot + 1)
        {
            if (keys[slot] == key)
                return slot;
            if (keys[slot] == emptyKey)
                return notFound;
        }
    }

    // The wanted cell that holds particle p, or notFound; the mask turns
    // away almost every particle of a large cloud before the search.
    std::size_t wantedCell(std::size_t p) const
    {
        const std::uint64_t key = keyOf(p);
        const std::uint64_t bit = mix(key) >> (64 - maskBits);
        if (!(mask[bit / 64] >> (bit % 64) & 1))
            return notFound;
        return find(key);
    }

    const std::vector<float>& positions;
    Point origin;
    double inverseCell;
    std::vector<std::uint64_t> keys;  // the wanted cells, open addressing; a slot per cell
    unsigned maskBits = 0;
    std::vector<std::uint64_t> mask;  // a bit per hash of a wanted cell
    std::vector<std::uint32_t> start; // wanted cell k's particles are members[start[k], start[k + 1])
    std::vector<Member> members;
};

// The sample's particles: all of them up to the sample size, else one from
// each of `spacingSampleSize` equal runs of the file's order, at a fixed
// pseudo-random place in its run so that a regular order can't line up with
// the runs.
std::vector<std::size_t> sampleOf(std::size_t count)
{
    std::vector<std::size_t> sample;
    if (count <= spacingSampleSize)
    {
        sample.resize(count);
        for (std::size_t p = 0; p < count; ++p)
            sample[p] = p;
        return sample;
    }
    sample.reserve(spacingSampleSize);
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    for (std::size_t i = 0; i < spacingSampleSize; ++i)
    {
        const std::size_t begin = i * count / spacingSampleSize, end = (i + 1) * count / spacingSampleSize;
        state = state * 6364136223846793005u + 1442695040888963407u;
        sample.push_back(begin + static_cast<std::size_t>((state >> 33) % (end - begin)));
    }
    return sample;
}
} // namespace

std::optional<SpacingEstimate> estimateParticleSpacing(const std::vector<float>& positions)
{
    const auto started = std::chrono::steady_clock::now();
    const std::size_t count = positions.size() / 3;
    if (count < 2)
        return std::nullopt;
    Point low{INFINITY, INFINITY, INFINITY}, high{-INFINITY, -INFINITY, -INFINITY};
    for (std::size_t p = 0; p < count; ++p)
    {
        const double x = positions[3 * p], y = positions[3 * p + 1], z = positions[3 * p + 2];
        low = {std::min(low.x, x), std::min(low.y, y), std::min(low.z, z)};
        high = {std::max(high.x, x), std::max(high.y, y), std::max(high.z, z)};
    }
    const double extent = std::max({high.x - low.x, high.y - low.y, high.z - low.z});
    if (!(extent > 0) || !std::isfinite(extent))
        return std::nullopt;

    const std::vector<std::size_t> sample = sampleOf(count);
    // A first cell size from the box as if the particles filled it evenly.
    // Clustered clouds are denser than that where they are: the cells shrink
    // to the crowding the sample sees. Flat or hollow clouds are sparser: the
    // cells double until most of the sample finds its neighbour.
    const double smallestCell = extent / cellsPerAxisLimit;
    const auto side = [&](double length) { return std::max(length, extent * 1e-3); };
    // Half as large again as the even filling's spacing, so that a lattice's
    // neighbours (exactly that far apart) lie within the first search.
    double cellSize =
        1.5 * std::cbrt(side(high.x - low.x) * side(high.y - low.y) * side(high.z - low.z) / double(count));
    cellSize = std::max(cellSize, smallestCell);
    std::vector<double> distances(sample.size());
    for (int shrinks = 0;;)
    {
        SampleNeighbourhood neighbourhood(positions, sample, low, {high.x - low.x, high.y - low.y, high.z - low.z},
                                          cellSize);
        if (shrinks < maximumShrinks && cellSize > smallestCell)
        {
            std::vector<std::size_t> occupancy(sample.size());
            for (std::size_t s = 0; s < sample.size(); ++s)
                occupancy[s] = neighbourhood.homeOccupancy(sample[s]);
            const auto middle = occupancy.begin() + (occupancy.size() - 1) / 2;
            std::nth_element(occupancy.begin(), middle, occupancy.end());
            if (double(*middle) > crowdedCell)
            {
                ++shrinks;
                cellSize = std::max(cellSize / std::cbrt(double(*middle) / targetOccupancy), smallestCell);
                continue;
            }
        }
        shrinks = maximumShrinks; // once the sample is found sparse, the cells only grow
        neighbourhood.gather();
        for (std::size_t s = 0; s < sample.size(); ++s)
            distances[s] = neighbourhood.nearestSquared(sample[s]);
        std::sort(distances.begin(), distances.end());
        const double middle = distances[(distances.size() - 1) / 2];
        if (std::isfinite(middle))
        {
            SpacingEstimate estimate;
            estimate.medianNearestNeighbour = std::sqrt(middle);
            estimate.lowQuantileNearestNeighbour = std::sqrt(distances[(distances.size() - 1) / 10]);
            estimate.particlesSampled = sample.size();
            estimate.particlesMeasured = static_cast<std::size_t>(
                std::count_if(distances.begin(), distances.end(), [](double d) { return std::isfinite(d); }));
            // Neighbours within a few spacings: a packed fluid has half a dozen
            // or more, a spray of droplets one or two.
            const double reach = neighbourReach * estimate.medianNearestNeighbour;
            std::optional<SampleNeighbourhood> wider;
            if (reach > cellSize)
            {
                wider.emplace(positions, sample, low, Point{high.x - low.x, high.y - low.y, high.z - low.z}, reach);
                wider->gather();
            }
            std::vector<std::size_t> counts(sample.size());
            for (std::size_t s = 0; s < sample.size(); ++s)
                counts[s] = (wider ? *wider : neighbourhood).countWithin(sample[s], reach);
            const auto middleCount = counts.begin() + (counts.size() - 1) / 2;
            std::nth_element(counts.begin(), middleCount, counts.end());
            estimate.medianNeighbours = *middleCount;
            estimate.milliseconds =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            return estimate;
        }
        if (cellSize > extent)
            return std::nullopt;
        cellSize *= 2;
    }
}

} // namespace kyhost
