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
    const std::int32_t cornerNodes[4] = {j * gridWidth + i, j * gridWidth + i + 1, (j + 1) * gridWidth + i + 1,
                                         (j + 1) * gridWidth + i};
    float depths[4];
    for (int k = 0; k < 4; ++k)
        depths[k] = depthGrid[cornerNodes[k]];

    // Empty corners take the farthest depth among the cell's corners that
    // have one, so the relief falls away behind the silhouette; a cell with
    // no depth at all uses -1. NaN depths neither set nor take the fill.
    bool haveDepth = false;
    float fillDepth = -1.0f;
    for (const float depth : depths)
    {
        if (depth != ky::emptyDepth && !std::isnan(depth) && (!haveDepth || depth > fillDepth))
        {
            fillDepth = depth;
            haveDepth = true;
        }
    }
    for (float& depth : depths)
    {
        if (depth == ky::emptyDepth)
            depth = fillDepth;
    }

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
            slots[4 + k] = ky::appendVertex(*this, ky::interpolateEdge(corners[k], corners[next], weights[k], weights[next], ky::isoWeight));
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
    constexpr std::ptrdiff_t longestRow = sizeof ky::caseTriangles[0].rows[0] / sizeof(std::int32_t);
    if (indices.capacityEnd - indices.last >= longestRow)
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

bool ParticleSurfaceBuilder::extractSurface()
{
    vertices.clear();
    indices.clear();
    const std::uint32_t rowLength = static_cast<std::uint32_t>(gridWidth);
    if ((nodeVertexRow.size() != rowLength && !nodeVertexRow.resize(rowLength, 0)) ||
        (edgeVertexRow.size() != rowLength && !edgeVertexRow.resize(rowLength, 0)))
        return false;

    for (std::int32_t j = 0; j + 1 < gridHeight; ++j)
    {
        // Slots 1, 2 and 5 of the previous cell of this row.
        std::int32_t previousCorner1 = -1;
        std::int32_t previousCorner2 = -1;
        std::int32_t previousEdge1 = -1;
        const float* lowerWeights = weightGrid.first + std::ptrdiff_t(j) * gridWidth;
        const float* upperWeights = lowerWeights + gridWidth;
        for (std::int32_t i = 0; i + 1 < gridWidth; ++i)
        {
            // Cells i to firstInside - 2 have no inside corner.
            const std::int32_t firstInside = ky::nextInsideNode(lowerWeights, upperWeights, i, gridWidth);
            if (firstInside >= i + 2)
            {
                const std::int32_t emptyCells = firstInside - 1 - i;
                std::fill_n(nodeVertexRow.first + i, emptyCells, -1);
                std::fill_n(edgeVertexRow.first + i, emptyCells, -1);
                if (firstInside == gridWidth)
                {
                    nodeVertexRow[static_cast<std::uint32_t>(gridWidth - 1)] = -1;
                    break;
                }
                previousCorner1 = -1;
                previousCorner2 = -1;
                previousEdge1 = -1;
                i = firstInside - 1;
            }

            std::int32_t slots[8];
            if (j == 0)
            {
                slots[0] = i > 0 ? previousCorner1 : -1;
                slots[1] = -1;
                slots[4] = -1;
            }
            else
            {
                slots[0] = i > 0 && previousCorner1 >= 0 ? previousCorner1 : nodeVertexRow[i];
                slots[1] = nodeVertexRow[i + 1];
                slots[4] = edgeVertexRow[i];
            }
            slots[2] = -1;
            slots[3] = i > 0 ? previousCorner2 : -1;
            slots[5] = -1;
            slots[6] = -1;
            slots[7] = i > 0 ? previousEdge1 : -1;

            const std::int32_t node = j * gridWidth + i;
            const float weights[4] = {weightGrid[node], weightGrid[node + 1], weightGrid[node + gridWidth + 1],
                                      weightGrid[node + gridWidth]};
            std::int32_t cellCase = 0;
            for (int k = 0; k < 4; ++k)
                cellCase |= weights[k] > ky::isoWeight ? (1 << k) : 0;
            if (cellCase == 15 && slots[0] >= 0 && slots[1] >= 0 && slots[3] >= 0 &&
                depthGrid[node + gridWidth + 1] != ky::emptyDepth)
            {
                // The common cell inside the covered region: three corners
                // already have their vertices and the fourth has a depth of
                // its own, so the cell procedure reduces to one new vertex
                // and two triangles.
                slots[2] = ky::appendVertex(*this, Float3{float(i) * cellSize + cellSize, float(j) * cellSize + cellSize,
                                            depthGrid[node + gridWidth + 1]});
                const bool alternateDiagonal = ((i + j) & 1) != 0;
                if (slots[2] < 0 ||
                    !appendTriangles(ky::caseTriangles[windingOrder ? 1 : 0].rows[alternateDiagonal ? 16 : 15], slots))
                    return false;
            }
            else if (cellCase != 0 && !triangulateCell(i, j, cellCase, weights, slots, false))
                return false;

            nodeVertexRow[i] = slots[3];
            if (i == gridWidth - 2)
                nodeVertexRow[i + 1] = slots[2];
            edgeVertexRow[i] = slots[6];
            previousCorner1 = slots[1];
            previousCorner2 = slots[2];
            previousEdge1 = slots[5];
        }
    }
    return true;
}
