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
//
// The nodes of a disc are independent, so the inner loop runs four or eight
// columns at a time (SSE2, or AVX2 where the processor has it). Each lane
// does exactly the single-node operations in the same order, with no fused
// multiply-add, and the two tests become masks instead of branches: whether a
// node is inside and whether it is nearer are coin tosses to a branch
// predictor, and most of the scalar loop's time went to guessing them. A lane
// outside the disc adds +0 to its weight, which leaves every weight as it is
// (a weight is never -0: the grid starts at +0, and a sum is -0 only when both
// terms are), and offers NaN to the depth minimum, which then keeps the
// node's depth (minps returns its second operand when one is NaN), so both
// updates are one operation each; the nearer-depth test of an inside lane is
// minps's own "candidate < depth".
//
// A small disc's setup (finiteness, reciprocal, bounds) costs as much as its
// rows, so the driver hands particles over in batches (splatBatch): the
// setup runs on eight lanes at once with AVX2 (four with SSE2), then the
// discs are splatted one by one in input order, as weight sums round in the
// order they are added. A disc up to sixteen nodes a side, the common case,
// keeps its column terms in registers and walks its rows without a test.
// The setup also drops edge rows and columns of a range that lie wholly
// outside the disc (narrowRange): a range reaches up to a node past the rim,
// so these are common, and each costs a row or a step. With AVX2 the setup
// goes on to lay out the walk of a disc of one eight-column step on at most
// eight rows (nearly every disc of a real frame): where its step starts,
// which lanes it leaves alone and how many rows it takes, so the disc loop
// spends its instructions on the rows. Instructions, not memory, bound a
// frame's splat: one to two hundred per particle at about five a cycle.

#include "extension/ParticleSurfaceBuilder.h"
#include "surface/SplatKernels.h"
#include "surface/Sse2.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace
{
using ky::SplatDisc;
using ky::SplatRange;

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

// The nodes a disc may reach: floor((centre - radius) / cellSize) up to
// ceil((centre + radius) / cellSize) on each axis (the division is a product
// with the reciprocal), clipped to the grid. A negative radius (a particle
// behind the eye) keeps its sign here, as the bounds of the cap it came from,
// and gives an empty range.
SplatRange discRangeScalar(float centerX, float centerY, float radius, float inverseCellSize,
                           std::int32_t gridWidth, std::int32_t gridHeight)
{
    return {clipLowBound(std::floor((centerX - radius) * inverseCellSize), gridWidth - 1),
            clipHighBound(std::ceil((centerX + radius) * inverseCellSize), gridWidth - 1),
            clipLowBound(std::floor((centerY - radius) * inverseCellSize), gridHeight - 1),
            clipHighBound(std::ceil((centerY + radius) * inverseCellSize), gridHeight - 1)};
}

#if KY_HAS_SSE2
// cvttps for floats well inside int32's range (never NaN): WebAssembly's saturating conversion truncates the same way and gives
// the same integers there in one operation, where the SSE2 emulation of
// cvttps converts lane by lane through the C library.
[[gnu::always_inline]] inline __m128i truncateInRange(__m128 values)
{
#if defined(__wasm_simd128__)
    return __m128i(wasm_i32x4_trunc_sat_f32x4(v128_t(values)));
#else
    return _mm_cvttps_epi32(values);
#endif
}

// minps and maxps: the first operand where it is less (greater), else the
// second, so a NaN in either gives the second, which the kernel and the
// clipping rely on. WebAssembly's pseudo-minimum pmin(x, y) is
// y < x ? y : x, the same with the operands swapped (pmax likewise), in one
// operation, where emscripten's SSE2 header builds minps from a compare and a
// select.
[[gnu::always_inline]] inline __m128 minOfLanes(__m128 a, __m128 b)
{
#if defined(__wasm_simd128__)
    return __m128(wasm_f32x4_pmin(v128_t(b), v128_t(a)));
#else
    return _mm_min_ps(a, b);
#endif
}

[[gnu::always_inline]] inline __m128 maxOfLanes(__m128 a, __m128 b)
{
#if defined(__wasm_simd128__)
    return __m128(wasm_f32x4_pmax(v128_t(b), v128_t(a)));
#else
    return _mm_max_ps(a, b);
#endif
}

// Up to this many nodes a side, every node index and the index past the last
// are exact floats, which discRangeSse2 relies on.
constexpr std::int32_t maxSse2RangeSide = 1 << 24;

// discRangeScalar's bounds, bit for bit, with no branch: the floor and ceiling
// of a libm call, the double compares and the branches of the clipping cost
// more than the rest of a small splat.
//
// A high bound is taken negated, ceil(b) = -floor(-b), so that every lane
// takes a floor (negating a product is exact). Clipping comes first, in
// float, to [0, last + 1] for a low bound and [-last, 1] for a negated high
// bound: the floor commutes with clipping to whole numbers, and afterwards
// every value lies where the truncating conversion is exact. minps returns
// its second operand for a NaN, so a NaN bound becomes last + 1 (low) or
// -1 (high), the empty ranges clipLowBound and clipHighBound give it.
[[gnu::always_inline]] inline __m128i floorOfClipped(__m128 bounds, __m128 lower, __m128 upper)
{
    const __m128 clipped = maxOfLanes(minOfLanes(bounds, upper), lower);
    // Truncate, then step down where truncation went up (below zero).
    const __m128i truncated = truncateInRange(clipped);
    const __m128i roundedUp = _mm_castps_si128(_mm_cmplt_ps(clipped, _mm_cvtepi32_ps(truncated)));
    return _mm_add_epi32(truncated, roundedUp);
}

// discRangeScalar's range with the four bounds of one particle in one register.
[[gnu::always_inline]] inline SplatRange discRangeSse2(float centerX, float centerY, float radius,
                                                      float inverseCellSize, std::int32_t gridWidth,
                                                      std::int32_t gridHeight)
{
    const __m128 centers = _mm_setr_ps(centerX, centerY, centerX, centerY);
    const __m128 offsets = _mm_setr_ps(-radius, -radius, radius, radius);
    const __m128 scales = _mm_setr_ps(inverseCellSize, inverseCellSize, -inverseCellSize, -inverseCellSize);
    const __m128 bounds = _mm_mul_ps(_mm_add_ps(centers, offsets), scales);

    const float lastColumn = float(gridWidth - 1), lastRow = float(gridHeight - 1);
    const __m128 upper = _mm_setr_ps(lastColumn + 1.0f, lastRow + 1.0f, 1.0f, 1.0f);
    const __m128 lower = _mm_setr_ps(0.0f, 0.0f, -lastColumn, -lastRow);
    const __m128i floors = floorOfClipped(bounds, lower, upper);
    // Negate the high lanes back: (v ^ -1) - (-1) = -v.
    const __m128i highLanes = _mm_setr_epi32(0, 0, -1, -1);
    alignas(16) std::int32_t nodes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(nodes),
                    _mm_sub_epi32(_mm_xor_si128(floors, highLanes), highLanes));
    return {nodes[0], nodes[2], nodes[1], nodes[3]};
}
#endif

[[gnu::always_inline]] inline SplatRange discRange(float centerX, float centerY, float radius, float inverseCellSize,
                                                  std::int32_t gridWidth, std::int32_t gridHeight)
{
#if KY_HAS_SSE2
    if (gridWidth <= maxSse2RangeSide && gridHeight <= maxSse2RangeSide)
        return discRangeSse2(centerX, centerY, radius, inverseCellSize, gridWidth, gridHeight);
#endif
    return discRangeScalar(centerX, centerY, radius, inverseCellSize, gridWidth, gridHeight);
}

// Whether grid line `line` (a column or a row) lies wholly outside the disc:
// its squared distance from the centre, rounded as the kernel rounds a
// node's dx * dx (or dy * dy), already exceeds the squared radius, and adding
// the other axis's square (>= 0) can only round up, so the kernel would
// leave every node of it as it is. NaN compares false and the line stays, as
// its nodes would.
bool lineOutsideDisc(std::int32_t line, float cellSize, float center, float radiusSquared)
{
    const float distance = float(line) * cellSize - center;
    return distance * distance > radiusSquared;
}

// The bounds reach up to a node past the rim on each side, so the first and
// last row and column of a range often hold no node of the disc: they would
// cost a row or a step each and a branch the predictor guesses wrong. Drops
// them when they lie wholly outside. The range may become empty.
void narrowRange(const SplatDisc& disc, SplatRange& range)
{
    range.iLow += lineOutsideDisc(range.iLow, disc.cellSize, disc.centerX, disc.radiusSquared) ? 1 : 0;
    range.iHigh -= lineOutsideDisc(range.iHigh, disc.cellSize, disc.centerX, disc.radiusSquared) ? 1 : 0;
    range.jLow += lineOutsideDisc(range.jLow, disc.cellSize, disc.centerY, disc.radiusSquared) ? 1 : 0;
    range.jHigh -= lineOutsideDisc(range.jHigh, disc.cellSize, disc.centerY, disc.radiusSquared) ? 1 : 0;
}

// The disc and the node range of a particle; false when it leaves nothing:
// when it exploded to non-finite values, or its disc has no area (then the
// reciprocal is infinite), rather than NaN weights or unbounded loops, and
// when its range is empty. x - x is 0 for a finite x and NaN for an infinite
// or NaN one, so one compare checks all five values.
[[gnu::always_inline]] inline bool prepareSplat(const ParticleSurfaceBuilder& builder, float centerX, float centerY,
                                               float depth, float radius, float depthOffset, SplatDisc& disc,
                                               SplatRange& range)
{
    const float radiusSquared = radius * radius;
    const float inverseRadiusSquared = 1.0f / radiusSquared;
    const float finiteTest = ((centerX - centerX) + (centerY - centerY)) + ((depth - depth) + (radius - radius)) +
                             (inverseRadiusSquared - inverseRadiusSquared);
    if (!(finiteTest == 0.0f))
        return false;
    range = discRange(centerX, centerY, radius, builder.inverseCellSize, builder.gridWidth, builder.gridHeight);
    disc = {builder.cellSize, centerX, centerY, radiusSquared, inverseRadiusSquared, depth, depthOffset};
    if (range.iLow > range.iHigh || range.jLow > range.jHigh)
        return false;
    narrowRange(disc, range);
    return range.iLow <= range.iHigh && range.jLow <= range.jHigh;
}

// A row whose squared distance from the centre already exceeds the squared
// radius holds no node of the disc: adding a node's dx * dx >= 0 can only
// round up. A NaN compares false and the row is visited, as each node would be.
bool rowMissesDisc(float dySquared, const SplatDisc& disc)
{
    return dySquared > disc.radiusSquared;
}

float rowDySquared(std::int32_t j, const SplatDisc& disc)
{
    const float dy = float(j) * disc.cellSize - disc.centerY;
    return dy * dy;
}

void splatDiscScalar(const SplatDisc& disc, const SplatRange& range, float* weightGrid, float* depthGrid,
                     std::int32_t rowLength)
{
    for (std::int32_t j = range.jLow; j <= range.jHigh; ++j)
    {
        const float dySquared = rowDySquared(j, disc);
        if (rowMissesDisc(dySquared, disc))
            continue;
        float* weightRow = weightGrid + std::size_t(j) * std::size_t(rowLength);
        float* depthRow = depthGrid + std::size_t(j) * std::size_t(rowLength);
        for (std::int32_t i = range.iLow; i <= range.iHigh; ++i)
        {
            const float dx = float(i) * disc.cellSize - disc.centerX;
            const float distanceSquared = dx * dx + dySquared;
            if (distanceSquared > disc.radiusSquared)
                continue;
            const float weight = 1.0f - distanceSquared * disc.inverseRadiusSquared;
            weightRow[i] += weight;
            const float candidate = disc.depth - disc.depthOffset * weight;
            if (candidate < depthRow[i])
                depthRow[i] = candidate;
        }
    }
}

#if KY_HAS_SSE2
// The SIMD kernels share one walk: the columns are cut into steps of `lanes`
// columns, which always lie in the row (a step that would pass the row's end
// is moved back to end at its last node, and lanes outside the wanted columns
// write back what they read, like lanes outside the disc). The column terms
// of a block of steps are computed once and reused on every row of the disc.
constexpr std::int32_t stepsPerBlock = 8;

// The first column of the step that starts at i, and the next i. Written so
// that no index passes iHigh + 1 or the row's length: a grid may be nearly
// 2^31 nodes wide.
std::int32_t stepStart(std::int32_t i, std::int32_t lanes, std::int32_t rowLength)
{
    return i <= rowLength - lanes ? i : rowLength - lanes;
}

std::int32_t nextStep(std::int32_t i, std::int32_t lanes, std::int32_t iHigh)
{
    return iHigh - i < lanes ? iHigh + 1 : i + lanes;
}

// Discs up to sixteen nodes a side keep their column terms in registers: up
// to 16 / lanes steps per row. The steps a small disc takes, or 0 for a
// larger one (a chain of compares once the loop is unrolled).
template <std::int32_t lanes>
std::int32_t smallDiscSteps(const SplatRange& range)
{
    if (range.jHigh - range.jLow >= 16)
        return 0;
    const std::int32_t span = range.iHigh - range.iLow;
    for (std::int32_t steps = 1; steps <= 16 / lanes; ++steps)
        if (span < steps * lanes)
            return steps;
    return 0;
}

// The SSE2 kernel's values of one disc, in four lanes each.
struct Sse2Disc
{
    __m128 radiusSquared, inverseRadiusSquared, one, depth, depthOffset;
};

[[gnu::always_inline]] inline Sse2Disc wideDiscSse2(const SplatDisc& disc)
{
    return {_mm_set1_ps(disc.radiusSquared), _mm_set1_ps(disc.inverseRadiusSquared), _mm_set1_ps(1.0f),
            _mm_set1_ps(disc.depth), _mm_set1_ps(disc.depthOffset)};
}

[[gnu::always_inline]] inline void splatStepSse2(const Sse2Disc& disc, __m128 dxSquared, __m128 unwanted,
                                                __m128 dySquared, float* weights, float* depths)
{
    const __m128 distanceSquared = _mm_add_ps(dxSquared, dySquared);
    const __m128 outside = _mm_or_ps(_mm_cmpgt_ps(distanceSquared, disc.radiusSquared), unwanted);
    const __m128 weight = _mm_sub_ps(disc.one, _mm_mul_ps(distanceSquared, disc.inverseRadiusSquared));
    _mm_storeu_ps(weights, _mm_add_ps(_mm_loadu_ps(weights), _mm_andnot_ps(outside, weight)));
    const __m128 candidate = _mm_sub_ps(disc.depth, _mm_mul_ps(disc.depthOffset, weight));
    _mm_storeu_ps(depths, minOfLanes(_mm_or_ps(candidate, outside), _mm_loadu_ps(depths)));
}

// The step that starts at i: its first column, the lanes in i..iHigh (lanes
// before i belong to the previous step) and the column terms.
[[gnu::always_inline]] inline std::int32_t columnStepSse2(const SplatDisc& disc, std::int32_t i, std::int32_t iHigh,
                                                         std::int32_t rowLength, __m128& unwanted, __m128& dxSquared)
{
    const std::int32_t start = stepStart(i, 4, rowLength);
    const __m128i columns = _mm_add_epi32(_mm_set1_epi32(start), _mm_setr_epi32(0, 1, 2, 3));
    unwanted = _mm_castsi128_ps(
        _mm_or_si128(_mm_cmplt_epi32(columns, _mm_set1_epi32(i)), _mm_cmpgt_epi32(columns, _mm_set1_epi32(iHigh))));
    const __m128 dx = _mm_sub_ps(_mm_mul_ps(_mm_cvtepi32_ps(columns), _mm_set1_ps(disc.cellSize)),
                                 _mm_set1_ps(disc.centerX));
    dxSquared = _mm_mul_ps(dx, dx);
    return start;
}

// A non-empty small disc (see smallDiscSteps) of stepCount steps.
template <std::int32_t stepCount>
[[gnu::always_inline]] inline void splatSmallDiscSse2(const SplatDisc& disc, const SplatRange& range,
                                                     float* weightGrid, float* depthGrid, std::int32_t rowLength)
{
    const Sse2Disc wide = wideDiscSse2(disc);
    std::int32_t start[stepCount];
    __m128 unwanted[stepCount], dxSquared[stepCount];
    for (std::int32_t k = 0, i = range.iLow; k < stepCount; ++k, i = nextStep(i, 4, range.iHigh))
        start[k] = columnStepSse2(disc, i, range.iHigh, rowLength, unwanted[k], dxSquared[k]);

    // The rows' terms, four rows at once, each as rowDySquared rounds it.
    const std::int32_t rowCount = range.jHigh - range.jLow + 1;
    alignas(16) float dySquared[16];
    for (std::int32_t firstRow = 0; firstRow < rowCount; firstRow += 4)
    {
        const __m128i rows = _mm_add_epi32(_mm_set1_epi32(range.jLow + firstRow), _mm_setr_epi32(0, 1, 2, 3));
        const __m128 dy = _mm_sub_ps(_mm_mul_ps(_mm_cvtepi32_ps(rows), _mm_set1_ps(disc.cellSize)),
                                     _mm_set1_ps(disc.centerY));
        _mm_store_ps(dySquared + firstRow, _mm_mul_ps(dy, dy));
    }

    // No row test: the range was narrowed, so a row missing the disc is rare,
    // and its nodes, all outside, would be written back as they are.
    std::size_t row = std::size_t(range.jLow) * std::size_t(rowLength);
    for (std::int32_t r = 0; r < rowCount; ++r, row += std::size_t(rowLength))
    {
        const __m128 dySquaredLanes = _mm_set1_ps(dySquared[r]);
        for (std::int32_t k = 0; k < stepCount; ++k)
            splatStepSse2(wide, dxSquared[k], unwanted[k], dySquaredLanes, weightGrid + row + start[k],
                          depthGrid + row + start[k]);
    }
}

// Any other non-empty range: blocks of steps.
void splatWideDiscSse2(const SplatDisc& disc, const SplatRange& range, float* weightGrid, float* depthGrid,
                       std::int32_t rowLength)
{
    const Sse2Disc wide = wideDiscSse2(disc);
    struct Step
    {
        std::int32_t start;
        __m128 unwanted;  // lanes whose node this step leaves alone
        __m128 dxSquared; // (column * cellSize - centerX)^2
    };
    Step steps[stepsPerBlock];
    std::int32_t i = range.iLow;
    while (i <= range.iHigh)
    {
        std::int32_t stepCount = 0;
        for (; stepCount < stepsPerBlock && i <= range.iHigh; ++stepCount, i = nextStep(i, 4, range.iHigh))
        {
            Step& step = steps[stepCount];
            step.start = columnStepSse2(disc, i, range.iHigh, rowLength, step.unwanted, step.dxSquared);
        }
        for (std::int32_t j = range.jLow; j <= range.jHigh; ++j)
        {
            const float dySquared = rowDySquared(j, disc);
            if (rowMissesDisc(dySquared, disc))
                continue;
            const __m128 dySquaredLanes = _mm_set1_ps(dySquared);
            const std::size_t row = std::size_t(j) * std::size_t(rowLength);
            for (std::int32_t k = 0; k < stepCount; ++k)
                splatStepSse2(wide, steps[k].dxSquared, steps[k].unwanted, dySquaredLanes,
                              weightGrid + row + steps[k].start, depthGrid + row + steps[k].start);
        }
    }
}

// A non-empty range.
[[gnu::always_inline]] inline void splatNonEmptyDiscSse2(const SplatDisc& disc, const SplatRange& range,
                                                        float* weightGrid, float* depthGrid, std::int32_t rowLength)
{
    switch (smallDiscSteps<4>(range))
    {
    case 1:
        splatSmallDiscSse2<1>(disc, range, weightGrid, depthGrid, rowLength);
        return;
    case 2:
        splatSmallDiscSse2<2>(disc, range, weightGrid, depthGrid, rowLength);
        return;
    case 3:
        splatSmallDiscSse2<3>(disc, range, weightGrid, depthGrid, rowLength);
        return;
    case 4:
        splatSmallDiscSse2<4>(disc, range, weightGrid, depthGrid, rowLength);
        return;
    default:
        splatWideDiscSse2(disc, range, weightGrid, depthGrid, rowLength);
        return;
    }
}

void splatDiscSse2(const SplatDisc& disc, const SplatRange& range, float* weightGrid, float* depthGrid,
                   std::int32_t rowLength)
{
    if (range.iLow <= range.iHigh && range.jLow <= range.jHigh)
        splatNonEmptyDiscSse2(disc, range, weightGrid, depthGrid, rowLength);
}

// What the setup gives a batch of particles, beyond what they bring.
struct PreparedBatch
{
    alignas(32) float radiusSquared[ky::projectedBatchSize];
    alignas(32) float inverseRadiusSquared[ky::projectedBatchSize];
    alignas(32) std::int32_t iLow[ky::projectedBatchSize];
    alignas(32) std::int32_t iHigh[ky::projectedBatchSize];
    alignas(32) std::int32_t jLow[ky::projectedBatchSize];
    alignas(32) std::int32_t jHigh[ky::projectedBatchSize];
    // The AVX2 setup's walk of a disc that takes one step of eight columns
    // on at most eight rows: the step's first node in its first row, that
    // node's column and row as floats (exact: the grid is at most
    // maxSse2RangeSide nodes a side), where the masks of the lanes before
    // iLow and after iHigh start in unwantedLaneTable, and the rows.
    alignas(32) std::int32_t stepNode[ky::projectedBatchSize];
    alignas(32) float stepColumn[ky::projectedBatchSize];
    alignas(32) float stepRow[ky::projectedBatchSize];
    alignas(32) std::int32_t lanesBeforeRange[ky::projectedBatchSize];
    alignas(32) std::int32_t lanesAfterRange[ky::projectedBatchSize];
    alignas(32) std::int32_t rowCount[ky::projectedBatchSize];
};

// Lanes k below `low` or above `high` (0 <= low, high <= 7) of a step: all
// ones in the eight entries from 8 - low, or from 15 - high.
constexpr std::int32_t unwantedLaneTable[24] = {-1, -1, -1, -1, -1, -1, -1, -1, 0,  0,  0,  0,
                                                0,  0,  0,  0,  -1, -1, -1, -1, -1, -1, -1, -1};

[[gnu::always_inline]] inline __m128 zeroWhenFinite(__m128 v)
{
    return _mm_sub_ps(v, v);
}

// lineOutsideDisc four lanes wide: all ones where the line lies outside.
[[gnu::always_inline]] inline __m128i linesOutsideDiscFour(__m128i lines, __m128 cellSize, __m128 center,
                                                           __m128 radiusSquared)
{
    const __m128 distance = _mm_sub_ps(_mm_mul_ps(_mm_cvtepi32_ps(lines), cellSize), center);
    return _mm_castps_si128(_mm_cmpgt_ps(_mm_mul_ps(distance, distance), radiusSquared));
}

// prepareSplat for particles first..first+3 of a batch, one per lane, each
// lane with its operations (so its bits), for grids up to maxSse2RangeSide
// nodes a side (discRangeSse2's lanes, then narrowRange's). Returns a bit
// per particle that is finite and whose range is not empty.
[[gnu::always_inline]] inline int prepareFour(const ParticleSurfaceBuilder& builder, const ky::ProjectedBatch& batch,
                                              std::int32_t first, PreparedBatch& prepared)
{
    const __m128 centerX = _mm_load_ps(batch.centerX + first), centerY = _mm_load_ps(batch.centerY + first);
    const __m128 depth = _mm_load_ps(batch.depth + first), radius = _mm_load_ps(batch.radius + first);
    const __m128 radiusSquared = _mm_mul_ps(radius, radius);
    const __m128 inverseRadiusSquared = _mm_div_ps(_mm_set1_ps(1.0f), radiusSquared);
    _mm_store_ps(prepared.radiusSquared + first, radiusSquared);
    _mm_store_ps(prepared.inverseRadiusSquared + first, inverseRadiusSquared);
    const __m128 finiteTest =
        _mm_add_ps(_mm_add_ps(_mm_add_ps(zeroWhenFinite(centerX), zeroWhenFinite(centerY)),
                              _mm_add_ps(zeroWhenFinite(depth), zeroWhenFinite(radius))),
                   zeroWhenFinite(inverseRadiusSquared));
    const int finite = _mm_movemask_ps(_mm_cmpeq_ps(finiteTest, _mm_setzero_ps()));

    const __m128 negatedRadius = _mm_xor_ps(radius, _mm_set1_ps(-0.0f));
    const __m128 scale = _mm_set1_ps(builder.inverseCellSize);
    const __m128 negatedScale = _mm_set1_ps(-builder.inverseCellSize);
    const float lastColumn = float(builder.gridWidth - 1), lastRow = float(builder.gridHeight - 1);
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    const __m128i iLowBound = floorOfClipped(_mm_mul_ps(_mm_add_ps(centerX, negatedRadius), scale), zero,
                                             _mm_set1_ps(lastColumn + 1.0f));
    const __m128i jLowBound = floorOfClipped(_mm_mul_ps(_mm_add_ps(centerY, negatedRadius), scale), zero,
                                             _mm_set1_ps(lastRow + 1.0f));
    const __m128i iHighBound = _mm_sub_epi32(
        _mm_setzero_si128(),
        floorOfClipped(_mm_mul_ps(_mm_add_ps(centerX, radius), negatedScale), _mm_set1_ps(-lastColumn), one));
    const __m128i jHighBound = _mm_sub_epi32(
        _mm_setzero_si128(),
        floorOfClipped(_mm_mul_ps(_mm_add_ps(centerY, radius), negatedScale), _mm_set1_ps(-lastRow), one));

    // A range that is already empty stays empty whatever its edges do.
    const __m128 cellSize = _mm_set1_ps(builder.cellSize);
    const __m128i iLow = _mm_sub_epi32(iLowBound, linesOutsideDiscFour(iLowBound, cellSize, centerX, radiusSquared));
    const __m128i iHigh = _mm_add_epi32(iHighBound, linesOutsideDiscFour(iHighBound, cellSize, centerX, radiusSquared));
    const __m128i jLow = _mm_sub_epi32(jLowBound, linesOutsideDiscFour(jLowBound, cellSize, centerY, radiusSquared));
    const __m128i jHigh = _mm_add_epi32(jHighBound, linesOutsideDiscFour(jHighBound, cellSize, centerY, radiusSquared));
    _mm_store_si128(reinterpret_cast<__m128i*>(prepared.iLow + first), iLow);
    _mm_store_si128(reinterpret_cast<__m128i*>(prepared.iHigh + first), iHigh);
    _mm_store_si128(reinterpret_cast<__m128i*>(prepared.jLow + first), jLow);
    _mm_store_si128(reinterpret_cast<__m128i*>(prepared.jHigh + first), jHigh);
    const int empty = _mm_movemask_ps(
        _mm_castsi128_ps(_mm_or_si128(_mm_cmpgt_epi32(iLow, iHigh), _mm_cmpgt_epi32(jLow, jHigh))));
    return finite & ~empty & 0xf;
}

// A batch with the SSE2 kernel (processors without AVX2, and the 32-bit and
// other SSE2 builds): the setup of four particles at a time, then their discs
// one by one in input order.
void splatBatchSse2(ParticleSurfaceBuilder& builder, const ky::ProjectedBatch& batch, std::int32_t count,
                    float depthOffset, SplatRange& reached)
{
    PreparedBatch prepared;
    for (std::int32_t first = 0; first < count; first += 4)
    {
        const int lanesInBatch = count - first >= 4 ? 0xf : (1 << (count - first)) - 1;
        const int lanes = prepareFour(builder, batch, first, prepared) & int(batch.kept >> first) & lanesInBatch;
        for (std::int32_t k = first; k < first + 4; ++k)
        {
            if (!(lanes & (1 << (k - first))))
                continue;
            const SplatDisc disc{builder.cellSize,
                                 batch.centerX[k],
                                 batch.centerY[k],
                                 prepared.radiusSquared[k],
                                 prepared.inverseRadiusSquared[k],
                                 batch.depth[k],
                                 depthOffset};
            const SplatRange range{prepared.iLow[k], prepared.iHigh[k], prepared.jLow[k], prepared.jHigh[k]};
            ky::widenReached(reached, range);
            splatNonEmptyDiscSse2(disc, range, builder.weightGrid.first, builder.depthGrid.first, builder.gridWidth);
        }
    }
}
#endif

#if KY_SPLAT_AVX2
// The SSE2 kernel eight columns wide. A disc up to sixteen nodes a side (up
// to about 7 cells of radius) takes one or two steps per row and keeps its
// column terms in registers; larger discs go through blocks of steps.
struct Avx2Disc
{
    __m256 radiusSquared, inverseRadiusSquared, one, depth, depthOffset;
};

__attribute__((target("avx2"), always_inline)) inline void splatStepAvx2(const Avx2Disc& disc, __m256 dxSquared,
                                                                         __m256 unwanted, __m256 dySquared,
                                                                         float* weights, float* depths)
{
    const __m256 distanceSquared = _mm256_add_ps(dxSquared, dySquared);
    const __m256 outside = _mm256_or_ps(_mm256_cmp_ps(distanceSquared, disc.radiusSquared, _CMP_GT_OQ), unwanted);
    const __m256 weight = _mm256_sub_ps(disc.one, _mm256_mul_ps(distanceSquared, disc.inverseRadiusSquared));
    _mm256_storeu_ps(weights, _mm256_add_ps(_mm256_loadu_ps(weights), _mm256_andnot_ps(outside, weight)));
    const __m256 candidate = _mm256_sub_ps(disc.depth, _mm256_mul_ps(disc.depthOffset, weight));
    _mm256_storeu_ps(depths, _mm256_min_ps(_mm256_or_ps(candidate, outside), _mm256_loadu_ps(depths)));
}

// The step that starts at i: its first column, the lanes in i..iHigh (lanes
// before i belong to the previous step) and the column terms.
__attribute__((target("avx2"), always_inline)) inline std::int32_t
columnStepAvx2(const SplatDisc& disc, std::int32_t i, std::int32_t iHigh, std::int32_t rowLength, __m256& unwanted,
               __m256& dxSquared)
{
    const std::int32_t start = stepStart(i, 8, rowLength);
    const __m256i columns = _mm256_add_epi32(_mm256_set1_epi32(start), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    unwanted = _mm256_castsi256_ps(_mm256_or_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(i), columns),
                                                   _mm256_cmpgt_epi32(columns, _mm256_set1_epi32(iHigh))));
    const __m256 dx = _mm256_sub_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(columns), _mm256_set1_ps(disc.cellSize)),
                                    _mm256_set1_ps(disc.centerX));
    dxSquared = _mm256_mul_ps(dx, dx);
    return start;
}

__attribute__((target("avx2"), always_inline)) inline Avx2Disc wideDisc(const SplatDisc& disc)
{
    return {_mm256_set1_ps(disc.radiusSquared), _mm256_set1_ps(disc.inverseRadiusSquared), _mm256_set1_ps(1.0f),
            _mm256_set1_ps(disc.depth), _mm256_set1_ps(disc.depthOffset)};
}

// A non-empty small disc (see smallDiscSteps) of stepCount steps.
template <std::int32_t stepCount>
__attribute__((target("avx2"), always_inline)) inline void splatSmallDiscAvx2(const SplatDisc& disc,
                                                                              const SplatRange& range,
                                                                              float* weightGrid, float* depthGrid,
                                                                              std::int32_t rowLength)
{
    const Avx2Disc wide = wideDisc(disc);
    std::int32_t start[stepCount];
    __m256 unwanted[stepCount], dxSquared[stepCount];
    for (std::int32_t k = 0, i = range.iLow; k < stepCount; ++k, i = nextStep(i, 8, range.iHigh))
        start[k] = columnStepAvx2(disc, i, range.iHigh, rowLength, unwanted[k], dxSquared[k]);

    // The rows' terms, eight rows at once, each as rowDySquared rounds it.
    const std::int32_t rowCount = range.jHigh - range.jLow + 1;
    alignas(32) float dySquared[16];
    for (std::int32_t firstRow = 0; firstRow < rowCount; firstRow += 8)
    {
        const __m256i rows = _mm256_add_epi32(_mm256_set1_epi32(range.jLow + firstRow),
                                              _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        const __m256 dy = _mm256_sub_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(rows), _mm256_set1_ps(disc.cellSize)),
                                        _mm256_set1_ps(disc.centerY));
        _mm256_store_ps(dySquared + firstRow, _mm256_mul_ps(dy, dy));
    }

    // No row test: the range was narrowed, so a row missing the disc is rare,
    // and its nodes, all outside, would be written back as they are.
    std::size_t row = std::size_t(range.jLow) * std::size_t(rowLength);
    for (std::int32_t r = 0; r < rowCount; ++r, row += std::size_t(rowLength))
    {
        const __m256 dySquaredLanes = _mm256_broadcast_ss(&dySquared[r]);
        for (std::int32_t k = 0; k < stepCount; ++k)
            splatStepAvx2(wide, dxSquared[k], unwanted[k], dySquaredLanes, weightGrid + row + start[k],
                          depthGrid + row + start[k]);
    }
}

// Any other non-empty range: blocks of steps.
__attribute__((target("avx2"))) void splatWideDiscAvx2(const SplatDisc& disc, const SplatRange& range,
                                                       float* weightGrid, float* depthGrid, std::int32_t rowLength)
{
    const Avx2Disc wide = wideDisc(disc);
    struct Step
    {
        std::int32_t start;
        __m256 unwanted;
        __m256 dxSquared;
    };
    Step steps[stepsPerBlock];
    std::int32_t i = range.iLow;
    while (i <= range.iHigh)
    {
        std::int32_t stepCount = 0;
        for (; stepCount < stepsPerBlock && i <= range.iHigh; ++stepCount, i = nextStep(i, 8, range.iHigh))
        {
            Step& step = steps[stepCount];
            step.start = columnStepAvx2(disc, i, range.iHigh, rowLength, step.unwanted, step.dxSquared);
        }
        for (std::int32_t j = range.jLow; j <= range.jHigh; ++j)
        {
            const float dySquared = rowDySquared(j, disc);
            if (rowMissesDisc(dySquared, disc))
                continue;
            const __m256 dySquaredLanes = _mm256_set1_ps(dySquared);
            const std::size_t row = std::size_t(j) * std::size_t(rowLength);
            for (std::int32_t k = 0; k < stepCount; ++k)
                splatStepAvx2(wide, steps[k].dxSquared, steps[k].unwanted, dySquaredLanes,
                              weightGrid + row + steps[k].start, depthGrid + row + steps[k].start);
        }
    }
}

// A non-empty range.
__attribute__((target("avx2"), always_inline)) inline void splatNonEmptyDiscAvx2(const SplatDisc& disc,
                                                                                 const SplatRange& range,
                                                                                 float* weightGrid, float* depthGrid,
                                                                                 std::int32_t rowLength)
{
    switch (smallDiscSteps<8>(range))
    {
    case 1:
        splatSmallDiscAvx2<1>(disc, range, weightGrid, depthGrid, rowLength);
        return;
    case 2:
        splatSmallDiscAvx2<2>(disc, range, weightGrid, depthGrid, rowLength);
        return;
    default:
        splatWideDiscAvx2(disc, range, weightGrid, depthGrid, rowLength);
        return;
    }
}

__attribute__((target("avx2"))) void splatDiscAvx2(const SplatDisc& disc, const SplatRange& range,
                                                   float* weightGrid, float* depthGrid, std::int32_t rowLength)
{
    if (range.iLow <= range.iHigh && range.jLow <= range.jHigh)
        splatNonEmptyDiscAvx2(disc, range, weightGrid, depthGrid, rowLength);
}

// A whole particle with the AVX2 kernel: the common case, compiled as one
// function so that the disc stays in registers from the setup to the rows.
__attribute__((target("avx2"))) bool splatParticleAvx2(ParticleSurfaceBuilder& builder, float centerX,
                                                       float centerY, float depth, float radius, float depthOffset,
                                                       SplatRange& range)
{
    SplatDisc disc;
    if (!prepareSplat(builder, centerX, centerY, depth, radius, depthOffset, disc, range))
        return false;
    splatNonEmptyDiscAvx2(disc, range, builder.weightGrid.first, builder.depthGrid.first, builder.gridWidth);
    return true;
}

// floorOfClipped eight lanes wide.
__attribute__((target("avx2"), always_inline)) inline __m256i floorOfClippedEight(__m256 bounds, __m256 lower,
                                                                                  __m256 upper)
{
    const __m256 clipped = _mm256_max_ps(_mm256_min_ps(bounds, upper), lower);
    const __m256i truncated = _mm256_cvttps_epi32(clipped);
    const __m256i roundedUp = _mm256_castps_si256(_mm256_cmp_ps(clipped, _mm256_cvtepi32_ps(truncated), _CMP_LT_OQ));
    return _mm256_add_epi32(truncated, roundedUp);
}

// lineOutsideDisc eight lanes wide: all ones where the line lies outside.
__attribute__((target("avx2"), always_inline)) inline __m256i linesOutsideDisc(__m256i lines, __m256 cellSize,
                                                                               __m256 center, __m256 radiusSquared)
{
    const __m256 distance = _mm256_sub_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(lines), cellSize), center);
    return _mm256_castps_si256(_mm256_cmp_ps(_mm256_mul_ps(distance, distance), radiusSquared, _CMP_GT_OQ));
}

__attribute__((target("avx2"), always_inline)) inline __m256 zeroWhenFinite(__m256 v)
{
    return _mm256_sub_ps(v, v);
}

// prepareSplat for particles first..first+7 of a batch, one per lane, each
// lane with its operations (so its bits), for grids up to maxSse2RangeSide
// nodes a side: one division and one finiteness compare for all eight, and
// each bound of the eight in one register (discRangeSse2's lanes, then
// narrowRange's). Returns a bit per particle that is finite and whose range
// is not empty.
__attribute__((target("avx2"), always_inline)) inline int prepareEight(const ParticleSurfaceBuilder& builder,
                                                                       const ky::ProjectedBatch& batch,
                                                                       std::int32_t first, PreparedBatch& prepared,
                                                                       int& oneStep)
{
    const __m256 centerX = _mm256_load_ps(batch.centerX + first), centerY = _mm256_load_ps(batch.centerY + first);
    const __m256 depth = _mm256_load_ps(batch.depth + first), radius = _mm256_load_ps(batch.radius + first);
    const __m256 radiusSquared = _mm256_mul_ps(radius, radius);
    const __m256 inverseRadiusSquared = _mm256_div_ps(_mm256_set1_ps(1.0f), radiusSquared);
    _mm256_store_ps(prepared.radiusSquared + first, radiusSquared);
    _mm256_store_ps(prepared.inverseRadiusSquared + first, inverseRadiusSquared);
    const __m256 finiteTest =
        _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(zeroWhenFinite(centerX), zeroWhenFinite(centerY)),
                                    _mm256_add_ps(zeroWhenFinite(depth), zeroWhenFinite(radius))),
                      zeroWhenFinite(inverseRadiusSquared));
    const int finite = _mm256_movemask_ps(_mm256_cmp_ps(finiteTest, _mm256_setzero_ps(), _CMP_EQ_OQ));

    const __m256 negatedRadius = _mm256_xor_ps(radius, _mm256_set1_ps(-0.0f));
    const __m256 scale = _mm256_set1_ps(builder.inverseCellSize);
    const __m256 negatedScale = _mm256_set1_ps(-builder.inverseCellSize);
    const float lastColumn = float(builder.gridWidth - 1), lastRow = float(builder.gridHeight - 1);
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
    const __m256i iLowBound = floorOfClippedEight(_mm256_mul_ps(_mm256_add_ps(centerX, negatedRadius), scale), zero,
                                                  _mm256_set1_ps(lastColumn + 1.0f));
    const __m256i jLowBound = floorOfClippedEight(_mm256_mul_ps(_mm256_add_ps(centerY, negatedRadius), scale), zero,
                                                  _mm256_set1_ps(lastRow + 1.0f));
    const __m256i iHighBound =
        _mm256_sub_epi32(_mm256_setzero_si256(),
                         floorOfClippedEight(_mm256_mul_ps(_mm256_add_ps(centerX, radius), negatedScale),
                                             _mm256_set1_ps(-lastColumn), one));
    const __m256i jHighBound =
        _mm256_sub_epi32(_mm256_setzero_si256(),
                         floorOfClippedEight(_mm256_mul_ps(_mm256_add_ps(centerY, radius), negatedScale),
                                             _mm256_set1_ps(-lastRow), one));

    // A range that is already empty stays empty whatever its edges do.
    const __m256 cellSize = _mm256_set1_ps(builder.cellSize);
    const __m256i iLow = _mm256_sub_epi32(iLowBound, linesOutsideDisc(iLowBound, cellSize, centerX, radiusSquared));
    const __m256i iHigh = _mm256_add_epi32(iHighBound, linesOutsideDisc(iHighBound, cellSize, centerX, radiusSquared));
    const __m256i jLow = _mm256_sub_epi32(jLowBound, linesOutsideDisc(jLowBound, cellSize, centerY, radiusSquared));
    const __m256i jHigh = _mm256_add_epi32(jHighBound, linesOutsideDisc(jHighBound, cellSize, centerY, radiusSquared));
    _mm256_store_si256(reinterpret_cast<__m256i*>(prepared.iLow + first), iLow);
    _mm256_store_si256(reinterpret_cast<__m256i*>(prepared.iHigh + first), iHigh);
    _mm256_store_si256(reinterpret_cast<__m256i*>(prepared.jLow + first), jLow);
    _mm256_store_si256(reinterpret_cast<__m256i*>(prepared.jHigh + first), jHigh);
    const int empty = _mm256_movemask_ps(
        _mm256_castsi256_ps(_mm256_or_si256(_mm256_cmpgt_epi32(iLow, iHigh), _mm256_cmpgt_epi32(jLow, jHigh))));

    // Where a disc of one step per row starts (stepStart: the step ends at
    // the row's last node at the latest). The node index wraps for an empty
    // range, which never takes this path.
    const __m256i stepColumn = _mm256_min_epi32(iLow, _mm256_set1_epi32(builder.gridWidth - 8));
    _mm256_store_si256(reinterpret_cast<__m256i*>(prepared.stepNode + first),
                       _mm256_add_epi32(_mm256_mullo_epi32(jLow, _mm256_set1_epi32(builder.gridWidth)), stepColumn));
    _mm256_store_ps(prepared.stepColumn + first, _mm256_cvtepi32_ps(stepColumn));
    _mm256_store_ps(prepared.stepRow + first, _mm256_cvtepi32_ps(jLow));
    _mm256_store_si256(reinterpret_cast<__m256i*>(prepared.lanesBeforeRange + first),
                       _mm256_sub_epi32(_mm256_add_epi32(stepColumn, _mm256_set1_epi32(8)), iLow));
    _mm256_store_si256(reinterpret_cast<__m256i*>(prepared.lanesAfterRange + first),
                       _mm256_sub_epi32(_mm256_add_epi32(stepColumn, _mm256_set1_epi32(15)), iHigh));
    _mm256_store_si256(reinterpret_cast<__m256i*>(prepared.rowCount + first),
                       _mm256_sub_epi32(jHigh, _mm256_sub_epi32(jLow, _mm256_set1_epi32(1))));
    const __m256i seven = _mm256_set1_epi32(7);
    oneStep = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_andnot_si256(
        _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_sub_epi32(iHigh, iLow), seven),
                        _mm256_cmpgt_epi32(_mm256_sub_epi32(jHigh, jLow), seven)),
        _mm256_set1_epi32(-1))));
    return finite & ~empty;
}

// The bounds of the lanes set in `lanes`, the others left as `current`.
__attribute__((target("avx2"), always_inline)) inline __m256i boundsOfLanes(__m256i current, const std::int32_t* bounds,
                                                                            __m256i lanes)
{
    return _mm256_blendv_epi8(current, _mm256_load_si256(reinterpret_cast<const __m256i*>(bounds)), lanes);
}

// What every disc of one step per row shares: the cell size, depthOffset
// and 1 in eight lanes, the lanes' numbers as floats and the row length.
struct OneStepWalk
{
    __m256 cellSize, depthOffset, one, laneNumbers;
    std::size_t rowLength;
};

// Particle k of a batch whose disc takes one step of eight columns on at
// most eight rows (splatSmallDiscAvx2<1> with the setup's values): its
// column terms and its rows' terms once, then a step per row.
__attribute__((target("avx2"), always_inline)) inline void splatOneStepDiscAvx2(const OneStepWalk& walk,
                                                                                const ky::ProjectedBatch& batch,
                                                                                const PreparedBatch& prepared,
                                                                                std::int32_t k, float* weightGrid,
                                                                                float* depthGrid)
{
    const Avx2Disc disc{_mm256_broadcast_ss(prepared.radiusSquared + k),
                        _mm256_broadcast_ss(prepared.inverseRadiusSquared + k), walk.one,
                        _mm256_broadcast_ss(batch.depth + k), walk.depthOffset};
    // float(column) + lane is float(column + lane): both exact.
    const __m256 dx = _mm256_sub_ps(
        _mm256_mul_ps(_mm256_add_ps(_mm256_broadcast_ss(prepared.stepColumn + k), walk.laneNumbers), walk.cellSize),
        _mm256_broadcast_ss(batch.centerX + k));
    const __m256 dxSquared = _mm256_mul_ps(dx, dx);
    const __m256 unwanted = _mm256_castsi256_ps(_mm256_or_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(unwantedLaneTable + prepared.lanesBeforeRange[k])),
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(unwantedLaneTable + prepared.lanesAfterRange[k]))));
    const __m256 dy = _mm256_sub_ps(
        _mm256_mul_ps(_mm256_add_ps(_mm256_broadcast_ss(prepared.stepRow + k), walk.laneNumbers), walk.cellSize),
        _mm256_broadcast_ss(batch.centerY + k));
    alignas(32) float dySquared[8];
    _mm256_store_ps(dySquared, _mm256_mul_ps(dy, dy));

    const std::int32_t rowCount = prepared.rowCount[k];
    float* weights = weightGrid + prepared.stepNode[k];
    float* depths = depthGrid + prepared.stepNode[k];
    for (std::int32_t r = 0; r < rowCount; ++r, weights += walk.rowLength, depths += walk.rowLength)
        splatStepAvx2(disc, dxSquared, unwanted, _mm256_broadcast_ss(dySquared + r), weights, depths);
}

// A batch with the AVX2 kernel: the setup of eight particles at a time,
// then their discs one by one in input order, each from the prepared values.
__attribute__((target("avx2"))) void splatBatchAvx2(ParticleSurfaceBuilder& builder,
                                                    const ky::ProjectedBatch& batch, std::int32_t count,
                                                    float depthOffset, SplatRange& reached)
{
    PreparedBatch prepared;
    std::uint64_t splatted = 0, oneStep = 0;
    __m256i iLowReached = _mm256_set1_epi32(INT32_MAX), iHighReached = _mm256_set1_epi32(INT32_MIN);
    __m256i jLowReached = _mm256_set1_epi32(INT32_MAX), jHighReached = _mm256_set1_epi32(INT32_MIN);
    const __m256i laneBits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    for (std::int32_t first = 0; first < count; first += 8)
    {
        // The last group may hold fewer than eight particles of this batch.
        const int lanesInBatch = count - first >= 8 ? 0xff : (1 << (count - first)) - 1;
        int oneStepLanes;
        const int lanes =
            prepareEight(builder, batch, first, prepared, oneStepLanes) & int(batch.kept >> first) & lanesInBatch;
        splatted |= std::uint64_t(lanes) << first;
        oneStep |= std::uint64_t(oneStepLanes) << first;
        const __m256i laneMask = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(lanes), laneBits), laneBits);
        iLowReached = _mm256_min_epi32(iLowReached, boundsOfLanes(iLowReached, prepared.iLow + first, laneMask));
        iHighReached = _mm256_max_epi32(iHighReached, boundsOfLanes(iHighReached, prepared.iHigh + first, laneMask));
        jLowReached = _mm256_min_epi32(jLowReached, boundsOfLanes(jLowReached, prepared.jLow + first, laneMask));
        jHighReached = _mm256_max_epi32(jHighReached, boundsOfLanes(jHighReached, prepared.jHigh + first, laneMask));
    }
    alignas(32) std::int32_t lanes[4][8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[0]), iLowReached);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[1]), iHighReached);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[2]), jLowReached);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[3]), jHighReached);
    for (int lane = 0; lane < 8; ++lane)
        if (lanes[0][lane] <= lanes[1][lane])
            ky::widenReached(reached, {lanes[0][lane], lanes[1][lane], lanes[2][lane], lanes[3][lane]});

    float* weightGrid = builder.weightGrid.first;
    float* depthGrid = builder.depthGrid.first;
    const OneStepWalk walk{_mm256_set1_ps(builder.cellSize), _mm256_set1_ps(depthOffset), _mm256_set1_ps(1.0f),
                           _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f),
                           std::size_t(builder.gridWidth)};
    for (; splatted != 0; splatted &= splatted - 1)
    {
        const std::int32_t k = __builtin_ctzll(splatted);
        if ((oneStep >> k) & 1)
        {
            splatOneStepDiscAvx2(walk, batch, prepared, k, weightGrid, depthGrid);
            continue;
        }
        const SplatDisc disc{builder.cellSize,
                             batch.centerX[k],
                             batch.centerY[k],
                             prepared.radiusSquared[k],
                             prepared.inverseRadiusSquared[k],
                             batch.depth[k],
                             depthOffset};
        const SplatRange range{prepared.iLow[k], prepared.iHigh[k], prepared.jLow[k], prepared.jHigh[k]};
        splatNonEmptyDiscAvx2(disc, range, weightGrid, depthGrid, builder.gridWidth);
    }
}
#endif
} // namespace

namespace ky
{
bool processorHasAvx2()
{
#if KY_SPLAT_AVX2
    // The explicit init makes the answer right even before the runtime's own
    // constructors ran (a library loaded early on some platforms).
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

bool splatKernelAvailable(SplatKernel kernel, std::int32_t gridWidth)
{
    switch (kernel)
    {
    case SplatKernel::scalar:
        return true;
    case SplatKernel::sse2:
        return KY_HAS_SSE2 && gridWidth >= 4;
    case SplatKernel::avx2:
        return gridWidth >= 8 && processorHasAvx2();
    }
    return false;
}

SplatKernel fastestSplatKernel(std::int32_t gridWidth)
{
    for (const SplatKernel kernel : {SplatKernel::avx2, SplatKernel::sse2})
        if (splatKernelAvailable(kernel, gridWidth))
            return kernel;
    return SplatKernel::scalar;
}

void splatDisc(SplatKernel kernel, const SplatDisc& disc, const SplatRange& range, float* weightGrid,
               float* depthGrid, std::int32_t gridWidth)
{
    switch (kernel)
    {
#if KY_SPLAT_AVX2
    case SplatKernel::avx2:
        splatDiscAvx2(disc, range, weightGrid, depthGrid, gridWidth);
        return;
#endif
#if KY_HAS_SSE2
    case SplatKernel::sse2:
        splatDiscSse2(disc, range, weightGrid, depthGrid, gridWidth);
        return;
#endif
    default:
        splatDiscScalar(disc, range, weightGrid, depthGrid, gridWidth);
        return;
    }
}
} // namespace ky

namespace ky
{
SplatRange nothingReached()
{
    return {INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN};
}

void widenReached(SplatRange& reached, const SplatRange& range)
{
    reached.iLow = range.iLow < reached.iLow ? range.iLow : reached.iLow;
    reached.iHigh = range.iHigh > reached.iHigh ? range.iHigh : reached.iHigh;
    reached.jLow = range.jLow < reached.jLow ? range.jLow : reached.jLow;
    reached.jHigh = range.jHigh > reached.jHigh ? range.jHigh : reached.jHigh;
}
} // namespace ky

bool ParticleSurfaceBuilder::splatReaching(float centerX, float centerY, float depth, float radius,
                                           float depthOffset, ky::SplatRange& range)
{
#if KY_SPLAT_AVX2
    if (gridWidth >= 8 && avx2Available)
        return splatParticleAvx2(*this, centerX, centerY, depth, radius, depthOffset, range);
#endif
    ky::SplatDisc disc;
    if (!prepareSplat(*this, centerX, centerY, depth, radius, depthOffset, disc, range))
        return false;
    const ky::SplatKernel kernel =
        ky::splatKernelAvailable(ky::SplatKernel::sse2, gridWidth) ? ky::SplatKernel::sse2 : ky::SplatKernel::scalar;
    ky::splatDisc(kernel, disc, range, weightGrid.first, depthGrid.first, gridWidth);
    return true;
}

void ParticleSurfaceBuilder::splatParticle(float centerX, float centerY, float depth, float radius, float depthOffset)
{
    ky::SplatRange range;
    if (splatReaching(centerX, centerY, depth, radius, depthOffset, range))
        coverNodes(range);
}

void ParticleSurfaceBuilder::splatBatch(const ky::ProjectedBatch& particles, std::int32_t count, float depthOffset,
                                        ky::SplatRange& reached)
{
#if KY_SPLAT_AVX2
    if (gridWidth >= 8 && avx2Available && gridWidth <= maxSse2RangeSide && gridHeight <= maxSse2RangeSide)
    {
        splatBatchAvx2(*this, particles, count, depthOffset, reached);
        return;
    }
#endif
#if KY_HAS_SSE2
    if (gridWidth >= 4 && gridWidth <= maxSse2RangeSide && gridHeight <= maxSse2RangeSide)
    {
        splatBatchSse2(*this, particles, count, depthOffset, reached);
        return;
    }
#endif
    for (std::int32_t k = 0; k < count; ++k)
    {
        ky::SplatRange range;
        if (((particles.kept >> k) & 1u) &&
            splatReaching(particles.centerX[k], particles.centerY[k], particles.depth[k], particles.radius[k],
                          depthOffset, range))
            ky::widenReached(reached, range);
    }
}

void ParticleSurfaceBuilder::coverNodes(const ky::SplatRange& range)
{
    coveredRowBegin = range.jLow < coveredRowBegin ? range.jLow : coveredRowBegin;
    coveredRowEnd = range.jHigh >= coveredRowEnd ? range.jHigh + 1 : coveredRowEnd;
    for (std::int32_t j = range.jLow; j <= range.jHigh; ++j)
    {
        coveredColumnBegin[j] = range.iLow < coveredColumnBegin[j] ? range.iLow : coveredColumnBegin[j];
        coveredColumnEnd[j] = range.iHigh >= coveredColumnEnd[j] ? range.iHigh + 1 : coveredColumnEnd[j];
    }
}

namespace
{
std::uint32_t bitsOf(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Whether a node holds its cleared values, bit for bit.
bool nodeIsClear(const float* weights, const float* depths, std::int32_t i)
{
    return bitsOf(weights[i]) == bitsOf(0.0f) && bitsOf(depths[i]) == bitsOf(ky::emptyDepth);
}

#if KY_HAS_SSE2
// Bit k set when node i + k holds its cleared values.
int clearNodesOfFour(const float* weights, const float* depths, std::int32_t i)
{
    const __m128i weightBits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + i));
    const __m128i depthBits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(depths + i));
    return _mm_movemask_ps(_mm_castsi128_ps(_mm_and_si128(_mm_cmpeq_epi32(weightBits, _mm_setzero_si128()),
                                                          _mm_cmpeq_epi32(depthBits, _mm_set1_epi32(std::int32_t(bitsOf(ky::emptyDepth)))))));
}
#endif

// The first node of iLow..iHigh that is not clear, or iHigh + 1. Four nodes
// at a time up to the four that hold it.
std::int32_t firstUnclearNode(const float* weights, const float* depths, std::int32_t iLow, std::int32_t iHigh)
{
    std::int32_t i = iLow;
#if KY_HAS_SSE2
    for (; iHigh - i >= 3; i += 4)
    {
        const int clear = clearNodesOfFour(weights, depths, i);
        if (clear != 0xf)
            break;
    }
#endif
    while (i <= iHigh && nodeIsClear(weights, depths, i))
        ++i;
    return i;
}

// The last node of iLow..iHigh that is not clear; iLow..iHigh holds one.
std::int32_t lastUnclearNode(const float* weights, const float* depths, std::int32_t iLow, std::int32_t iHigh)
{
    std::int32_t i = iHigh;
#if KY_HAS_SSE2
    for (; i - iLow >= 3; i -= 4)
    {
        const int clear = clearNodesOfFour(weights, depths, i - 3);
        if (clear != 0xf)
            break;
    }
#endif
    while (i > iLow && nodeIsClear(weights, depths, i))
        --i;
    return i;
}

// Nodes begin..end - 1 of both grids' row fetched into the cache, a line at
// a time.
void prefetchNodes(const float* weights, const float* depths, std::int32_t begin, std::int32_t end)
{
    constexpr std::int32_t nodesPerLine = 16;
    for (std::int32_t i = begin; i < end; i += nodesPerLine)
    {
        __builtin_prefetch(weights + i);
        __builtin_prefetch(depths + i);
    }
}
} // namespace

void ParticleSurfaceBuilder::outlineReachedNodes(const ky::SplatRange& reached)
{
    // The search of a row's ends reads nodes outside the cloud that no step
    // of a recent build touched, a few cache lines at each end: too short a
    // stream for the processor's own prefetching, so each line would wait
    // its full latency. The lines a row a few rows on will search are
    // fetched ahead, predicted from this row's search (outlines change
    // slowly from row to row), with a margin.
    constexpr std::int32_t rowsAhead = 4, margin = 16;
    const std::int32_t iLow = reached.iLow, iHigh = reached.iHigh;
    for (std::int32_t j = reached.jLow; j <= reached.jHigh; ++j)
    {
        const std::size_t row = std::size_t(j) * std::size_t(gridWidth);
        const float* weights = weightGrid.first + row;
        const float* depths = depthGrid.first + row;
        const std::int32_t first = firstUnclearNode(weights, depths, iLow, iHigh);
        const std::int32_t last = first > iHigh ? iLow - 1 : lastUnclearNode(weights, depths, first, iHigh);
        if (j + rowsAhead <= reached.jHigh)
        {
            const std::ptrdiff_t ahead = std::ptrdiff_t(rowsAhead) * gridWidth;
            const std::int32_t searchedEnd = std::min(first + margin, iHigh + 1);
            prefetchNodes(weights + ahead, depths + ahead, iLow, searchedEnd);
            prefetchNodes(weights + ahead, depths + ahead, std::max(last - margin, searchedEnd), iHigh + 1);
        }
        if (first > iHigh)
            continue;
        coveredColumnBegin[j] = first;
        coveredColumnEnd[j] = last + 1;
        coveredRowBegin = j < coveredRowBegin ? j : coveredRowBegin;
        coveredRowEnd = j + 1;
    }
}
