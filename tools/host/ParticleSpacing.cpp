// The particle spacing of a frame, measured from the data: the distance from
// each particle of a fixed-size sample to its nearest neighbour among all the
// particles; the median of those distances is the spacing. The median ignores
// the few isolated droplets and the occasional pair of near-duplicates that a
// mean would follow. Up to `spacingSampleSize` particles every particle is in
// the sample and the answer is exact; above it the sample, spread evenly over
// the file's order with a fixed jitter, gives the same answer for the same
// data and a median within about a percent of the exact one.
//
// The neighbours are searched in cells of a size chosen from the data,
// among the 27 cells around a particle's own, in three ways that find the
// same neighbours, so the answer does not depend on which one runs. A small
// cloud that fills its box is sorted into a dense grid of cells over the box;
// a small clustered cloud is sorted by cell through a hash table of the
// occupied cells; a large cloud needs no index of the whole: one streaming
// pass over the particles keeps only those in the cells around a sample
// particle's own cell (a bit mask in the cache turns almost every other
// particle away after one look), and the sample's neighbours are searched
// among those. One search per sample particle measures the distances to
// every particle within a cell size, four at a time where the processor
// can: the nearest gives the spacing, and those within the reach of the
// neighbour count, once the spacing is known, give the count. A sample
// particle whose nearest neighbour may lie beyond the cells around it counts
// as unmeasured, above every measured one, so the median is exact as long
// as most of the sample is measured; when it isn't, the cells double and
// the search runs again. Cells that hold many particles around the sample
// (a clustered cloud in a large box) shrink first, so the search meets few
// particles.

#include "host/ParticleSpacing.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define KY_SPACING_AVX2 1
#else
#define KY_SPACING_AVX2 0
#endif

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
// The bit mask that turns away particles far from the sample: a bit per cell
// of the box when they number at most 2^24 (2 MiB), else 16 bits per wanted
// cell's hash, at most 2^21 bits.
constexpr std::size_t maximumDenseMaskBits = std::size_t(1) << 24;
constexpr unsigned maximumMaskBits = 21;
// The particles of the wanted cells remembered by the counting pass, so that
// gathering them needs no second pass over the cloud: at most this many (a
// clustered cloud's crowded cells, before they shrink, may hold most of it).
constexpr std::size_t maximumRemembered = std::size_t(1) << 20;
// Clouds up to this many particles are sorted into a dense grid when its
// cells (margins included) number at most `denseCellsPerParticle` per
// particle: a counting sort of such a cloud costs a few nanoseconds a
// particle, where the streaming pass looks up each particle near the sample
// in a table of the sample's 27 x 4,096 cells (a million uniform particles:
// 16 ms against 60 to 100 ms).
constexpr std::size_t denseGridParticles = std::size_t(1) << 21;
constexpr double denseCellsPerParticle = 8;
// Clouds up to this many particles, where the search around the sample
// costs more than sorting the cloud twice, start in smaller cells (see
// estimateParticleSpacing).
constexpr std::size_t denserCellsParticles = std::size_t(1) << 17;
// Smaller clouds whose grid would be larger than that are sorted by cell
// through a hash table of the occupied cells.
constexpr std::size_t hashedCloudParticles = std::size_t(1) << 16;

struct Point
{
    double x, y, z;
};

// The particles of the cells, sorted by cell, one array per coordinate so
// that the search reads several particles' coordinates at once.
struct Members
{
    std::vector<float> x, y, z; // world units, as read

    // Three more than the members, so that four coordinates can be read
    // from any member on.
    void resize(std::size_t count)
    {
        x.assign(count + 3, 0.0f);
        y.assign(count + 3, 0.0f);
        z.assign(count + 3, 0.0f);
    }

    void set(std::size_t member, const std::vector<float>& positions, std::size_t p)
    {
        x[member] = positions[3 * p];
        y[member] = positions[3 * p + 1];
        z[member] = positions[3 * p + 2];
    }
};

// Members [first, last) of one or a few neighbouring cells.
struct Run
{
    std::uint32_t first, last;
};

// Cells along an axis of the given length, with one cell of margin on each
// side.
double cellsAlong(double length, double inverseCell)
{
    return std::floor(length * inverseCell) + 3;
}

// The 27 cells around a particle's own, as offsets of -1, 0 or 1 along each
// axis: its own first, then those that share a face, an edge and a corner
// with it, so that the nearest particles tend to be met first and the cells
// farther than the best distance so far can be passed over.
struct CellOffset
{
    int x, y, z;
};

constexpr std::array<CellOffset, 27> neighbourOrder()
{
    std::array<CellOffset, 27> order{};
    std::size_t next = 0;
    for (int shared = 0; shared <= 3; ++shared)
        for (int x = -1; x <= 1; ++x)
            for (int y = -1; y <= 1; ++y)
                for (int z = -1; z <= 1; ++z)
                    if ((x != 0) + (y != 0) + (z != 0) == shared)
                        order[next++] = {x, y, z};
    return order;
}

constexpr std::array<CellOffset, 27> neighbourCells = neighbourOrder();

// Where a particle lies in its cell, from 0 to 1 along each axis, in cell
// sizes.
struct PlaceInCell
{
    double x, y, z;
};

// Cells from the box's low corner to a value along one axis, at most
// cellsLimit. Never below the low corner, so truncation is the floor; a NaN
// coordinate (which the box ignores) goes to the first cell, where its
// distances, NaN too, never count.
inline double cellsFromLow(double value, double low, double inverseCell, double cellsLimit)
{
    const double offset = (value - low) * inverseCell;
    return offset >= 0 ? std::min(offset, cellsLimit) : 0.0;
}

// The whole cells in a count of cells from cellsFromLow, which never
// exceeds 2^21 (the packed keys; an axis of a dense grid, which has at most
// 2^24 cells and at least 9 across the other two axes): the
// truncation through a 32-bit integer is one instruction on every target,
// where an unsigned 64-bit one is several.
inline std::uint64_t wholeCells(double cells)
{
    return static_cast<std::uint64_t>(static_cast<std::int32_t>(cells));
}

// Cell coordinate along one axis, counted from 1 so that the cells around
// the border cells exist too. Small enough to be inlined in the loops over
// every particle, which need no place in the cell.
inline std::uint64_t cellAlong(double value, double low, double inverseCell, double cellsLimit)
{
    return wholeCells(cellsFromLow(value, low, inverseCell, cellsLimit)) + 1;
}

// Where in its cell along one axis the value lies, from 0 to 1.
inline double placeAlong(double value, double low, double inverseCell, double cellsLimit)
{
    const double cells = cellsFromLow(value, low, inverseCell, cellsLimit);
    return std::clamp(cells - double(wholeCells(cells)), 0.0, 1.0);
}

// Lower bounds of the squared distance, in squared cell sizes, from a point
// at `place` in its cell to any point of each neighbour cell. Each bound is
// lowered by a billionth of a cell along each axis, far more than the
// rounding of the cell coordinates, so no particle of the cell is closer.
class NeighbourGaps
{
public:
    explicit NeighbourGaps(const PlaceInCell& place)
    {
        const auto squares = [](double along, double* squared) {
            for (int step = -1; step <= 1; ++step)
            {
                const double gap = std::max((step < 0 ? along : step > 0 ? 1 - along : 0.0) - 1e-9, 0.0);
                squared[step + 1] = gap * gap;
            }
        };
        squares(place.x, x);
        squares(place.y, y);
        squares(place.z, z);
    }

    double squared(const CellOffset& offset) const { return x[offset.x + 1] + y[offset.y + 1] + z[offset.z + 1]; }

    double x[3], y[3], z[3]; // by step -1, 0, 1 along each axis
};

// Whether a cell whose gap bound is gapSquared (in squared cell sizes) may
// hold a particle within one cell size: the search visits no other.
inline bool withinACell(double gapSquared)
{
    return gapSquared <= 1;
}

// A squared distance found among the cells around a particle's own is
// its nearest neighbour's when it is below this: any particle outside them
// is a cell size away, less the rounding of the cell coordinates (far
// below a billionth of a cell). The neighbour count within a reach below
// it finds every neighbour among them too.
inline double measuredWithin(double cellSize)
{
    return cellSize * cellSize * (1 - 1e-9);
}

std::uint64_t mix(std::uint64_t key)
{
    key ^= key >> 30;
    key *= 0xbf58476d1ce4e5b9u;
    key ^= key >> 27;
    key *= 0x94d049bb133111ebu;
    key ^= key >> 31;
    return key;
}

// A cell's bit in a mask of 2^bits bits, from its coordinates: 32-bit
// products, which four cells at a time take as well as one.
inline std::uint32_t hashedMaskBit(std::uint32_t x, std::uint32_t y, std::uint32_t z, unsigned bits)
{
    return ((x * 0x9e3779b1u ^ y * 0x85ebca77u ^ z * 0xc2b2ae3du) * 0x27d4eb2fu) >> (32 - bits);
}

// Particle p's cell packed 21 bits per axis into one key, one cell of
// margin on each side for the neighbours of the border cells.
inline std::uint64_t cellKey(const std::vector<float>& positions, std::size_t p, const Point& origin,
                             double inverseCell)
{
    const auto axis = [&](double value, double low) {
        return cellAlong(value, low, inverseCell, cellsPerAxisLimit);
    };
    return axis(positions[3 * p], origin.x) << 42 | axis(positions[3 * p + 1], origin.y) << 21 |
           axis(positions[3 * p + 2], origin.z);
}

// Where particle p lies in the cell of its key.
PlaceInCell placeInKeyCell(const std::vector<float>& positions, std::size_t p, Point origin, double inverseCell)
{
    const auto axis = [&](double value, double low) {
        return placeAlong(value, low, inverseCell, cellsPerAxisLimit);
    };
    return {axis(positions[3 * p], origin.x), axis(positions[3 * p + 1], origin.y),
            axis(positions[3 * p + 2], origin.z)};
}

// The key of the cell at `offset` from the cell of `home`.
std::uint64_t neighbourKey(std::uint64_t home, const CellOffset& offset)
{
    const auto step = [](int along) { return std::uint64_t(std::int64_t(along)); };
    return home + (step(offset.x) << 42) + (step(offset.y) << 21) + step(offset.z);
}

// Every particle of a small cloud, sorted by cell, the occupied cells found
// through a hash table of their keys: for any cell size, where a clustered
// cloud's fine cells would make a dense grid far larger than the cloud.
class HashedCloud
{
public:
    HashedCloud(const std::vector<float>& positions, Point origin, double cellSize)
        : positions(positions), origin(origin), inverseCell(1.0 / cellSize)
    {
        const std::size_t count = positions.size() / 3;
        // At most half full: no more cells than particles.
        slotBits = 6;
        while ((std::size_t(1) << slotBits) < 2 * count)
            ++slotBits;
        keys.assign(std::size_t(1) << slotBits, emptyKey);
        start.assign(keys.size() + 1, 0);
        cellOf.resize(count);
        for (std::size_t p = 0; p < count; ++p)
        {
            const std::uint64_t key = cellKey(positions, p, origin, inverseCell);
            std::size_t slot = firstSlot(key);
            while (keys[slot] != emptyKey && keys[slot] != key)
                slot = (slot + 1) & (keys.size() - 1);
            keys[slot] = key;
            cellOf[p] = static_cast<std::uint32_t>(slot);
            ++start[slot + 1];
        }
        for (std::size_t slot = 0; slot < keys.size(); ++slot)
            start[slot + 1] += start[slot];
        std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
        members.resize(count);
        for (std::size_t p = 0; p < count; ++p)
            members.set(next[cellOf[p]]++, positions, p);
    }

    // Everything is gathered when the cloud is sorted.
    void gather() {}

    std::size_t homeOccupancy(std::size_t p) const
    {
        const std::size_t slot = find(cellKey(positions, p, origin, inverseCell));
        return start[slot + 1] - start[slot];
    }

    const Members& sorted() const { return members; }

    // As CloudGrid::runsWithinACell, a run per cell; cells without
    // particles are left out.
    std::size_t runsWithinACell(std::size_t p, Run* runs) const
    {
        const std::uint64_t home = cellKey(positions, p, origin, inverseCell);
        const NeighbourGaps gaps(placeInKeyCell(positions, p, origin, inverseCell));
        std::size_t count = 0;
        for (const CellOffset& offset : neighbourCells)
            if (withinACell(gaps.squared(offset)))
                if (const std::size_t slot = find(neighbourKey(home, offset)); slot != notFound)
                    runs[count++] = {start[slot], start[slot + 1]};
        return count;
    }

private:
    static constexpr std::size_t notFound = ~std::size_t(0);
    static constexpr std::uint64_t emptyKey = ~std::uint64_t(0);

    std::size_t firstSlot(std::uint64_t key) const { return static_cast<std::size_t>(mix(key) >> (64 - slotBits)); }

    std::size_t find(std::uint64_t key) const
    {
        for (std::size_t slot = firstSlot(key);; slot = (slot + 1) & (keys.size() - 1))
        {
            if (keys[slot] == key)
                return slot;
            if (keys[slot] == emptyKey)
                return notFound;
        }
    }

    const std::vector<float>& positions;
    Point origin;
    double inverseCell;
    unsigned slotBits = 0;
    std::vector<std::uint64_t> keys;   // the occupied cells, open addressing
    std::vector<std::uint32_t> start;  // the cell in slot k holds members[start[k], start[k + 1])
    std::vector<std::uint32_t> cellOf; // particle p's slot
    Members members;
};

#if KY_SPACING_AVX2
// The mask that turns away particles far from the sample, for the loop
// that tests four at a time: a bit per cell of the box, bit
// (x * cellsY + y) * cellsZ + z for the cell coordinates of a packed key,
// when hashBits is 0; else bit hashedMaskBit(x, y, z, hashBits).
struct CellMask
{
    Point origin;
    double inverseCell;
    std::uint32_t cellsY, cellsZ;
    unsigned hashBits;
    const std::uint64_t* bits;
};

// Cell coordinates from 1 of four values along one axis, as cellAlong: a
// NaN or a negative offset goes to the first cell (max returns its second
// operand then).
__attribute__((target("avx2"), always_inline)) inline __m128i cellsAlongFour(__m256d value, __m256d low,
                                                                            __m256d inverse, __m256d limit,
                                                                            __m256d zero, __m128i one)
{
    const __m256d offset = _mm256_mul_pd(_mm256_sub_pd(value, low), inverse);
    return _mm_add_epi32(_mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(offset, zero), limit)), one);
}

// Four particles' coordinates, widened: x0 y0 z0 x1 | y1 z1 x2 y2 |
// z2 x3 y3 z3 to x, y and z.
struct FourPositions
{
    __attribute__((target("avx2"), always_inline)) explicit FourPositions(const float* xyz)
    {
        const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(xyz));
        const __m256d b = _mm256_cvtps_pd(_mm_loadu_ps(xyz + 4));
        const __m256d c = _mm256_cvtps_pd(_mm_loadu_ps(xyz + 8));
        x = _mm256_blend_pd(_mm256_blend_pd(_mm256_permute4x64_pd(a, 0b00001100), b, 0b0100),
                            _mm256_permute4x64_pd(c, 0b01000000), 0b1000);
        y = _mm256_blend_pd(_mm256_blend_pd(_mm256_permute4x64_pd(a, 0b00000001), _mm256_permute4x64_pd(b, 0b00110000),
                                            0b0110),
                            _mm256_permute4x64_pd(c, 0b10000000), 0b1000);
        z = _mm256_blend_pd(_mm256_blend_pd(_mm256_permute4x64_pd(a, 0b00000010), b, 0b0010),
                            _mm256_permute4x64_pd(c, 0b11000000), 0b1100);
    }

    __m256d x, y, z;
};

// The dense grid's cells of the particles [first, last) (a multiple of
// four), four at a time, as CloudGrid::cellIndex computes them one by one.
__attribute__((target("avx2"))) void denseCellsAvx2(const float* positions, std::size_t first, std::size_t last,
                                                    Point origin, double inverseCell, const std::size_t cells[3],
                                                    std::uint32_t* cellOf)
{
    const __m256d lowX = _mm256_set1_pd(origin.x), lowY = _mm256_set1_pd(origin.y), lowZ = _mm256_set1_pd(origin.z);
    const __m256d inverse = _mm256_set1_pd(inverseCell), zero = _mm256_setzero_pd();
    const __m256d limitX = _mm256_set1_pd(double(cells[0] - 3)), limitY = _mm256_set1_pd(double(cells[1] - 3)),
                  limitZ = _mm256_set1_pd(double(cells[2] - 3));
    const __m128i one = _mm_set1_epi32(1), cellsY = _mm_set1_epi32(int(cells[1])),
                  cellsZ = _mm_set1_epi32(int(cells[2]));
    for (std::size_t p = first; p < last; p += 4)
    {
        const FourPositions four(positions + 3 * p);
        const __m128i cell = _mm_add_epi32(
            _mm_mullo_epi32(_mm_add_epi32(_mm_mullo_epi32(cellsAlongFour(four.x, lowX, inverse, limitX, zero, one), cellsY),
                                          cellsAlongFour(four.y, lowY, inverse, limitY, zero, one)),
                            cellsZ),
            cellsAlongFour(four.z, lowZ, inverse, limitZ, zero, one));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cellOf + p), cell);
    }
}

// Writes to `passed` the particles of [first, last) (a multiple of four
// particles) whose cell's bit is set, and returns how many: four at a time,
// the cell coordinates computed with the operations of cellAlong, so
// exactly the particles that pass the same test one by one.
__attribute__((target("avx2"))) std::size_t passingTheMaskAvx2(const float* positions, std::size_t first,
                                                               std::size_t last, const CellMask& mask,
                                                               std::uint32_t* passed)
{
    const __m256d lowX = _mm256_set1_pd(mask.origin.x), lowY = _mm256_set1_pd(mask.origin.y),
                  lowZ = _mm256_set1_pd(mask.origin.z);
    const __m256d inverse = _mm256_set1_pd(mask.inverseCell), limit = _mm256_set1_pd(cellsPerAxisLimit);
    const __m256d zero = _mm256_setzero_pd();
    const __m128i one = _mm_set1_epi32(1), cellsY = _mm_set1_epi32(int(mask.cellsY)),
                  cellsZ = _mm_set1_epi32(int(mask.cellsZ)), bitInWord = _mm_set1_epi32(63);
    // hashedMaskBit's constants.
    const __m128i hashX = _mm_set1_epi32(int(0x9e3779b1u)), hashY = _mm_set1_epi32(int(0x85ebca77u)),
                  hashZ = _mm_set1_epi32(int(0xc2b2ae3du)), hashFinal = _mm_set1_epi32(int(0x27d4eb2fu));
    const __m128i hashShift = _mm_cvtsi32_si128(int(32 - mask.hashBits));
    const __m256i lowestBit = _mm256_set1_epi64x(1);
    std::size_t count = 0;
    for (std::size_t p = first; p < last; p += 4)
    {
        const FourPositions four(positions + 3 * p);
        const __m256d x = four.x, y = four.y, z = four.z;
        const __m128i cellX = cellsAlongFour(x, lowX, inverse, limit, zero, one),
                      cellY = cellsAlongFour(y, lowY, inverse, limit, zero, one),
                      cellZ = cellsAlongFour(z, lowZ, inverse, limit, zero, one);
        const __m128i bit =
            mask.hashBits == 0
                ? _mm_add_epi32(_mm_mullo_epi32(_mm_add_epi32(_mm_mullo_epi32(cellX, cellsY), cellY), cellsZ), cellZ)
                : _mm_srl_epi32(
                      _mm_mullo_epi32(
                          _mm_xor_si128(_mm_xor_si128(_mm_mullo_epi32(cellX, hashX), _mm_mullo_epi32(cellY, hashY)),
                                        _mm_mullo_epi32(cellZ, hashZ)),
                          hashFinal),
                      hashShift);
        const __m256i words = _mm256_i32gather_epi64(reinterpret_cast<const long long*>(mask.bits),
                                                     _mm_srli_epi32(bit, 6), 8);
        const __m256i set = _mm256_and_si256(
            _mm256_srlv_epi64(words, _mm256_cvtepi32_epi64(_mm_and_si128(bit, bitInWord))), lowestBit);
        int lanes = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_sub_epi64(_mm256_setzero_si256(), set)));
        for (; lanes != 0; lanes &= lanes - 1)
            passed[count++] = static_cast<std::uint32_t>(p + unsigned(__builtin_ctz(unsigned(lanes))));
    }
    return count;
}
#endif

// Every particle of a small cloud, sorted by the cell of a dense grid over
// the box with one cell of margin on each side.
class CloudGrid
{
public:
    CloudGrid(const std::vector<float>& positions, Point origin, Point extent, double cellSize,
              [[maybe_unused]] bool avx2)
        : positions(positions), origin(origin), inverseCell(1.0 / cellSize),
          cellsX(static_cast<std::size_t>(cellsAlong(extent.x, inverseCell))),
          cellsY(static_cast<std::size_t>(cellsAlong(extent.y, inverseCell))),
          cellsZ(static_cast<std::size_t>(cellsAlong(extent.z, inverseCell)))
    {
        const std::size_t count = positions.size() / 3;
        cellOf.resize(count);
        std::size_t p = 0;
#if KY_SPACING_AVX2
        if (avx2)
        {
            const std::size_t cells[3] = {cellsX, cellsY, cellsZ};
            p = count - count % 4;
            denseCellsAvx2(positions.data(), 0, p, origin, inverseCell, cells, cellOf.data());
        }
#endif
        for (; p < count; ++p)
            cellOf[p] = cellIndex(p);
        start.assign(cellsX * cellsY * cellsZ + 1, 0);
        for (const std::uint32_t cell : cellOf)
            ++start[cell + 1];
        for (std::size_t cell = 0; cell + 1 < start.size(); ++cell)
            start[cell + 1] += start[cell];
        std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
        members.resize(count);
        for (std::size_t p = 0; p < count; ++p)
            members.set(next[cellOf[p]]++, positions, p);
    }

    // Cells as dense as this many per particle, or fewer.
    static double cellsPerParticle(std::size_t count, Point extent, double cellSize)
    {
        const double inverse = 1.0 / cellSize;
        return cellsAlong(extent.x, inverse) * cellsAlong(extent.y, inverse) * cellsAlong(extent.z, inverse) /
               double(count);
    }

    // Everything is gathered when the grid is made.
    void gather() {}

    const Members& sorted() const { return members; }

    std::size_t homeOccupancy(std::size_t p) const
    {
        const std::uint32_t cell = cellIndex(p);
        return start[cell + 1] - start[cell];
    }

    // The runs of members of the cells around particle p's own (its own
    // among them) that may hold a particle within a cell size of it, into
    // runs (at most 27); returns how many. A row of three cells along z
    // lies together in the members, so each row is one run.
    std::size_t runsWithinACell(std::size_t p, Run* runs) const
    {
        // The cell and the place in it along each axis from one count of
        // cells, and the squared gaps to the cells on either side.
        struct Axis
        {
            std::size_t cell;
            double below, above; // squared gaps, in squared cell sizes
        };
        const auto axis = [&](double value, double low, std::size_t cells) {
            const double fromLow = cellsFromLow(value, low, inverseCell, double(cells - 3));
            const std::uint64_t whole = wholeCells(fromLow);
            const double place = std::clamp(fromLow - double(whole), 0.0, 1.0);
            const double below = std::max(place - 1e-9, 0.0), above = std::max(1 - place - 1e-9, 0.0);
            return Axis{static_cast<std::size_t>(whole) + 1, below * below, above * above};
        };
        const Axis x = axis(positions[3 * p], origin.x, cellsX), y = axis(positions[3 * p + 1], origin.y, cellsY),
                   z = axis(positions[3 * p + 2], origin.z, cellsZ);
        const std::size_t home = (x.cell * cellsY + y.cell) * cellsZ + z.cell;
        const std::size_t stepX = cellsY * cellsZ, stepY = cellsZ;
        const double gapsX[3] = {x.below, 0, x.above}, gapsY[3] = {y.below, 0, y.above};
        std::size_t count = 0;
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = 0; j < 3; ++j)
            {
                const double rowGap = gapsX[i] + gapsY[j];
                if (!withinACell(rowGap))
                    continue;
                const std::size_t row = home + i * stepX + j * stepY - stepX - stepY;
                const std::size_t first = withinACell(rowGap + z.below) ? row - 1 : row;
                const std::size_t last = withinACell(rowGap + z.above) ? row + 1 : row;
                runs[count++] = {start[first], start[last + 1]};
            }
        return count;
    }

private:
    std::uint32_t cellIndex(std::size_t p) const
    {
        const auto along = [&](double value, double low, std::size_t cells) {
            return cellAlong(value, low, inverseCell, double(cells - 3));
        };
        return static_cast<std::uint32_t>(
            (along(positions[3 * p], origin.x, cellsX) * cellsY + along(positions[3 * p + 1], origin.y, cellsY)) *
                cellsZ +
            along(positions[3 * p + 2], origin.z, cellsZ));
    }

    const std::vector<float>& positions;
    Point origin;
    double inverseCell;
    std::size_t cellsX, cellsY, cellsZ;
    std::vector<std::uint32_t> cellOf; // particle p lies in cell cellOf[p]
    std::vector<std::uint32_t> start;  // cell k's particles are members[start[k], start[k + 1])
    Members members;
};

// The cells around the sample particles and the particles of the cloud that
// lie in them, for one cell size.
class SampleNeighbourhood
{
public:
    SampleNeighbourhood(const std::vector<float>& positions, const std::vector<std::size_t>& sample, Point origin,
                        Point extent, double cellSize, [[maybe_unused]] bool avx2)
        : positions(positions), origin(origin), inverseCell(1.0 / cellSize)
    {
        // Linear probing at most four fifths full. The table's size is what
        // the measurement costs on a small cloud, so it is not rounded up,
        // and a box of fewer cells than the sample's neighbourhoods bounds it.
        const double cellsInBox = cellsAlong(extent.x, inverseCell) * cellsAlong(extent.y, inverseCell) *
                                  cellsAlong(extent.z, inverseCell);
        const std::size_t slots =
            static_cast<std::size_t>(std::min(27.0 * double(sample.size()), cellsInBox) * 1.25) + 64;
        keys.assign(slots, emptyKey);
        if (cellsInBox <= double(maximumDenseMaskBits))
        {
            cellsY = static_cast<std::uint64_t>(cellsAlong(extent.y, inverseCell));
            cellsZ = static_cast<std::uint64_t>(cellsAlong(extent.z, inverseCell));
            mask.assign(static_cast<std::size_t>(cellsInBox) / 64 + 1, 0);
        }
        else
        {
            maskBits = 12;
            while (maskBits < maximumMaskBits && (std::size_t(1) << maskBits) < 16 * slots)
                ++maskBits;
            mask.assign((std::size_t(1) << maskBits) / 64, 0);
        }
        for (const std::size_t p : sample)
        {
            const std::uint64_t home = keyOf(p);
            for (const CellOffset& offset : neighbourCells)
            {
                const std::uint64_t key = neighbourKey(home, offset);
                std::size_t slot = firstSlot(key);
                while (keys[slot] != emptyKey && keys[slot] != key)
                    slot = slot + 1 == slots ? 0 : slot + 1;
                keys[slot] = key;
                const std::uint64_t bit = maskBit(key);
                mask[bit / 64] |= std::uint64_t(1) << (bit % 64);
            }
        }

        // One pass over the cloud counts the particles of each wanted cell
        // and, while they stay few, remembers which they are and in which
        // cell, so that the gather needs no second pass and no second look
        // in the table.
        const std::size_t count = positions.size() / 3;
        start.assign(keys.size() + 1, 0);
        bool remembering = count <= std::numeric_limits<std::uint32_t>::max();
        const auto keepIfWanted = [&](std::size_t p) {
            const std::size_t cell = wantedCell(p);
            if (cell == notFound)
                return;
            ++start[cell + 1];
            if (!remembering)
                return;
            if (kept.size() == maximumRemembered)
            {
                remembering = false;
                kept = std::vector<KeptParticle>();
                return;
            }
            kept.push_back({static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(cell)});
        };
        std::size_t p = 0;
#if KY_SPACING_AVX2
        // Four particles at a time through the mask: the few that pass are
        // looked up one by one.
        if (avx2 && count <= std::numeric_limits<std::uint32_t>::max())
        {
            constexpr std::size_t chunk = 4096;
            std::uint32_t passed[chunk];
            const CellMask cellMask{origin, inverseCell, static_cast<std::uint32_t>(cellsY),
                                    static_cast<std::uint32_t>(cellsZ), maskBits, mask.data()};
            for (const std::size_t fours = count - count % 4; p < fours;)
            {
                const std::size_t end = std::min(fours, p + chunk);
                const std::size_t passing = passingTheMaskAvx2(positions.data(), p, end, cellMask, passed);
                for (std::size_t i = 0; i < passing; ++i)
                    keepIfWanted(passed[i]);
                p = end;
            }
        }
#endif
        for (; p < count; ++p)
            keepIfWanted(p);
        keptAll = remembering;
        for (std::size_t cell = 0; cell < keys.size(); ++cell)
            start[cell + 1] += start[cell];
    }

    // Copies the particles of the wanted cells, so that each cell's
    // particles lie together for the search: from those remembered, or by a
    // second pass over the cloud when they were too many to remember.
    void gather()
    {
        std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
        members.resize(start.back());
        const auto copy = [&](std::size_t p, std::size_t cell) { members.set(next[cell]++, positions, p); };
        if (keptAll)
            for (const KeptParticle& particle : kept)
                copy(particle.index, particle.cell);
        else
            for (std::size_t p = 0, count = positions.size() / 3; p < count; ++p)
                if (const std::size_t cell = wantedCell(p); cell != notFound)
                    copy(p, cell);
        kept = std::vector<KeptParticle>();
    }

    // Particles in particle p's own cell, itself included; p is a sample's.
    std::size_t homeOccupancy(std::size_t p) const
    {
        const std::size_t cell = find(keyOf(p));
        return start[cell + 1] - start[cell];
    }

    const Members& sorted() const { return members; }

    // As CloudGrid::runsWithinACell, a run per cell, for a particle of the
    // sample.
    std::size_t runsWithinACell(std::size_t p, Run* runs) const
    {
        const std::uint64_t home = keyOf(p);
        const NeighbourGaps gaps(placeInKeyCell(positions, p, origin, inverseCell));
        std::size_t count = 0;
        for (const CellOffset& offset : neighbourCells)
            if (withinACell(gaps.squared(offset)))
            {
                const std::size_t cell = find(neighbourKey(home, offset));
                runs[count++] = {start[cell], start[cell + 1]};
            }
        return count;
    }

private:
    static constexpr std::size_t notFound = ~std::size_t(0);
    static constexpr std::uint64_t emptyKey = ~std::uint64_t(0);
    static constexpr std::uint64_t axisBits = (std::uint64_t(1) << 21) - 1;

    std::uint64_t keyOf(std::size_t p) const { return cellKey(positions, p, origin, inverseCell); }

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

    // The mask's bit for a cell: the cell's own in a box of few cells, where
    // no particle of an unwanted cell gets past it; else a hash of its
    // coordinates.
    std::uint64_t maskBit(std::uint64_t key) const
    {
        const auto x = static_cast<std::uint32_t>(key >> 42), y = static_cast<std::uint32_t>(key >> 21 & axisBits),
                   z = static_cast<std::uint32_t>(key & axisBits);
        if (maskBits == 0)
            return (std::uint64_t(x) * cellsY + y) * cellsZ + z;
        return hashedMaskBit(x, y, z, maskBits);
    }

    // The wanted cell that holds particle p, or notFound; the mask turns
    // away almost every particle of a large cloud before the search.
    std::size_t wantedCell(std::size_t p) const
    {
        const std::uint64_t key = keyOf(p);
        const std::uint64_t bit = maskBit(key);
        if (!(mask[bit / 64] >> (bit % 64) & 1))
            return notFound;
        return find(key);
    }

    const std::vector<float>& positions;
    Point origin;
    double inverseCell;
    std::vector<std::uint64_t> keys;  // the wanted cells, open addressing; a slot per cell
    unsigned maskBits = 0;            // of the hashed mask; 0 when the mask has a bit per cell of the box
    std::uint64_t cellsY = 0, cellsZ = 0; // the box's cells along y and z, margins included, for a mask by cell
    std::vector<std::uint64_t> mask;  // a bit per wanted cell, or per hash of a wanted cell
    std::vector<std::uint32_t> start; // wanted cell k's particles are members[start[k], start[k + 1])
    struct KeptParticle
    {
        std::uint32_t index, cell; // the particle, and the slot of its wanted cell
    };
    std::vector<KeptParticle> kept;   // the particles of the wanted cells, in the cloud's order
    bool keptAll = false;             // whether kept holds every one of them
    Members members;
};

// The squared distances the search writes, unset until written: the
// search writes at most as many as the members it looks through, which
// this has room for beforehand.
class CloseDistances
{
public:
    void reserveFor(std::size_t count)
    {
        if (count <= capacity)
            return;
        const std::size_t larger = std::max(2 * capacity, count);
        std::unique_ptr<double[]> copy(new double[larger]);
        std::copy(values.get(), values.get() + capacity, copy.get());
        values = std::move(copy);
        capacity = larger;
    }

    double* data() { return values.get(); }
    const double* data() const { return values.get(); }

private:
    std::unique_ptr<double[]> values;
    std::size_t capacity = 0;
};

// What the search around one particle finds among the particles within a
// cell size of it: the squared distance to the nearest distinct one, and
// the squared distances of all the distinct ones, for the neighbour count
// once the spacing is known. Every distance is measured the same way, in
// double precision from the coordinates as read, (dx² + dy²) + dz²,
// whichever structure found the pair and whichever loop measured it, so the
// answers are exact and the same bits.
struct Nearby
{
    double nearestSquared = std::numeric_limits<double>::infinity();
    double closeLimit = 0;   // the cell size squared
    double* close = nullptr; // where the next squared distance up to closeLimit goes
};

void searchScalar(const Members& members, const Run* runs, std::size_t runCount, float x, float y, float z,
                  Nearby& nearby)
{
    for (const Run* run = runs; run != runs + runCount; ++run)
        for (std::size_t m = run->first; m < run->last; ++m)
        {
            const double dx = double(x) - members.x[m], dy = double(y) - members.y[m],
                         dz = double(z) - members.z[m];
            const double d = dx * dx + dy * dy + dz * dz;
            if (!(d > 0))
                continue;
            nearby.nearestSquared = std::min(nearby.nearestSquared, d);
            if (d <= nearby.closeLimit)
                *nearby.close++ = d;
        }
}

#if KY_SPACING_AVX2
// Four members at a time, chosen at run time: the same operations in the
// same order as searchScalar, so the same bits. The members' arrays run
// three past the last member, so the last four of a run can be read whole;
// the lanes past the run's end are left out.
__attribute__((target("avx2"))) void searchAvx2(const Members& members, const Run* runs, std::size_t runCount,
                                                float x, float y, float z, Nearby& nearby)
{
    const __m256d px = _mm256_set1_pd(x), py = _mm256_set1_pd(y), pz = _mm256_set1_pd(z);
    const __m256d zero = _mm256_setzero_pd(), limit = _mm256_set1_pd(nearby.closeLimit);
    const __m256d lanes = _mm256_set_pd(3, 2, 1, 0);
    __m256d nearest = _mm256_set1_pd(nearby.nearestSquared);
    alignas(32) double four[4];
    for (const Run* run = runs; run != runs + runCount; ++run)
        for (std::size_t m = run->first; m < run->last; m += 4)
        {
            const __m256d dx = _mm256_sub_pd(px, _mm256_cvtps_pd(_mm_loadu_ps(members.x.data() + m)));
            const __m256d dy = _mm256_sub_pd(py, _mm256_cvtps_pd(_mm_loadu_ps(members.y.data() + m)));
            const __m256d dz = _mm256_sub_pd(pz, _mm256_cvtps_pd(_mm_loadu_ps(members.z.data() + m)));
            const __m256d d =
                _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz));
            // A NaN is not distinct.
            const __m256d distinct =
                _mm256_and_pd(_mm256_cmp_pd(d, zero, _CMP_GT_OQ),
                              _mm256_cmp_pd(lanes, _mm256_set1_pd(double(run->last - m)), _CMP_LT_OQ));
            nearest = _mm256_min_pd(nearest, _mm256_blendv_pd(nearest, d, distinct));
            int close = _mm256_movemask_pd(_mm256_and_pd(distinct, _mm256_cmp_pd(d, limit, _CMP_LE_OQ)));
            if (close == 0)
                continue;
            _mm256_store_pd(four, d);
            for (; close != 0; close &= close - 1)
                *nearby.close++ = four[__builtin_ctz(unsigned(close))];
        }
    _mm256_store_pd(four, nearest);
    nearby.nearestSquared = std::min({four[0], four[1], four[2], four[3]});
}

bool processorHasAvx2()
{
    return __builtin_cpu_supports("avx2");
}
#endif

// Searches the particles within a cell size of particle p, appending the
// squared distances of the distinct ones to `close`. Returns the nearest
// one's squared distance, or infinity when the nearest may lie beyond the
// cells around p's own (measuredWithin).
template <class Cells>
double searchAround(const Cells& cells, const std::vector<float>& positions, std::size_t p, double cellSize,
                    [[maybe_unused]] bool avx2, CloseDistances& close, std::size_t& closeCount)
{
    Run runs[27];
    const std::size_t runCount = cells.runsWithinACell(p, runs);
    std::size_t members = 0;
    for (std::size_t r = 0; r < runCount; ++r)
        members += runs[r].last - runs[r].first;
    close.reserveFor(closeCount + members);
    const float x = positions[3 * p], y = positions[3 * p + 1], z = positions[3 * p + 2];
    Nearby nearby;
    nearby.closeLimit = cellSize * cellSize;
    nearby.close = close.data() + closeCount;
#if KY_SPACING_AVX2
    if (avx2)
        searchAvx2(cells.sorted(), runs, runCount, x, y, z, nearby);
    else
#endif
        searchScalar(cells.sorted(), runs, runCount, x, y, z, nearby);
    closeCount = static_cast<std::size_t>(nearby.close - close.data());
    return nearby.nearestSquared <= measuredWithin(cellSize) ? nearby.nearestSquared
                                                             : std::numeric_limits<double>::infinity();
}

// The cells of one size around the sample: a dense grid of the whole cloud
// when it is small and fills its box, else the streaming neighbourhood.
using Neighbourhood = std::variant<CloudGrid, HashedCloud, SampleNeighbourhood>;

Neighbourhood neighbourhoodOf(const std::vector<float>& positions, const std::vector<std::size_t>& sample,
                              Point origin, Point extent, double cellSize, bool avx2)
{
    const std::size_t count = positions.size() / 3;
    if (count <= denseGridParticles &&
        CloudGrid::cellsPerParticle(count, extent, cellSize) <= denseCellsPerParticle)
        return Neighbourhood(std::in_place_type<CloudGrid>, positions, origin, extent, cellSize, avx2);
    if (count <= hashedCloudParticles)
        return Neighbourhood(std::in_place_type<HashedCloud>, positions, origin, cellSize);
    return Neighbourhood(std::in_place_type<SampleNeighbourhood>, positions, sample, origin, extent, cellSize, avx2);
}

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

// A clustered cloud is far denser where it is than its box's even filling,
// and its first cells would hold hundreds of particles, which the sample
// shows before any pass over the cloud: the sample's own spacing, scaled by
// the cube root of its share of the cloud, is about the cloud's. When the
// first cells are far larger than that, they start at twice it (the reach
// of the neighbour count, 1.5 spacings, with a margin); the passes' own
// counts then finish the shrinking. For clouds past the dense grid's.
double cellsForTheSamplesSpacing(const std::vector<float>& positions, const std::vector<std::size_t>& sample,
                                 double cellSize, double smallestCell)
{
    // Smaller clouds are indexed whole, where one more shrink costs less
    // than measuring the sample.
    const std::size_t count = positions.size() / 3;
    if (count <= denseGridParticles)
        return cellSize;
    std::vector<float> sampled;
    sampled.reserve(3 * sample.size());
    for (const std::size_t p : sample)
        sampled.insert(sampled.end(), positions.begin() + std::ptrdiff_t(3 * p),
                       positions.begin() + std::ptrdiff_t(3 * p + 3));
    const std::optional<SpacingEstimate> sampleSpacing = estimateParticleSpacing(sampled);
    if (!sampleSpacing)
        return cellSize;
    const double spacing =
        sampleSpacing->medianNearestNeighbour * std::cbrt(double(sample.size()) / double(count));
    return cellSize > 8 * spacing ? std::max(2 * spacing, smallestCell) : cellSize;
}
#if KY_SPACING_AVX2
// The lowest and highest x, y and z of the first `count` particles (a
// multiple of eight), eight at a time: box[0..2] the lowest, box[3..5] the
// highest. A NaN is left out, as std::min and std::max leave it out when
// it comes second.
__attribute__((target("avx2"))) void boxAvx2(const float* positions, std::size_t count, float box[6])
{
    // Eight particles are three vectors whose lanes hold x, y and z in
    // three different orders; each vector's lanes keep their own extremes.
    __m256 low[3], high[3];
    for (int v = 0; v < 3; ++v)
        low[v] = _mm256_set1_ps(INFINITY), high[v] = _mm256_set1_ps(-INFINITY);
    for (std::size_t p = 0; p < count; p += 8)
        for (int v = 0; v < 3; ++v)
        {
            const __m256 values = _mm256_loadu_ps(positions + 3 * p + 8 * std::size_t(v));
            low[v] = _mm256_min_ps(values, low[v]);
            high[v] = _mm256_max_ps(values, high[v]);
        }
    for (int axis = 0; axis < 6; ++axis)
        box[axis] = axis < 3 ? INFINITY : -INFINITY;
    for (int v = 0; v < 3; ++v)
    {
        alignas(32) float lows[8], highs[8];
        _mm256_store_ps(lows, low[v]);
        _mm256_store_ps(highs, high[v]);
        for (int lane = 0; lane < 8; ++lane)
        {
            const int axis = (8 * v + lane) % 3;
            box[axis] = std::min(box[axis], lows[lane]);
            box[axis + 3] = std::max(box[axis + 3], highs[lane]);
        }
    }
}
#endif

// The particles' box, lowest and highest coordinates along each axis; a
// NaN coordinate is left out. The caller's bounds from boundsOf are the
// same box (both keep the first of equal values) unless the first particle
// has a NaN coordinate, which boundsOf keeps.
std::pair<Point, Point> boxOf(const std::vector<float>& positions, const Bounds* bounds, [[maybe_unused]] bool avx2)
{
    if (bounds != nullptr && !bounds->empty)
    {
        const Point low{bounds->min.x, bounds->min.y, bounds->min.z}, high{bounds->max.x, bounds->max.y, bounds->max.z};
        if (!std::isnan(low.x + low.y + low.z + high.x + high.y + high.z))
            return {low, high};
    }
    // In the coordinates' own precision, half the work of taking it in
    // doubles; widening afterwards gives the same bounds.
    float lowX = INFINITY, lowY = INFINITY, lowZ = INFINITY, highX = -INFINITY, highY = -INFINITY, highZ = -INFINITY;
    std::size_t p = 0;
#if KY_SPACING_AVX2
    if (avx2)
    {
        p = positions.size() / 24 * 8;
        float box[6];
        boxAvx2(positions.data(), p, box);
        lowX = box[0], lowY = box[1], lowZ = box[2], highX = box[3], highY = box[4], highZ = box[5];
    }
#endif
    for (const std::size_t count = positions.size() / 3; p < count; ++p)
    {
        const float x = positions[3 * p], y = positions[3 * p + 1], z = positions[3 * p + 2];
        lowX = std::min(lowX, x), lowY = std::min(lowY, y), lowZ = std::min(lowZ, z);
        highX = std::max(highX, x), highY = std::max(highY, y), highZ = std::max(highZ, z);
    }
    return {{lowX, lowY, lowZ}, {highX, highY, highZ}};
}
} // namespace

std::optional<SpacingEstimate> estimateParticleSpacing(const std::vector<float>& positions, const Bounds* bounds)
{
    const auto started = std::chrono::steady_clock::now();
    const std::size_t count = positions.size() / 3;
    if (count < 2)
        return std::nullopt;
#if KY_SPACING_AVX2
    const bool avx2 = processorHasAvx2();
#else
    const bool avx2 = false;
#endif
    const auto [low, high] = boxOf(positions, bounds, avx2);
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
    const Point box{high.x - low.x, high.y - low.y, high.z - low.z};
    const double evenSpacing = std::cbrt(side(box.x) * side(box.y) * side(box.z) / double(count));
    // 1.65 times the even filling's spacing, so that a lattice's neighbours
    // up to the neighbour count's reach (1.5 spacings) lie within the first
    // cells: a lattice of k particles a side fills its box at (k - 1) / k of
    // its spacing, and 1.65 covers that from 11 a side. A small cloud
    // indexed whole in a dense grid starts at 1.1 times it: the search looks through
    // (1.65 / 1.1)³ = 3.4 times fewer particles, a random cloud's reach
    // (0.83 times the even spacing) still lies within a cell, and a
    // lattice's nearest neighbours too (from 11 a side); only a lattice's
    // neighbour count then needs cells as large as its reach, a second dense
    // grid, which is cheap when the first one was.
    double cellSize = std::max(1.65 * evenSpacing, smallestCell);
    if (const double denser = std::max(1.1 * evenSpacing, smallestCell);
        count <= denserCellsParticles && CloudGrid::cellsPerParticle(count, box, denser) <= denseCellsPerParticle)
        cellSize = denser;
    cellSize = cellsForTheSamplesSpacing(positions, sample, cellSize, smallestCell);
    std::vector<double> distances(sample.size());
    CloseDistances close;
    std::vector<std::size_t> closeStart(sample.size() + 1);
    for (int shrinks = 0;;)
    {
        Neighbourhood neighbourhood = neighbourhoodOf(positions, sample, low, box, cellSize, avx2);
        if (shrinks < maximumShrinks && cellSize > smallestCell)
        {
            std::vector<std::size_t> occupancy(sample.size());
            std::visit(
                [&](const auto& cells) {
                    for (std::size_t s = 0; s < sample.size(); ++s)
                        occupancy[s] = cells.homeOccupancy(sample[s]);
                },
                neighbourhood);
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
        // Each sample particle's distinct neighbours within a cell size:
        // sample particle s's are close[closeStart[s], closeStart[s + 1]).
        const auto searchTheSample = [&](auto& cells, double size) {
            cells.gather();
            std::size_t closeCount = 0;
            for (std::size_t s = 0; s < sample.size(); ++s)
            {
                closeStart[s] = closeCount;
                distances[s] = searchAround(cells, positions, sample[s], size, avx2, close, closeCount);
            }
            closeStart[sample.size()] = closeCount;
        };
        std::visit([&](auto& cells) { searchTheSample(cells, cellSize); }, neighbourhood);
        // The median, then the tenth percentile among the distances below it.
        const auto median = distances.begin() + (distances.size() - 1) / 2;
        std::nth_element(distances.begin(), median, distances.end());
        const double middle = *median;
        if (std::isfinite(middle))
        {
            const auto tenth = distances.begin() + (distances.size() - 1) / 10;
            std::nth_element(distances.begin(), tenth, median);
            SpacingEstimate estimate;
            estimate.medianNearestNeighbour = std::sqrt(middle);
            estimate.lowQuantileNearestNeighbour = std::sqrt(*tenth);
            estimate.particlesSampled = sample.size();
            estimate.particlesMeasured = static_cast<std::size_t>(
                std::count_if(distances.begin(), distances.end(), [](double d) { return std::isfinite(d); }));
            // Neighbours within a few spacings: a packed fluid has half a dozen
            // or more, a spray of droplets one or two. The search found them
            // when the reach is within a cell size; else it runs again in
            // cells as large as the reach.
            const double reach = neighbourReach * estimate.medianNearestNeighbour;
            const double squaredReach = reach * reach;
            if (!(squaredReach <= measuredWithin(cellSize)))
            {
                const double widerCell = reach * (1 + 1e-6);
                Neighbourhood wider = neighbourhoodOf(positions, sample, low, box, widerCell, avx2);
                std::visit([&](auto& cells) { searchTheSample(cells, widerCell); }, wider);
            }
            std::vector<std::size_t> counts(sample.size());
            for (std::size_t s = 0; s < sample.size(); ++s)
                counts[s] = static_cast<std::size_t>(
                    std::count_if(close.data() + closeStart[s], close.data() + closeStart[s + 1],
                                  [&](double d) { return d <= squaredReach; }));
            const auto middleCount = counts.begin() + (counts.size() - 1) / 2;
            std::nth_element(counts.begin(), middleCount, counts.end());
            estimate.medianNeighbours = *middleCount;
            estimate.milliseconds =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            return estimate;
        }
        // Cells as large as the box's diagonal hold every particle's
        // nearest neighbour among the 27 around it.
        if (cellSize > std::sqrt(3.0) * extent)
            return std::nullopt;
        cellSize *= 2;
    }
}

} // namespace kyhost
