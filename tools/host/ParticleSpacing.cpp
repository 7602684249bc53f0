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
// The search reaches at most this many cells from a particle's own, and
// the cells have as many of margin on each side of the box, so that the
// border cells' neighbours exist too.
constexpr int reachInCells = 2;
constexpr std::uint64_t marginCells = reachInCells;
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
constexpr std::size_t denseGridParticles = std::size_t(1) << 18;
constexpr double denseCellsPerParticle = 8;
// The sample: every particle of a cloud up to smallestSample, a 256th of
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

struct Point
{
    double x, y, z;
};

// The particles of the cells, sorted by cell, one array per coordinate so
// that the search reads several particles' coordinates at once.
struct Members
{
    std::unique_ptr<float[]> x, y, z; // world units, as read

    // Three more than the members, so that four coordinates can be read
    // from any member on; every member is set before the search, so none is
    // cleared (the three past the last are lanes the search leaves out).
    void resize(std::size_t count)
    {
        x.reset(new float[count + 3]);
        y.reset(new float[count + 3]);
        z.reset(new float[count + 3]);
        for (std::size_t past = count; past < count + 3; ++past)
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

constexpr std::size_t offsetsAcross = 2 * reachInCells + 1;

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

// How many of neighbourCells, from the first, a search up to
// sqrt(reachSquared) cell sizes looks through.
inline std::size_t offsetsWithin(double reachSquared)
{
    return reachSquared <= 1 ? 27 : neighbourCells.size();
}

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

// Cell coordinate along one axis, counted from the margin so that the
// cells around the border cells exist too. Small enough to be inlined in
// the loops over every particle, which need no place in the cell.
inline std::uint64_t cellAlong(double value, double low, double inverseCell, double cellsLimit)
{
    return wholeCells(cellsFromLow(value, low, inverseCell, cellsLimit)) + marginCells;
}

// Where in its cell along one axis the value lies, from 0 to 1.
inline double placeAlong(double value, double low, double inverseCell, double cellsLimit)
{
    const double cells = cellsFromLow(value, low, inverseCell, cellsLimit);
    return std::clamp(cells - double(wholeCells(cells)), 0.0, 1.0);
}

// Lower bounds of the squared distance, in squared cell sizes, from a point
// at `place` in its cell to any point of each cell around it. Each bound is
// lowered by a billionth of a cell along each axis, far more than the
// rounding of the cell coordinates, so no particle of the cell is closer.
class NeighbourGaps
{
public:
    explicit NeighbourGaps(const PlaceInCell& place)
    {
        squares(place.x, x);
        squares(place.y, y);
        squares(place.z, z);
    }

    double squared(const CellOffset& offset) const
    {
        return x[offset.x + reachInCells] + y[offset.y + reachInCells] + z[offset.z + reachInCells];
    }

    // By step from -reachInCells to reachInCells along each axis.
    double x[offsetsAcross], y[offsetsAcross], z[offsetsAcross];

    // The squared gaps along one axis from a place in the cell.
    static void squares(double along, double* squared)
    {
        for (int step = -reachInCells; step <= reachInCells; ++step)
        {
            const double gap =
                std::max((step < 0 ? along + (-step - 1) : step > 0 ? (1 - along) + (step - 1) : 0.0) - 1e-9, 0.0);
            squared[step + reachInCells] = gap * gap;
        }
    }
};

// A squared distance found among the cells a search looked through is the
// nearest neighbour's when it is below the squared radius the search
// reached, less the rounding of the cell coordinates (far below a
// billionth of a cell); so is every distance up to it.
inline double measuredWithin(double radius)
{
    return radius * radius * (1 - 1e-9);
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
    std::size_t runsWithin(std::size_t p, double reachSquared, Run* runs) const
    {
        const std::uint64_t home = cellKey(positions, p, origin, inverseCell);
        const NeighbourGaps gaps(placeInKeyCell(positions, p, origin, inverseCell));
        std::size_t count = 0;
        for (std::size_t o = 0, offsets = offsetsWithin(reachSquared); o < offsets; ++o)
            if (const CellOffset& offset = neighbourCells[o]; gaps.squared(offset) <= reachSquared)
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
        const __m256i words = _mm256_i32gather_epi64(reinterpret_cast<const long long*>(mask.bits),
                                                     _mm_srli_epi32(bit, 6), 8);
        const __m256i set = _mm256_and_si256(
            _mm256_srlv_epi64(words, _mm256_cvtepi32_epi64(_mm_and_si128(bit, bitInWord))), lowestBit);
        int lanes = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_sub_epi64(_mm256_setzero_si256(), set)));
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

    // The runs of members of the cells around particle p's own (its own
    // among them) that may hold a particle within sqrt(reachSquared) cell
    // sizes of it (at most reachInCells), into runs (at most
    // offsetsAcross²); returns how many. A row of cells along z lies
    // together in the members, so each row is one run.
    std::size_t runsWithin(std::size_t p, double reachSquared, Run* runs) const
    {
        // The cell and the place in it along each axis from one count of
        // cells, and the squared gaps to the cells on either side.
        struct Axis
        {
            std::size_t cell;
            double gaps[offsetsAcross]; // squared, in squared cell sizes
        };
        const auto axis = [&](double value, double low, std::size_t cells) {
            const double fromLow = cellsFromLow(value, low, inverseCell, cellsLimitOf(cells));
            const std::uint64_t whole = wholeCells(fromLow);
            Axis along{static_cast<std::size_t>(whole) + marginCells, {}};
            NeighbourGaps::squares(std::clamp(fromLow - double(whole), 0.0, 1.0), along.gaps);
            return along;
        };
        const Axis x = axis(positions[3 * p], origin.x, cellsX), y = axis(positions[3 * p + 1], origin.y, cellsY),
                   z = axis(positions[3 * p + 2], origin.z, cellsZ);
        const std::size_t home = (x.cell * cellsY + y.cell) * cellsZ + z.cell;
        const std::size_t stepX = cellsY * cellsZ, stepY = cellsZ;
        std::size_t count = 0;
        const std::size_t nearest = reachSquared <= 1 ? reachInCells - 1 : 0, farthest = offsetsAcross - nearest;
        for (std::size_t i = nearest; i < farthest; ++i)
            for (std::size_t j = nearest; j < farthest; ++j)
            {
                const double rowGap = x.gaps[i] + y.gaps[j];
                if (!(rowGap <= reachSquared))
                    continue;
                std::size_t first = reachInCells, last = reachInCells;
                while (first > 0 && rowGap + z.gaps[first - 1] <= reachSquared)
                    --first;
                while (last + 1 < offsetsAcross && rowGap + z.gaps[last + 1] <= reachSquared)
                    ++last;
                const std::size_t row = home + (i - reachInCells) * stepX + (j - reachInCells) * stepY - reachInCells;
                runs[count++] = {start[row + first], start[row + last + 1]};
            }
        return count;
    }

private:
    std::uint32_t cellIndex(std::size_t p) const
    {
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
    std::vector<std::uint32_t> cellOf; // particle p lies in cell cellOf[p]
    std::vector<std::uint32_t> start;  // cell k's particles are members[start[k], start[k + 1])
    Members members;
};

// The cells around the sample particles and the particles of the cloud that
// lie in them, for one cell size.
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
        // Linear probing at most four fifths full. The table's size is what
        // the measurement costs on a small cloud, so it is not rounded up,
        // and a box of fewer cells than the sample's neighbourhoods bounds it.
        const double cellsInBox = cellsAlong(extent.x, inverseCell) * cellsAlong(extent.y, inverseCell) *
                                  cellsAlong(extent.z, inverseCell);
        const double cellsAroundTheSample =
            27.0 * double(sample.size()) + double(neighbourCells.size() * farReaching.size());
        const std::size_t slots = static_cast<std::size_t>(std::min(cellsAroundTheSample, cellsInBox) * 1.25) + 64;
        if (cellsInBox <= double(maximumDenseMaskBits))
        {
            cellsY = static_cast<std::uint64_t>(cellsAlong(extent.y, inverseCell));
            cellsZ = static_cast<std::uint64_t>(cellsAlong(extent.z, inverseCell));
            mask.assign(static_cast<std::size_t>(cellsInBox) / 64 + 1, 0);
        }
        else
        {
            keys.assign(slots, emptyKey);
            maskBits = 12;
            while (maskBits < maximumMaskBits && (std::size_t(1) << maskBits) < 16 * slots)
                ++maskBits;
            mask.assign((std::size_t(1) << maskBits) / 64, 0);
        }
        std::vector<double> reachSquared(sample.size(), 1.0); // in squared cell sizes
        for (const std::size_t s : farReaching)
            reachSquared[s] = double(reachInCells * reachInCells);
        for (std::size_t s = 0; s < sample.size(); ++s)
        {
            const std::size_t p = sample[s];
            const std::uint64_t home = keyOf(p);
            const NeighbourGaps gaps(placeInKeyCell(positions, p, origin, inverseCell));
            for (std::size_t o = 0, offsets = offsetsWithin(reachSquared[s]); o < offsets; ++o)
            {
                const CellOffset& offset = neighbourCells[o];
                if (o >= 27 && !(gaps.squared(offset) <= reachSquared[s]))
                    continue;
                const std::uint64_t key = neighbourKey(home, offset);
                const std::uint64_t bit = maskBit(key);
                mask[bit / 64] |= std::uint64_t(1) << (bit % 64);
                if (maskBits == 0)
                    continue;
                std::size_t slot = firstSlot(key);
                while (keys[slot] != emptyKey && keys[slot] != key)
                    slot = slot + 1 == slots ? 0 : slot + 1;
                keys[slot] = key;
            }
        }
        // A mask with a bit per cell numbers the wanted cells in the order
        // of their bits: a cell's slot is the count of set bits before its
        // own, no table needed.
        std::size_t wantedCells = keys.size();
        if (maskBits == 0)
        {
            setBitsBefore.resize(mask.size());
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
            kept.push_back({static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(cell)});
        };
        std::size_t p = 0;
#if KY_SPACING_AVX2
        // Four particles at a time through the mask: the few that pass are
        // looked up one by one.
        if (avx2 && count <= std::numeric_limits<std::uint32_t>::max())
        {
            constexpr std::size_t chunk = 4096;
            std::uint32_t passed[chunk], passedBits[chunk];
            const CellMask cellMask{origin, inverseCell, static_cast<std::uint32_t>(cellsY),
                                    static_cast<std::uint32_t>(cellsZ), maskBits, mask.data()};
            for (const std::size_t fours = count - count % 4; p < fours;)
            {
                const std::size_t end = std::min(fours, p + chunk);
                const std::size_t passing =
                    passingTheMaskAvx2(positions.data(), p, end, cellMask, passed, passedBits);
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
        const std::size_t cell = slotOf(keyOf(p));
        return start[cell + 1] - start[cell];
    }

    const Members& sorted() const { return members; }

    // As CloudGrid::runsAround, a run per cell, for a particle of the
    // sample, whose 27 cells are all wanted.
    std::size_t runsAround(std::size_t p, Run* runs) const
    {
        const std::uint64_t home = keyOf(p);
        for (std::size_t o = 0; o < 27; ++o)
        {
            const std::size_t cell = slotOf(neighbourKey(home, neighbourCells[o]));
            runs[o] = {start[cell], start[cell + 1]};
        }
        return 27;
    }

    // As CloudGrid::runsWithin, a run per cell, for a particle of the
    // sample, whose cells up to its reach are all wanted.
    std::size_t runsWithin(std::size_t p, double reachSquared, Run* runs) const
    {
        const std::uint64_t home = keyOf(p);
        const NeighbourGaps gaps(placeInKeyCell(positions, p, origin, inverseCell));
        std::size_t count = 0;
        for (std::size_t o = 0, offsets = offsetsWithin(reachSquared); o < offsets; ++o)
            if (const CellOffset& offset = neighbourCells[o]; gaps.squared(offset) <= reachSquared)
            {
                const std::size_t cell = slotOf(neighbourKey(home, offset));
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
        return maskBits == 0 ? slotOfBit(bit) : find(key);
    }

    // The slot of a wanted cell.
    std::size_t slotOf(std::uint64_t key) const { return maskBits == 0 ? slotOfBit(maskBit(key)) : find(key); }

    // The slot of a wanted cell from its bit in a mask with a bit per cell.
    std::size_t slotOfBit(std::uint64_t bit) const
    {
        const std::uint64_t before = mask[bit / 64] & ((std::uint64_t(1) << (bit % 64)) - 1);
        return setBitsBefore[bit / 64] + setBits(before);
    }

    const std::vector<float>& positions;
    Point origin;
    double inverseCell;
    std::vector<std::uint64_t> keys;  // the wanted cells, open addressing; a slot per cell (hashed mask only)
    std::vector<std::uint32_t> setBitsBefore; // by word of a mask with a bit per cell: its slots' first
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

// The squared distance from (x, y, z) to the nearest distinct member of
// the runs, measured as searchScalar measures it.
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
            const __m256d dx = _mm256_sub_pd(px, _mm256_cvtps_pd(_mm_loadu_ps(members.x.get() + m)));
            const __m256d dy = _mm256_sub_pd(py, _mm256_cvtps_pd(_mm_loadu_ps(members.y.get() + m)));
            const __m256d dz = _mm256_sub_pd(pz, _mm256_cvtps_pd(_mm_loadu_ps(members.z.get() + m)));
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

// As nearestScalar, four members at a time: the same bits.
__attribute__((target("avx2"))) double nearestAvx2(const Members& members, const Run* runs, std::size_t runCount,
                                                   float x, float y, float z)
{
    const __m256d px = _mm256_set1_pd(x), py = _mm256_set1_pd(y), pz = _mm256_set1_pd(z);
    const __m256d zero = _mm256_setzero_pd(), lanes = _mm256_set_pd(3, 2, 1, 0);
    const __m256d infinity = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    __m256d nearest = infinity;
    for (const Run* run = runs; run != runs + runCount; ++run)
        for (std::size_t m = run->first; m < run->last; m += 4)
        {
            const __m256d dx = _mm256_sub_pd(px, _mm256_cvtps_pd(_mm_loadu_ps(members.x.get() + m)));
            const __m256d dy = _mm256_sub_pd(py, _mm256_cvtps_pd(_mm_loadu_ps(members.y.get() + m)));
            const __m256d dz = _mm256_sub_pd(pz, _mm256_cvtps_pd(_mm_loadu_ps(members.z.get() + m)));
            const __m256d d =
                _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz));
            // A NaN is not distinct.
            const __m256d distinct =
                _mm256_and_pd(_mm256_cmp_pd(d, zero, _CMP_GT_OQ),
                              _mm256_cmp_pd(lanes, _mm256_set1_pd(double(run->last - m)), _CMP_LT_OQ));
            nearest = _mm256_min_pd(nearest, _mm256_blendv_pd(infinity, d, distinct));
        }
    alignas(32) double four[4];
    _mm256_store_pd(four, nearest);
    return std::min({four[0], four[1], four[2], four[3]});
}

bool processorHasAvx2()
{
    return __builtin_cpu_supports("avx2");
}
#endif

// Searches the particles within `radius` of particle p (one cell size, or
// up to reachInCells of them), appending the squared distances of the
// distinct ones to `close`. Returns the nearest one's squared distance, or
// infinity when the nearest may lie beyond the radius (measuredWithin).
template <class Cells>
double searchAround(const Cells& cells, const std::vector<float>& positions, std::size_t p, double radius,
                    double cellSize, [[maybe_unused]] bool avx2, CloseDistances& close, std::size_t& closeCount)
{
    Run runs[neighbourCells.size()];
    const double reachSquared = radius == cellSize ? 1.0 : radius * radius / (cellSize * cellSize);
    const std::size_t runCount = cells.runsWithin(p, reachSquared, runs);
    std::size_t members = 0;
    for (std::size_t r = 0; r < runCount; ++r)
        members += runs[r].last - runs[r].first;
    close.reserveFor(closeCount + members);
    const float x = positions[3 * p], y = positions[3 * p + 1], z = positions[3 * p + 2];
    Nearby nearby;
    nearby.closeLimit = radius * radius;
    nearby.close = close.data() + closeCount;
#if KY_SPACING_AVX2
    if (avx2)
        searchAvx2(cells.sorted(), runs, runCount, x, y, z, nearby);
    else
#endif
        searchScalar(cells.sorted(), runs, runCount, x, y, z, nearby);
    closeCount = static_cast<std::size_t>(nearby.close - close.data());
    return nearby.nearestSquared <= measuredWithin(radius) ? nearby.nearestSquared
                                                           : std::numeric_limits<double>::infinity();
}

// The squared distance from particle p to its nearest distinct neighbour,
// or infinity when it may lie beyond a cell size (measuredWithin).
template <class Cells>
double nearestAround(const Cells& cells, const std::vector<float>& positions, std::size_t p, double cellSize,
                     [[maybe_unused]] bool avx2)
{
    Run runs[27];
    const std::size_t runCount = cells.runsAround(p, runs);
    const float x = positions[3 * p], y = positions[3 * p + 1], z = positions[3 * p + 2];
#if KY_SPACING_AVX2
    const double nearest = avx2 ? nearestAvx2(cells.sorted(), runs, runCount, x, y, z)
                                : nearestScalar(cells.sorted(), runs, runCount, x, y, z);
#else
    const double nearest = nearestScalar(cells.sorted(), runs, runCount, x, y, z);
#endif
    return nearest <= measuredWithin(cellSize) ? nearest : std::numeric_limits<double>::infinity();
}

// The cells of one size around the sample: a dense grid of the whole cloud
// when it is small and fills its box, else the streaming neighbourhood.
using Neighbourhood = std::variant<CloudGrid, HashedCloud, SampleNeighbourhood>;

Neighbourhood neighbourhoodOf(const std::vector<float>& positions, const std::vector<std::size_t>& sample,
                              const std::vector<std::size_t>& farReaching, Point origin, Point extent,
                              double cellSize, bool avx2)
{
    const std::size_t count = positions.size() / 3;
    if (count <= denseGridParticles &&
        CloudGrid::cellsPerParticle(count, extent, cellSize) <= denseCellsPerParticle)
        return Neighbourhood(std::in_place_type<CloudGrid>, positions, origin, extent, cellSize, avx2);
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

// The first cells of a cloud larger than its sample, from the sample alone
// before any pass over the cloud: the median distance from a few of the
// sample to the nearest other particle of the sample, scaled by the cube
// root of the sample's share of the cloud, is the spacing of particles at
// random at the cloud's density where it is. Cells 2.4 times it hold every
// particle's nearest neighbour, on a lattice (whose spacing is 1.8 times
// that) too, and a clustered cloud is measured where it is dense without a
// pass over its mostly empty box.
double cellsFromTheSample(const std::vector<float>& positions, const std::vector<std::size_t>& sample, bool avx2)
{
    Members sampled;
    sampled.resize(sample.size());
    for (std::size_t s = 0; s < sample.size(); ++s)
        sampled.set(s, positions, sample[s]);
    const Run all{0, static_cast<std::uint32_t>(sample.size())};
    std::vector<double> nearest;
    for (std::size_t s = 0; s < sample.size(); s += sample.size() / guessingSampleSize)
    {
        Nearby nearby; // no close distances: closeLimit 0
        const std::size_t p = sample[s];
#if KY_SPACING_AVX2
        if (avx2)
            searchAvx2(sampled, &all, 1, positions[3 * p], positions[3 * p + 1], positions[3 * p + 2], nearby);
        else
#endif
            searchScalar(sampled, &all, 1, positions[3 * p], positions[3 * p + 1], positions[3 * p + 2], nearby);
        nearest.push_back(nearby.nearestSquared);
    }
    const auto middle = nearest.begin() + (nearest.size() - 1) / 2;
    std::nth_element(nearest.begin(), middle, nearest.end());
    return firstCellsPerRandomSpacing * std::sqrt(*middle) *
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
    CloseDistances close;
    std::vector<std::size_t> closeStart(sample.size() + 1);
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
        // Each searched particle's distinct neighbours within the radius:
        // the s-th one's are close[closeStart[s], closeStart[s + 1]).
        const auto search = [&](auto& cells, const std::vector<std::size_t>& particles, double radius,
                                double size) {
            std::size_t closeCount = 0;
            for (std::size_t s = 0; s < particles.size(); ++s)
            {
                closeStart[s] = closeCount;
                distances[s] = searchAround(cells, positions, particles[s], radius, size, avx2, close, closeCount);
            }
            closeStart[particles.size()] = closeCount;
        };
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
            estimate.particlesSampled = sample.size();
            estimate.particlesMeasured = static_cast<std::size_t>(
                std::count_if(distances.begin(), distances.end(), [](double d) { return std::isfinite(d); }));
            // Neighbours within a few spacings: a packed fluid has half a
            // dozen or more, a spray of droplets one or two. The search
            // found them when the reach is within a cell size; else the few
            // are searched again up to two cells away, or in cells as large
            // as the reach.
            const double reach = neighbourReach * estimate.medianNearestNeighbour;
            const double squaredReach = reach * reach;
            std::vector<std::size_t> searched(few.size());
            for (std::size_t i = 0; i < few.size(); ++i)
                searched[i] = sample[few[i]];
            if (reach < reachInCells * cellSize)
                std::visit([&](auto& cells) { search(cells, searched, reach, cellSize); }, neighbourhood);
            else
            {
                const double widerCell = reach * (1 + 1e-6);
                Neighbourhood wider = neighbourhoodOf(positions, searched, {}, low, box, widerCell, avx2);
                std::visit(
                    [&](auto& cells) {
                        cells.gather();
                        search(cells, searched, reach, widerCell);
                    },
                    wider);
            }
            std::vector<std::size_t> counts(few.size());
            for (std::size_t i = 0; i < few.size(); ++i)
                counts[i] = static_cast<std::size_t>(
                    std::count_if(close.data() + closeStart[i], close.data() + closeStart[i + 1],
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

} // namespace kyhost
