#pragma once

// What both extractions share to pass over the empty part of the grid and to
// write the mesh quickly: the scan for the next inside node of two node rows,
// and appends that write in place while the output arrays have room (the
// arrays' own growth otherwise, so a build allocates exactly as before).

#include "TriangleTables.h"
#include "extension/DynamicArrayStorage.h"
#include "extension/ParticleSurfaceBuilder.h"
#include "surface/Sse2.h"

#include <cmath>
#include <cstdint>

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
// between two node lines of gridWidth nodes.
inline BlockCorners blockCorners(const float* lowerWeights, const float* upperWeights, std::int32_t base,
                                 std::int32_t gridWidth)
{
    const std::int32_t cellsPerRow = gridWidth - 1;
    const std::uint64_t lower = insideBits(lowerWeights, base, gridWidth);
    const std::uint64_t upper = insideBits(upperWeights, base, gridWidth);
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

// The index of the lowest set bit of a non-zero word.
inline int lowestSetBit(std::uint64_t bits)
{
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_ctzll(bits);
#else
    int k = 0;
    for (; (bits & 1) == 0; bits >>= 1)
        ++k;
    return k;
#endif
}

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

// The most vertices and indices one cell after the first row and column
// adds: three vertices (corner 2, edges 1 and 2) in the single-level scan,
// up to three inside corners and edges 1 and 2 in the multi-level one; nine
// indices.
constexpr std::ptrdiff_t innerCellVertexRoom = 5;
constexpr std::ptrdiff_t innerCellIndexRoom = 9;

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
