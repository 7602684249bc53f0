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
// a small clustered cloud is sorted by cell through a directory of blocks of
// cells over the box, where only the occupied blocks hold their cells (or,
// in a box too large for that directory, through a hash table of the
// occupied cells); a large cloud needs no index of the whole: one streaming
// pass over the particles keeps only those in the cells around a sample
// particle's own cell (a bit mask turns almost every other particle away
// after one look: a bit per cell of a small box, else by blocks of cells,
// else by a hash of the cell), and the sample's neighbours are searched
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
#include <string>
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
// The search reaches at most this many cells from a particle's own, and
// the cells have as many of margin on each side of the box, so that the
// border cells' neighbours exist too.
constexpr int reachInCells = 2;
constexpr std::uint64_t marginCells = reachInCells;
// The share of a cell size within which the cells around a particle are sure
// to hold every particle: the cells in double precision are exact but for a
// rounding far below a billionth of a cell; those in single precision (see
// FloatCells), up to this many along an axis, within a hundredth of one.
constexpr double exactCellsReach = 1 - 1e-9, floatCellsReach = 0.98;
constexpr double floatCellsPerAxis = 65536;
// Cell coordinates are packed 21 bits per axis into one key, margins
// included.
constexpr double cellsPerAxisLimit = double((1 << 20) - 2 * marginCells);
// More particles than this in a sample particle's own cell (the median over
// the sample) and the cells shrink towards `targetOccupancy`.
constexpr double crowdedCell = 8, targetOccupancy = 2;
constexpr int maximumShrinks = 4;
// Neighbours are counted within this many median spacings.
constexpr double neighbourReach = 1.5;
// The bit mask that turns away particles far from the sample: a bit per cell
// of the box when they number at most 2^24 (2 MiB), else 64 bits per wanted
// cell's hash, at most 2^24 bits, so that few particles pass it by a
// collision.
constexpr std::size_t maximumDenseMaskBits = std::size_t(1) << 24;
constexpr unsigned maximumMaskBits = 24;
// Where the box has more cells than that but at most 2^16 along each axis,
// the mask is kept by blocks of 8 x 8 x 8 cells instead when their
// directory has at most this many entries, and at most
// `maskBlocksPerParticle` per particle (a box stretched by a few far
// particles keeps the hashed mask rather than clear a directory larger than
// the cloud): a block without a wanted cell turns its particles away after
// one look, and the wanted ones have a bit per cell, so that no particle
// passes by a collision and no wanted cell needs a hash.
constexpr std::size_t maximumMaskBlocks = std::size_t(1) << 23;
constexpr double maskBlocksPerParticle = 4;
constexpr std::uint32_t maskBlockSide = 8, maskBlockWords = maskBlockSide * maskBlockSide * maskBlockSide / 32;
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
constexpr std::size_t denseGridParticles = std::size_t(1) << 18;
constexpr double denseCellsPerParticle = 8;
// The sample: every particle of a cloud up to smallestSample, a 512th of
// a larger one within these bounds.
constexpr std::size_t smallestSample = 1024, largestSample = 4096;
// The first cells of a cloud larger than its sample come from the spacing
// within the sample of this many of it, and are this many times the
// spacing of particles at random it gives (see cellsFromTheSample).
constexpr std::size_t guessingSampleSize = 64;
constexpr double firstCellsPerRandomSpacing = 2.4;
// When the neighbour count needs larger cells than the nearest neighbours,
// the neighbours of this many of the sample are counted.
constexpr std::size_t countedSampleSize = 256;
// Smaller clouds whose grid would be larger than that are sorted by cell
// through a hash table of the occupied cells.
constexpr std::size_t hashedCloudParticles = std::size_t(1) << 16;
// Of those, the ones whose box has at most this many blocks of 4 x 4 x 4
// cells per particle (a clustered cloud's 1.4 at 10^4, 2.2 at 10^5) are
// sorted through a directory of the blocks instead.
constexpr double blockEntriesPerParticle = 4;
constexpr std::uint32_t blockSide = 4, cellsPerBlock = blockSide * blockSide * blockSide;
// Dense grids of this many particles or more take their cells in single
// precision, eight at a time (see FloatCells): from this size a lattice
// has 40 particles a side, whose first cells (1.1 times its even filling)
// still hold its nearest neighbours within 0.98 of a cell.
constexpr std::size_t singlePrecisionGridParticles = std::size_t(1) << 16;

struct Point
{
    double x, y, z;
};

// The particles of the cells, sorted by cell, one array per coordinate so
// that the search reads several particles' coordinates at once.
struct Members
{
    std::unique_ptr<float[]> x, y, z; // world units, as read

    // Seven more than the members, so that eight coordinates can be read
    // from any member on; every member is set before the search, so none is
    // cleared (the seven past the last are lanes the search leaves out).
    void resize(std::size_t count)
    {
        x.reset(new float[count + 7]);
        y.reset(new float[count + 7]);
        z.reset(new float[count + 7]);
        for (std::size_t past = count; past < count + 7; ++past)
            x[past] = y[past] = z[past] = 0.0f;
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

// The set bits of a word, without a call where the target has no
// instruction for it.
inline std::size_t setBits(std::uint64_t word)
{
    word -= word >> 1 & 0x5555555555555555u;
    word = (word & 0x3333333333333333u) + (word >> 2 & 0x3333333333333333u);
    word = (word + (word >> 4)) & 0x0f0f0f0f0f0f0f0fu;
    return static_cast<std::size_t>(word * 0x0101010101010101u >> 56);
}

// Cells along an axis of the given length, with the margin on each side.
double cellsAlong(double length, double inverseCell)
{
    return std::floor(length * inverseCell) + double(1 + 2 * marginCells);
}

// The largest count of cells from the low corner along an axis of `cells`
// cells, margins included.
double cellsLimitOf(std::size_t cells)
{
    return double(cells - 1 - 2 * marginCells);
}

// The cells around a particle's own, as offsets of up to reachInCells
// along each axis.
struct CellOffset
{
    int x, y, z;
};

// The offsets up to `reach` along each axis, the ones up to one cell
// first.
template <int reach>
constexpr std::array<CellOffset, (2 * reach + 1) * (2 * reach + 1) * (2 * reach + 1)> cellOffsets()
{
    std::array<CellOffset, (2 * reach + 1) * (2 * reach + 1) * (2 * reach + 1)> offsets{};
    std::size_t next = 0;
    for (int within = 1; within <= reach; ++within)
        for (int x = -within; x <= within; ++x)
            for (int y = -within; y <= within; ++y)
                for (int z = -within; z <= within; ++z)
                    if (std::max({x, -x, y, -y, z, -z}) == within || (within == 1 && x == 0 && y == 0 && z == 0))
                        offsets[next++] = {x, y, z};
    return offsets;
}

constexpr auto neighbourCells = cellOffsets<reachInCells>();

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

// Cell coordinate along one axis, counted from the margin so that the
// cells around the border cells exist too. Small enough to be inlined in
// the loops over every particle, which need no place in the cell.
inline std::uint64_t cellAlong(double value, double low, double inverseCell, double cellsLimit)
{
    return wholeCells(cellsFromLow(value, low, inverseCell, cellsLimit)) + marginCells;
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

    // As CloudGrid::runsAround, a run per cell; cells without particles are
    // left out.
    std::size_t runsAround(std::size_t p, Run* runs) const
    {
        const std::uint64_t home = cellKey(positions, p, origin, inverseCell);
        std::size_t count = 0;
        for (std::size_t o = 0; o < 27; ++o)
            if (const std::size_t slot = find(neighbourKey(home, neighbourCells[o])); slot != notFound)
                runs[count++] = {start[slot], start[slot + 1]};
        return count;
    }

    // As CloudGrid::runsWithin, a run per cell; cells without particles
    // are left out.
    std::size_t runsWithin(std::size_t p, Run* runs) const
    {
        const std::uint64_t home = cellKey(positions, p, origin, inverseCell);
        std::size_t count = 0;
        for (const CellOffset& offset : neighbourCells)
            if (const std::size_t slot = find(neighbourKey(home, offset)); slot != notFound)
                runs[count++] = {start[slot], start[slot + 1]};
        return count;
    }

    double reachPerCell() const { return exactCellsReach; }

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

// Cells in single precision for the streaming pass over a large cloud: a
// particle's cell along an axis is (value - low) * inverseCell in floats,
// at least 0 (a NaN too) and at most the last cell, plus the margin. The
// sample's cells and every particle's come from these same operations, one
// at a time or eight at a time, so the cells the pass keeps and those the
// search looks through agree exactly; the rounding of the floats moves a
// cell's bounds by at most 2^-23 of the cells along the axis, a hundredth of
// a cell up to floatCellsPerAxis of them, so that only the particles within
// floatCellsReach cell sizes are sure to lie in the cells around.
struct FloatCells
{
    float low[3];
    float inverseCell;
    float limit[3]; // cells from the low corner, at most

    // Over a box of the given cells along each axis, margins included.
    static FloatCells over(Point origin, double inverseCell, std::size_t cellsX, std::size_t cellsY,
                           std::size_t cellsZ)
    {
        const auto limit = [](std::size_t cells) { return float(cellsLimitOf(cells)); };
        return {{float(origin.x), float(origin.y), float(origin.z)},
                float(inverseCell),
                {limit(cellsX), limit(cellsY), limit(cellsZ)}};
    }

    std::uint32_t along(float value, int axis) const
    {
        const float offset = (value - low[axis]) * inverseCell;
        return std::uint32_t(std::int32_t(std::min(offset > 0.0f ? offset : 0.0f, limit[axis]))) +
               std::uint32_t(marginCells);
    }
};

#if KY_SPACING_AVX2
// The mask that turns away particles far from the sample, for the loops
// that test several at a time: a bit per cell of the box, bit
// (x * cellsY + y) * cellsZ + z for the cell coordinates of a packed key,
// when hashBits is 0; else bit hashedMaskBit(x, y, z, hashBits).
struct CellMask
{
    Point origin;
    double inverseCell;
    FloatCells floatCells;
    std::uint32_t cellsY, cellsZ;
    unsigned hashBits;
    const std::uint32_t* bits;
    // A mask by blocks of cells (SampleNeighbourhood): per block of the
    // box, 0 or its place among the wanted ones plus one; each wanted
    // block's words of bits; each word's first slot.
    const std::uint32_t* blockOfBox;
    const std::uint32_t* blockWords;
    const std::uint32_t* slotsBefore;
    std::uint32_t blocksY, blocksZ;
};

// Cell coordinates of four values along one axis, as cellAlong: a
// NaN or a negative offset goes to the first cell (max returns its second
// operand then).
__attribute__((target("avx2"), always_inline)) inline __m128i cellsAlongFour(__m256d value, __m256d low,
                                                                            __m256d inverse, __m256d limit,
                                                                            __m256d zero, __m128i margin)
{
    const __m256d offset = _mm256_mul_pd(_mm256_sub_pd(value, low), inverse);
    return _mm_add_epi32(_mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(offset, zero), limit)), margin);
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
    const __m256d limitX = _mm256_set1_pd(cellsLimitOf(cells[0])), limitY = _mm256_set1_pd(cellsLimitOf(cells[1])),
                  limitZ = _mm256_set1_pd(cellsLimitOf(cells[2]));
    const __m128i margin = _mm_set1_epi32(int(marginCells)), cellsY = _mm_set1_epi32(int(cells[1])),
                  cellsZ = _mm_set1_epi32(int(cells[2]));
    for (std::size_t p = first; p < last; p += 4)
    {
        const FourPositions four(positions + 3 * p);
        const __m128i cell = _mm_add_epi32(
            _mm_mullo_epi32(_mm_add_epi32(_mm_mullo_epi32(cellsAlongFour(four.x, lowX, inverse, limitX, zero, margin), cellsY),
                                          cellsAlongFour(four.y, lowY, inverse, limitY, zero, margin)),
                            cellsZ),
            cellsAlongFour(four.z, lowZ, inverse, limitZ, zero, margin));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cellOf + p), cell);
    }
}

// The blocked cloud's block of 4 x 4 x 4 cells and cell in it of the
// particles [0, count) (a multiple of four), four at a time, packed as
// BlockedCloud computes them one by one: block * 64 + (x % 4 * 4 + y % 4)
// * 4 + z % 4, the cells as CloudGrid's in double precision.
__attribute__((target("avx2"))) void blockedCellsAvx2(const float* positions, std::size_t count, Point origin,
                                                      double inverseCell, const std::uint32_t cells[3],
                                                      std::uint32_t blocksY, std::uint32_t blocksZ,
                                                      std::uint32_t* packed)
{
    const __m256d lowX = _mm256_set1_pd(origin.x), lowY = _mm256_set1_pd(origin.y), lowZ = _mm256_set1_pd(origin.z);
    const __m256d inverse = _mm256_set1_pd(inverseCell), zero = _mm256_setzero_pd();
    const __m256d limitX = _mm256_set1_pd(cellsLimitOf(cells[0])), limitY = _mm256_set1_pd(cellsLimitOf(cells[1])),
                  limitZ = _mm256_set1_pd(cellsLimitOf(cells[2]));
    const __m128i margin = _mm_set1_epi32(int(marginCells)), alongY = _mm_set1_epi32(int(blocksY)),
                  alongZ = _mm_set1_epi32(int(blocksZ)), inBlock = _mm_set1_epi32(int(blockSide - 1));
    for (std::size_t p = 0; p < count; p += 4)
    {
        const FourPositions four(positions + 3 * p);
        const __m128i x = cellsAlongFour(four.x, lowX, inverse, limitX, zero, margin),
                      y = cellsAlongFour(four.y, lowY, inverse, limitY, zero, margin),
                      z = cellsAlongFour(four.z, lowZ, inverse, limitZ, zero, margin);
        const __m128i block = _mm_add_epi32(
            _mm_mullo_epi32(_mm_add_epi32(_mm_mullo_epi32(_mm_srli_epi32(x, 2), alongY), _mm_srli_epi32(y, 2)), alongZ),
            _mm_srli_epi32(z, 2));
        const __m128i place =
            _mm_or_si128(_mm_or_si128(_mm_slli_epi32(_mm_and_si128(x, inBlock), 4), _mm_slli_epi32(_mm_and_si128(y, inBlock), 2)),
                         _mm_and_si128(z, inBlock));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(packed + p), _mm_or_si128(_mm_slli_epi32(block, 6), place));
    }
}

// Writes to `passed` the particles of [first, last) (a multiple of four
// particles) whose cell's bit is set, and to `passedBits` their bits, and
// returns how many: four at a time,
// the cell coordinates computed with the operations of cellAlong, so
// exactly the particles that pass the same test one by one.
__attribute__((target("avx2"))) std::size_t passingTheMaskAvx2(const float* positions, std::size_t first,
                                                               std::size_t last, const CellMask& mask,
                                                               std::uint32_t* passed, std::uint32_t* passedBits)
{
    const __m256d lowX = _mm256_set1_pd(mask.origin.x), lowY = _mm256_set1_pd(mask.origin.y),
                  lowZ = _mm256_set1_pd(mask.origin.z);
    const __m256d inverse = _mm256_set1_pd(mask.inverseCell), limit = _mm256_set1_pd(cellsPerAxisLimit);
    const __m256d zero = _mm256_setzero_pd();
    const __m128i margin = _mm_set1_epi32(int(marginCells)), cellsY = _mm_set1_epi32(int(mask.cellsY)),
                  cellsZ = _mm_set1_epi32(int(mask.cellsZ)), bitInWord = _mm_set1_epi32(31);
    // hashedMaskBit's constants.
    const __m128i hashX = _mm_set1_epi32(int(0x9e3779b1u)), hashY = _mm_set1_epi32(int(0x85ebca77u)),
                  hashZ = _mm_set1_epi32(int(0xc2b2ae3du)), hashFinal = _mm_set1_epi32(int(0x27d4eb2fu));
    const __m128i hashShift = _mm_cvtsi32_si128(int(32 - mask.hashBits));
    std::size_t count = 0;
    for (std::size_t p = first; p < last; p += 4)
    {
        const FourPositions four(positions + 3 * p);
        const __m256d x = four.x, y = four.y, z = four.z;
        const __m128i cellX = cellsAlongFour(x, lowX, inverse, limit, zero, margin),
                      cellY = cellsAlongFour(y, lowY, inverse, limit, zero, margin),
                      cellZ = cellsAlongFour(z, lowZ, inverse, limit, zero, margin);
        const __m128i bit =
            mask.hashBits == 0
                ? _mm_add_epi32(_mm_mullo_epi32(_mm_add_epi32(_mm_mullo_epi32(cellX, cellsY), cellY), cellsZ), cellZ)
                : _mm_srl_epi32(
                      _mm_mullo_epi32(
                          _mm_xor_si128(_mm_xor_si128(_mm_mullo_epi32(cellX, hashX), _mm_mullo_epi32(cellY, hashY)),
                                        _mm_mullo_epi32(cellZ, hashZ)),
                          hashFinal),
                      hashShift);
        const __m128i words = _mm_i32gather_epi32(reinterpret_cast<const int*>(mask.bits), _mm_srli_epi32(bit, 5), 4);
        int lanes = _mm_movemask_ps(
            _mm_castsi128_ps(_mm_slli_epi32(_mm_srlv_epi32(words, _mm_and_si128(bit, bitInWord)), 31)));
        if (lanes == 0)
            continue;
        alignas(16) std::uint32_t bits[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(bits), bit);
        for (; lanes != 0; lanes &= lanes - 1)
        {
            const unsigned lane = unsigned(__builtin_ctz(unsigned(lanes)));
            passedBits[count] = bits[lane];
            passed[count++] = static_cast<std::uint32_t>(p + lane);
        }
    }
    return count;
}

// Cell coordinates of eight values along one axis, as FloatCells::along:
// a NaN or a negative offset goes to the first cell (max returns its
// second operand then).
__attribute__((target("avx2"), always_inline)) inline __m256i cellsAlongEight(__m256 value, __m256 low,
                                                                             __m256 inverse, __m256 limit,
                                                                             __m256 zero, __m256i margin)
{
    const __m256 offset = _mm256_mul_ps(_mm256_sub_ps(value, low), inverse);
    return _mm256_add_epi32(_mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(offset, zero), limit)), margin);
}

// Eight particles' coordinates, from three vectors x0 y0 z0 x1 y1 z1 x2 y2 |
// z2 x3 y3 z3 x4 y4 z4 x5 | y5 z5 x6 y6 z6 x7 y7 z7: two blends gather each
// coordinate's eight values, a permutation puts them in order.
struct EightPositions
{
    __attribute__((target("avx2"), always_inline)) explicit EightPositions(const float* xyz)
    {
        const __m256 a = _mm256_loadu_ps(xyz), b = _mm256_loadu_ps(xyz + 8), c = _mm256_loadu_ps(xyz + 16);
        x = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(a, b, 0x92), c, 0x24),
                                     _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5));
        y = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(a, b, 0x24), c, 0x49),
                                     _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6));
        z = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(a, b, 0x49), c, 0x92),
                                     _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7));
    }

    __m256 x, y, z;
};

// FloatCells' values in every lane, set once before a loop.
struct EightFloatCells
{
    __attribute__((target("avx2"), always_inline)) explicit EightFloatCells(const FloatCells& cells)
        : lowX(_mm256_set1_ps(cells.low[0])), lowY(_mm256_set1_ps(cells.low[1])), lowZ(_mm256_set1_ps(cells.low[2])),
          inverse(_mm256_set1_ps(cells.inverseCell)), limitX(_mm256_set1_ps(cells.limit[0])),
          limitY(_mm256_set1_ps(cells.limit[1])), limitZ(_mm256_set1_ps(cells.limit[2])), zero(_mm256_setzero_ps()),
          margin(_mm256_set1_epi32(int(marginCells)))
    {
    }

    __m256 lowX, lowY, lowZ, inverse, limitX, limitY, limitZ, zero;
    __m256i margin;
};

// The cells of eight particles along each axis, as FloatCells::along.
struct EightCells
{
    __attribute__((target("avx2"), always_inline)) EightCells(const EightPositions& eight, const EightFloatCells& cells)
        : x(cellsAlongEight(eight.x, cells.lowX, cells.inverse, cells.limitX, cells.zero, cells.margin)),
          y(cellsAlongEight(eight.y, cells.lowY, cells.inverse, cells.limitY, cells.zero, cells.margin)),
          z(cellsAlongEight(eight.z, cells.lowZ, cells.inverse, cells.limitZ, cells.zero, cells.margin))
    {
    }

    __m256i x, y, z;
};

// The dense grid's cells of the particles [first, last) (a multiple of
// eight), eight at a time in single precision, as CloudGrid::cellIndex
// computes them one by one.
__attribute__((target("avx2"))) void denseFloatCellsAvx2(const float* positions, std::size_t first, std::size_t last,
                                                         const FloatCells& floatCells, std::uint32_t cellsAlongY,
                                                         std::uint32_t cellsAlongZ, std::uint32_t* cellOf)
{
    const __m256i cellsY = _mm256_set1_epi32(int(cellsAlongY)), cellsZ = _mm256_set1_epi32(int(cellsAlongZ));
    const EightFloatCells eightFloatCells(floatCells);
    for (std::size_t p = first; p < last; p += 8)
    {
        const EightCells cells(EightPositions(positions + 3 * p), eightFloatCells);
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(cellOf + p),
            _mm256_add_epi32(_mm256_mullo_epi32(_mm256_add_epi32(_mm256_mullo_epi32(cells.x, cellsY), cells.y), cellsZ),
                             cells.z));
    }
}

// As passingTheMaskAvx2, eight particles at a time with the cells in single
// precision (FloatCells::along).
__attribute__((target("avx2"))) std::size_t passingFloatMaskAvx2(const float* positions, std::size_t first,
                                                                 std::size_t last, const CellMask& mask,
                                                                 std::uint32_t* passed, std::uint32_t* passedBits)
{
    const __m256i cellsY = _mm256_set1_epi32(int(mask.cellsY)), cellsZ = _mm256_set1_epi32(int(mask.cellsZ)),
                  bitInWord = _mm256_set1_epi32(31);
    const __m256i hashX = _mm256_set1_epi32(int(0x9e3779b1u)), hashY = _mm256_set1_epi32(int(0x85ebca77u)),
                  hashZ = _mm256_set1_epi32(int(0xc2b2ae3du)), hashFinal = _mm256_set1_epi32(int(0x27d4eb2fu));
    const __m128i hashShift = _mm_cvtsi32_si128(int(32 - mask.hashBits));
    const EightFloatCells eightFloatCells(mask.floatCells);
    std::size_t count = 0;
    for (std::size_t p = first; p < last; p += 8)
    {
        const EightCells cells(EightPositions(positions + 3 * p), eightFloatCells);
        const __m256i cellX = cells.x, cellY = cells.y, cellZ = cells.z;
        const __m256i bit =
            mask.hashBits == 0
                ? _mm256_add_epi32(
                      _mm256_mullo_epi32(_mm256_add_epi32(_mm256_mullo_epi32(cellX, cellsY), cellY), cellsZ), cellZ)
                : _mm256_srl_epi32(_mm256_mullo_epi32(_mm256_xor_si256(_mm256_xor_si256(_mm256_mullo_epi32(cellX, hashX),
                                                                                         _mm256_mullo_epi32(cellY, hashY)),
                                                                        _mm256_mullo_epi32(cellZ, hashZ)),
                                                       hashFinal),
                                   hashShift);
        const __m256i words =
            _mm256_i32gather_epi32(reinterpret_cast<const int*>(mask.bits), _mm256_srli_epi32(bit, 5), 4);
        int lanes = _mm256_movemask_ps(
            _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_srlv_epi32(words, _mm256_and_si256(bit, bitInWord)), 31)));
        if (lanes == 0)
            continue;
        alignas(32) std::uint32_t bits[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(bits), bit);
        for (; lanes != 0; lanes &= lanes - 1)
        {
            const unsigned lane = unsigned(__builtin_ctz(unsigned(lanes)));
            passedBits[count] = bits[lane];
            passed[count++] = static_cast<std::uint32_t>(p + lane);
        }
    }
    return count;
}
// As passingFloatMaskAvx2 through a mask by blocks of cells, writing to
// `passedSlots` the slot of each passing particle's cell: the slot of a
// wanted cell is its word's first slot and the set bits before its own in
// the word, as SampleNeighbourhood::blockedSlot computes it.
__attribute__((target("avx2,popcnt"))) std::size_t passingBlockedMaskAvx2(const float* positions, std::size_t first,
                                                                          std::size_t last, const CellMask& mask,
                                                                          std::uint32_t* passed,
                                                                          std::uint32_t* passedSlots)
{
    const __m256i blocksY = _mm256_set1_epi32(int(mask.blocksY)), blocksZ = _mm256_set1_epi32(int(mask.blocksZ));
    const __m256i inBlock = _mm256_set1_epi32(int(maskBlockSide - 1)), bitInWord = _mm256_set1_epi32(31);
    const __m256i one = _mm256_set1_epi32(1), zero = _mm256_setzero_si256();
    const EightFloatCells eightFloatCells(mask.floatCells);
    std::size_t count = 0;
    for (std::size_t p = first; p < last; p += 8)
    {
        const EightCells cells(EightPositions(positions + 3 * p), eightFloatCells);
        const __m256i block = _mm256_add_epi32(
            _mm256_mullo_epi32(
                _mm256_add_epi32(_mm256_mullo_epi32(_mm256_srli_epi32(cells.x, 3), blocksY), _mm256_srli_epi32(cells.y, 3)),
                blocksZ),
            _mm256_srli_epi32(cells.z, 3));
        const __m256i entry = _mm256_i32gather_epi32(reinterpret_cast<const int*>(mask.blockOfBox), block, 4);
        const __m256i wanted = _mm256_cmpgt_epi32(entry, zero);
        if (_mm256_testz_si256(wanted, wanted))
            continue;
        const __m256i place = _mm256_or_si256(
            _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(cells.x, inBlock), 6),
                            _mm256_slli_epi32(_mm256_and_si256(cells.y, inBlock), 3)),
            _mm256_and_si256(cells.z, inBlock));
        const __m256i word = _mm256_add_epi32(
            _mm256_mullo_epi32(_mm256_sub_epi32(entry, one), _mm256_set1_epi32(int(maskBlockWords))),
            _mm256_srli_epi32(place, 5));
        const __m256i words = _mm256_mask_i32gather_epi32(zero, reinterpret_cast<const int*>(mask.blockWords), word,
                                                          wanted, 4);
        const __m256i bit = _mm256_and_si256(place, bitInWord);
        int lanes = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(_mm256_srlv_epi32(words, bit), 31)));
        if (lanes == 0)
            continue;
        alignas(32) std::uint32_t wordOf[8], bitOf[8], wordBits[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(wordOf), word);
        _mm256_store_si256(reinterpret_cast<__m256i*>(bitOf), bit);
        _mm256_store_si256(reinterpret_cast<__m256i*>(wordBits), words);
        for (; lanes != 0; lanes &= lanes - 1)
        {
            const unsigned lane = unsigned(__builtin_ctz(unsigned(lanes)));
            passedSlots[count] =
                mask.slotsBefore[wordOf[lane]] +
                std::uint32_t(__builtin_popcount(wordBits[lane] & ((std::uint32_t(1) << bitOf[lane]) - 1)));
            passed[count++] = static_cast<std::uint32_t>(p + lane);
        }
    }
    return count;
}
// For SixteenPositions: the lanes of a coordinate's sixteen values (axis,
// axis + 3, ... of the 48) first within the first two vectors, then, with
// those kept, within the third; tables rather than values made in the loop.
constexpr std::array<std::int32_t, 16> sixteenLanes(int axis, bool withC)
{
    std::array<std::int32_t, 16> lanes{};
    for (int lane = 0; lane < 16; ++lane)
    {
        const int value = 3 * lane + axis;
        lanes[std::size_t(lane)] = !withC ? (value < 32 ? value : 0) : (value < 32 ? lane : 16 + value - 32);
    }
    return lanes;
}

alignas(64) constexpr std::array<std::int32_t, 16> sixteenFromAB[3] = {sixteenLanes(0, false), sixteenLanes(1, false),
                                                                        sixteenLanes(2, false)};
alignas(64) constexpr std::array<std::int32_t, 16> sixteenWithC[3] = {sixteenLanes(0, true), sixteenLanes(1, true),
                                                                       sixteenLanes(2, true)};

// Sixteen particles' coordinates, from three vectors of sixteen values:
// two two-source permutations gather each coordinate's sixteen in order.
struct SixteenPositions
{
    __attribute__((target("avx512f"), always_inline)) explicit SixteenPositions(const float* xyz)
    {
        const __m512 a = _mm512_loadu_ps(xyz), b = _mm512_loadu_ps(xyz + 16), c = _mm512_loadu_ps(xyz + 32);
        x = gathered(a, b, c, 0);
        y = gathered(a, b, c, 1);
        z = gathered(a, b, c, 2);
    }

    __attribute__((target("avx512f"), always_inline)) static __m512 gathered(__m512 a, __m512 b, __m512 c, int axis)
    {
        return _mm512_permutex2var_ps(_mm512_permutex2var_ps(a, _mm512_loadu_si512(sixteenFromAB[axis].data()), b),
                                      _mm512_loadu_si512(sixteenWithC[axis].data()), c);
    }

    __m512 x, y, z;
};

// The cells of sixteen particles along each axis, as FloatCells::along: a
// NaN or a negative offset goes to the first cell (max returns its second
// operand then).
struct SixteenCells
{
    __attribute__((target("avx512f"), always_inline)) SixteenCells(const SixteenPositions& sixteen,
                                                                   const FloatCells& cells)
        : x(along(sixteen.x, cells, 0)), y(along(sixteen.y, cells, 1)), z(along(sixteen.z, cells, 2))
    {
    }

    __attribute__((target("avx512f"), always_inline)) static __m512i along(__m512 value, const FloatCells& cells,
                                                                          int axis)
    {
        const __m512 offset =
            _mm512_mul_ps(_mm512_sub_ps(value, _mm512_set1_ps(cells.low[axis])), _mm512_set1_ps(cells.inverseCell));
        const __mmask16 every = 0xffff; // the zero-masked forms, as in passingSixteenAvx512
        const __m512 clamped = _mm512_maskz_min_ps(every, _mm512_maskz_max_ps(every, offset, _mm512_setzero_ps()),
                                                   _mm512_set1_ps(cells.limit[axis]));
        return _mm512_add_epi32(_mm512_maskz_cvttps_epi32(every, clamped), _mm512_set1_epi32(int(marginCells)));
    }

    __m512i x, y, z;
};

// The set bits of each lane, as setBits counts them.
__attribute__((target("avx512f"), always_inline)) inline __m512i setBitsOfSixteen(__m512i v)
{
    const __mmask16 every = 0xffff; // the zero-masked shifts: the plain ones start from an undefined vector
    v = _mm512_sub_epi32(v, _mm512_and_si512(_mm512_maskz_srli_epi32(every, v, 1), _mm512_set1_epi32(0x55555555)));
    v = _mm512_add_epi32(_mm512_and_si512(v, _mm512_set1_epi32(0x33333333)),
                         _mm512_and_si512(_mm512_maskz_srli_epi32(every, v, 2), _mm512_set1_epi32(0x33333333)));
    v = _mm512_and_si512(_mm512_add_epi32(v, _mm512_maskz_srli_epi32(every, v, 4)), _mm512_set1_epi32(0x0f0f0f0f));
    return _mm512_maskz_srli_epi32(every, _mm512_mullo_epi32(v, _mm512_set1_epi32(0x01010101)), 24);
}

// The particles of [first, last) (a multiple of sixteen) whose cell is
// wanted, sixteen at a time, with the slot of each one's cell, through a
// mask with a bit per cell of the box (hashBits 0) or by blocks of cells:
// the same cells (FloatCells::along) and slots as SampleNeighbourhood's
// wantedCell one by one.
__attribute__((target("avx512f,popcnt"))) std::size_t passingSixteenAvx512(const float* positions, std::size_t first,
                                                                    std::size_t last, const CellMask& mask,
                                                                    const std::uint32_t* setBitsBefore, bool blocked,
                                                                    std::uint32_t* passed, std::uint32_t* passedSlots)
{
    const __m512i one = _mm512_set1_epi32(1), zero = _mm512_setzero_si512(), bitInWord = _mm512_set1_epi32(31);
    // The masked forms over every lane: the plain ones start from an
    // undefined vector, which the compiler warns about.
    const __mmask16 every = 0xffff;
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i cellsY = _mm512_set1_epi32(int(mask.cellsY)), cellsZ = _mm512_set1_epi32(int(mask.cellsZ));
    const __m512i blocksY = _mm512_set1_epi32(int(mask.blocksY)), blocksZ = _mm512_set1_epi32(int(mask.blocksZ));
    const __m512i inBlock = _mm512_set1_epi32(int(maskBlockSide - 1));
    std::size_t count = 0;
    for (std::size_t p = first; p < last; p += 16)
    {
        const SixteenCells cells(SixteenPositions(positions + 3 * p), mask.floatCells);
        __m512i word, bit, words, before;
        __mmask16 kept;
        if (blocked)
        {
            const __m512i block = _mm512_add_epi32(
                _mm512_mullo_epi32(_mm512_add_epi32(_mm512_mullo_epi32(_mm512_maskz_srli_epi32(every, cells.x, 3), blocksY),
                                                    _mm512_maskz_srli_epi32(every, cells.y, 3)),
                                   blocksZ),
                _mm512_maskz_srli_epi32(every, cells.z, 3));
            const __m512i entry = _mm512_mask_i32gather_epi32(zero, every, block, mask.blockOfBox, 4);
            const __mmask16 wanted = _mm512_cmpgt_epi32_mask(entry, zero);
            if (wanted == 0)
                continue;
            const __m512i place = _mm512_or_si512(
                _mm512_or_si512(_mm512_maskz_slli_epi32(every, _mm512_and_si512(cells.x, inBlock), 6),
                                _mm512_maskz_slli_epi32(every, _mm512_and_si512(cells.y, inBlock), 3)),
                _mm512_and_si512(cells.z, inBlock));
            word = _mm512_add_epi32(_mm512_maskz_slli_epi32(every, _mm512_sub_epi32(entry, one), 4), _mm512_maskz_srli_epi32(every, place, 5));
            bit = _mm512_and_si512(place, bitInWord);
            words = _mm512_mask_i32gather_epi32(zero, wanted, word, mask.blockWords, 4);
            kept = _mm512_mask_test_epi32_mask(wanted, _mm512_maskz_srlv_epi32(every, words, bit), one);
            if (kept == 0)
                continue;
            before = _mm512_mask_i32gather_epi32(zero, kept, word, mask.slotsBefore, 4);
        }
        else
        {
            const __m512i cell = _mm512_add_epi32(
                _mm512_mullo_epi32(_mm512_add_epi32(_mm512_mullo_epi32(cells.x, cellsY), cells.y), cellsZ), cells.z);
            word = _mm512_maskz_srli_epi32(every, cell, 5);
            bit = _mm512_and_si512(cell, bitInWord);
            words = _mm512_mask_i32gather_epi32(zero, every, word, mask.bits, 4);
            kept = _mm512_test_epi32_mask(_mm512_maskz_srlv_epi32(every, words, bit), one);
            if (kept == 0)
                continue;
            before = _mm512_mask_i32gather_epi32(zero, kept, word, setBitsBefore, 4);
        }
        const __m512i below = _mm512_and_si512(words, _mm512_sub_epi32(_mm512_maskz_sllv_epi32(every, one, bit), one));
        const __m512i slot = _mm512_add_epi32(before, setBitsOfSixteen(below));
        _mm512_mask_compressstoreu_epi32(passedSlots + count, kept, slot);
        _mm512_mask_compressstoreu_epi32(passed + count, kept,
                                         _mm512_add_epi32(_mm512_set1_epi32(int(std::uint32_t(p))), lanes));
        count += std::size_t(__builtin_popcount(unsigned(kept)));
    }
    return count;
}

bool processorHasAvx512()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}
#endif

// Every particle of a small cloud, sorted by cell, the cells grouped in
// blocks of 4 x 4 x 4 over the box: a directory with an entry per block
// numbers the occupied blocks, and only those have room for their cells'
// counts, so that a clustered cloud's mostly empty box costs an entry per
// 64 cells and its particles find their cell without a hash. A row of cells
// along z lies together within a block, so a search reads a row as one or
// two runs.
class BlockedCloud
{
public:
    BlockedCloud(const std::vector<float>& positions, Point origin, Point extent, double cellSize,
                 [[maybe_unused]] bool avx2)
        : positions(positions), origin(origin), inverseCell(1.0 / cellSize),
          cells{static_cast<std::size_t>(cellsAlong(extent.x, inverseCell)),
                static_cast<std::size_t>(cellsAlong(extent.y, inverseCell)),
                static_cast<std::size_t>(cellsAlong(extent.z, inverseCell))},
          blocksY(blocksAlong(cells[1])), blocksZ(blocksAlong(cells[2]))
    {
        const std::size_t count = positions.size() / 3;
        directory.assign(directoryEntries(extent, cellSize), 0);
        // Every particle's slot is written before it is read.
        // A particle's block and its cell's place in the block first, packed
        // as block * 64 + place (the directory has at most 2^22 entries),
        // then its cell's slot among the occupied blocks' cells.
        const std::unique_ptr<std::uint32_t[]> slotOf(new std::uint32_t[count]);
        std::size_t p = 0;
#if KY_SPACING_AVX2
        if (avx2)
        {
            p = count - count % 4;
            const std::uint32_t cellsAlongAxes[3] = {std::uint32_t(cells[0]), std::uint32_t(cells[1]),
                                                     std::uint32_t(cells[2])};
            blockedCellsAvx2(positions.data(), p, origin, inverseCell, cellsAlongAxes, std::uint32_t(blocksY),
                             std::uint32_t(blocksZ), slotOf.get());
        }
#endif
        for (; p < count; ++p)
        {
            const Cell cell = cellOf(p);
            slotOf[p] = std::uint32_t(blockOf(cell.x, cell.y, cell.z)) * cellsPerBlock + inBlock(cell.x, cell.y, cell.z);
        }
        std::uint32_t blocks = 0;
        for (p = 0; p < count; ++p)
        {
            std::uint32_t& entry = directory[slotOf[p] / cellsPerBlock];
            if (entry == 0)
                entry = ++blocks;
            slotOf[p] = (entry - 1) * cellsPerBlock + slotOf[p] % cellsPerBlock;
        }
        // The dense grid's counting sort (CloudGrid), over the occupied
        // blocks' cells.
        start.assign(std::size_t(blocks) * cellsPerBlock + 2, 0);
        for (std::size_t p = 0; p < count; ++p)
            ++start[slotOf[p] + 2];
        for (std::size_t slot = 0; slot + 1 < start.size(); ++slot)
            start[slot + 1] += start[slot];
        members.resize(count);
        for (std::size_t p = 0; p < count; ++p)
            members.set(start[slotOf[p] + 1]++, positions, p);
    }

    // The directory's entries over a box: one per block of 4 x 4 x 4 cells.
    static double directoryEntries(Point extent, double cellSize)
    {
        const double inverse = 1.0 / cellSize;
        const auto blocks = [&](double length) { return std::ceil(cellsAlong(length, inverse) / blockSide); };
        return blocks(extent.x) * blocks(extent.y) * blocks(extent.z);
    }

    // Everything is gathered when the cloud is sorted.
    void gather() {}

    std::size_t homeOccupancy(std::size_t p) const
    {
        const Cell cell = cellOf(p);
        const std::size_t slot =
            std::size_t(directory[blockOf(cell.x, cell.y, cell.z)] - 1) * cellsPerBlock + inBlock(cell.x, cell.y, cell.z);
        return start[slot + 1] - start[slot];
    }

    const Members& sorted() const { return members; }

    // As CloudGrid::runsAround: a run per row of cells along z within a
    // block (at most 18); blocks without particles are left out.
    std::size_t runsAround(std::size_t p, Run* runs) const { return runsUpTo(1, p, runs); }

    // As CloudGrid::runsWithin (at most 50 runs).
    std::size_t runsWithin(std::size_t p, Run* runs) const { return runsUpTo(reachInCells, p, runs); }

    double reachPerCell() const { return exactCellsReach; }

private:
    struct Cell
    {
        std::uint32_t x, y, z; // margins included
    };

    static std::size_t blocksAlong(std::size_t cellsAlongAxis) { return (cellsAlongAxis + blockSide - 1) / blockSide; }

    Cell cellOf(std::size_t p) const
    {
        const auto along = [&](double value, double low, std::size_t cellsAlongAxis) {
            return static_cast<std::uint32_t>(cellAlong(value, low, inverseCell, cellsLimitOf(cellsAlongAxis)));
        };
        return {along(positions[3 * p], origin.x, cells[0]), along(positions[3 * p + 1], origin.y, cells[1]),
                along(positions[3 * p + 2], origin.z, cells[2])};
    }

    std::size_t blockOf(std::uint32_t x, std::uint32_t y, std::uint32_t z) const
    {
        return (std::size_t(x / blockSide) * blocksY + y / blockSide) * blocksZ + z / blockSide;
    }

    static std::uint32_t inBlock(std::uint32_t x, std::uint32_t y, std::uint32_t z)
    {
        return ((x % blockSide) * blockSide + y % blockSide) * blockSide + z % blockSide;
    }

    // The runs of the rows of cells up to `reach` from p's own along x and
    // y, each from z - reach to z + reach, split where a row leaves a block:
    // every row splits at the same z, so the pieces along z (at most two, a
    // row of at most five cells in blocks of four) are found once.
    std::size_t runsUpTo(std::uint32_t reach, std::size_t p, Run* runs) const
    {
        const Cell home = cellOf(p);
        struct Piece
        {
            std::uint32_t block, first, last; // the block along z; the first and last cells' places along z in it
        };
        Piece pieces[2];
        std::size_t pieceCount = 0;
        for (std::uint32_t first = home.z - reach, last = home.z + reach; first <= last;)
        {
            const std::uint32_t blockLast = std::min(last, first / blockSide * blockSide + blockSide - 1);
            pieces[pieceCount++] = {first / blockSide, first % blockSide, blockLast % blockSide};
            first = blockLast + 1;
        }
        std::size_t count = 0;
        for (std::uint32_t x = home.x - reach; x <= home.x + reach; ++x)
            for (std::uint32_t y = home.y - reach; y <= home.y + reach; ++y)
            {
                const std::size_t row = (std::size_t(x / blockSide) * blocksY + y / blockSide) * blocksZ;
                const std::uint32_t rowInBlock = ((x % blockSide) * blockSide + y % blockSide) * blockSide;
                for (std::size_t piece = 0; piece < pieceCount; ++piece)
                    if (const std::uint32_t entry = directory[row + pieces[piece].block]; entry != 0)
                    {
                        const std::size_t base = std::size_t(entry - 1) * cellsPerBlock + rowInBlock;
                        runs[count++] = {start[base + pieces[piece].first], start[base + pieces[piece].last + 1]};
                    }
            }
        return count;
    }

    const std::vector<float>& positions;
    Point origin;
    double inverseCell;
    std::size_t cells[3];       // along each axis, margins included
    std::size_t blocksY, blocksZ;
    std::vector<std::uint32_t> directory; // by block: 0 when empty, else its place among the occupied ones plus one
    std::vector<std::uint32_t> start;     // cell slot k holds members[start[k], start[k + 1])
    Members members;
};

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
        singlePrecision = count >= singlePrecisionGridParticles &&
                          double(std::max({cellsX, cellsY, cellsZ})) <= floatCellsPerAxis;
        if (singlePrecision)
            floatCells = FloatCells::over(origin, inverseCell, cellsX, cellsY, cellsZ);
        // Every particle's cell is written before it is read.
        const std::unique_ptr<std::uint32_t[]> cellOf(new std::uint32_t[count]);
        std::size_t p = 0;
#if KY_SPACING_AVX2
        if (avx2 && singlePrecision)
        {
            p = count - count % 8;
            denseFloatCellsAvx2(positions.data(), 0, p, floatCells, std::uint32_t(cellsY), std::uint32_t(cellsZ),
                                cellOf.get());
        }
        else if (avx2)
        {
            const std::size_t cells[3] = {cellsX, cellsY, cellsZ};
            p = count - count % 4;
            denseCellsAvx2(positions.data(), 0, p, origin, inverseCell, cells, cellOf.get());
        }
#endif
        for (; p < count; ++p)
            cellOf[p] = cellIndex(p);
        // A counting sort that needs no copy of the starts: cell k's count
        // goes to start[k + 2], the sums make start[k + 1] its first member,
        // and placing its members moves that to its end, which is cell
        // k + 1's first: start[k] is cell k's first member again.
        start.assign(cellsX * cellsY * cellsZ + 2, 0);
        for (p = 0; p < count; ++p)
            ++start[cellOf[p] + 2];
        for (std::size_t cell = 0; cell + 1 < start.size(); ++cell)
            start[cell + 1] += start[cell];
        members.resize(count);
        for (p = 0; p < count; ++p)
            members.set(start[cellOf[p] + 1]++, positions, p);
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

    // The runs of members of the 27 cells around particle p's own (its own
    // among them), which hold every particle within a cell size of it, into
    // runs; returns how many (9). A row of cells along z lies together in
    // the members, so each row is one run.
    std::size_t runsAround(std::size_t p, Run* runs) const
    {
        const std::size_t home = cellIndex(p), stepX = cellsY * cellsZ, stepY = cellsZ;
        std::size_t count = 0;
        for (std::size_t row = home - stepX - stepY; row <= home + stepX - stepY; row += stepX)
            for (std::size_t i = 0; i < 3; ++i)
                runs[count++] = {start[row + i * stepY - 1], start[row + i * stepY + 2]};
        return count;
    }

    // As runsAround, the cells up to reachInCells from p's own along each
    // axis: every particle within reachInCells cell sizes.
    std::size_t runsWithin(std::size_t p, Run* runs) const
    {
        const std::size_t home = cellIndex(p), stepX = cellsY * cellsZ, stepY = cellsZ;
        const std::size_t across = 2 * reachInCells + 1;
        std::size_t count = 0;
        for (std::size_t row = home - reachInCells * (stepX + stepY + 1), i = 0; i < across; ++i, row += stepX)
            for (std::size_t j = 0; j < across; ++j)
                runs[count++] = {start[row + j * stepY], start[row + j * stepY + across]};
        return count;
    }

    double reachPerCell() const { return singlePrecision ? floatCellsReach : exactCellsReach; }

private:
    std::uint32_t cellIndex(std::size_t p) const
    {
        if (singlePrecision)
            return (floatCells.along(positions[3 * p], 0) * std::uint32_t(cellsY) +
                    floatCells.along(positions[3 * p + 1], 1)) *
                       std::uint32_t(cellsZ) +
                   floatCells.along(positions[3 * p + 2], 2);
        const auto along = [&](double value, double low, std::size_t cells) {
            return cellAlong(value, low, inverseCell, cellsLimitOf(cells));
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
    bool singlePrecision = false; // cells as FloatCells gives them, else in double precision
    FloatCells floatCells{};
    std::vector<std::uint32_t> start; // cell k's particles are members[start[k], start[k + 1])
    Members members;
};

// The cells around the sample particles and the particles of the cloud that
// lie in them, for one cell size: a bit mask of the wanted cells turns away
// almost every particle of a large cloud after one look, and the few that
// pass are sorted by cell. The mask has a bit per cell of the box when they
// are few enough, and a wanted cell's slot is then the count of set bits
// before its own; else a bit per hash of a cell, and the wanted cells are
// found in a table. Cells in single precision (see FloatCells) where the box
// is at most 2^16 cells along each axis, so that eight particles at a time
// pass the mask; in double precision where it is larger.
class SampleNeighbourhood
{
public:
    // farReaching: the places in the sample of the particles whose
    // neighbours are searched up to reachInCells cell sizes away; the
    // others', up to one.
    SampleNeighbourhood(const std::vector<float>& positions, const std::vector<std::size_t>& sample,
                        const std::vector<std::size_t>& farReaching, Point origin, Point extent, double cellSize,
                        [[maybe_unused]] bool avx2)
        : positions(positions), origin(origin), inverseCell(1.0 / cellSize)
    {
        const double cellsX = cellsAlong(extent.x, inverseCell), cellsAlongY = cellsAlong(extent.y, inverseCell),
                     cellsAlongZ = cellsAlong(extent.z, inverseCell);
        singlePrecision = std::max({cellsX, cellsAlongY, cellsAlongZ}) <= floatCellsPerAxis;
        if (singlePrecision)
            floatCells = FloatCells::over(origin, inverseCell, std::size_t(cellsX), std::size_t(cellsAlongY),
                                          std::size_t(cellsAlongZ));
        const double cellsInBox = cellsX * cellsAlongY * cellsAlongZ;
        // Linear probing at most four fifths full; a box of fewer cells
        // than the sample's neighbourhoods bounds the table.
        const double cellsAroundTheSample =
            27.0 * double(sample.size()) + double(neighbourCells.size() * farReaching.size());
        const std::size_t slots = static_cast<std::size_t>(std::min(cellsAroundTheSample, cellsInBox) * 1.25) + 64;
        const auto blocksAlong = [](double cells) { return std::ceil(cells / maskBlockSide); };
        if (cellsInBox <= double(maximumDenseMaskBits))
        {
            cellsY = static_cast<std::uint32_t>(cellsAlongY);
            cellsZ = static_cast<std::uint32_t>(cellsAlongZ);
            mask.assign(static_cast<std::size_t>(cellsInBox) / 32 + 1, 0);
        }
        else if (singlePrecision &&
                 blocksAlong(cellsX) * blocksAlong(cellsAlongY) * blocksAlong(cellsAlongZ) <=
                     std::min(double(maximumMaskBlocks), maskBlocksPerParticle * double(positions.size() / 3)))
        {
            blocked = true;
            blocksY = static_cast<std::uint32_t>(blocksAlong(cellsAlongY));
            blocksZ = static_cast<std::uint32_t>(blocksAlong(cellsAlongZ));
            blockOfBox.assign(static_cast<std::size_t>(blocksAlong(cellsX)) * blocksY * blocksZ, 0);
        }
        else
        {
            keys.assign(slots, emptyKey);
            maskBits = 12;
            while (maskBits < maximumMaskBits && (std::size_t(1) << maskBits) < 64 * slots)
                ++maskBits;
            mask.assign((std::size_t(1) << maskBits) / 32, 0);
        }
        std::vector<bool> reachesFar(sample.size());
        for (const std::size_t s : farReaching)
            reachesFar[s] = true;
        for (std::size_t s = 0; s < sample.size(); ++s)
        {
            const std::uint64_t home = keyOf(sample[s]);
            if (blocked)
            {
                const std::uint32_t reach = reachesFar[s] ? reachInCells : 1, x = std::uint32_t(home >> 42),
                                    y = std::uint32_t(home >> 21 & axisBits), z = std::uint32_t(home & axisBits);
                for (std::uint32_t i = x - reach; i <= x + reach; ++i)
                    for (std::uint32_t j = y - reach; j <= y + reach; ++j)
                        for (std::uint32_t k = z - reach; k <= z + reach; ++k)
                        {
                            std::uint32_t& entry = blockOfBox[blockOf(i, j, k)];
                            if (entry == 0)
                            {
                                blockWords.resize(blockWords.size() + maskBlockWords, 0);
                                entry = static_cast<std::uint32_t>(blockWords.size() / maskBlockWords);
                            }
                            const std::uint32_t place = placeInBlock(i, j, k);
                            blockWords[(entry - 1) * maskBlockWords + place / 32] |= std::uint32_t(1) << (place % 32);
                        }
                continue;
            }
            if (maskBits == 0)
            {
                // A row of cells along z is a run of bits.
                const std::uint32_t reach = reachesFar[s] ? reachInCells : 1, x = std::uint32_t(home >> 42),
                                    y = std::uint32_t(home >> 21 & axisBits), z = std::uint32_t(home & axisBits);
                for (std::uint32_t i = x - reach; i <= x + reach; ++i)
                    for (std::uint32_t j = y - reach; j <= y + reach; ++j)
                        for (std::uint32_t bit = (i * cellsY + j) * cellsZ + z - reach,
                                           last = bit + 2 * reach;
                             bit <= last; ++bit)
                            mask[bit / 32] |= std::uint32_t(1) << (bit % 32);
                continue;
            }
            for (std::size_t o = 0, offsets = reachesFar[s] ? neighbourCells.size() : 27; o < offsets; ++o)
            {
                const std::uint64_t key = neighbourKey(home, neighbourCells[o]);
                const std::uint32_t bit = maskBit(key);
                mask[bit / 32] |= std::uint32_t(1) << (bit % 32);
                std::size_t slot = firstSlot(key);
                while (keys[slot] != emptyKey && keys[slot] != key)
                    slot = slot + 1 == slots ? 0 : slot + 1;
                keys[slot] = key;
            }
        }
        std::size_t wantedCells = keys.size();
        if (blocked)
        {
            slotsBefore.resize(blockWords.size());
            wantedCells = 0;
            for (std::size_t word = 0; word < blockWords.size(); ++word)
            {
                slotsBefore[word] = static_cast<std::uint32_t>(wantedCells);
                wantedCells += setBits(blockWords[word]);
            }
        }
        else if (maskBits == 0)
        {
            setBitsBefore.reset(new std::uint32_t[mask.size()]); // every word's is set below
            wantedCells = 0;
            for (std::size_t word = 0; word < mask.size(); ++word)
            {
                setBitsBefore[word] = static_cast<std::uint32_t>(wantedCells);
                if (mask[word] != 0)
                    wantedCells += setBits(mask[word]);
            }
        }

        // One pass over the cloud counts the particles of each wanted cell
        // and, while they stay few, remembers which they are and in which
        // cell, so that the gather needs no second pass and no second look
        // in the table.
        const std::size_t count = positions.size() / 3;
        start.assign(wantedCells + 1, 0);
        bool remembering = count <= std::numeric_limits<std::uint32_t>::max();
        // Room for a few particles in each wanted cell, so that the list
        // seldom grows.
        kept.reserve(std::min({count, maximumRemembered, 4 * wantedCells}));
        // cell: the wanted cell's slot, or notFound.
        const auto keep = [&](std::size_t p, std::size_t cell) {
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
            kept.push_back({positions[3 * p], positions[3 * p + 1], positions[3 * p + 2],
                            static_cast<std::uint32_t>(cell)});
        };
        std::size_t p = 0;
#if KY_SPACING_AVX2
        // Several particles at a time through the mask: the few that pass
        // are looked up one by one.
        if (avx2 && count <= std::numeric_limits<std::uint32_t>::max())
        {
            constexpr std::size_t chunk = 4096;
            std::uint32_t passed[chunk], passedBits[chunk];
            const CellMask cellMask{origin,         inverseCell,         floatCells,        cellsY,
                                    cellsZ,         maskBits,            mask.data(),       blockOfBox.data(),
                                    blockWords.data(), slotsBefore.data(), blocksY,           blocksZ};
            const std::size_t across = singlePrecision ? 8 : 4;
            // Sixteen at a time where the processor has AVX-512, through a
            // mask by cell or by blocks.
            const bool sixteen = singlePrecision && processorHasAvx512();
            for (const std::size_t whole = count - count % across; p < whole;)
            {
                const std::size_t end = std::min(whole, p + chunk);
                if (sixteen && (blocked || maskBits == 0))
                {
                    const std::size_t whole16 = p + (end - p) / 16 * 16;
                    const std::size_t passing = passingSixteenAvx512(positions.data(), p, whole16, cellMask,
                                                                     setBitsBefore.get(), blocked, passed, passedBits);
                    for (std::size_t i = 0; i < passing; ++i)
                        keep(passed[i], passedBits[i]);
                    // The few past the last sixteen one by one.
                    for (p = whole16; p < end; ++p)
                        keep(p, wantedCell(p));
                    continue;
                }
                if (blocked)
                {
                    const std::size_t passing =
                        passingBlockedMaskAvx2(positions.data(), p, end, cellMask, passed, passedBits);
                    for (std::size_t i = 0; i < passing; ++i)
                        keep(passed[i], passedBits[i]);
                    p = end;
                    continue;
                }
                const std::size_t passing =
                    singlePrecision ? passingFloatMaskAvx2(positions.data(), p, end, cellMask, passed, passedBits)
                                    : passingTheMaskAvx2(positions.data(), p, end, cellMask, passed, passedBits);
                for (std::size_t i = 0; i < passing; ++i)
                    keep(passed[i], maskBits == 0 ? slotOfBit(passedBits[i]) : find(keyOf(passed[i])));
                p = end;
            }
        }
#endif
        for (; p < count; ++p)
            keep(p, wantedCell(p));
        keptAll = remembering;
        for (std::size_t cell = 0; cell < wantedCells; ++cell)
            start[cell + 1] += start[cell];
    }

    // Copies the particles of the wanted cells, so that each cell's
    // particles lie together for the search: from those remembered, or by a
    // second pass over the cloud when they were too many to remember.
    void gather()
    {
        std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
        members.resize(start.back());
        if (keptAll)
            for (const KeptParticle& particle : kept)
            {
                const std::uint32_t member = next[particle.cell]++;
                members.x[member] = particle.x, members.y[member] = particle.y, members.z[member] = particle.z;
            }
        else
            for (std::size_t p = 0, count = positions.size() / 3; p < count; ++p)
                if (const std::size_t cell = wantedCell(p); cell != notFound)
                    members.set(next[cell]++, positions, p);
        kept = std::vector<KeptParticle>();
    }

    // The share of a cell size within which the cells around a particle
    // hold every particle: less a hundredth for the cells in single
    // precision.
    double reachPerCell() const { return singlePrecision ? floatCellsReach : exactCellsReach; }

    // Particles in particle p's own cell, itself included; p is a sample's.
    std::size_t homeOccupancy(std::size_t p) const
    {
        const std::size_t cell = slotOf(keyOf(p));
        return start[cell + 1] - start[cell];
    }

    const Members& sorted() const { return members; }

    // As CloudGrid::runsAround, for a particle of the sample.
    std::size_t runsAround(std::size_t p, Run* runs) const { return runsUpTo(1, p, runs); }

    // As CloudGrid::runsWithin, for a particle of the sample that reaches
    // far.
    std::size_t runsWithin(std::size_t p, Run* runs) const { return runsUpTo(reachInCells, p, runs); }

private:
    static constexpr std::size_t notFound = ~std::size_t(0);
    static constexpr std::uint64_t emptyKey = ~std::uint64_t(0);
    static constexpr std::uint64_t axisBits = (std::uint64_t(1) << 21) - 1;

    // The runs of the cells up to `reach` cells from p's own along each
    // axis, all of them wanted: with a mask by cell, a row of cells along z
    // has consecutive slots, so each row is one run; else a run per cell.
    std::size_t runsUpTo(int reach, std::size_t p, Run* runs) const
    {
        const std::uint64_t home = keyOf(p);
        std::size_t count = 0;
        if (blocked)
        {
            // A row's cells within a block have consecutive slots.
            const auto x = std::uint32_t(home >> 42), y = std::uint32_t(home >> 21 & axisBits),
                       z = std::uint32_t(home & axisBits);
            for (std::uint32_t i = x - std::uint32_t(reach); i <= x + std::uint32_t(reach); ++i)
                for (std::uint32_t j = y - std::uint32_t(reach); j <= y + std::uint32_t(reach); ++j)
                    for (std::uint32_t first = z - std::uint32_t(reach), last = z + std::uint32_t(reach); first <= last;)
                    {
                        const std::uint32_t blockLast =
                            std::min(last, first / maskBlockSide * maskBlockSide + maskBlockSide - 1);
                        runs[count++] = {start[blockedSlot(i, j, first)], start[blockedSlot(i, j, blockLast) + 1]};
                        first = blockLast + 1;
                    }
            return count;
        }
        if (maskBits == 0)
        {
            const auto x = std::uint32_t(home >> 42), y = std::uint32_t(home >> 21 & axisBits),
                       z = std::uint32_t(home & axisBits);
            for (std::uint32_t i = x - std::uint32_t(reach); i <= x + std::uint32_t(reach); ++i)
                for (std::uint32_t j = y - std::uint32_t(reach); j <= y + std::uint32_t(reach); ++j)
                {
                    const std::size_t first = slotOfBit((i * cellsY + j) * cellsZ + z - std::uint32_t(reach));
                    runs[count++] = {start[first], start[first + std::size_t(2 * reach + 1)]};
                }
            return count;
        }
        for (std::size_t o = 0, offsets = reach == 1 ? 27 : neighbourCells.size(); o < offsets; ++o)
        {
            const std::size_t cell = find(neighbourKey(home, neighbourCells[o]));
            runs[count++] = {start[cell], start[cell + 1]};
        }
        return count;
    }

    std::uint64_t keyOf(std::size_t p) const
    {
        if (!singlePrecision)
            return cellKey(positions, p, origin, inverseCell);
        return std::uint64_t(floatCells.along(positions[3 * p], 0)) << 42 |
               std::uint64_t(floatCells.along(positions[3 * p + 1], 1)) << 21 |
               floatCells.along(positions[3 * p + 2], 2);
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

    // The mask's bit for a cell: the cell's own in a box of few cells, where
    // no particle of an unwanted cell gets past it; else a hash of its
    // coordinates.
    std::uint32_t maskBit(std::uint64_t key) const
    {
        const auto x = static_cast<std::uint32_t>(key >> 42), y = static_cast<std::uint32_t>(key >> 21 & axisBits),
                   z = static_cast<std::uint32_t>(key & axisBits);
        if (maskBits == 0)
            return (x * cellsY + y) * cellsZ + z;
        return hashedMaskBit(x, y, z, maskBits);
    }

    // The wanted cell that holds particle p, or notFound; the mask turns
    // away almost every particle of a large cloud before the search.
    std::size_t wantedCell(std::size_t p) const
    {
        const std::uint64_t key = keyOf(p);
        if (blocked)
        {
            const auto x = std::uint32_t(key >> 42), y = std::uint32_t(key >> 21 & axisBits),
                       z = std::uint32_t(key & axisBits);
            const std::uint32_t entry = blockOfBox[blockOf(x, y, z)], place = placeInBlock(x, y, z);
            if (entry == 0 || !(blockWords[(entry - 1) * maskBlockWords + place / 32] >> (place % 32) & 1))
                return notFound;
            return blockedSlot(x, y, z);
        }
        const std::uint32_t bit = maskBit(key);
        if (!(mask[bit / 32] >> (bit % 32) & 1))
            return notFound;
        return maskBits == 0 ? slotOfBit(bit) : find(key);
    }

    // The slot of a wanted cell.
    std::size_t slotOf(std::uint64_t key) const
    {
        if (blocked)
            return blockedSlot(std::uint32_t(key >> 42), std::uint32_t(key >> 21 & axisBits),
                               std::uint32_t(key & axisBits));
        return maskBits == 0 ? slotOfBit(maskBit(key)) : find(key);
    }

    // A mask by blocks: the block of a cell in the box, and the cell's
    // place in it (z along a row within a block is consecutive places).
    std::size_t blockOf(std::uint32_t x, std::uint32_t y, std::uint32_t z) const
    {
        return (std::size_t(x / maskBlockSide) * blocksY + y / maskBlockSide) * blocksZ + z / maskBlockSide;
    }

    static std::uint32_t placeInBlock(std::uint32_t x, std::uint32_t y, std::uint32_t z)
    {
        return ((x % maskBlockSide) * maskBlockSide + y % maskBlockSide) * maskBlockSide + z % maskBlockSide;
    }

    // The slot of a wanted cell in a mask by blocks.
    std::size_t blockedSlot(std::uint32_t x, std::uint32_t y, std::uint32_t z) const
    {
        const std::uint32_t place = placeInBlock(x, y, z);
        const std::size_t word = std::size_t(blockOfBox[blockOf(x, y, z)] - 1) * maskBlockWords + place / 32;
        return slotsBefore[word] + setBits(blockWords[word] & ((std::uint32_t(1) << (place % 32)) - 1));
    }

    // The slot of a wanted cell from its bit in a mask with a bit per cell.
    std::size_t slotOfBit(std::uint32_t bit) const
    {
        const std::uint32_t before = mask[bit / 32] & ((std::uint32_t(1) << (bit % 32)) - 1);
        return setBitsBefore[bit / 32] + setBits(before);
    }

    const std::vector<float>& positions;
    Point origin;
    double inverseCell;
    bool singlePrecision = false;
    FloatCells floatCells{};
    std::vector<std::uint64_t> keys;          // the wanted cells, open addressing (hashed mask only)
    std::unique_ptr<std::uint32_t[]> setBitsBefore; // by word of a mask with a bit per cell: its first slot
    unsigned maskBits = 0;                    // of the hashed mask; 0 when the mask has a bit per cell of the box
    bool blocked = false;                     // the mask is kept by blocks of cells
    std::uint32_t blocksY = 0, blocksZ = 0;   // a mask by blocks: the box's blocks along y and z
    std::vector<std::uint32_t> blockOfBox;    // by block of the box: 0, or its place among the wanted blocks plus one
    std::vector<std::uint32_t> blockWords;    // the wanted blocks' bits, maskBlockWords per block
    std::vector<std::uint32_t> slotsBefore;   // by word of blockWords: the slot of its first wanted cell
    std::uint32_t cellsY = 0, cellsZ = 0;     // the box's cells along y and z, margins included
    std::vector<std::uint32_t> mask;          // a bit per wanted cell, or per hash of a wanted cell
    std::vector<std::uint32_t> start;         // wanted cell k's particles are members[start[k], start[k + 1])
    // A particle of a wanted cell, copied while the pass reads it, so that
    // the gather reads the list in order instead of the particles scattered
    // through the cloud.
    struct KeptParticle
    {
        float x, y, z;     // world units, as read
        std::uint32_t cell; // the slot of its wanted cell
    };
    std::vector<KeptParticle> kept; // the particles of the wanted cells, in the cloud's order
    bool keptAll = false;           // whether kept holds every one of them
    Members members;
};

// The searches measure every distance the same way, in double precision
// from the coordinates as read, (dx² + dy²) + dz², whichever structure
// found the pair and whichever loop measured it, so the answers are exact
// and the same bits. A distance of zero (a duplicate) or NaN doesn't count.

// The squared distance from (x, y, z) to the nearest distinct member of
// the runs.
double nearestScalar(const Members& members, const Run* runs, std::size_t runCount, float x, float y, float z)
{
    double nearest = std::numeric_limits<double>::infinity();
    for (const Run* run = runs; run != runs + runCount; ++run)
        for (std::size_t m = run->first; m < run->last; ++m)
        {
            const double dx = double(x) - members.x[m], dy = double(y) - members.y[m],
                         dz = double(z) - members.z[m];
            const double d = dx * dx + dy * dy + dz * dz;
            if (d > 0)
                nearest = std::min(nearest, d);
        }
    return nearest;
}

// The distinct members of the runs within sqrt(reachSquared) of (x, y, z).
std::size_t closeScalar(const Members& members, const Run* runs, std::size_t runCount, float x, float y, float z,
                        double reachSquared)
{
    std::size_t close = 0;
    for (const Run* run = runs; run != runs + runCount; ++run)
        for (std::size_t m = run->first; m < run->last; ++m)
        {
            const double dx = double(x) - members.x[m], dy = double(y) - members.y[m],
                         dz = double(z) - members.z[m];
            const double d = dx * dx + dy * dy + dz * dz;
            close += d > 0 && d <= reachSquared;
        }
    return close;
}

#if KY_SPACING_AVX2
// Four members at a time, chosen at run time: the same operations in the
// same order as the scalar loops, so the same bits. The members' arrays run
// three past the last member, so the last four of a run can be read whole;
// the lanes past the run's end are left out.
struct FourDistances
{
    __attribute__((target("avx2"), always_inline)) FourDistances(float x, float y, float z)
        : px(_mm256_set1_pd(x)), py(_mm256_set1_pd(y)), pz(_mm256_set1_pd(z))
    {
    }

    // The squared distances to members m to m + 3, and which of them are
    // distinct members of a run that ends at `last`.
    __attribute__((target("avx2"), always_inline)) __m256d operator()(const Members& members, std::size_t m,
                                                                      std::size_t last, __m256d& distinct) const
    {
        const __m256d dx = _mm256_sub_pd(px, _mm256_cvtps_pd(_mm_loadu_ps(members.x.get() + m)));
        const __m256d dy = _mm256_sub_pd(py, _mm256_cvtps_pd(_mm_loadu_ps(members.y.get() + m)));
        const __m256d dz = _mm256_sub_pd(pz, _mm256_cvtps_pd(_mm_loadu_ps(members.z.get() + m)));
        const __m256d d =
            _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz));
        distinct = _mm256_and_pd(_mm256_cmp_pd(d, _mm256_setzero_pd(), _CMP_GT_OQ),
                                 _mm256_cmp_pd(_mm256_set_pd(3, 2, 1, 0), _mm256_set1_pd(double(last - m)), _CMP_LT_OQ));
        return d;
    }

    __m256d px, py, pz;
};

__attribute__((target("avx2"))) double nearestAvx2(const Members& members, const Run* runs, std::size_t runCount,
                                                   float x, float y, float z)
{
    const FourDistances distances(x, y, z);
    const __m256d infinity = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    __m256d nearest = infinity;
    for (const Run* run = runs; run != runs + runCount; ++run)
        for (std::size_t m = run->first; m < run->last; m += 4)
        {
            __m256d distinct;
            const __m256d d = distances(members, m, run->last, distinct);
            nearest = _mm256_min_pd(nearest, _mm256_blendv_pd(infinity, d, distinct));
        }
    alignas(32) double four[4];
    _mm256_store_pd(four, nearest);
    return std::min({four[0], four[1], four[2], four[3]});
}

__attribute__((target("avx2,popcnt"))) std::size_t closeAvx2(const Members& members, const Run* runs, std::size_t runCount,
                                                      float x, float y, float z, double reachSquared)
{
    const FourDistances distances(x, y, z);
    const __m256d reach = _mm256_set1_pd(reachSquared);
    std::size_t close = 0;
    for (const Run* run = runs; run != runs + runCount; ++run)
        for (std::size_t m = run->first; m < run->last; m += 4)
        {
            __m256d distinct;
            const __m256d d = distances(members, m, run->last, distinct);
            close += std::size_t(__builtin_popcount(
                unsigned(_mm256_movemask_pd(_mm256_and_pd(distinct, _mm256_cmp_pd(d, reach, _CMP_LE_OQ))))));
        }
    return close;
}

// Eight members at a time where the processor has AVX-512: the same
// operations and the same bits again.
struct EightDistances
{
    __attribute__((target("avx512f"), always_inline)) EightDistances(float x, float y, float z)
        : px(_mm512_set1_pd(x)), py(_mm512_set1_pd(y)), pz(_mm512_set1_pd(z))
    {
    }

    // The squared distances to members m to m + 7, and which of them are
    // distinct members of a run that ends at `last`.
    __attribute__((target("avx512f"), always_inline)) __m512d operator()(const Members& members, std::size_t m,
                                                                        std::size_t last, __mmask8& distinct) const
    {
        const __mmask8 every = 0xff; // the zero-masked widening: the plain one starts from an undefined vector
        const __m512d dx = _mm512_sub_pd(px, _mm512_maskz_cvtps_pd(every, _mm256_loadu_ps(members.x.get() + m)));
        const __m512d dy = _mm512_sub_pd(py, _mm512_maskz_cvtps_pd(every, _mm256_loadu_ps(members.y.get() + m)));
        const __m512d dz = _mm512_sub_pd(pz, _mm512_maskz_cvtps_pd(every, _mm256_loadu_ps(members.z.get() + m)));
        const __m512d d =
            _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy)), _mm512_mul_pd(dz, dz));
        const __mmask8 inRun = last - m >= 8 ? every : __mmask8((1u << (last - m)) - 1);
        distinct = _mm512_mask_cmp_pd_mask(inRun, d, _mm512_setzero_pd(), _CMP_GT_OQ);
        return d;
    }

    __m512d px, py, pz;
};

__attribute__((target("avx512f"))) double nearestAvx512(const Members& members, const Run* runs,
                                                        std::size_t runCount, float x, float y, float z)
{
    const EightDistances distances(x, y, z);
    __m512d nearest = _mm512_set1_pd(std::numeric_limits<double>::infinity());
    for (const Run* run = runs; run != runs + runCount; ++run)
        for (std::size_t m = run->first; m < run->last; m += 8)
        {
            __mmask8 distinct;
            const __m512d d = distances(members, m, run->last, distinct);
            nearest = _mm512_mask_min_pd(nearest, distinct, nearest, d);
        }
    // The least of the eight lanes (the zero-masked extraction: the plain
    // one starts from an undefined vector).
    const __m256d half =
        _mm256_min_pd(_mm512_maskz_extractf64x4_pd(__mmask8(0xff), nearest, 0),
                      _mm512_maskz_extractf64x4_pd(__mmask8(0xff), nearest, 1));
    const __m128d quarter = _mm_min_pd(_mm256_castpd256_pd128(half), _mm256_extractf128_pd(half, 1));
    return std::min(_mm_cvtsd_f64(quarter), _mm_cvtsd_f64(_mm_unpackhi_pd(quarter, quarter)));
}

__attribute__((target("avx512f,popcnt"))) std::size_t closeAvx512(const Members& members, const Run* runs,
                                                           std::size_t runCount, float x, float y, float z,
                                                           double reachSquared)
{
    const EightDistances distances(x, y, z);
    const __m512d reach = _mm512_set1_pd(reachSquared);
    std::size_t close = 0;
    for (const Run* run = runs; run != runs + runCount; ++run)
        for (std::size_t m = run->first; m < run->last; m += 8)
        {
            __mmask8 distinct;
            const __m512d d = distances(members, m, run->last, distinct);
            close += std::size_t(__builtin_popcount(unsigned(_mm512_mask_cmp_pd_mask(distinct, d, reach, _CMP_LE_OQ))));
        }
    return close;
}

bool processorHasAvx2()
{
    return __builtin_cpu_supports("avx2");
}
#endif

// The squared distance from particle p to its nearest distinct neighbour,
// or infinity when it may lie beyond the cells' reach (reachPerCell).
template <class Cells>
double nearestAround(const Cells& cells, const std::vector<float>& positions, std::size_t p, double cellSize,
                     [[maybe_unused]] bool avx2)
{
    Run runs[27];
    const std::size_t runCount = cells.runsAround(p, runs);
    const float x = positions[3 * p], y = positions[3 * p + 1], z = positions[3 * p + 2];
#if KY_SPACING_AVX2
    const double nearest = !avx2                ? nearestScalar(cells.sorted(), runs, runCount, x, y, z)
                           : processorHasAvx512() ? nearestAvx512(cells.sorted(), runs, runCount, x, y, z)
                                                  : nearestAvx2(cells.sorted(), runs, runCount, x, y, z);
#else
    const double nearest = nearestScalar(cells.sorted(), runs, runCount, x, y, z);
#endif
    const double measured = cellSize * cells.reachPerCell();
    return nearest <= measured * measured ? nearest : std::numeric_limits<double>::infinity();
}

// The distinct neighbours of particle p within `reach`, which is at most
// reachInCells times the cells' reach (reachPerCell).
template <class Cells>
std::size_t closeAround(const Cells& cells, const std::vector<float>& positions, std::size_t p, double reach,
                        double cellSize, [[maybe_unused]] bool avx2)
{
    Run runs[neighbourCells.size()];
    const std::size_t runCount =
        reach <= cellSize * cells.reachPerCell() ? cells.runsAround(p, runs) : cells.runsWithin(p, runs);
    const float x = positions[3 * p], y = positions[3 * p + 1], z = positions[3 * p + 2];
    const double reachSquared = reach * reach;
#if KY_SPACING_AVX2
    if (avx2)
        return processorHasAvx512() ? closeAvx512(cells.sorted(), runs, runCount, x, y, z, reachSquared)
                                    : closeAvx2(cells.sorted(), runs, runCount, x, y, z, reachSquared);
#endif
    return closeScalar(cells.sorted(), runs, runCount, x, y, z, reachSquared);
}

// The cells of one size around the sample: a dense grid of the whole cloud
// when it is small and fills its box, else the streaming neighbourhood.
using Neighbourhood = std::variant<CloudGrid, BlockedCloud, HashedCloud, SampleNeighbourhood>;

Neighbourhood neighbourhoodOf(const std::vector<float>& positions, const std::vector<std::size_t>& sample,
                              const std::vector<std::size_t>& farReaching, Point origin, Point extent,
                              double cellSize, bool avx2)
{
    const std::size_t count = positions.size() / 3;
    if (count <= denseGridParticles &&
        CloudGrid::cellsPerParticle(count, extent, cellSize) <= denseCellsPerParticle)
        return Neighbourhood(std::in_place_type<CloudGrid>, positions, origin, extent, cellSize, avx2);
    if (count <= denseGridParticles &&
        BlockedCloud::directoryEntries(extent, cellSize) <= blockEntriesPerParticle * double(count))
        return Neighbourhood(std::in_place_type<BlockedCloud>, positions, origin, extent, cellSize, avx2);
    if (count <= hashedCloudParticles)
        return Neighbourhood(std::in_place_type<HashedCloud>, positions, origin, cellSize);
    return Neighbourhood(std::in_place_type<SampleNeighbourhood>, positions, sample, farReaching, origin, extent,
                         cellSize, avx2);
}

// The sample's particles: all of them up to `size`, else one from each of
// `size` equal runs of the file's order, at a fixed pseudo-random place in
// its run so that a regular order can't line up with the runs.
std::vector<std::size_t> sampleOf(std::size_t count, std::size_t size)
{
    std::vector<std::size_t> sample;
    if (count <= size)
    {
        sample.resize(count);
        for (std::size_t p = 0; p < count; ++p)
            sample[p] = p;
        return sample;
    }
    sample.reserve(size);
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    for (std::size_t i = 0; i < size; ++i)
    {
        const std::size_t begin = i * count / size, end = (i + 1) * count / size;
        state = state * 6364136223846793005u + 1442695040888963407u;
        sample.push_back(begin + static_cast<std::size_t>((state >> 33) % (end - begin)));
    }
    return sample;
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

// The sample's coordinates for the first cells' guess, one array per axis,
// padded with NaN to a multiple of eight so that eight can be read from any
// multiple of eight on (a NaN's distance never counts).
struct SampleCoordinates
{
    explicit SampleCoordinates(const std::vector<float>& positions, const std::vector<std::size_t>& sample)
        : count(sample.size()), padded((sample.size() + 7) / 8 * 8)
    {
        for (std::vector<float>* axis : {&x, &y, &z})
            axis->assign(padded, std::numeric_limits<float>::quiet_NaN());
        for (std::size_t s = 0; s < count; ++s)
        {
            x[s] = positions[3 * sample[s]];
            y[s] = positions[3 * sample[s] + 1];
            z[s] = positions[3 * sample[s] + 2];
        }
    }

    std::size_t count, padded;
    std::vector<float> x, y, z; // world units, as read
};

// The squared distance from (x, y, z) to the nearest distinct particle of
// the sample, in single precision: it only sizes the first cells, so half
// the precision does, and twice as many distances fit a vector. Every loop
// takes the same operations, (dx² + dy²) + dz² in floats, and the least of
// the same values, so the same bits.
float nearestInTheSampleScalar(const SampleCoordinates& sample, float x, float y, float z)
{
    float nearest = std::numeric_limits<float>::infinity();
    for (std::size_t m = 0; m < sample.count; ++m)
    {
        const float dx = x - sample.x[m], dy = y - sample.y[m], dz = z - sample.z[m];
        const float d = dx * dx + dy * dy + dz * dz;
        if (d > 0)
            nearest = std::min(nearest, d);
    }
    return nearest;
}

#if KY_SPACING_AVX2
__attribute__((target("avx2"))) float nearestInTheSampleAvx2(const SampleCoordinates& sample, float x, float y,
                                                              float z)
{
    const __m256 px = _mm256_set1_ps(x), py = _mm256_set1_ps(y), pz = _mm256_set1_ps(z);
    const __m256 infinity = _mm256_set1_ps(std::numeric_limits<float>::infinity()), zero = _mm256_setzero_ps();
    __m256 nearest = infinity;
    for (std::size_t m = 0; m < sample.padded; m += 8)
    {
        const __m256 dx = _mm256_sub_ps(px, _mm256_loadu_ps(sample.x.data() + m));
        const __m256 dy = _mm256_sub_ps(py, _mm256_loadu_ps(sample.y.data() + m));
        const __m256 dz = _mm256_sub_ps(pz, _mm256_loadu_ps(sample.z.data() + m));
        const __m256 d =
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)), _mm256_mul_ps(dz, dz));
        nearest = _mm256_min_ps(nearest, _mm256_blendv_ps(infinity, d, _mm256_cmp_ps(d, zero, _CMP_GT_OQ)));
    }
    alignas(32) float eight[8];
    _mm256_store_ps(eight, nearest);
    return *std::min_element(eight, eight + 8);
}
#endif

// The first cells of a cloud larger than its sample, from the sample alone
// before any pass over the cloud: the median distance from a few of the
// sample to the nearest other particle of the sample, scaled by the cube
// root of the sample's share of the cloud, is the spacing of particles at
// random at the cloud's density where it is. Cells 2.4 times it hold every
// particle's nearest neighbour, on a lattice (whose spacing is 1.8 times
// that) too, and a clustered cloud is measured where it is dense without a
// pass over its mostly empty box.
double cellsFromTheSample(const std::vector<float>& positions, const std::vector<std::size_t>& sample,
                          [[maybe_unused]] bool avx2)
{
    const SampleCoordinates sampled(positions, sample);
    std::vector<float> nearest;
    for (std::size_t s = 0; s < sample.size(); s += sample.size() / guessingSampleSize)
    {
        const float x = sampled.x[s], y = sampled.y[s], z = sampled.z[s];
#if KY_SPACING_AVX2
        if (avx2)
        {
            nearest.push_back(nearestInTheSampleAvx2(sampled, x, y, z));
            continue;
        }
#endif
        nearest.push_back(nearestInTheSampleScalar(sampled, x, y, z));
    }
    const auto middle = nearest.begin() + (nearest.size() - 1) / 2;
    std::nth_element(nearest.begin(), middle, nearest.end());
    return firstCellsPerRandomSpacing * std::sqrt(double(*middle)) *
           std::cbrt(double(sample.size()) / double(positions.size() / 3));
}

// The places in the sample of every `size / count`-th of it: the particles
// whose neighbours are counted.
std::vector<std::size_t> everyFew(std::size_t size, std::size_t count)
{
    std::vector<std::size_t> few(std::min(size, count));
    for (std::size_t i = 0; i < few.size(); ++i)
        few[i] = i * size / few.size();
    return few;
}

std::optional<SpacingEstimate> measure(const std::vector<float>& positions, const Bounds* bounds,
                                       std::size_t sampleSize)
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

    const std::vector<std::size_t> sample = sampleOf(count, sampleSize);
    // A cloud no larger than its sample: a first cell size from the box as
    // if the particles filled it evenly. Clustered clouds are denser than
    // that where they are: the cells shrink to the crowding the sample sees.
    // Flat or hollow clouds are sparser: the cells double until most of the
    // sample finds its neighbour.
    const double smallestCell = extent / cellsPerAxisLimit;
    const auto side = [&](double length) { return std::max(length, extent * 1e-3); };
    const Point box{high.x - low.x, high.y - low.y, high.z - low.z};
    const double evenSpacing = std::cbrt(side(box.x) * side(box.y) * side(box.z) / double(count));
    // 1.65 times the even filling's spacing, so that a lattice's neighbours
    // up to the neighbour count's reach (1.5 spacings) lie within the first
    // cells: a lattice of k particles a side fills its box at (k - 1) / k of
    // its spacing, and 1.65 covers that from 11 a side. A cloud indexed
    // whole in a dense grid starts at 1.1 times it: the search looks through
    // (1.65 / 1.1)³ = 3.4 times fewer particles, a random cloud's reach
    // (0.83 times the even spacing) still lies within a cell, and a
    // lattice's nearest neighbours too (from 11 a side); only a lattice's
    // neighbour count then needs cells as large as its reach.
    double cellSize = std::max(1.65 * evenSpacing, smallestCell);
    if (const double denser = std::max(1.1 * evenSpacing, smallestCell);
        CloudGrid::cellsPerParticle(count, box, denser) <= denseCellsPerParticle)
        cellSize = denser;
    if (count > sample.size())
        if (const double fromTheSample = cellsFromTheSample(positions, sample, avx2); fromTheSample < cellSize)
            cellSize = std::max(fromTheSample, smallestCell);
    // The neighbours are counted around the same few of the sample whatever
    // the cells, so that the count doesn't depend on them; their
    // neighbourhoods reach two cells, which holds the count's reach on a
    // lattice or a packed fluid, whose nearest neighbours lie beyond a
    // third of the first cells.
    const std::vector<std::size_t> few = everyFew(sample.size(), countedSampleSize);
    std::vector<double> distances(sample.size());
    for (int shrinks = 0;;)
    {
        Neighbourhood neighbourhood = neighbourhoodOf(positions, sample, few, low, box, cellSize, avx2);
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
        std::visit(
            [&](auto& cells) {
                cells.gather();
                for (std::size_t s = 0; s < sample.size(); ++s)
                    distances[s] = nearestAround(cells, positions, sample[s], cellSize, avx2);
            },
            neighbourhood);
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
            estimate.particles = count;
            estimate.particlesSampled = sample.size();
            estimate.particlesMeasured = static_cast<std::size_t>(
                std::count_if(distances.begin(), distances.end(), [](double d) { return std::isfinite(d); }));
            // Neighbours within a few spacings: a packed fluid has half a
            // dozen or more, a spray of droplets one or two: counted around
            // the few up to two cells away, or in cells as large as the
            // reach.
            const double reach = neighbourReach * estimate.medianNearestNeighbour;
            std::vector<std::size_t> counts(few.size());
            const auto count = [&](const auto& cells, double size) {
                for (std::size_t i = 0; i < few.size(); ++i)
                    counts[i] = closeAround(cells, positions, sample[few[i]], reach, size, avx2);
            };
            if (const double reachable = std::visit(
                    [&](const auto& cells) { return reachInCells * cellSize * cells.reachPerCell(); }, neighbourhood);
                reach <= reachable)
                std::visit([&](const auto& cells) { count(cells, cellSize); }, neighbourhood);
            else
            {
                std::vector<std::size_t> counted(few.size());
                for (std::size_t i = 0; i < few.size(); ++i)
                    counted[i] = sample[few[i]];
                const double widerCell = reach * (1 + 1e-6);
                Neighbourhood wider = neighbourhoodOf(positions, counted, {}, low, box, widerCell, avx2);
                std::visit(
                    [&](auto& cells) {
                        cells.gather();
                        count(cells, widerCell);
                    },
                    wider);
            }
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
} // namespace

std::size_t spacingSampleSize(std::size_t count)
{
    return std::min(count, std::clamp(count / 512, smallestSample, largestSample));
}

std::vector<std::size_t> spacingSample(std::size_t count)
{
    return sampleOf(count, spacingSampleSize(count));
}

std::optional<SpacingEstimate> estimateParticleSpacing(const std::vector<float>& positions, const Bounds* bounds)
{
    return measure(positions, bounds, spacingSampleSize(positions.size() / 3));
}

std::string describeSpacingSample(const SpacingEstimate& estimate)
{
    // Thousands grouped by commas, as a user reads a count.
    const auto grouped = [](std::size_t value) {
        std::string digits = std::to_string(value);
        for (std::size_t at = digits.size(); at > 3; at -= 3)
            digits.insert(at - 3, ",");
        return digits;
    };
    if (estimate.particlesSampled >= estimate.particles)
        return "exact, all " + grouped(estimate.particles) + " particles";
    return "from a sample of " + grouped(estimate.particlesSampled) + " of " + grouped(estimate.particles) +
           " particles";
}

} // namespace kyhost
