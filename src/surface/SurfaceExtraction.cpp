// Single-level extraction: marching squares over the grid cells. A node is
// inside when its weight exceeds 0.5; the boundary follows the line where the
// weight, interpolated along cell edges, equals 0.5, and every cell with an
// inside corner contributes the triangles of its inside part. Vertices carry
// a depth from the depth grid, so the flat mesh becomes a relief.
//
// Every inside node and every crossed edge gets exactly one vertex, shared by
// all cells that touch it. Sharing needs no search: the previous cell of the
// row hands over its right-hand slots, and two rows of gridWidth entries hold
// the vertices on the line between the previous cell row and this one.
//
// Cells without an inside corner produce nothing and leave -1 in every slot
// they hand on, so a run of them is found by looking for the next inside node
// of the two node rows and is passed over in one step.

#include "TriangleTables.h"
#include "extension/DynamicArrayStorage.h" // pushBack inlines into the triangle loop
#include "extension/ParticleSurfaceBuilder.h"
#include "surface/ExtractionScan.h"

#include <algorithm>
#include <cmath>

namespace
{
// The longest row of the cell table, ended by its negative id.
constexpr std::ptrdiff_t longestCaseRow = sizeof ky::caseTriangles[0].rows[0] / sizeof(std::int32_t);

// Weights within this distance of the level, or of each other, snap to an
// end point instead of dividing by a vanishing difference.
constexpr float snapTolerance = 0.00001f;

float interpolateCoordinate(float a, float b, double r)
{
    const float fromA = static_cast<float>((1.0 - r) * a);
    const float fromB = static_cast<float>(r * b);
    return fromA + fromB;
}
} // namespace

namespace ky
{
Float3 interpolateEdge(const Float3& pa, const Float3& pb, float va, float vb, float iso)
{
    const float t = iso - va;
    if (std::fabs(t) < snapTolerance)
        return pa;
    if (std::fabs(iso - vb) < snapTolerance)
        return pb;
    if (std::fabs(va - vb) < snapTolerance)
        return pa;
    const double r = double(t) / (double(vb) - double(va));
    return Float3{interpolateCoordinate(pa.x, pb.x, r), interpolateCoordinate(pa.y, pb.y, r),
                  interpolateCoordinate(pa.z, pb.z, r)};
}
} // namespace ky

bool ParticleSurfaceBuilder::triangulateCell(std::int32_t i, std::int32_t j, std::int32_t cellCase,
                                             const float weights[4], std::int32_t slots[8], bool recordNodes)
{
    const std::int32_t lowerNode = j * gridWidth + i;
    const std::int32_t upperNode = lowerNode + gridWidth;
    const std::int32_t cornerNodes[4] = {lowerNode, lowerNode + 1, upperNode + 1, upperNode};
    const float* const depthAt = depthGrid.first;
    float depths[4] = {depthAt[lowerNode], depthAt[lowerNode + 1], depthAt[upperNode + 1], depthAt[upperNode]};
    ky::completeDepths(depths);

    const float x = float(i) * cellSize;
    const float y = float(j) * cellSize;
    const float c = cellSize;
    const Float3 corners[4] = {{x, y, depths[0]}, {x + c, y, depths[1]}, {x + c, y + c, depths[2]},
                               {x, y + c, depths[3]}};

    for (int k = 0; k < 4; ++k)
    {
        if ((cellCase & (1 << k)) != 0 && slots[k] < 0)
        {
            slots[k] = ky::appendVertex(*this, corners[k]);
            if (slots[k] < 0)
                return false;
            if (recordNodes)
                nodeVertexIndex[cornerNodes[k]] = slots[k];
        }
    }
    const std::uint8_t edges = ky::crossedEdges[cellCase];
    for (int k = 0; k < 4; ++k)
    {
        if ((edges & (1 << k)) != 0 && slots[4 + k] < 0)
        {
            const int next = (k + 1) & 3;
            slots[4 + k] =
                ky::appendVertex(*this, ky::interpolateEdge(corners[k], corners[next], weights[k], weights[next], ky::isoWeight));
            if (slots[4 + k] < 0)
                return false;
        }
    }

    const bool alternateDiagonal = cellCase == 15 && ((i + j) & 1) != 0;
    return appendTriangles(ky::caseTriangles[windingOrder ? 1 : 0].rows[alternateDiagonal ? 16 : cellCase], slots);
}

bool ParticleSurfaceBuilder::appendTriangles(const std::int32_t* row, const std::int32_t slots[8])
{
    // With room for the longest row, the indices are written in place;
    // otherwise pushBack grows the array as usual.
    if (indices.capacityEnd - indices.last >= longestCaseRow)
    {
        std::uint32_t* out = indices.last;
        for (; *row >= 0; ++row)
            *out++ = static_cast<std::uint32_t>(slots[*row]);
        indices.last = out;
        return true;
    }
    for (; *row >= 0; ++row)
    {
        if (!indices.pushBack(static_cast<std::uint32_t>(slots[*row])))
            return false;
    }
    return true;
}

bool ParticleSurfaceBuilder::extractRowCarefully(std::int32_t j)
{
    std::int32_t* const nodeVertexAt = nodeVertexRow.first;
    std::int32_t* const edgeVertexAt = edgeVertexRow.first;
    const float* const lowerWeights = weightGrid.first + std::ptrdiff_t(j) * gridWidth;
    const float* const upperWeights = lowerWeights + gridWidth;
    // Slots 1, 2 and 5 of the previous cell of this row.
    std::int32_t previousCorner1 = -1;
    std::int32_t previousCorner2 = -1;
    std::int32_t previousEdge1 = -1;
    for (std::int32_t i = 0; i + 1 < gridWidth; ++i)
    {
        const float weights[4] = {lowerWeights[i], lowerWeights[i + 1], upperWeights[i + 1], upperWeights[i]};
        const std::int32_t cellCase = ky::cellCaseOf(weights);
        if (cellCase == 0)
        {
            // Cells i to firstInside - 2 have no inside corner and hand on
            // no vertex.
            const std::int32_t firstInside = ky::nextInsideNode(lowerWeights, upperWeights, i, gridWidth);
            const std::int32_t emptyCells = firstInside - 1 - i;
            std::fill_n(nodeVertexAt + i, emptyCells, -1);
            std::fill_n(edgeVertexAt + i, emptyCells, -1);
            if (firstInside == gridWidth)
            {
                nodeVertexAt[gridWidth - 1] = -1;
                return true;
            }
            previousCorner1 = -1;
            previousCorner2 = -1;
            previousEdge1 = -1;
            i = firstInside - 2;
            continue;
        }
        std::int32_t slots[8] = {j == 0 ? (i > 0 ? previousCorner1 : -1)
                                        : (i > 0 && previousCorner1 >= 0 ? previousCorner1 : nodeVertexAt[i]),
                                 j == 0 ? -1 : nodeVertexAt[i + 1],
                                 -1,
                                 i > 0 ? previousCorner2 : -1,
                                 j == 0 ? -1 : edgeVertexAt[i],
                                 -1,
                                 -1,
                                 i > 0 ? previousEdge1 : -1};
        if (!triangulateCell(i, j, cellCase, weights, slots, false))
            return false;
        nodeVertexAt[i] = slots[3];
        if (i == gridWidth - 2)
            nodeVertexAt[i + 1] = slots[2];
        edgeVertexAt[i] = slots[6];
        previousCorner1 = slots[1];
        previousCorner2 = slots[2];
        previousEdge1 = slots[5];
    }
    return true;
}

bool ParticleSurfaceBuilder::extractSurface()
{
    vertices.clear();
    indices.clear();
    const std::uint32_t rowLength = static_cast<std::uint32_t>(gridWidth);
    if ((nodeVertexRow.size() != rowLength && !nodeVertexRow.resize(rowLength, 0)) ||
        (edgeVertexRow.size() != rowLength && !edgeVertexRow.resize(rowLength, 0)))
        return false;
    if (gridWidth < 2)
        return true;

    // A full cell's two triangles, by the parity of i + j.
    const std::int32_t* const fullCellRows[2] = {ky::caseTriangles[windingOrder ? 1 : 0].rows[15],
                                                 ky::caseTriangles[windingOrder ? 1 : 0].rows[16]};
    // What a row of cells adds at most, after its first cell.
    const std::ptrdiff_t cellsPerRow = gridWidth - 1;
    const std::ptrdiff_t rowVertexRoom = (cellsPerRow + 1) * ky::innerCellVertexRoom;
    const std::ptrdiff_t rowIndexRoom = (cellsPerRow + 1) * ky::innerCellIndexRoom;
    std::int32_t* const nodeVertexAt = nodeVertexRow.first;
    std::int32_t* const edgeVertexAt = edgeVertexRow.first;
    // Only the splat's covered region can hold an inside node, so only the
    // rows of cells with a covered node line, and in each the cells beside a
    // covered node, can make anything. The row of cells below the first
    // covered line has no inside node on its lower line, so it reads none of
    // the scratch rows' entries the skipped rows would have written.
    const std::uint32_t heightCount = static_cast<std::uint32_t>(gridHeight);
    const bool spansKnown = coveredColumnBegin.size() >= heightCount && coveredColumnEnd.size() >= heightCount;
    const std::int32_t firstNodeRow = spansKnown ? std::max(coveredRowBegin, 0) : 0;
    const std::int32_t endNodeRow = spansKnown ? std::min(coveredRowEnd, gridHeight) : gridHeight;
    // The covered nodes of node line j, as [begin, end); empty outside the
    // covered rows.
    const auto coveredNodes = [&](std::int32_t j, std::int32_t& begin, std::int32_t& end) {
        if (!spansKnown)
        {
            begin = 0;
            end = gridWidth;
            return;
        }
        const bool coveredRow = j >= firstNodeRow && j < endNodeRow;
        begin = coveredRow ? std::max(coveredColumnBegin[j], 0) : gridWidth;
        end = coveredRow ? std::min(coveredColumnEnd[j], gridWidth) : 0;
    };
    const std::int32_t firstCellRow = std::max(firstNodeRow - 1, 0);
    const std::int32_t endCellRow = std::min(endNodeRow, gridHeight - 1);
#if KY_HAS_AVX2_PATHS
    const bool eightWide = avx512Available && avx2Available;
    ky::BlockPoints points;
#endif
    for (std::int32_t j = firstCellRow; j < endCellRow; ++j)
    {
        // The first row makes the vertices on its lower line, which later
        // rows find in the two scratch rows; a row whose worst case may not
        // fit in the outputs' room grows them as it goes. Both take the
        // careful path.
        if (j == 0 || vertices.capacityEnd - vertices.last < rowVertexRoom ||
            indices.capacityEnd - indices.last < rowIndexRoom ||
            std::ptrdiff_t(vertices.size()) >= std::ptrdiff_t(0x7fffffff) - rowVertexRoom)
        {
            if (!extractRowCarefully(j))
                return false;
            continue;
        }

        const float* const lowerWeights = weightGrid.first + std::ptrdiff_t(j) * gridWidth;
        const float* const upperWeights = lowerWeights + gridWidth;
        const float* const upperDepths = depthGrid.first + std::ptrdiff_t(j + 1) * gridWidth;
        const float upperY = float(j) * cellSize + cellSize;
        // Slots 2 and 5 of the previous cell of this row. Its slot 1 is
        // this cell's slot 0: an inside node of this row's lower line got its
        // vertex in the row before, so nodeVertexRow still holds it.
        //
        // Cells without an inside corner are passed over and write nothing:
        // the entries they would set to -1 belong to outside nodes and
        // uncrossed edges, which no later cell looks up (a cell reads a
        // slot only for its inside corners and crossed edges), and the
        // slots handed on past them are not read for the same reason.
        std::int32_t previousCorner2 = -1;
        std::int32_t previousEdge1 = -1;
        // Cells i - 1 and i touch node i: the cells beside a covered node of
        // either line, scanned in whole blocks of 64 as from the row's start.
        std::int32_t lowerBegin, lowerEnd, upperBegin, upperEnd;
        coveredNodes(j, lowerBegin, lowerEnd);
        coveredNodes(j + 1, upperBegin, upperEnd);
        const std::int32_t nodeBegin = std::min(lowerBegin < lowerEnd ? lowerBegin : gridWidth,
                                                upperBegin < upperEnd ? upperBegin : gridWidth);
        const std::int32_t nodeEnd = std::max(lowerBegin < lowerEnd ? lowerEnd : 0, upperBegin < upperEnd ? upperEnd : 0);
        const std::int32_t firstBlock = nodeBegin < nodeEnd ? (std::max(nodeBegin - 1, 0) & ~63) : 0;
        const std::int32_t endCell = nodeBegin < nodeEnd ? std::min(nodeEnd, gridWidth - 1) : 0;
        for (std::int32_t base = firstBlock; base < endCell; base += 64)
        {
#if KY_HAS_AVX2_PATHS
            if (eightWide && j + 2 < gridHeight)
            {
                ky::prefetchBlockOfLine(upperWeights + gridWidth, base, gridWidth);
                ky::prefetchBlockOfLine(upperDepths + gridWidth, base, gridWidth);
            }
            const ky::BlockCorners corners = eightWide
                                                 ? ky::blockCornersSixteenWide(lowerWeights, upperWeights, base, gridWidth)
                                                 : ky::blockCorners(lowerWeights, upperWeights, base, gridWidth);
#else
            const ky::BlockCorners corners = ky::blockCorners(lowerWeights, upperWeights, base, gridWidth);
#endif
            std::uint64_t pending = corners.anyInside();
#if KY_HAS_AVX2_PATHS
            if (eightWide && pending != 0)
            {
                if (base == 0 && (pending & 1) != 0)
                {
                    // The first column makes its corner 3 and edge 3 vertices.
                    std::int32_t slots[8] = {nodeVertexAt[0], nodeVertexAt[1], -1, -1, edgeVertexAt[0], -1, -1, -1};
                    const float weights[4] = {lowerWeights[0], lowerWeights[1], upperWeights[1], upperWeights[0]};
                    if (!triangulateCell(0, j, corners.cellCase(0), weights, slots, false))
                        return false;
                    nodeVertexAt[0] = slots[3];
                    edgeVertexAt[0] = slots[6];
                    previousCorner2 = slots[2];
                    previousEdge1 = slots[5];
                    pending &= pending - 1;
                }
                // The boundary cells' edge points, eight neighbouring cells
                // at a time, then every cell's vertices and triangles without
                // a branch on its case.
                const std::uint64_t plainFull =
                    corners.allInside() & ~ky::emptyDepthBitsSixteenWide(upperDepths, base + 1, gridWidth);
                ky::blockPointsEightWide<false>(*this, j, base, pending & ~plainFull, points);
                ky::emitScanCellsSixteenWide(*this, j, base, corners, pending, plainFull, points, nodeVertexAt,
                                             edgeVertexAt, previousCorner2, previousEdge1);
                continue;
            }
#endif
            const std::uint64_t full = corners.allInside();
            while (pending != 0)
            {
                const int k = ky::lowestSetBit(pending);
                pending &= pending - 1;
                const std::int32_t i = base + k;
                const std::int32_t corner0 = nodeVertexAt[i];
                const std::int32_t corner1 = nodeVertexAt[i + 1];
                const float upperDepth = upperDepths[i + 1];
                if (((full >> k) & 1) != 0 && i > 0 && upperDepth != ky::emptyDepth)
                {
                    // The common cell inside the covered region: three
                    // corners already have their vertices and the fourth has
                    // a depth of its own, so the cell procedure reduces to
                    // one new vertex and two triangles, written in place.
                    const std::int32_t corner2 = static_cast<std::int32_t>(vertices.size());
                    *vertices.last++ = Float3{float(i) * cellSize + cellSize, upperY, upperDepth};
                    const std::int32_t cornerSlots[4] = {corner0, corner1, corner2, previousCorner2};
                    const std::int32_t* const row = fullCellRows[(i + j) & 1];
                    std::uint32_t* const out = indices.last;
                    for (int n = 0; n < 6; ++n)
                        out[n] = static_cast<std::uint32_t>(cornerSlots[row[n]]);
                    indices.last = out + 6;
                    nodeVertexAt[i] = previousCorner2;
                    previousCorner2 = corner2;
                    continue;
                }

                const std::int32_t cellCase = corners.cellCase(k);
                std::int32_t slots[8] = {corner0, corner1, -1, previousCorner2, edgeVertexAt[i], -1, -1, previousEdge1};
                if (i == 0)
                {
                    // The first column makes its corner 3 and edge 3 vertices.
                    const float weights[4] = {lowerWeights[0], lowerWeights[1], upperWeights[1], upperWeights[0]};
                    if (!triangulateCell(i, j, cellCase, weights, slots, false))
                        return false;
                }
                else
                {
                    ky::triangulateInnerCell<false>(*this, cellCase, i, j, slots);
                }
                nodeVertexAt[i] = slots[3];
                edgeVertexAt[i] = slots[6];
                previousCorner2 = slots[2];
                previousEdge1 = slots[5];
            }
        }
        // The last cell's corner 2 is the upper line's last node.
        nodeVertexAt[gridWidth - 1] = previousCorner2;
    }
    return true;
}
