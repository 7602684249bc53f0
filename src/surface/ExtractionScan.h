#pragma once

// What both extractions share to pass over the empty part of the grid and to
// write the mesh quickly: the scan for the next inside node of two node rows,
// and appends that write in place while the output arrays have room (the
// arrays' own growth otherwise, so a build allocates exactly as before).

#include "TriangleTables.h"
#include "extension/DynamicArrayStorage.h"
#include "extension/ParticleSurfaceBuilder.h"
#include "surface/Avx2.h"
#include "surface/Sse2.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ky
{
// The weight level that separates inside from outside.
constexpr float isoWeight = 0.5f;

// The first node from `start` on that is inside in either of two node rows,
// or `length` when there is none. With SSE2 four nodes of both rows are
// tested at once; the compare is false for NaN, as a scalar > is.
inline std::int32_t nextInsideNode(const float* lower, const float* upper, std::int32_t start, std::int32_t length)
{
    std::int32_t i = start;
#if KY_HAS_SSE2
    const __m128 level = _mm_set1_ps(isoWeight);
    for (; i + 4 <= length; i += 4)
    {
        const __m128 inside = _mm_or_ps(_mm_cmpgt_ps(_mm_loadu_ps(lower + i), level),
                                        _mm_cmpgt_ps(_mm_loadu_ps(upper + i), level));
        if (_mm_movemask_ps(inside) != 0)
            break;
    }
#endif
    for (; i < length; ++i)
    {
        if (lower[i] > isoWeight || upper[i] > isoWeight)
            return i;
    }
    return length;
}

// Bit k set when node start + k of a row of `length` nodes is inside, for k
// from 0 to 63 (nodes past the row's end are outside). With SSE2 four nodes
// are compared at once; the compare is false for NaN, as a scalar > is.
inline std::uint64_t insideBits(const float* row, std::int32_t start, std::int32_t length)
{
    const std::int32_t count = length - start < 64 ? length - start : 64;
    std::uint64_t bits = 0;
    std::int32_t k = 0;
#if KY_HAS_SSE2
    const __m128 level = _mm_set1_ps(isoWeight);
    for (; k + 4 <= count; k += 4)
        bits |= std::uint64_t(_mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(row + start + k), level))) << k;
#endif
    for (; k < count; ++k)
        bits |= std::uint64_t(row[start + k] > isoWeight) << k;
    return bits;
}

// The cells of cell row j that can have an inside corner lie in
// [firstBlock, endCell): only the splat's covered region can hold an inside
// node, and cells i - 1 and i touch node i. firstBlock is a multiple of 64,
// so blocks of 64 cells from it are the blocks from the row's start.
inline void coveredCells(const ParticleSurfaceBuilder& builder, std::int32_t j, std::int32_t& firstBlock,
                         std::int32_t& endCell)
{
    const std::int32_t width = builder.gridWidth;
    const std::uint32_t heightCount = static_cast<std::uint32_t>(builder.gridHeight);
    if (builder.coveredColumnBegin.size() < heightCount || builder.coveredColumnEnd.size() < heightCount)
    {
        firstBlock = 0;
        endCell = width - 1;
        return;
    }
    std::int32_t nodeBegin = width, nodeEnd = 0;
    for (std::int32_t line = j; line <= j + 1; ++line)
    {
        if (line < builder.coveredRowBegin || line >= builder.coveredRowEnd || line >= builder.gridHeight)
            continue;
        const std::int32_t begin = std::max(builder.coveredColumnBegin[line], 0);
        const std::int32_t end = std::min(builder.coveredColumnEnd[line], width);
        if (begin < end)
        {
            nodeBegin = std::min(nodeBegin, begin);
            nodeEnd = std::max(nodeEnd, end);
        }
    }
    firstBlock = nodeBegin < nodeEnd ? (std::max(nodeBegin - 1, 0) & ~63) : 0;
    endCell = nodeBegin < nodeEnd ? std::min(nodeEnd, width - 1) : 0;
}

// The inside flags of the four corners of up to 64 consecutive cells of a
// row of cells, a bit per cell: bit k stands for cell base + k, whose
// corners 0 and 1 lie on the lower node line and 2 and 3 on the upper one.
struct BlockCorners
{
    std::uint64_t corner0, corner1, corner2, corner3;
    std::uint64_t cells; // a bit for each cell the row holds from base on

    std::uint64_t anyInside() const { return (corner0 | corner1 | corner2 | corner3) & cells; }
    std::uint64_t allInside() const { return corner0 & corner1 & corner2 & corner3 & cells; }
    // The cell procedure's case: corner c inside sets bit c.
    std::int32_t cellCase(int k) const
    {
        return std::int32_t((corner0 >> k) & 1) | std::int32_t((corner1 >> k) & 1) << 1 |
               std::int32_t((corner2 >> k) & 1) << 2 | std::int32_t((corner3 >> k) & 1) << 3;
    }
};

// The corners of the cells base to base + 63 (fewer at the row's end)
// between two node lines of gridWidth nodes, from the inside bits of the
// lines' nodes base to base + 63.
inline BlockCorners cornersOfInsideBits(std::uint64_t lower, std::uint64_t upper, const float* lowerWeights,
                                        const float* upperWeights, std::int32_t base, std::int32_t gridWidth)
{
    const std::int32_t cellsPerRow = gridWidth - 1;
    // A cell's right-hand corners are the next cell's left-hand ones; the
    // last cell of the block takes them from the node after the block.
    const bool nodeAfterBlock = base + 64 < gridWidth;
    const std::uint64_t lowerNext =
        (lower >> 1) | (nodeAfterBlock ? std::uint64_t(lowerWeights[base + 64] > isoWeight) << 63 : 0);
    const std::uint64_t upperNext =
        (upper >> 1) | (nodeAfterBlock ? std::uint64_t(upperWeights[base + 64] > isoWeight) << 63 : 0);
    const std::uint64_t cells =
        cellsPerRow - base < 64 ? ~std::uint64_t(0) >> (64 - (cellsPerRow - base)) : ~std::uint64_t(0);
    return {lower, lowerNext, upperNext, upper, cells};
}

inline BlockCorners blockCorners(const float* lowerWeights, const float* upperWeights, std::int32_t base,
                                 std::int32_t gridWidth)
{
    return cornersOfInsideBits(insideBits(lowerWeights, base, gridWidth), insideBits(upperWeights, base, gridWidth),
                               lowerWeights, upperWeights, base, gridWidth);
}

// The index of the lowest set bit of a non-zero word. A 32-bit build counts
// in halves: its 64-bit count is a library call, which would also make the
// vector loops around it keep their registers on the stack.
inline int lowestSetBit(std::uint64_t bits)
{
#if defined(__GNUC__) || defined(__clang__)
    if (sizeof(void*) >= 8)
        return __builtin_ctzll(bits);
    const std::uint32_t low = std::uint32_t(bits);
    return low != 0 ? __builtin_ctz(low) : 32 + __builtin_ctz(std::uint32_t(bits >> 32));
#else
    int k = 0;
    for (; (bits & 1) == 0; bits >>= 1)
        ++k;
    return k;
#endif
}

#if KY_HAS_AVX2_PATHS
// The lanes of sixteen entries from `from` on that lie before `end`, where
// from < end.
__attribute__((target("avx512f"), always_inline)) inline __mmask16 lanesBefore(std::int32_t end, std::int32_t from)
{
    const std::int32_t lanes = end - from < 16 ? end - from : 16;
    return __mmask16((1u << lanes) - 1u);
}

// The chunks of sixteen cells of a 64-cell block that hold a cell set in
// `cells` (bit k for cell base + k of a row of cellsPerRow cells), in order.
// Each `next` steps to the following one and tells where it starts, which
// of its cells are set and which of its lanes lie in the row.
struct SixteenCellChunks
{
    std::uint64_t pending;
    std::int32_t base, cellsPerRow;
    int shift = 0;       // the chunk's first cell, counted from base
    std::int32_t i = 0;  // the chunk's first cell in the row
    __mmask16 asked = 0; // lane l for cell i + l set in `cells`
    __mmask16 inRow = 0; // lane l for cell i + l in the row

    SixteenCellChunks(std::uint64_t cells, std::int32_t blockBase, std::int32_t rowCells)
        : pending(cells), base(blockBase), cellsPerRow(rowCells)
    {
    }

    __attribute__((target("avx512f"), always_inline)) bool next()
    {
        if (pending == 0)
            return false;
        shift = lowestSetBit(pending) & ~15;
        asked = __mmask16(pending >> shift);
        pending &= ~(std::uint64_t(0xffff) << shift);
        i = base + shift;
        inRow = lanesBefore(cellsPerRow, i);
        return true;
    }
};

// Bit k set when node start + k of a row of `length` nodes compares true
// with `value` by the compare Predicate, for k from 0 to 63 (nodes past the
// row's end give 0); sixteen nodes a compare, with AVX-512.
template <int Predicate>
__attribute__((target("avx512f"), always_inline)) inline std::uint64_t compareBitsSixteenWide(const float* row,
                                                                                            std::int32_t start,
                                                                                            std::int32_t length,
                                                                                            float value)
{
    const std::int32_t count = length - start < 64 ? length - start : 64;
    const __m512 against = _mm512_set1_ps(value);
    std::uint64_t bits = 0;
    for (int chunk = 0; chunk < 4 && 16 * chunk < count; ++chunk)
    {
        const __mmask16 inRow = lanesBefore(count, 16 * chunk);
        bits |= std::uint64_t(_mm512_mask_cmp_ps_mask(inRow, _mm512_maskz_loadu_ps(inRow, row + start + 16 * chunk),
                                                      against, Predicate))
                << (16 * chunk);
    }
    return bits;
}

// insideBits for processors with AVX-512; the compare is false for NaN, as
// the scalar > is.
__attribute__((target("avx512f"))) inline std::uint64_t insideBitsSixteenWide(const float* row, std::int32_t start,
                                                                             std::int32_t length)
{
    return compareBitsSixteenWide<_CMP_GT_OQ>(row, start, length, isoWeight);
}

// Bit k set when node start + k of a row of `length` nodes has no depth
// (exactly emptyDepth), for k from 0 to 63; nodes past the row's end count
// as having none. Sixteen nodes a compare, with AVX-512.
__attribute__((target("avx512f"))) inline std::uint64_t emptyDepthBitsSixteenWide(const float* row, std::int32_t start,
                                                                                 std::int32_t length)
{
    const std::int32_t count = length - start < 64 ? length - start : 64;
    const std::uint64_t pastTheEnd = count < 64 ? ~std::uint64_t(0) << count : 0;
    return pastTheEnd | compareBitsSixteenWide<_CMP_EQ_OQ>(row, start, length, emptyDepth);
}

// Asks for nodes base to base + 63 of a node line of `width` nodes a row
// of cells ahead of the scan: the line has left the cache since the splat,
// and a line is about a page, too short for the processor's own prefetch to
// get going.
inline void prefetchBlockOfLine(const float* line, std::int32_t base, std::int32_t width)
{
    for (std::int32_t node = base; node < base + 64 && node < width; node += 16)
        _mm_prefetch(reinterpret_cast<const char*>(line + node), _MM_HINT_T0);
}

__attribute__((target("avx512f"))) inline BlockCorners blockCornersSixteenWide(const float* lowerWeights,
                                                                             const float* upperWeights,
                                                                             std::int32_t base, std::int32_t gridWidth)
{
    return cornersOfInsideBits(insideBitsSixteenWide(lowerWeights, base, gridWidth),
                               insideBitsSixteenWide(upperWeights, base, gridWidth), lowerWeights, upperWeights, base,
                               gridWidth);
}
#endif

// The cell's case: bit k set when corner k is inside. NaN is outside.
inline std::int32_t cellCaseOf(const float weights[4])
{
    std::int32_t cellCase = 0;
    for (int k = 0; k < 4; ++k)
        cellCase |= weights[k] > isoWeight ? (1 << k) : 0;
    return cellCase;
}

// addVertex, written in place while the array has room.
inline std::int32_t appendVertex(ParticleSurfaceBuilder& builder, const Float3& point)
{
    DynamicArray<Float3>& vertices = builder.vertices;
    const std::uint32_t index = vertices.size();
    if (vertices.last < vertices.capacityEnd && index < 0x7fffffffu)
    {
        *vertices.last++ = point;
        return static_cast<std::int32_t>(index);
    }
    return builder.addVertex(point);
}

// Empty corners take the farthest depth among the cell's corners that have
// one, so the relief falls away behind the silhouette; a cell with no depth
// at all uses -1. NaN depths neither set nor take the fill. The fill is the
// first usable depth, replaced by each later one that is greater.
inline void completeDepths(float depths[4])
{
#if KY_HAS_SSE2
    // Boundary cells have empty corners in no pattern a branch predictor
    // could follow, so the four corners are completed side by side. Unusable
    // corners enter the fold as -infinity, which replaces nothing; the
    // maximum keeps the earlier of two equal depths (0 and -0), as the
    // sequential rule does; with no usable corner the fill is -1.
    const __m128 stored = _mm_loadu_ps(depths);
    const __m128 empty = _mm_set1_ps(emptyDepth);
    const __m128 usable = _mm_and_ps(_mm_cmpneq_ps(stored, empty), _mm_cmpord_ps(stored, stored));
    const __m128 candidates =
        _mm_or_ps(_mm_and_ps(usable, stored), _mm_andnot_ps(usable, _mm_set1_ps(-emptyDepth)));
    // Lane 0: the greater of corners 0 and 1, lane 2: of corners 2 and 3.
    const __m128 pairs = _mm_max_ps(_mm_shuffle_ps(candidates, candidates, _MM_SHUFFLE(3, 3, 1, 1)), candidates);
    const __m128 greatest = _mm_max_ss(_mm_movehl_ps(pairs, pairs), pairs);
    __m128 anyUsable = _mm_or_ps(usable, _mm_shuffle_ps(usable, usable, _MM_SHUFFLE(2, 3, 0, 1)));
    anyUsable = _mm_or_ps(anyUsable, _mm_shuffle_ps(anyUsable, anyUsable, _MM_SHUFFLE(1, 0, 3, 2)));
    const __m128 fill = _mm_or_ps(_mm_and_ps(anyUsable, _mm_shuffle_ps(greatest, greatest, 0)),
                                  _mm_andnot_ps(anyUsable, _mm_set1_ps(-1.0f)));
    const __m128 isEmpty = _mm_cmpeq_ps(stored, empty);
    _mm_storeu_ps(depths, _mm_or_ps(_mm_and_ps(isEmpty, fill), _mm_andnot_ps(isEmpty, stored)));
#else
    if (depths[0] != emptyDepth && depths[1] != emptyDepth && depths[2] != emptyDepth && depths[3] != emptyDepth)
        return;
    bool haveDepth = false;
    float fillDepth = -1.0f;
    for (int k = 0; k < 4; ++k)
    {
        const float depth = depths[k];
        if (depth != emptyDepth && !std::isnan(depth) && (!haveDepth || depth > fillDepth))
        {
            fillDepth = depth;
            haveDepth = true;
        }
    }
    for (int k = 0; k < 4; ++k)
    {
        if (depths[k] == emptyDepth)
            depths[k] = fillDepth;
    }
#endif
}

// The room one cell after the first row and column needs: it adds at most
// three vertices (corner 2, edges 1 and 2) in the single-level scan, up to
// three inside corners and edges 1 and 2 in the multi-level one, and nine
// indices, which the sixteen-wide emission writes as one store of sixteen.
constexpr std::ptrdiff_t innerCellVertexRoom = 5;
constexpr std::ptrdiff_t innerCellIndexRoom = 16;

// The cell procedure for a cell of case CellCase at (i, j) with i > 0 and
// j > 0, the slots filled as the scan hands them on, when the outputs have
// room for innerCellVertexRoom vertices and innerCellIndexRoom indices. In
// such a cell a crossed edge 0 or 3 already has its vertex (the cell before
// it in the column or the row crossed it too and made it), so only corners
// and edges 1 and 2 can be new: they are made in the cell procedure's order,
// corners first. With the case fixed, which corners, edges and triangle ids
// take part is known when the function is built. Corner vertices are also
// entered in nodeVertexIndex when RecordNodes is set.
template <int CellCase, bool RecordNodes>
inline void triangulateInnerCell(ParticleSurfaceBuilder& builder, std::int32_t i, std::int32_t j,
                                 std::int32_t slots[8])
{
    const std::int32_t width = builder.gridWidth;
    const std::int32_t lowerNode = j * width + i;
    const std::int32_t upperNode = lowerNode + width;
    const std::int32_t cornerNodes[4] = {lowerNode, lowerNode + 1, upperNode + 1, upperNode};
    const float* const depthAt = builder.depthGrid.first;
    float depths[4] = {depthAt[lowerNode], depthAt[lowerNode + 1], depthAt[upperNode + 1], depthAt[upperNode]};
    completeDepths(depths);

    const float c = builder.cellSize;
    const float x = float(i) * c;
    const float y = float(j) * c;
    const Float3 corners[4] = {{x, y, depths[0]}, {x + c, y, depths[1]}, {x + c, y + c, depths[2]},
                               {x, y + c, depths[3]}};

    Float3* const first = builder.vertices.first;
    Float3* out = builder.vertices.last;
    for (int k = 0; k < 4; ++k)
    {
        if ((CellCase & (1 << k)) != 0 && slots[k] < 0)
        {
            slots[k] = static_cast<std::int32_t>(out - first);
            *out++ = corners[k];
            if (RecordNodes)
                builder.nodeVertexIndex.first[cornerNodes[k]] = slots[k];
        }
    }
    constexpr std::uint8_t edges = crossedEdges[CellCase];
    const float* const weightAt = builder.weightGrid.first;
    if ((edges & 2) != 0)
    {
        slots[5] = static_cast<std::int32_t>(out - first);
        *out++ = interpolateEdge(corners[1], corners[2], weightAt[lowerNode + 1], weightAt[upperNode + 1], isoWeight);
    }
    if ((edges & 4) != 0)
    {
        slots[6] = static_cast<std::int32_t>(out - first);
        *out++ = interpolateEdge(corners[2], corners[3], weightAt[upperNode + 1], weightAt[upperNode], isoWeight);
    }
    builder.vertices.last = out;

    const std::int32_t* row = caseTriangles[builder.windingOrder ? 1 : 0].rows[CellCase];
    if (CellCase == 15 && ((i + j) & 1) != 0)
        row = caseTriangles[builder.windingOrder ? 1 : 0].rows[16];
    constexpr int indexCount = CellCase == 5 || CellCase == 10 || CellCase == 3 || CellCase == 6 || CellCase == 9 ||
                                       CellCase == 12 || CellCase == 15
                                   ? 6
                                   : (CellCase == 7 || CellCase == 11 || CellCase == 13 || CellCase == 14 ? 9 : 3);
    std::uint32_t* const indexOut = builder.indices.last;
    for (int k = 0; k < indexCount; ++k)
        indexOut[k] = static_cast<std::uint32_t>(slots[row[k]]);
    builder.indices.last = indexOut + indexCount;
}

// The triangles of each case as at most nine ids, padded with id 0 so that
// a whole row is always copied; `count` says how many belong to it. Row 16
// is the alternate of a full cell.
struct PaddedCaseRows
{
    std::int32_t ids[17][16]; // sixteen, so that a row is one 64-byte permute
    std::int32_t count[17];
    // Vertices a cell after the first row and column makes in the
    // single-level scan, by case: corner 2 when inside, edges 1 and 2 when
    // crossed.
    std::int32_t newVertices[16];
    // The 96 indices of sixteen neighbouring full cells, as six vectors of
    // sixteen, by the parity of the first cell's i + j: index m of vector v
    // belongs to cell l = (16 v + m) / 6 and is its corner c, picked from the
    // cells' slot vectors: lane runPick (l, plus 16 for corners 1 and 3) of
    // slots 0 and 1 where runFromNodes is set (corners 0 and 1), else of
    // slots 2 and 3.
    std::int32_t runPick[2][6][16];
    std::uint16_t runFromNodes[2][6];
    // Their sixteen new vertices as 48 floats: float m of vector w is x (lane
    // pointPick of the x values) or z (pointPick - 16 of the z values) of
    // vertex (16 w + m) / 3, or y where pointIsY is set.
    std::int32_t pointPick[3][16];
    std::uint16_t pointIsY[3];
};

constexpr PaddedCaseRows paddedCaseRows(const TriangleTable<17, 10>& table)
{
    PaddedCaseRows padded{};
    for (int row = 0; row < 17; ++row)
    {
        int k = 0;
        for (; k < 9 && table.rows[row][k] >= 0; ++k)
            padded.ids[row][k] = table.rows[row][k];
        padded.count[row] = k;
        for (; k < 16; ++k)
            padded.ids[row][k] = 0;
    }
    for (int cellCase = 0; cellCase < 16; ++cellCase)
        padded.newVertices[cellCase] = ((cellCase >> 2) & 1) + ((crossedEdges[cellCase] >> 1) & 1) +
                                       ((crossedEdges[cellCase] >> 2) & 1);
    for (int parity = 0; parity < 2; ++parity)
    {
        for (int v = 0; v < 6; ++v)
        {
            padded.runFromNodes[parity][v] = 0;
            for (int m = 0; m < 16; ++m)
            {
                const int cell = (16 * v + m) / 6, n = (16 * v + m) % 6;
                const int corner = table.rows[((parity + cell) & 1) != 0 ? 16 : 15][n];
                padded.runPick[parity][v][m] = cell + 16 * (corner & 1);
                if (corner < 2)
                    padded.runFromNodes[parity][v] = std::uint16_t(padded.runFromNodes[parity][v] | (1u << m));
            }
        }
    }
    for (int w = 0; w < 3; ++w)
    {
        padded.pointIsY[w] = 0;
        for (int m = 0; m < 16; ++m)
        {
            const int vertex = (16 * w + m) / 3, axis = (16 * w + m) % 3;
            padded.pointPick[w][m] = axis == 2 ? 16 + vertex : vertex;
            if (axis == 1)
                padded.pointIsY[w] = std::uint16_t(padded.pointIsY[w] | (1u << m));
        }
    }
    return padded;
}

constexpr PaddedCaseRows paddedCaseTriangles[2] = {paddedCaseRows(caseTriangles[0]), paddedCaseRows(caseTriangles[1])};

// What the cells of a 64-cell block may create, computed for many cells at
// once: the points of the cells asked for, each as x, y, z and a spare lane, so
// that a vertex is one 16-byte copy. Each is exactly what the cell procedure
// computes for that cell: the four corners with their completed depths,
// then the points on edges 1 and 2. Entries of cells no one asked for hold
// anything.
struct BlockPoints
{
    enum Point
    {
        corner0,
        corner1,
        corner2,
        corner3,
        edge1, // from corner 1 to corner 2
        edge2, // from corner 2 to corner 3
        pointCount
    };
    // Point p of the n-th cell asked for is points[p][entryOfRank(n)]: in
    // each eight entries, the cells n and n + 4 side by side, as one
    // register of two points is stored.
    float points[pointCount][64 + 8][4];
    // Corner 2 of the block's full cells whose corner 2 has a depth of its
    // own (no completion), for the single-level emission; cell 16 q + l in
    // entry 16 q + 4 (l mod 4) + l / 4.
    float fullCorner2[64][4];
};

#if KY_HAS_AVX2_PATHS
// Eight floats widened to double, and back. The masked forms keep every lane
// and name what the others hold, which the plain forms leave undefined.
__attribute__((target("avx512f"), always_inline)) inline __m512d widenedToDouble(__m256 lanes)
{
    return _mm512_maskz_cvtps_pd(0xff, lanes);
}

__attribute__((target("avx512f"), always_inline)) inline __m256 roundedToFloat(__m512d lanes)
{
    return _mm512_maskz_cvtpd_ps(0xff, lanes);
}

// Eight floats with their values in double precision, widened once for
// every product that uses them.
struct EightValues
{
    __m256 single;
    __m512d wide;
};

__attribute__((target("avx512f"), always_inline)) inline EightValues eightValues(__m256 lanes)
{
    return {lanes, widenedToDouble(lanes)};
}

// interpolateEdge on eight edges at once, the division and the products in
// double precision as there; a lane's snapping rules take precedence in the
// same order. a, b and the result: x, y, z lanes.
__attribute__((target("avx512f"), always_inline)) inline void interpolateEightEdges(const EightValues a[3],
                                                                                  const EightValues b[3],
                                                                                  const EightValues& va,
                                                                                  const EightValues& vb,
                                                                                  __m256 result[3])
{
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 tolerance = _mm256_set1_ps(0.00001f);
    const __m256 iso = _mm256_set1_ps(isoWeight);
    const __m256 t = _mm256_sub_ps(iso, va.single);
    const __m256 snapA = _mm256_cmp_ps(_mm256_and_ps(t, magnitude), tolerance, _CMP_LT_OQ);
    const __m256 snapB = _mm256_cmp_ps(_mm256_and_ps(_mm256_sub_ps(iso, vb.single), magnitude), tolerance, _CMP_LT_OQ);
    const __m256 snapSame =
        _mm256_cmp_ps(_mm256_and_ps(_mm256_sub_ps(va.single, vb.single), magnitude), tolerance, _CMP_LT_OQ);
    const __m512d r = _mm512_div_pd(widenedToDouble(t), _mm512_sub_pd(vb.wide, va.wide));
    const __m512d rest = _mm512_sub_pd(_mm512_set1_pd(1.0), r);
    for (int axis = 0; axis < 3; ++axis)
    {
        const __m256 fromA = roundedToFloat(_mm512_mul_pd(rest, a[axis].wide));
        const __m256 fromB = roundedToFloat(_mm512_mul_pd(r, b[axis].wide));
        __m256 point = _mm256_add_ps(fromA, fromB);
        point = _mm256_blendv_ps(point, a[axis].single, snapSame);
        point = _mm256_blendv_ps(point, b[axis].single, snapB);
        result[axis] = _mm256_blendv_ps(point, a[axis].single, snapA);
    }
}

// Eight points given as x, y and z lanes, stored as eight entries of one
// kind of point: lanes n and n + 4 side by side in entries 2 n and 2 n + 1.
__attribute__((target("avx512f"), always_inline)) inline void storeEightPoints(const __m256 xyz[3], float (*entries)[4])
{
    const __m256 xy01 = _mm256_unpacklo_ps(xyz[0], xyz[1]); // x0 y0 x1 y1 | x4 y4 x5 y5
    const __m256 xy23 = _mm256_unpackhi_ps(xyz[0], xyz[1]); // x2 y2 x3 y3 | x6 y6 x7 y7
    const __m256 z01 = _mm256_unpacklo_ps(xyz[2], xyz[2]);  // z0 z0 z1 z1 | z4 z4 z5 z5
    const __m256 z23 = _mm256_unpackhi_ps(xyz[2], xyz[2]);
    const __m256 points[4] = {
        _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(xy01), _mm256_castps_pd(z01))), // cells 0, 4
        _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(xy01), _mm256_castps_pd(z01))), // cells 1, 5
        _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(xy23), _mm256_castps_pd(z23))), // cells 2, 6
        _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(xy23), _mm256_castps_pd(z23)))};
    for (int n = 0; n < 4; ++n)
        _mm256_storeu_ps(entries[2 * n], points[n]);
}

// The entry of the n-th cell asked for in each kind of BlockPoints, lane by
// lane.
__attribute__((target("avx512f"), always_inline)) inline __m512i entryOfRank(__m512i rank)
{
    const __m512i group = _mm512_and_si512(rank, _mm512_set1_epi32(~7));
    const __m512i pair = _mm512_maskz_slli_epi32(0xffff, _mm512_and_si512(rank, _mm512_set1_epi32(3)), 1);
    const __m512i second = _mm512_and_si512(_mm512_maskz_srli_epi32(0xffff, rank, 2), _mm512_set1_epi32(1));
    return _mm512_or_si512(_mm512_or_si512(group, pair), second);
}

// BlockPoints of the cells of row j whose bit is set in `cells` (bit k for
// cell base + k), for processors with AVX-512, the n-th cell asked for in
// entry entryOfRank(n). The asked cells' corner values are first packed into
// consecutive lanes, sixteen neighbouring cells at a time, so that the
// arithmetic runs on full vectors however scattered the boundary is. Lanes
// past the row's last cell load nothing. Corners 0, 1 and 3 are stored only
// when AllCorners is set.
template <bool AllCorners>
__attribute__((target("avx512f"))) inline void blockPointsEightWide(const ParticleSurfaceBuilder& builder,
                                                                     std::int32_t j, std::int32_t base,
                                                                     std::uint64_t cells, BlockPoints& points)
{
    const std::int32_t width = builder.gridWidth;
    const std::int32_t cellsPerRow = width - 1;
    const float* const lowerWeights = builder.weightGrid.first + std::ptrdiff_t(j) * width;
    const float* const upperWeights = lowerWeights + width;
    const float* const lowerDepths = builder.depthGrid.first + std::ptrdiff_t(j) * width;
    const float* const upperDepths = lowerDepths + width;
    // Corner weights 1 to 3 (the edge points' ends), then corner depths 0
    // to 3, and the column, of the asked cells in order; sixteen spare lanes
    // take what a packed store writes past the last.
    float packed[7][64 + 16];
    std::int32_t column[64 + 16];
    std::int32_t count = 0;
    const __m512i columnOffsets = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (SixteenCellChunks chunk(cells, base, cellsPerRow); chunk.next();)
    {
        const std::int32_t i = chunk.i;
        const float* const sources[7] = {lowerWeights + i + 1, upperWeights + i + 1, upperWeights + i,
                                         lowerDepths + i,      lowerDepths + i + 1,  upperDepths + i + 1,
                                         upperDepths + i};
        for (int s = 0; s < 7; ++s)
            _mm512_storeu_ps(packed[s] + count,
                             _mm512_maskz_compress_ps(chunk.asked, _mm512_maskz_loadu_ps(chunk.inRow, sources[s])));
        _mm512_storeu_si512(column + count, _mm512_maskz_compress_epi32(
                                                chunk.asked, _mm512_add_epi32(_mm512_set1_epi32(i), columnOffsets)));
        count += __builtin_popcount(chunk.asked);
    }

    const float c = builder.cellSize;
    const __m256 size = _mm256_set1_ps(c);
    const __m256 y = _mm256_set1_ps(float(j) * c);
    const __m256 yc = _mm256_add_ps(y, size);
    const __m256 empty = _mm256_set1_ps(emptyDepth);
    const __m256 unusable = _mm256_set1_ps(-emptyDepth);
    for (std::int32_t lane = 0; lane < count; lane += 8)
    {
        __m256 w[4], d[4];
        for (int k = 1; k < 4; ++k)
            w[k] = _mm256_loadu_ps(packed[k - 1] + lane);
        for (int k = 0; k < 4; ++k)
            d[k] = _mm256_loadu_ps(packed[3 + k] + lane);
        // Depth completion as completeDepths does it, a cell per lane.
        __m256 candidates[4];
        __m256 anyUsable = _mm256_setzero_ps();
        for (int k = 0; k < 4; ++k)
        {
            const __m256 usable = _mm256_cmp_ps(d[k], empty, _CMP_NEQ_OQ);
            candidates[k] = _mm256_blendv_ps(unusable, d[k], usable);
            anyUsable = _mm256_or_ps(anyUsable, usable);
        }
        const __m256 greatest = _mm256_max_ps(_mm256_max_ps(candidates[3], candidates[2]),
                                              _mm256_max_ps(candidates[1], candidates[0]));
        const __m256 fill = _mm256_blendv_ps(_mm256_set1_ps(-1.0f), greatest, anyUsable);
        for (int k = 0; k < 4; ++k)
            d[k] = _mm256_blendv_ps(d[k], fill, _mm256_cmp_ps(d[k], empty, _CMP_EQ_OQ));
        const __m256 x =
            _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(column + lane))), size);
        const __m256 xc = _mm256_add_ps(x, size);
        if (AllCorners)
        {
            const __m256 corner0[3] = {x, y, d[0]}, corner1[3] = {xc, y, d[1]}, corner3[3] = {x, yc, d[3]};
            storeEightPoints(corner0, points.points[BlockPoints::corner0] + lane);
            storeEightPoints(corner1, points.points[BlockPoints::corner1] + lane);
            storeEightPoints(corner3, points.points[BlockPoints::corner3] + lane);
        }
        const __m256 corner2[3] = {xc, yc, d[2]};
        storeEightPoints(corner2, points.points[BlockPoints::corner2] + lane);
        const EightValues left = eightValues(x), right = eightValues(xc), lower = eightValues(y),
                          upper = eightValues(yc);
        const EightValues ends1[3] = {right, lower, eightValues(d[1])};
        const EightValues ends2[3] = {right, upper, eightValues(d[2])};
        const EightValues ends3[3] = {left, upper, eightValues(d[3])};
        const EightValues weight2 = eightValues(w[2]);
        __m256 edge[3];
        interpolateEightEdges(ends1, ends2, eightValues(w[1]), weight2, edge);
        storeEightPoints(edge, points.points[BlockPoints::edge1] + lane);
        interpolateEightEdges(ends2, ends3, weight2, eightValues(w[3]), edge);
        storeEightPoints(edge, points.points[BlockPoints::edge2] + lane);
    }
}

// Sixteen lanes, each the sum of the lanes up to and including it.
__attribute__((target("avx512f"), always_inline)) inline __m512i inclusiveLaneSums(__m512i lanes)
{
    const __m512i zero = _mm512_setzero_si512();
    lanes = _mm512_add_epi32(lanes, _mm512_maskz_alignr_epi32(0xffff, lanes, zero, 15));
    lanes = _mm512_add_epi32(lanes, _mm512_maskz_alignr_epi32(0xffff, lanes, zero, 14));
    lanes = _mm512_add_epi32(lanes, _mm512_maskz_alignr_epi32(0xffff, lanes, zero, 12));
    return _mm512_add_epi32(lanes, _mm512_maskz_alignr_epi32(0xffff, lanes, zero, 8));
}

// The low or high pair of floats of each 128-bit lane of a, then of b.
__attribute__((target("avx512f"), always_inline)) inline __m512 lowPairs(__m512 a, __m512 b)
{
    return _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(0xff, _mm512_castps_pd(a), _mm512_castps_pd(b)));
}

__attribute__((target("avx512f"), always_inline)) inline __m512 highPairs(__m512 a, __m512 b)
{
    return _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(0xff, _mm512_castps_pd(a), _mm512_castps_pd(b)));
}

// Sixteen points given as x, y and z lanes, stored as x, y, z and a spare
// lane each, in the order the pair unpacks leave them: lane l in record
// 4 (l mod 4) + l / 4.
__attribute__((target("avx512f"), always_inline)) inline void storeSixteenPoints(__m512 x, __m512 y, __m512 z,
                                                                                float (*records)[4])
{
    const __m512 xyLow = _mm512_maskz_unpacklo_ps(0xffff, x, y), xyHigh = _mm512_maskz_unpackhi_ps(0xffff, x, y);
    const __m512 zLow = _mm512_maskz_unpacklo_ps(0xffff, z, z), zHigh = _mm512_maskz_unpackhi_ps(0xffff, z, z);
    _mm512_storeu_ps(records[0], lowPairs(xyLow, zLow));
    _mm512_storeu_ps(records[4], highPairs(xyLow, zLow));
    _mm512_storeu_ps(records[8], lowPairs(xyHigh, zHigh));
    _mm512_storeu_ps(records[12], highPairs(xyHigh, zHigh));
}

// The running totals of sixteen lanes that count new vertices in byte 0,
// indices in byte 1 and cells from bit 16 on: the last lane's, unpacked.
struct LaneTotals
{
    std::int32_t vertices, indices, cells;
};

__attribute__((target("avx512f"), always_inline)) inline LaneTotals lastLaneTotals(__m512i sums)
{
    const std::int32_t totals = _mm_extract_epi32(_mm512_maskz_extracti32x4_epi32(0xf, sums, 3), 3);
    return {totals & 0xff, (totals >> 8) & 0xff, totals >> 16};
}

// The corners of sixteen cells that get a new vertex: inside ones whose
// node has none yet (a negative entry in `known`), but not corners 0 and 3
// of a lane in besideLast, whose left neighbour shares those nodes and
// made or found their vertices first.
__attribute__((target("avx512f"), always_inline)) inline void cornersToMake(const __mmask16 inside[4],
                                                                           const __m512i known[4],
                                                                           __mmask16 besideLast, __mmask16 make[4])
{
    for (int n = 0; n < 4; ++n)
        make[n] = inside[n] & _mm512_cmplt_epi32_mask(known[n], _mm512_setzero_si512());
    make[0] &= __mmask16(~besideLast);
    make[3] &= __mmask16(~besideLast);
}

// The vertices of sixteen cells' corners 0 to 3: corner n's new one is
// written at writes[n], the corners made in order from firstWrite on; a
// corner not made keeps its entry in `known`, except corners 0 and 3 of a
// lane in besideLast, which are its left neighbour's corners 1 and 2 (lane
// 0's are the previous sixteen's lane 15, handed on in handedCorner1 and
// handedCorner2, which then take this sixteen's).
__attribute__((target("avx512f"), always_inline)) inline void cornerVertices(
    __m512i firstWrite, const __mmask16 make[4], const __m512i known[4], __mmask16 besideLast, __m512i& handedCorner1,
    __m512i& handedCorner2, __m512i writes[4], __m512i slots[4])
{
    const __m512i one = _mm512_set1_epi32(1);
    writes[0] = firstWrite;
    for (int n = 1; n < 4; ++n)
        writes[n] = _mm512_mask_add_epi32(writes[n - 1], make[n - 1], writes[n - 1], one);
    slots[1] = _mm512_mask_mov_epi32(known[1], make[1], writes[1]);
    slots[2] = _mm512_mask_mov_epi32(known[2], make[2], writes[2]);
    slots[0] = _mm512_mask_mov_epi32(_mm512_mask_mov_epi32(known[0], make[0], writes[0]), besideLast,
                                     _mm512_maskz_alignr_epi32(0xffff, slots[1], handedCorner1, 15));
    slots[3] = _mm512_mask_mov_epi32(_mm512_mask_mov_epi32(known[3], make[3], writes[3]), besideLast,
                                     _mm512_maskz_alignr_epi32(0xffff, slots[2], handedCorner2, 15));
    handedCorner1 = slots[1];
    handedCorner2 = slots[2];
}

// The cases of sixteen cells from base + shift on, a lane each; 0 in lanes
// not set in `active`.
__attribute__((target("avx512f"), always_inline)) inline __m512i sixteenCellCases(const BlockCorners& corners, int shift,
                                                                                  __mmask16 active)
{
    const __m512i one = _mm512_set1_epi32(1);
    __m512i cellCase = _mm512_maskz_mov_epi32(__mmask16(corners.corner0 >> shift), one);
    cellCase = _mm512_mask_add_epi32(cellCase, __mmask16(corners.corner1 >> shift), cellCase, _mm512_set1_epi32(2));
    cellCase = _mm512_mask_add_epi32(cellCase, __mmask16(corners.corner2 >> shift), cellCase, _mm512_set1_epi32(4));
    cellCase = _mm512_mask_add_epi32(cellCase, __mmask16(corners.corner3 >> shift), cellCase, _mm512_set1_epi32(8));
    return _mm512_maskz_mov_epi32(active, cellCase);
}

// Sixteen cells' eight slots, slot k of the cell in lane l in lane l of
// slots[k], stored as one row of eight per cell, a transposition by lanes
// of 128 bits: the cell in lane l gets row 8 (l / 8) + 2 (l mod 4) +
// (l / 4) mod 2.
__attribute__((target("avx512f"), always_inline)) inline void storeSlotRows(const __m512i slots[8], std::int32_t* rows)
{
    __m512i pairs[8];
    for (int k = 0; k < 8; k += 2)
    {
        pairs[k] = _mm512_maskz_unpacklo_epi32(0xffff, slots[k], slots[k + 1]);
        pairs[k + 1] = _mm512_maskz_unpackhi_epi32(0xffff, slots[k], slots[k + 1]);
    }
    // Quarter m, lane L of 128 bits: slots 0 to 3 (low) or 4 to 7 (high)
    // of the cell in lane 4L + m.
    const __m512i low[4] = {_mm512_maskz_unpacklo_epi64(0xff, pairs[0], pairs[2]), _mm512_maskz_unpackhi_epi64(0xff, pairs[0], pairs[2]),
                            _mm512_maskz_unpacklo_epi64(0xff, pairs[1], pairs[3]), _mm512_maskz_unpackhi_epi64(0xff, pairs[1], pairs[3])};
    const __m512i high[4] = {_mm512_maskz_unpacklo_epi64(0xff, pairs[4], pairs[6]), _mm512_maskz_unpackhi_epi64(0xff, pairs[4], pairs[6]),
                             _mm512_maskz_unpacklo_epi64(0xff, pairs[5], pairs[7]), _mm512_maskz_unpackhi_epi64(0xff, pairs[5], pairs[7])};
    const __m512i firstCells = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
    const __m512i lastCells = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
    for (int m = 0; m < 4; ++m)
    {
        _mm512_storeu_si512(rows + 16 * m, _mm512_maskz_permutex2var_epi64(0xff, low[m], firstCells, high[m]));
        _mm512_storeu_si512(rows + 64 + 16 * m, _mm512_maskz_permutex2var_epi64(0xff, low[m], lastCells, high[m]));
    }
}

// Where the cells of a 64-cell block write their indices, decided sixteen
// cells at a time: each cell's eight slots as a row, the row of ids of its
// case and the place of its first index. Each cell then writes its indices
// as one permute of its slot row by its ids (sixteen, nine used).
struct BlockIndexRows
{
    std::int32_t slotRows[64][8];
    // Per cell: where its slot row and its ids' row begin (bytes from
    // slotRows and from the case rows' ids), and its first index's place.
    std::int32_t slotRowAt[64], idsAt[64], indexAt[64];

    // The sixteen cells from `shift` on: their slots, their rows of ids
    // (case rows' numbers), and the running totals before each lane (indices
    // in byte 1) to add to the block's `placed` indices before them.
    __attribute__((target("avx512f"), always_inline)) void plan(int shift, const __m512i slots[8], __m512i idRow,
                                                                std::int32_t placed, __m512i before)
    {
        storeSlotRows(slots, &slotRows[shift][0]);
        _mm512_storeu_si512(slotRowAt + shift,
                            _mm512_add_epi32(_mm512_set1_epi32(shift * 32),
                                             _mm512_setr_epi32(0, 64, 128, 192, 32, 96, 160, 224, 256, 320, 384, 448,
                                                               288, 352, 416, 480)));
        _mm512_storeu_si512(idsAt + shift, _mm512_maskz_slli_epi32(0xffff, idRow, 6));
        _mm512_storeu_si512(indexAt + shift,
                            _mm512_add_epi32(_mm512_set1_epi32(placed),
                                             _mm512_and_si512(_mm512_maskz_srli_epi32(0xffff, before, 8),
                                                              _mm512_set1_epi32(0xff))));
    }

    // Cell k's slot row.
    __attribute__((target("avx512f"), always_inline)) const std::int32_t* slotRow(int k) const
    {
        return reinterpret_cast<const std::int32_t*>(reinterpret_cast<const char*>(slotRows) + slotRowAt[k]);
    }

    // Cell k's indices, and spare ones after them up to sixteen.
    __attribute__((target("avx512f"), always_inline)) __m512i indices(const PaddedCaseRows& rows, int k) const
    {
        return _mm512_maskz_permutexvar_epi32(0xffff,
                                              _mm512_loadu_si512(reinterpret_cast<const char*>(rows.ids) + idsAt[k]),
                                              _mm512_maskz_loadu_epi32(0xff, slotRow(k)));
    }

    // Writes cell k's indices from `out` on, with spare ones up to sixteen.
    __attribute__((target("avx512f"), always_inline)) void write(std::uint32_t* out, const PaddedCaseRows& rows,
                                                                 int k) const
    {
        _mm512_storeu_si512(out + indexAt[k], indices(rows, k));
    }

    // Writes the six indices of cell k, a full cell, from `out` on, and
    // nothing after them.
    __attribute__((target("avx512f"), always_inline)) void writeSix(std::uint32_t* out, const PaddedCaseRows& rows,
                                                                    int k) const
    {
        const __m512i six = indices(rows, k);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + indexAt[k]), _mm512_maskz_extracti32x4_epi32(0xf, six, 0));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + indexAt[k] + 4), _mm512_maskz_extracti32x4_epi32(0xf, six, 1));
    }
};

// The single-level scan's cell procedure for the cells of row j > 0 whose
// bit is set in `cells` (bit k for cell base + k, never the row's first
// cell), with the boundary cells' points in `points` (every cell set in
// `cells` but not in `plainFull`), when the outputs have room for
// innerCellVertexRoom vertices and innerCellIndexRoom indices per cell.
// Sixteen cells at a time and without a branch on a cell's case: a cell's
// new vertices follow from its case (corner 2 when inside, edges 1 and 2
// when crossed), so their indices, the indices' places and the slots handed
// along the row are sums over the lanes; each boundary cell then only
// copies its points (all it may make, each overwritten by the next one
// written when the cell does not make it) and one row of slots permuted by
// its case's ids, and each plain full cell, afterwards, exactly its six
// indices and corner 2. Corners 0 and 1 come from nodeVertexRow, corner 3
// and edge 3 are the previous cell's corner 2 and edge 1. A slot handed on
// by a cell without an inside corner holds any index: no cell reads it (its
// nodes are outside and its edges uncrossed).
__attribute__((target("avx512f"))) inline void emitScanCellsSixteenWide(
    ParticleSurfaceBuilder& builder, std::int32_t j, std::int32_t base, const BlockCorners& corners,
    std::uint64_t cells, std::uint64_t plainFull, BlockPoints& points, std::int32_t* nodeVertexAt,
    std::int32_t* edgeVertexAt, std::int32_t& previousCorner2, std::int32_t& previousEdge1)
{
    const std::int32_t width = builder.gridWidth;
    const PaddedCaseRows& rows = paddedCaseTriangles[builder.windingOrder ? 1 : 0];
    float* const first = &builder.vertices.first->x;
    std::int32_t made = static_cast<std::int32_t>(builder.vertices.last - builder.vertices.first);
    std::uint32_t* out = builder.indices.last;
    const float c = builder.cellSize;
    const __m512 size = _mm512_set1_ps(c);
    const __m512 upperY = _mm512_set1_ps(float(j) * c + c);
    const float* const upperDepths = builder.depthGrid.first + std::ptrdiff_t(j + 1) * width;
    const __m512i laneIndex = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i lowByte = _mm512_set1_epi32(0xff);
    const __m512i vertexCounts = _mm512_loadu_si512(rows.newVertices);
    const __m512i indexCounts = _mm512_loadu_si512(rows.count);
    // Byte offsets of the points in `points`: a boundary cell's by its rank
    // among them, a plain full cell's corner 2 by its lane.
    const char* const pointBytes = reinterpret_cast<const char*>(&points);
    const std::int32_t kindBytes = sizeof points.points[0], pointBytesEach = sizeof points.points[0][0];
    const __m512i fullCorner2At = _mm512_add_epi32(
        _mm512_set1_epi32(std::int32_t(offsetof(BlockPoints, fullCorner2))),
        _mm512_setr_epi32(0, 64, 128, 192, 16, 80, 144, 208, 32, 96, 160, 224, 48, 112, 176, 240));
    __m512i handedCorner2 = _mm512_set1_epi32(previousCorner2), handedEdge1 = _mm512_set1_epi32(previousEdge1);
    // What each cell writes, sixteen cells at a time; the cells write it
    // afterwards, when these stores have long left for the cache.
    std::int32_t asked = 0;  // boundary cells before this chunk
    std::int32_t placed = 0; // indices of the block before this chunk
    BlockIndexRows indexRows;
    // Per cell: where its points are (bytes into `points`).
    std::int32_t corner2At[64], edge1At[64], edge2At[64];
    // Sixteen plain full cells side by side write their indices and vertices
    // as whole vectors, kept here until the cells before them have written.
    __m512i runIndices[4][6];
    __m512 runPoints[4][3];
    std::int32_t runVertexAt[4], runIndexAt[4];
    int runs = 0;
    std::uint64_t runCells = 0;
    for (SixteenCellChunks chunk(cells, base, width - 1); chunk.next();)
    {
        const int shift = chunk.shift;
        const std::int32_t i = chunk.i;
        const __mmask16 active = chunk.asked;
        const __m512i cellCase = sixteenCellCases(corners, shift, active);
        // A full cell where i + j is odd takes the other diagonal's row.
        const __m512i odd = _mm512_and_si512(_mm512_add_epi32(_mm512_set1_epi32(i + j), laneIndex), one);
        const __m512i row = _mm512_mask_add_epi32(cellCase, _mm512_cmpeq_epi32_mask(cellCase, _mm512_set1_epi32(15)),
                                                  cellCase, odd);
        const __mmask16 full = __mmask16(plainFull >> shift) & active;
        const __mmask16 boundary = active & __mmask16(~full);
        // New vertices, indices and boundary cells of each lane, a byte each,
        // summed in one pass (a chunk has at most 48, 144 and 16).
        const __m512i counts = _mm512_or_si512(
            _mm512_or_si512(_mm512_maskz_permutexvar_epi32(0xffff, cellCase, vertexCounts),
                            _mm512_maskz_slli_epi32(0xffff, _mm512_maskz_permutexvar_epi32(0xffff, cellCase, indexCounts), 8)),
            _mm512_maskz_mov_epi32(boundary, _mm512_set1_epi32(1 << 16)));
        const __m512i sums = inclusiveLaneSums(counts);
        const __m512i before = _mm512_sub_epi32(sums, counts);
        const __m512i firstNew = _mm512_add_epi32(_mm512_set1_epi32(made), _mm512_and_si512(before, lowByte));
        const __m512i corner2Made = _mm512_and_si512(_mm512_maskz_srli_epi32(0xffff, cellCase, 2), one);
        const __m512i edge1Crossed =
            _mm512_and_si512(_mm512_xor_si512(_mm512_maskz_srli_epi32(0xffff, cellCase, 1), _mm512_maskz_srli_epi32(0xffff, cellCase, 2)), one);
        __m512i slots[8];
        slots[2] = firstNew;
        slots[5] = _mm512_add_epi32(firstNew, corner2Made);
        slots[6] = _mm512_add_epi32(slots[5], edge1Crossed);
        if (i == 0)
        {
            // The row's first cell went through the cell procedure.
            slots[2] = _mm512_mask_mov_epi32(slots[2], 1, handedCorner2);
            slots[5] = _mm512_mask_mov_epi32(slots[5], 1, handedEdge1);
        }
        slots[3] = _mm512_maskz_alignr_epi32(0xffff, slots[2], handedCorner2, 15);
        slots[7] = _mm512_maskz_alignr_epi32(0xffff, slots[5], handedEdge1, 15);
        slots[0] = _mm512_maskz_loadu_epi32(chunk.inRow, nodeVertexAt + i);
        slots[1] = _mm512_maskz_loadu_epi32(chunk.inRow, nodeVertexAt + i + 1);
        slots[4] = _mm512_maskz_loadu_epi32(chunk.inRow, edgeVertexAt + i);
        _mm512_mask_storeu_epi32(nodeVertexAt + i, active, slots[3]);
        _mm512_mask_storeu_epi32(edgeVertexAt + i, active, slots[6]);
        // What the last cell hands on; past a cell without an inside
        // corner it is read by no one.
        const __m512i lastLane = _mm512_set1_epi32(31 - __builtin_clz(std::uint32_t(active)));
        handedCorner2 = _mm512_maskz_permutexvar_epi32(0xffff, lastLane, slots[2]);
        handedEdge1 = _mm512_maskz_permutexvar_epi32(0xffff, lastLane, slots[5]);
        indexRows.plan(shift, slots, row, placed, before);
        const __m512i entryAt = _mm512_add_epi32(
            _mm512_set1_epi32(std::int32_t(offsetof(BlockPoints, points))),
            _mm512_maskz_slli_epi32(
                0xffff, entryOfRank(_mm512_add_epi32(_mm512_set1_epi32(asked), _mm512_maskz_srli_epi32(0xffff, before, 16))),
                4));
        const __m512i corner2Source =
            _mm512_mask_mov_epi32(_mm512_add_epi32(entryAt, _mm512_set1_epi32(BlockPoints::corner2 * kindBytes)),
                                  full, _mm512_add_epi32(fullCorner2At, _mm512_set1_epi32(shift * pointBytesEach)));
        _mm512_storeu_si512(corner2At + shift, corner2Source);
        _mm512_storeu_si512(edge1At + shift, _mm512_add_epi32(entryAt, _mm512_set1_epi32(BlockPoints::edge1 * kindBytes)));
        _mm512_storeu_si512(edge2At + shift, _mm512_add_epi32(entryAt, _mm512_set1_epi32(BlockPoints::edge2 * kindBytes)));
        // Corner 2 of the full cells with a depth of their own.
        if (full == 0xffff)
        {
            const int parity = (i + j) & 1;
            for (int v = 0; v < 6; ++v)
            {
                const __m512i pick = _mm512_loadu_si512(rows.runPick[parity][v]);
                runIndices[runs][v] = _mm512_mask_mov_epi32(_mm512_maskz_permutex2var_epi32(0xffff, slots[2], pick, slots[3]),
                                                            rows.runFromNodes[parity][v],
                                                            _mm512_maskz_permutex2var_epi32(0xffff, slots[0], pick, slots[1]));
            }
            const __m512 x = _mm512_add_ps(
                _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(0xffff, _mm512_add_epi32(_mm512_set1_epi32(i), laneIndex)), size), size);
            const __m512 z = _mm512_loadu_ps(upperDepths + i + 1);
            for (int w = 0; w < 3; ++w)
                runPoints[runs][w] = _mm512_mask_mov_ps(
                    _mm512_maskz_permutex2var_ps(0xffff, x, _mm512_loadu_si512(rows.pointPick[w]), z), rows.pointIsY[w], upperY);
            runVertexAt[runs] = made;
            runIndexAt[runs] = placed;
            ++runs;
            runCells |= std::uint64_t(0xffff) << shift;
        }
        else if (full != 0)
            storeSixteenPoints(
                _mm512_add_ps(_mm512_mul_ps(_mm512_maskz_cvtepi32_ps(0xffff, _mm512_add_epi32(_mm512_set1_epi32(i), laneIndex)), size), size),
                upperY, _mm512_maskz_loadu_ps(chunk.inRow, upperDepths + i + 1), points.fullCorner2 + shift);
        const LaneTotals totals = lastLaneTotals(sums);
        made += totals.vertices;
        placed += totals.indices;
        asked += totals.cells;
    }

    // Each boundary cell: its indices, then its new vertices in their
    // order, a vertex it does not make overwritten by the next one written,
    // and spare indices and coordinates past its own overwritten by the
    // cells after it. So the plain full cells come after all of them and
    // write exactly their own: six indices and their corner 2.
    for (std::uint64_t boundary = cells & ~plainFull; boundary != 0; boundary &= boundary - 1)
    {
        const int k = lowestSetBit(boundary);
        indexRows.write(out, rows, k);
        const std::int32_t* const slotRow = indexRows.slotRow(k);
        _mm_storeu_ps(first + std::ptrdiff_t(slotRow[2]) * 3,
                      _mm_loadu_ps(reinterpret_cast<const float*>(pointBytes + corner2At[k])));
        _mm_storeu_ps(first + std::ptrdiff_t(slotRow[5]) * 3,
                      _mm_loadu_ps(reinterpret_cast<const float*>(pointBytes + edge1At[k])));
        _mm_storeu_ps(first + std::ptrdiff_t(slotRow[6]) * 3,
                      _mm_loadu_ps(reinterpret_cast<const float*>(pointBytes + edge2At[k])));
    }
    for (std::uint64_t full = cells & plainFull & ~runCells; full != 0; full &= full - 1)
    {
        const int k = lowestSetBit(full);
        indexRows.writeSix(out, rows, k);
        float* const vertex = first + std::ptrdiff_t(indexRows.slotRow(k)[2]) * 3;
        const __m128 point = _mm_loadu_ps(reinterpret_cast<const float*>(pointBytes + corner2At[k]));
        _mm_storel_pi(reinterpret_cast<__m64*>(vertex), point);
        _mm_store_ss(vertex + 2, _mm_movehl_ps(point, point));
    }
    for (int run = 0; run < runs; ++run)
    {
        for (int v = 0; v < 6; ++v)
            _mm512_storeu_si512(out + runIndexAt[run] + 16 * v, runIndices[run][v]);
        for (int w = 0; w < 3; ++w)
            _mm512_storeu_ps(first + std::ptrdiff_t(runVertexAt[run]) * 3 + 16 * w, runPoints[run][w]);
    }
    out += placed;
    previousCorner2 = _mm_cvtsi128_si32(_mm512_maskz_extracti32x4_epi32(0xf, handedCorner2, 0));
    previousEdge1 = _mm_cvtsi128_si32(_mm512_maskz_extracti32x4_epi32(0xf, handedEdge1, 0));
    builder.vertices.last = builder.vertices.first + made;
    builder.indices.last = out;
}

// The multi-level boundary pass's cell procedure for the boundary cells of
// row j > 0 whose bit is set in `cells` (bit k for cell base + k, never the
// row's first cell), with their points (all four corners) in `points`, when
// the outputs have room for innerCellVertexRoom vertices and
// innerCellIndexRoom indices per cell; sixteen cells at a time, as the
// single-level emission. An inside corner whose node has no vertex yet gets
// one, entered in nodeVertexIndex, unless the cell before in the same
// sixteen is a boundary cell too: that one shares the node and made or found
// its vertex first. Edge 3 is the previous boundary cell's edge 1; after a
// cell that is not a boundary cell it is not crossed, so the slot is not
// read.
__attribute__((target("avx512f"))) inline void emitBoundaryCellsSixteenWide(ParticleSurfaceBuilder& builder,
                                                                           std::int32_t j, std::int32_t base,
                                                                           const BlockCorners& corners,
                                                                           std::uint64_t cells,
                                                                           const BlockPoints& points,
                                                                           std::int32_t* edgeVertexAt,
                                                                           std::int32_t& previousEdge1)
{
    const std::int32_t width = builder.gridWidth;
    const PaddedCaseRows& rows = paddedCaseTriangles[builder.windingOrder ? 1 : 0];
    float* const first = &builder.vertices.first->x;
    std::int32_t made = static_cast<std::int32_t>(builder.vertices.last - builder.vertices.first);
    std::uint32_t* out = builder.indices.last;
    std::int32_t* const lowerEntries = builder.nodeVertexIndex.first + std::ptrdiff_t(j) * width;
    std::int32_t* const upperEntries = lowerEntries + width;
    const __m512i zero = _mm512_setzero_si512();
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i lowByte = _mm512_set1_epi32(0xff);
    const __m512i indexCounts = _mm512_loadu_si512(rows.count);
    const std::ptrdiff_t kindFloats = sizeof points.points[0] / sizeof(float);
    __m512i handedEdge1 = _mm512_set1_epi32(previousEdge1);
    // The node entries of the block's two lines as they stand before any of
    // its cells, all read before the first is written (a masked store is not
    // forwarded to a later load); entries past the row's end read as none.
    __m512i lowerKnown[5], upperKnown[5];
    for (int chunk = 0; chunk < 5; ++chunk)
    {
        const std::int32_t node = base + 16 * chunk;
        const __mmask16 inRow = node < width ? lanesBefore(width, node) : 0;
        lowerKnown[chunk] = _mm512_maskz_loadu_epi32(inRow, lowerEntries + node);
        upperKnown[chunk] = _mm512_maskz_loadu_epi32(inRow, upperEntries + node);
    }
    // Corners 1 and 2 of the previous chunk's cells: the next chunk's first
    // cell shares them when the previous chunk's last cell is set too.
    __m512i handedCorner1 = zero, handedCorner2 = zero;
    std::int32_t asked = 0;  // cells before this chunk
    std::int32_t placed = 0; // indices of the block before this chunk
    BlockIndexRows indexRows;
    // Per cell: where its points are (bytes into `points`), and where each
    // of its six points is written: corners 0 to 3, edges 1 and 2.
    std::int32_t pointsAt[64], writeAt[BlockPoints::pointCount][64];
    for (SixteenCellChunks chunk(cells, base, width - 1); chunk.next();)
    {
        const int shift = chunk.shift;
        const std::int32_t i = chunk.i;
        const __mmask16 active = chunk.asked;
        const int quarter = shift / 16;
        const __m512i cellCase = sixteenCellCases(corners, shift, active);
        const __mmask16 inside[4] = {__mmask16((corners.corner0 >> shift) & active),
                                     __mmask16((corners.corner1 >> shift) & active),
                                     __mmask16((corners.corner2 >> shift) & active),
                                     __mmask16((corners.corner3 >> shift) & active)};
        const __m512i known[4] = {lowerKnown[quarter],
                                  _mm512_maskz_alignr_epi32(0xffff, lowerKnown[quarter + 1], lowerKnown[quarter], 1),
                                  _mm512_maskz_alignr_epi32(0xffff, upperKnown[quarter + 1], upperKnown[quarter], 1),
                                  upperKnown[quarter]};
        // Lanes whose left neighbour is a boundary cell: it settled their
        // corners 0 and 3 (its corners 1 and 2).
        const __mmask16 besideLast = __mmask16((cells << 1) >> shift);
        __mmask16 make[4];
        cornersToMake(inside, known, besideLast, make);
        const __m512i edge1Crossed = _mm512_and_si512(
            _mm512_xor_si512(_mm512_maskz_srli_epi32(0xffff, cellCase, 1), _mm512_maskz_srli_epi32(0xffff, cellCase, 2)), one);
        const __m512i edge2Crossed = _mm512_and_si512(
            _mm512_xor_si512(_mm512_maskz_srli_epi32(0xffff, cellCase, 2), _mm512_maskz_srli_epi32(0xffff, cellCase, 3)), one);
        __m512i made4 = _mm512_add_epi32(edge1Crossed, edge2Crossed);
        for (int n = 0; n < 4; ++n)
            made4 = _mm512_mask_add_epi32(made4, make[n], made4, one);
        // New vertices, indices and cells of each lane, a byte each, summed
        // in one pass (a chunk has at most 80, 144 and 16).
        const __m512i counts = _mm512_or_si512(
            _mm512_or_si512(made4, _mm512_maskz_slli_epi32(0xffff, _mm512_maskz_permutexvar_epi32(0xffff, cellCase, indexCounts), 8)),
            _mm512_maskz_mov_epi32(active, _mm512_set1_epi32(1 << 16)));
        const __m512i sums = inclusiveLaneSums(counts);
        const __m512i before = _mm512_sub_epi32(sums, counts);
        // Where each point is written, in the cell procedure's order.
        __m512i writes[BlockPoints::pointCount];
        __m512i slots[8];
        cornerVertices(_mm512_add_epi32(_mm512_set1_epi32(made), _mm512_and_si512(before, lowByte)), make, known,
                       besideLast, handedCorner1, handedCorner2, writes, slots);
        writes[4] = _mm512_mask_add_epi32(writes[3], make[3], writes[3], one);
        writes[5] = _mm512_add_epi32(writes[4], edge1Crossed);
        slots[4] = _mm512_maskz_loadu_epi32(chunk.inRow, edgeVertexAt + i);
        slots[5] = writes[4];
        slots[6] = writes[5];
        slots[7] = _mm512_maskz_alignr_epi32(0xffff, slots[5], handedEdge1, 15);
        _mm512_mask_storeu_epi32(lowerEntries + i, inside[0], slots[0]);
        _mm512_mask_storeu_epi32(lowerEntries + i + 1, inside[1], slots[1]);
        _mm512_mask_storeu_epi32(upperEntries + i + 1, inside[2], slots[2]);
        _mm512_mask_storeu_epi32(upperEntries + i, inside[3], slots[3]);
        _mm512_mask_storeu_epi32(edgeVertexAt + i, active, slots[6]);
        handedEdge1 = _mm512_maskz_permutexvar_epi32(
            0xffff, _mm512_set1_epi32(31 - __builtin_clz(std::uint32_t(active))), slots[5]);
        indexRows.plan(shift, slots, cellCase, placed, before);
        _mm512_storeu_si512(
            pointsAt + shift,
            _mm512_add_epi32(_mm512_set1_epi32(std::int32_t(offsetof(BlockPoints, points))),
                             _mm512_maskz_slli_epi32(0xffff,
                                                     entryOfRank(_mm512_add_epi32(_mm512_set1_epi32(asked),
                                                                                  _mm512_maskz_srli_epi32(0xffff, before, 16))),
                                                     4)));
        for (int n = 0; n < BlockPoints::pointCount; ++n)
            _mm512_storeu_si512(writeAt[n] + shift, writes[n]);
        const LaneTotals totals = lastLaneTotals(sums);
        made += totals.vertices;
        placed += totals.indices;
        asked += totals.cells;
    }

    // Each cell: its indices, then its points in their order, a point it
    // does not make overwritten by the next one written.
    const char* const pointBytes = reinterpret_cast<const char*>(&points);
    for (; cells != 0; cells &= cells - 1)
    {
        const int k = lowestSetBit(cells);
        indexRows.write(out, rows, k);
        const float* const cellPoints = reinterpret_cast<const float*>(pointBytes + pointsAt[k]);
        for (int n = 0; n < BlockPoints::pointCount; ++n)
            _mm_storeu_ps(first + std::ptrdiff_t(writeAt[n][k]) * 3, _mm_loadu_ps(cellPoints + kindFloats * n));
    }
    out += placed;
    previousEdge1 = _mm_cvtsi128_si32(_mm512_maskz_extracti32x4_epi32(0xf, handedEdge1, 0));
    builder.vertices.last = builder.vertices.first + made;
    builder.indices.last = out;
}
#endif

// triangulateInnerCell for a case known only at run time (not 0).
template <bool RecordNodes>
inline void triangulateInnerCell(ParticleSurfaceBuilder& builder, std::int32_t cellCase, std::int32_t i,
                                 std::int32_t j, std::int32_t slots[8])
{
    switch (cellCase)
    {
    case 1: triangulateInnerCell<1, RecordNodes>(builder, i, j, slots); break;
    case 2: triangulateInnerCell<2, RecordNodes>(builder, i, j, slots); break;
    case 3: triangulateInnerCell<3, RecordNodes>(builder, i, j, slots); break;
    case 4: triangulateInnerCell<4, RecordNodes>(builder, i, j, slots); break;
    case 5: triangulateInnerCell<5, RecordNodes>(builder, i, j, slots); break;
    case 6: triangulateInnerCell<6, RecordNodes>(builder, i, j, slots); break;
    case 7: triangulateInnerCell<7, RecordNodes>(builder, i, j, slots); break;
    case 8: triangulateInnerCell<8, RecordNodes>(builder, i, j, slots); break;
    case 9: triangulateInnerCell<9, RecordNodes>(builder, i, j, slots); break;
    case 10: triangulateInnerCell<10, RecordNodes>(builder, i, j, slots); break;
    case 11: triangulateInnerCell<11, RecordNodes>(builder, i, j, slots); break;
    case 12: triangulateInnerCell<12, RecordNodes>(builder, i, j, slots); break;
    case 13: triangulateInnerCell<13, RecordNodes>(builder, i, j, slots); break;
    case 14: triangulateInnerCell<14, RecordNodes>(builder, i, j, slots); break;
    default: triangulateInnerCell<15, RecordNodes>(builder, i, j, slots); break;
    }
}
} // namespace ky
