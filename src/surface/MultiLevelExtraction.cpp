// Multi-level extraction meshes the interior of the covered region with
// fewer, larger triangles. Cells the boundary crosses are triangulated at grid
// resolution, exactly as the single-level scan does; full cells (all four
// corners inside) merge four at a time into cells of coarser levels, a cell
// of level L spanning 2^L by 2^L grid cells. A full cell across which the
// depth jumps by more than depthJump never merges, so steep depth changes
// inside the fluid keep grid resolution.
//
// Three passes:
// 1. boundary: classify the level-0 cells and triangulate the mixed ones;
// 2. merge, bottom-up: a block of four full cells merges only when none of
//    the eight fine cells beside it is split (the balance rule), so a coarse
//    cell only ever meets cells of its own level or one level finer;
// 3. draw the full cells level by level; a coarse cell adds the midpoint of
//    every side that borders a split cell of its own level, where the finer
//    cells beyond have a vertex.
// Every grid node gets at most one vertex, shared by all levels through
// nodeVertexIndex.

#include "TriangleTables.h"
#include "extension/ParticleSurfaceBuilder.h"
#include "surface/ExtractionScan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace
{
struct LevelShape
{
    std::int32_t columns;
    std::int32_t rows;
};

constexpr std::ptrdiff_t longestQuadRow = sizeof ky::quadTriangles[0].rows[0] / sizeof(std::int32_t);

bool drawn(std::uint8_t status)
{
    return status == ky::CELL_FULL || status == ky::CELL_DEPTH_JUMP;
}

// The first cell from `start` on in a row of `length` status bytes that is
// drawn at its level (full or with a depth jump), or `length`. With SSE2,
// sixteen statuses are tested at once.
std::int32_t nextDrawnCell(const std::uint8_t* row, std::int32_t start, std::int32_t length)
{
    std::int32_t i = start;
#if KY_HAS_SSE2
    const __m128i full = _mm_set1_epi8(char(ky::CELL_FULL)), depthJump = _mm_set1_epi8(char(ky::CELL_DEPTH_JUMP));
    for (; i + 16 <= length; i += 16)
    {
        const __m128i statuses = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(statuses, full), _mm_cmpeq_epi8(statuses, depthJump))) != 0)
            break;
    }
#endif
    for (; i < length; ++i)
    {
        if (drawn(row[i]))
            return i;
    }
    return length;
}
} // namespace

bool ParticleSurfaceBuilder::extractSurfaceMultiLevel(float depthJump)
{
    vertices.clear();
    indices.clear();

    const std::uint32_t nodeCount = static_cast<std::uint32_t>(gridNodeCount);
    const std::uint32_t rowLength = static_cast<std::uint32_t>(gridWidth);
    if ((nodeVertexIndex.size() != nodeCount && !nodeVertexIndex.resize(nodeCount, 0)) ||
        (edgeVertexRow.size() != rowLength && !edgeVertexRow.resize(rowLength, 0)))
        return false;

    const std::uint32_t levels = std::min(levelCount, ky::maxLevelCount);
    LevelShape shape[ky::maxLevelCount];
    const bool hasCells = gridWidth >= 2 && gridHeight >= 2;
    shape[0] = hasCells ? LevelShape{gridWidth - 1, gridHeight - 1} : LevelShape{0, 0};
    std::uint32_t statusCount = std::uint32_t(shape[0].columns) * std::uint32_t(shape[0].rows);
    for (std::uint32_t level = 0; level < levels; ++level)
    {
        if (level > 0)
        {
            shape[level] = LevelShape{shape[level - 1].columns >> 1, shape[level - 1].rows >> 1};
            statusCount >>= 2;
        }
        if (cellStatus[level].size() != statusCount && !cellStatus[level].resize(statusCount, 0))
            return false;
    }
    // Only the splat's covered region can hold an inside node: the node
    // vertices are reset there alone (no vertex is looked up elsewhere), and
    // each level works only on the rows of cells that can reach it; the
    // other rows are empty.
    const std::uint32_t heightCount = static_cast<std::uint32_t>(gridHeight);
    const bool spansKnown = coveredColumnBegin.size() >= heightCount && coveredColumnEnd.size() >= heightCount;
    const std::int32_t firstNodeRow = spansKnown ? std::max(coveredRowBegin, 0) : 0;
    const std::int32_t endNodeRow = spansKnown ? std::min(coveredRowEnd, gridHeight) : gridHeight;
    for (std::int32_t j = firstNodeRow; j < endNodeRow; ++j)
    {
        const std::int32_t begin = spansKnown ? std::max(coveredColumnBegin[j], 0) : 0;
        const std::int32_t end = spansKnown ? std::min(coveredColumnEnd[j], gridWidth) : gridWidth;
        if (begin < end)
            std::fill(nodeVertexIndex.first + std::ptrdiff_t(j) * gridWidth + begin,
                      nodeVertexIndex.first + std::ptrdiff_t(j) * gridWidth + end, -1);
    }
    // Level cell rows [activeBegin, activeEnd) may hold a cell that is not
    // empty: at level 0 those with a covered node row, above that those
    // with such a row of children.
    std::int32_t activeBegin[ky::maxLevelCount], activeEnd[ky::maxLevelCount];
    activeBegin[0] = std::min(std::max(firstNodeRow - 1, 0), shape[0].rows);
    activeEnd[0] = std::max(activeBegin[0], std::min(endNodeRow, shape[0].rows));
    for (std::uint32_t level = 1; level < levels; ++level)
    {
        activeBegin[level] = std::min(activeBegin[level - 1] / 2, shape[level].rows);
        activeEnd[level] = std::max(activeBegin[level], std::min((activeEnd[level - 1] + 1) / 2, shape[level].rows));
    }
    for (std::uint32_t level = 0; level < levels; ++level)
    {
        std::uint8_t* const status = cellStatus[level].first;
        const std::ptrdiff_t columns = shape[level].columns;
        std::fill(status, status + activeBegin[level] * columns, std::uint8_t(ky::CELL_EMPTY));
        std::fill(status + activeEnd[level] * columns, status + std::ptrdiff_t(shape[level].rows) * columns,
                  std::uint8_t(ky::CELL_EMPTY));
    }
    // The row of cells before the first active one hands on no edge vertex.
    std::fill(edgeVertexRow.first, edgeVertexRow.last, -1);

    // Pass 1: classify level 0; triangulate what the boundary crosses. A
    // run of cells without an inside corner is passed over in one step: its
    // cells are empty and hand on no edge vertex.
    std::uint8_t* const fineStatus = cellStatus[0].first;
    for (std::int32_t j = activeBegin[0]; j < activeEnd[0]; ++j)
    {
        std::int32_t previousEdge1 = -1;
        std::uint8_t* const statusRow = fineStatus + std::ptrdiff_t(j) * shape[0].columns;
        const float* const lowerWeights = weightGrid.first + std::ptrdiff_t(j) * gridWidth;
        const float* const upperWeights = lowerWeights + gridWidth;
        for (std::int32_t i = 0; i < shape[0].columns; ++i)
        {
            // Cells i to firstInside - 2 have no inside corner.
            const std::int32_t firstInside = ky::nextInsideNode(lowerWeights, upperWeights, i, gridWidth);
            if (firstInside >= i + 2)
            {
                const std::int32_t emptyCells = firstInside - 1 - i;
                std::fill_n(statusRow + i, emptyCells, std::uint8_t(ky::CELL_EMPTY));
                std::fill_n(edgeVertexRow.first + i, emptyCells, -1);
                previousEdge1 = -1;
                i = firstInside - 1;
                if (i == shape[0].columns)
                    break;
            }

            const std::int32_t node = j * gridWidth + i;
            const std::int32_t cornerNodes[4] = {node, node + 1, node + gridWidth + 1, node + gridWidth};
            const float weights[4] = {lowerWeights[i], lowerWeights[i + 1], upperWeights[i + 1], upperWeights[i]};
            std::int32_t cellCase = 0;
            for (int k = 0; k < 4; ++k)
                cellCase |= weights[k] > ky::isoWeight ? (1 << k) : 0;

            std::uint8_t& status = statusRow[i];
            std::int32_t slots[8];
            slots[5] = -1;
            slots[6] = -1;
            if (cellCase == 0)
            {
                status = ky::CELL_EMPTY;
            }
            else if (cellCase == 15)
            {
                float depths[4];
                for (int k = 0; k < 4; ++k)
                    depths[k] = depthGrid[cornerNodes[k]];
                bool jump = false;
                for (int k = 0; k < 4; ++k)
                    jump = jump || std::fabs(depths[k] - depths[(k + 1) & 3]) > depthJump;
                status = jump ? ky::CELL_DEPTH_JUMP : ky::CELL_FULL;
            }
            else
            {
                // Only inside corners can have a vertex (and lie in the
                // covered region, where the lookups were reset).
                for (int k = 0; k < 4; ++k)
                    slots[k] = (cellCase & (1 << k)) != 0 ? nodeVertexIndex[cornerNodes[k]] : -1;
                slots[4] = j > 0 ? edgeVertexRow[i] : -1;
                slots[7] = i > 0 ? previousEdge1 : -1;
                status = ky::CELL_MIXED;
                if (!triangulateCell(i, j, cellCase, weights, slots, true))
                    return false;
            }
            edgeVertexRow[i] = slots[6];
            previousEdge1 = slots[5];
        }
    }

    // Pass 2: merge blocks of four full cells, level by level.
    for (std::uint32_t level = 1; level < levels; ++level)
    {
        const LevelShape fine = shape[level - 1];
        const LevelShape coarse = shape[level];
        std::uint8_t* const fineCells = cellStatus[level - 1].first;
        std::uint8_t* const coarseCells = cellStatus[level].first;
        const auto fineAt = [&](std::int32_t i, std::int32_t j) -> std::uint8_t& {
            return fineCells[j * fine.columns + i];
        };
        const auto split = [&](std::int32_t i, std::int32_t j) { return fineAt(i, j) == ky::CELL_MIXED; };

        for (std::int32_t J = activeBegin[level]; J < activeEnd[level]; ++J)
        {
            for (std::int32_t I = 0; I < coarse.columns; ++I)
            {
                const std::int32_t i = 2 * I, j = 2 * J;
                std::uint8_t* const children[4] = {&fineAt(i, j), &fineAt(i + 1, j), &fineAt(i, j + 1),
                                                   &fineAt(i + 1, j + 1)};
                const auto all = [&](std::uint8_t wanted) {
                    return *children[0] == wanted && *children[1] == wanted && *children[2] == wanted &&
                           *children[3] == wanted;
                };
                std::uint8_t& status = coarseCells[J * coarse.columns + I];
                if (all(ky::CELL_EMPTY))
                {
                    status = ky::CELL_EMPTY;
                    continue;
                }
                // A block with no fine column or row after it never merges.
                const bool balanced = all(ky::CELL_FULL) && (I == 0 || (!split(i - 1, j) && !split(i - 1, j + 1))) &&
                                      (i + 2 < fine.columns && !split(i + 2, j) && !split(i + 2, j + 1)) &&
                                      (J == 0 || (!split(i, j - 1) && !split(i + 1, j - 1))) &&
                                      (j + 2 < fine.rows && !split(i, j + 2) && !split(i + 1, j + 2));
                if (balanced)
                {
                    status = ky::CELL_FULL;
                    for (std::uint8_t* child : children)
                        *child = ky::CELL_MERGED;
                }
                else
                {
                    status = ky::CELL_MIXED;
                }
            }
        }
    }

    // Pass 3: draw the full cells, finest level first.
    for (std::uint32_t level = 0; level < levels; ++level)
    {
        const LevelShape cells = shape[level];
        const std::uint8_t* const status = cellStatus[level].first;
        const std::int32_t step = 1 << level;      // grid cells per level cell
        const std::int32_t halfStep = step >> 1;   // 0 at level 0, where no midpoint is used
        const float span = float(step) * cellSize; // viewport units per level cell
        const float halfSpan = span * 0.5f;
        const auto mixedAt = [&](std::int32_t I, std::int32_t J) {
            return status[J * cells.columns + I] == ky::CELL_MIXED;
        };

        for (std::int32_t J = activeBegin[level]; J < activeEnd[level]; ++J)
        {
            const std::uint8_t* const statusRow = status + std::ptrdiff_t(J) * cells.columns;
            for (std::int32_t I = nextDrawnCell(statusRow, 0, cells.columns); I < cells.columns;
                 I = nextDrawnCell(statusRow, I + 1, cells.columns))
            {
                const float x = float(I) * span;
                const float y = float(J) * span;
                const std::int32_t left = I * step, right = (I + 1) * step;
                const std::int32_t top = J * step, bottom = (J + 1) * step;

                // Ids 0 to 3: corners; 4 to 7: midpoints of sides 0 to 3.
                const std::int32_t nodes[8] = {top * gridWidth + left,
                                               top * gridWidth + right,
                                               bottom * gridWidth + right,
                                               bottom * gridWidth + left,
                                               top * gridWidth + left + halfStep,
                                               (top + halfStep) * gridWidth + right,
                                               bottom * gridWidth + left + halfStep,
                                               (top + halfStep) * gridWidth + left};
                const float positions[8][2] = {{x, y},
                                               {x + span, y},
                                               {x + span, y + span},
                                               {x, y + span},
                                               {x + halfSpan, y},
                                               {x + span, y + halfSpan},
                                               {x + halfSpan, y + span},
                                               {x, y + halfSpan}};

                std::int32_t sideMask = 0;
                if (level > 0)
                {
                    sideMask |= J > 0 && mixedAt(I, J - 1) ? 1 : 0;
                    sideMask |= I + 1 < cells.columns && mixedAt(I + 1, J) ? 2 : 0;
                    sideMask |= J + 1 < cells.rows && mixedAt(I, J + 1) ? 4 : 0;
                    sideMask |= I > 0 && mixedAt(I - 1, J) ? 8 : 0;
                }

                for (int id = 0; id < 8; ++id)
                {
                    const bool used = id < 4 || (sideMask & (1 << (id - 4))) != 0;
                    std::int32_t& vertex = nodeVertexIndex[nodes[id]];
                    if (!used || vertex >= 0)
                        continue;
                    vertex = ky::appendVertex(*this, Float3{positions[id][0], positions[id][1], depthGrid[nodes[id]]});
                    if (vertex < 0)
                        return false;
                }

                const bool alternateDiagonal = sideMask == 0 && ((I + J) & 1) != 0;
                const std::int32_t* row = ky::quadTriangles[windingOrder ? 1 : 0].rows[alternateDiagonal ? 16 : sideMask];
                if (indices.capacityEnd - indices.last >= longestQuadRow)
                {
                    // Room for the longest row: written in place.
                    std::uint32_t* out = indices.last;
                    for (; *row >= 0; ++row)
                        *out++ = static_cast<std::uint32_t>(nodeVertexIndex[nodes[*row]]);
                    indices.last = out;
                    continue;
                }
                for (; *row >= 0; ++row)
                {
                    if (!indices.pushBack(static_cast<std::uint32_t>(nodeVertexIndex[nodes[*row]])))
                        return false;
                }
            }
        }
    }
    return true;
}
