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

// Bit k set when cell start + k of a row of `length` status bytes is drawn
// at its level (full or with a depth jump), for k from 0 to 15. With SSE2,
// sixteen statuses are tested at once. Always inlined: the sixteen-wide
// drawing calls it with vector values live, which a call would spill (and
// which the 64-bit Windows convention keeps only in part).
__attribute__((always_inline)) inline std::uint32_t drawnMask(const std::uint8_t* row, std::int32_t start, std::int32_t length)
{
#if KY_HAS_SSE2
    if (length - start >= 16)
    {
        const __m128i full = _mm_set1_epi8(char(ky::CELL_FULL)), depthJump = _mm_set1_epi8(char(ky::CELL_DEPTH_JUMP));
        const __m128i statuses = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + start));
        return std::uint32_t(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(statuses, full), _mm_cmpeq_epi8(statuses, depthJump))));
    }
#endif
    std::uint32_t mask = 0;
    const std::int32_t count = length - start < 16 ? length - start : 16;
    for (std::int32_t k = 0; k < count; ++k)
        mask |= std::uint32_t(drawn(row[start + k])) << k;
    return mask;
}
#if KY_HAS_SSE2
// The merge pass for eight blocks side by side: `children` is the first
// child of the first block, in a fine row of `columns` cells; every block
// has a fine cell on each side, and a fine row before and after its two.
// Sixteen status bytes of a fine row hold the eight blocks' children in
// pairs; the balance rule is decided in each pair's low byte.
void mergeEightBlocks(std::uint8_t* children, std::ptrdiff_t columns, std::uint8_t* blocks)
{
    const auto load = [](const std::uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
    const __m128i full = _mm_set1_epi8(char(ky::CELL_FULL)), mixed = _mm_set1_epi8(char(ky::CELL_MIXED));
    const __m128i lowBytes = _mm_set1_epi16(0x00ff);
    // All ones in a pair's low byte when both of its bytes are so.
    const auto bothOfPair = [](__m128i flags) { return _mm_and_si128(flags, _mm_srli_epi16(flags, 8)); };
    const auto notSplit = [mixed](__m128i statuses) {
        return _mm_andnot_si128(_mm_cmpeq_epi8(statuses, mixed), _mm_set1_epi8(-1));
    };
    std::uint8_t* const lowerRow = children;
    std::uint8_t* const upperRow = children + columns;
    const __m128i lower = load(lowerRow), upper = load(upperRow);
    // Left and right neighbours land in the pair's low byte.
    const __m128i sides = _mm_and_si128(_mm_and_si128(notSplit(load(lowerRow - 1)), notSplit(load(upperRow - 1))),
                                        _mm_and_si128(notSplit(load(lowerRow + 2)), notSplit(load(upperRow + 2))));
    const __m128i ends = _mm_and_si128(bothOfPair(notSplit(load(lowerRow - columns))),
                                       bothOfPair(notSplit(load(upperRow + columns))));
    const __m128i fourFull =
        bothOfPair(_mm_and_si128(_mm_cmpeq_epi8(lower, full), _mm_cmpeq_epi8(upper, full)));
    const __m128i merge = _mm_and_si128(_mm_and_si128(fourFull, _mm_and_si128(sides, ends)), lowBytes);
    // Not merged: empty when no child is anything but empty, else mixed.
    const __m128i anyChild = _mm_or_si128(lower, upper);
    const __m128i empty =
        _mm_and_si128(bothOfPair(_mm_cmpeq_epi8(anyChild, _mm_setzero_si128())), lowBytes);
    const __m128i status = _mm_or_si128(
        _mm_and_si128(merge, _mm_set1_epi16(ky::CELL_FULL)),
        _mm_andnot_si128(_mm_or_si128(merge, empty), _mm_set1_epi16(ky::CELL_MIXED)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(blocks), _mm_packus_epi16(status, status));
    const __m128i mergedPairs = _mm_or_si128(merge, _mm_slli_epi16(merge, 8));
    const __m128i merged = _mm_set1_epi8(char(ky::CELL_MERGED));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lowerRow),
                     _mm_or_si128(_mm_and_si128(mergedPairs, merged), _mm_andnot_si128(mergedPairs, lower)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(upperRow),
                     _mm_or_si128(_mm_and_si128(mergedPairs, merged), _mm_andnot_si128(mergedPairs, upper)));
}
#endif

#if KY_HAS_AVX2_PATHS
// The node entries from `node` on of a line of `width` nodes, sixteen lanes;
// those past the line's end read as 0.
__attribute__((target("avx512f"), always_inline)) inline __m512i entriesFrom(const std::int32_t* entries, std::int32_t width,
                                                                           std::int32_t node)
{
    return _mm512_maskz_loadu_epi32(node < width ? ky::lanesBefore(width, node) : 0, entries + node);
}

// |a - b|, lane by lane: a side's difference has the same magnitude in
// either direction.
__attribute__((target("avx512f"), always_inline)) inline __m512 differenceMagnitude(__m512 a, __m512 b)
{
    return _mm512_castsi512_ps(_mm512_and_epi32(_mm512_castps_si512(_mm512_sub_ps(a, b)), _mm512_set1_epi32(0x7fffffff)));
}

// depthJumpCells for processors with AVX-512, sixteen cells at a time; NaN
// compares false, as the scalar > does.
__attribute__((target("avx512f"))) std::uint64_t depthJumpCellsSixteenWide(const ParticleSurfaceBuilder& builder,
                                                                          std::int32_t j, std::int32_t base,
                                                                          std::uint64_t cells, float depthJump)
{
    const std::int32_t width = builder.gridWidth;
    const float* const lowerDepths = builder.depthGrid.first + std::ptrdiff_t(j) * width;
    const float* const upperDepths = lowerDepths + width;
    const __m512 limit = _mm512_set1_ps(depthJump);
    std::uint64_t jumps = 0;
    for (ky::SixteenCellChunks chunk(cells, base, width - 1); chunk.next();)
    {
        const std::int32_t i = chunk.i;
        const __mmask16 inRow = chunk.inRow, asked = chunk.asked;
        const __m512 d0 = _mm512_maskz_loadu_ps(inRow, lowerDepths + i), d1 = _mm512_maskz_loadu_ps(inRow, lowerDepths + i + 1);
        const __m512 d2 = _mm512_maskz_loadu_ps(inRow, upperDepths + i + 1), d3 = _mm512_maskz_loadu_ps(inRow, upperDepths + i);
        const __mmask16 jump = _mm512_mask_cmp_ps_mask(asked, differenceMagnitude(d0, d1), limit, _CMP_GT_OQ) |
                               _mm512_mask_cmp_ps_mask(asked, differenceMagnitude(d1, d2), limit, _CMP_GT_OQ) |
                               _mm512_mask_cmp_ps_mask(asked, differenceMagnitude(d2, d3), limit, _CMP_GT_OQ) |
                               _mm512_mask_cmp_ps_mask(asked, differenceMagnitude(d3, d0), limit, _CMP_GT_OQ);
        jumps |= std::uint64_t(jump) << chunk.shift;
    }
    return jumps;
}

// The level-0 statuses of the cells base to base + 63 of a row of
// `columns` status bytes, from the masks of its full cells, their depth
// jumps and its boundary cells; the others are empty.
__attribute__((target("avx512f"))) void storeStatusesSixteenWide(std::uint8_t* statusRow, std::int32_t columns,
                                                                std::int32_t base, std::uint64_t full,
                                                                std::uint64_t jumps, std::uint64_t mixed)
{
    for (int chunk = 0; chunk < 4 && base + 16 * chunk < columns; ++chunk)
    {
        const int shift = 16 * chunk;
        __m512i status = _mm512_maskz_mov_epi32(__mmask16(full >> shift), _mm512_set1_epi32(ky::CELL_FULL));
        status = _mm512_mask_mov_epi32(status, __mmask16(jumps >> shift), _mm512_set1_epi32(ky::CELL_DEPTH_JUMP));
        status = _mm512_mask_mov_epi32(status, __mmask16(mixed >> shift), _mm512_set1_epi32(ky::CELL_MIXED));
        _mm512_mask_cvtepi32_storeu_epi8(statusRow + base + shift, ky::lanesBefore(columns, base + shift), status);
    }
}

// The drawing of grid cell row j's full cells (drawFullCellsOfRow) for
// processors with AVX-512, sixteen cells at a time, when the outputs have
// room for four vertices and six indices a cell and two of each more. A
// corner whose node has no vertex yet gets one, unless the cell before is
// drawn too: that one shares the node and made or found its vertex first.
// So which corners are new, where each point and index goes, and every
// corner's vertex are decided over the lanes; each cell then copies its
// four points (one it does not make is overwritten by the next one written)
// and its six indices. The node entries of the sixteen cells after the next
// are read before these write theirs (a masked store is not forwarded to a later
// load, nor is a load near it in the same line); the one entry they share
// is handed on in registers.
__attribute__((target("avx512f"))) void drawFullCellsSixteenWide(ParticleSurfaceBuilder& builder, std::int32_t j)
{
    const std::int32_t width = builder.gridWidth;
    const std::int32_t columns = width - 1;
    const std::uint8_t* const statusRow = builder.cellStatus[0].first + std::ptrdiff_t(j) * columns;
    std::int32_t* const lowerEntries = builder.nodeVertexIndex.first + std::ptrdiff_t(j) * width;
    std::int32_t* const upperEntries = lowerEntries + width;
    const float* const lowerDepths = builder.depthGrid.first + std::ptrdiff_t(j) * width;
    const float* const upperDepths = lowerDepths + width;
    float* const first = &builder.vertices.first->x;
    std::int32_t made = static_cast<std::int32_t>(builder.vertices.last - builder.vertices.first);
    std::uint32_t* out = builder.indices.last;
    const std::int32_t* const evenRow = ky::quadTriangles[builder.windingOrder ? 1 : 0].rows[0];
    const std::int32_t* const oddRow = ky::quadTriangles[builder.windingOrder ? 1 : 0].rows[16];
    const float c = builder.cellSize;
    const __m512 size = _mm512_set1_ps(c);
    const __m512 lowerY = _mm512_set1_ps(float(j) * c);
    const __m512 upperY = _mm512_add_ps(lowerY, size);
    const __m512i laneIndex = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i zero = _mm512_setzero_si512();
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i lowByte = _mm512_set1_epi32(0xff);
    const __m512i slotRowBytes =
        _mm512_setr_epi32(0, 64, 128, 192, 32, 96, 160, 224, 256, 320, 384, 448, 288, 352, 416, 480);
    // A point's record, by lane, in bytes from its kind's first.
    const __m512i recordBytes = _mm512_setr_epi32(0, 64, 128, 192, 16, 80, 144, 208, 32, 96, 160, 224, 48, 112, 176, 240);
    float points[4][16][4]; // corners 0 to 3 of the sixteen cells, x, y, z and a spare lane
    std::int32_t slotRows[16][8];
    std::int32_t slotRowAt[16], indexAt[16], recordAt[16], writeAt[4][16];
    // Only cells beside a covered node can be drawn; the cell before the
    // first block is not.
    std::int32_t firstBlock, endCell;
    ky::coveredCells(builder, j, firstBlock, endCell);
    __m512i lowerHere = entriesFrom(lowerEntries, width, firstBlock);
    __m512i upperHere = entriesFrom(upperEntries, width, firstBlock);
    __m512i lowerNext = entriesFrom(lowerEntries, width, firstBlock + 16);
    __m512i upperNext = entriesFrom(upperEntries, width, firstBlock + 16);
    __m512i handedCorner1 = zero, handedCorner2 = zero;
    bool lastLaneDrawn = false;
    for (std::int32_t i = firstBlock; i < endCell; i += 16)
    {
        const __mmask16 drawnCells = __mmask16(drawnMask(statusRow, i, columns));
        const __m512i known[4] = {lowerHere, _mm512_maskz_alignr_epi32(0xffff, lowerNext, lowerHere, 1),
                                  _mm512_maskz_alignr_epi32(0xffff, upperNext, upperHere, 1), upperHere};
        lowerHere = lowerNext;
        upperHere = upperNext;
        lowerNext = entriesFrom(lowerEntries, width, i + 32);
        upperNext = entriesFrom(upperEntries, width, i + 32);
        // The lines this drawing reads have left the cache since the
        // boundary pass; a row is about a page, too short for the
        // processor's own prefetch to get going.
        if (i + 64 < width)
        {
            _mm_prefetch(reinterpret_cast<const char*>(lowerEntries + i + 64), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(upperEntries + i + 64), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(lowerDepths + i + 64), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(upperDepths + i + 64), _MM_HINT_T0);
        }
        if (drawnCells == 0)
        {
            lastLaneDrawn = false;
            continue;
        }
        // Lanes whose left neighbour is drawn: it settled their corners 0
        // and 3 (its corners 1 and 2).
        const __mmask16 besideLast = __mmask16(((drawnCells << 1) | (lastLaneDrawn ? 1u : 0u)) & drawnCells);
        const __mmask16 inside[4] = {drawnCells, drawnCells, drawnCells, drawnCells};
        __mmask16 make[4];
        ky::cornersToMake(inside, known, besideLast, make);
        __m512i counts = _mm512_maskz_mov_epi32(drawnCells, _mm512_set1_epi32(6 << 8));
        for (int n = 0; n < 4; ++n)
            counts = _mm512_mask_add_epi32(counts, make[n], counts, one);
        const __m512i sums = ky::inclusiveLaneSums(counts);
        const __m512i before = _mm512_sub_epi32(sums, counts);
        __m512i writes[4], slots[4];
        ky::cornerVertices(_mm512_add_epi32(_mm512_set1_epi32(made), _mm512_and_si512(before, lowByte)), make, known,
                           besideLast, handedCorner1, handedCorner2, writes, slots);
        lastLaneDrawn = (drawnCells >> 15) != 0;
        _mm512_mask_storeu_epi32(lowerEntries + i, drawnCells, slots[0]);
        _mm512_mask_storeu_epi32(lowerEntries + i + 1, drawnCells, slots[1]);
        _mm512_mask_storeu_epi32(upperEntries + i + 1, drawnCells, slots[2]);
        _mm512_mask_storeu_epi32(upperEntries + i, drawnCells, slots[3]);

        // Each cell's six indices, by the parity of i + j, as a row of eight.
        const __mmask16 odd =
            _mm512_cmpeq_epi32_mask(_mm512_and_si512(_mm512_add_epi32(_mm512_set1_epi32(i + j), laneIndex), one), one);
        __m512i indexRows[8];
        for (int n = 0; n < 6; ++n)
            indexRows[n] = _mm512_mask_mov_epi32(slots[evenRow[n]], odd, slots[oddRow[n]]);
        indexRows[6] = indexRows[7] = zero;
        ky::storeSlotRows(indexRows, &slotRows[0][0]);
        _mm512_storeu_si512(slotRowAt, slotRowBytes);
        _mm512_storeu_si512(indexAt, _mm512_and_si512(_mm512_maskz_srli_epi32(0xffff, before, 8), lowByte));
        _mm512_storeu_si512(recordAt, recordBytes);
        for (int n = 0; n < 4; ++n)
            _mm512_storeu_si512(writeAt[n], writes[n]);

        // The corner points, lane l in record 4 (l mod 4) + l / 4.
        const __mmask16 inRow = ky::lanesBefore(columns, i);
        const __m512 x = _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(0xffff, _mm512_add_epi32(_mm512_set1_epi32(i), laneIndex)), size);
        const __m512 xc = _mm512_add_ps(x, size);
        const __m512 cornerX[4] = {x, xc, xc, x};
        const __m512 cornerY[4] = {lowerY, lowerY, upperY, upperY};
        const __m512 cornerZ[4] = {_mm512_maskz_loadu_ps(inRow, lowerDepths + i), _mm512_maskz_loadu_ps(inRow, lowerDepths + i + 1),
                                   _mm512_maskz_loadu_ps(inRow, upperDepths + i + 1), _mm512_maskz_loadu_ps(inRow, upperDepths + i)};
        for (int n = 0; n < 4; ++n)
            ky::storeSixteenPoints(cornerX[n], cornerY[n], cornerZ[n], points[n]);

        const char* const slotRowBase = reinterpret_cast<const char*>(slotRows);
        const char* const pointBytes = reinterpret_cast<const char*>(points);
        for (std::uint32_t pending = drawnCells; pending != 0; pending &= pending - 1)
        {
            const int lane = __builtin_ctz(pending);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + indexAt[lane]),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(slotRowBase + slotRowAt[lane])));
            for (int n = 0; n < 4; ++n)
                _mm_storeu_ps(first + std::ptrdiff_t(writeAt[n][lane]) * 3,
                              _mm_loadu_ps(reinterpret_cast<const float*>(pointBytes + recordAt[lane]) + 64 * n));
        }
        const ky::LaneTotals totals = ky::lastLaneTotals(sums);
        made += totals.vertices;
        out += totals.indices;
    }
    builder.vertices.last = builder.vertices.first + made;
    builder.indices.last = out;
}
#endif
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
    // A node line's entries are reset just before the first row of cells
    // that touches it, while they are in the cache for that row.
    const auto resetNodeLine = [&](std::int32_t j) {
        if (j < firstNodeRow || j >= endNodeRow)
            return;
        const std::int32_t begin = spansKnown ? std::max(coveredColumnBegin[j], 0) : 0;
        const std::int32_t end = spansKnown ? std::min(coveredColumnEnd[j], gridWidth) : gridWidth;
        if (begin < end)
            std::fill(nodeVertexIndex.first + std::ptrdiff_t(j) * gridWidth + begin,
                      nodeVertexIndex.first + std::ptrdiff_t(j) * gridWidth + end, -1);
    };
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
    const std::ptrdiff_t rowVertexRoom = std::ptrdiff_t(shape[0].columns + 1) * ky::innerCellVertexRoom;
    const std::ptrdiff_t rowIndexRoom = std::ptrdiff_t(shape[0].columns + 1) * ky::innerCellIndexRoom;
    if (activeBegin[0] < activeEnd[0])
        resetNodeLine(activeBegin[0]);
    for (std::int32_t j = activeBegin[0]; j < activeEnd[0]; ++j)
    {
        resetNodeLine(j + 1);
        if (j == 0 || vertices.capacityEnd - vertices.last < rowVertexRoom ||
            indices.capacityEnd - indices.last < rowIndexRoom ||
            std::ptrdiff_t(vertices.size()) >= std::ptrdiff_t(0x7fffffff) - rowVertexRoom)
        {
            if (!classifyRowCarefully(j, depthJump))
                return false;
            continue;
        }
        classifyRow(j, depthJump);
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
#if KY_HAS_SSE2
                if ((I & 7) == 0 && I + 8 <= coarse.columns)
                {
                    // Eight blocks whose sixteen children in each of the two
                    // fine rows are all empty are empty: only a block changes
                    // its own children, so they are read ahead safely.
                    const __m128i children = _mm_or_si128(
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(&fineAt(i, j))),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(&fineAt(i, j + 1))));
                    if (_mm_movemask_epi8(_mm_cmpeq_epi8(children, _mm_set1_epi8(char(ky::CELL_EMPTY)))) == 0xffff)
                    {
                        std::fill_n(coarseCells + std::ptrdiff_t(J) * coarse.columns + I, 8,
                                    std::uint8_t(ky::CELL_EMPTY));
                        I += 7;
                        continue;
                    }
                    // Eight blocks with neighbours on every side at once. A
                    // merge turns full children into merged ones, and
                    // neither is split, so no block's decision depends on
                    // another's and the order does not matter.
                    if (I > 0 && i + 17 < fine.columns && J > 0 && j + 2 < fine.rows)
                    {
                        mergeEightBlocks(&fineAt(i, j), fine.columns, coarseCells + std::ptrdiff_t(J) * coarse.columns + I);
                        I += 7;
                        continue;
                    }
                }
#endif
                std::uint8_t* const children[4] = {&fineAt(i, j), &fineAt(i + 1, j), &fineAt(i, j + 1),
                                                   &fineAt(i + 1, j + 1)};
                const std::uint8_t a = *children[0], b = *children[1], c = *children[2], d = *children[3];
                std::uint8_t& status = coarseCells[J * coarse.columns + I];
                if ((a | b | c | d) == ky::CELL_EMPTY)
                {
                    status = ky::CELL_EMPTY;
                    continue;
                }
                // The balance rule without branches, since boundary blocks
                // pass and fail it in no predictable pattern. A block on the
                // first column or row has no neighbour there and looks at its
                // own children instead, which are not split when it can
                // merge; a block with no fine column or row after it never
                // merges.
                const auto full = [](std::uint8_t child) { return std::uint32_t(child == ky::CELL_FULL); };
                const auto notSplit = [&](std::int32_t fi, std::int32_t fj) { return std::uint32_t(!split(fi, fj)); };
                const bool columnAfter = i + 2 < fine.columns, rowAfter = j + 2 < fine.rows;
                const std::int32_t left = I > 0 ? i - 1 : i, right = columnAfter ? i + 2 : i + 1;
                const std::int32_t above = J > 0 ? j - 1 : j, below = rowAfter ? j + 2 : j + 1;
                const bool balanced = (full(a) & full(b) & full(c) & full(d) & std::uint32_t(columnAfter) &
                                       std::uint32_t(rowAfter) & notSplit(left, j) & notSplit(left, j + 1) &
                                       notSplit(right, j) & notSplit(right, j + 1) & notSplit(i, above) &
                                       notSplit(i + 1, above) & notSplit(i, below) & notSplit(i + 1, below)) != 0;
                status = balanced ? std::uint8_t(ky::CELL_FULL) : std::uint8_t(ky::CELL_MIXED);
                const std::uint8_t merged = ky::CELL_MERGED;
                *children[0] = balanced ? merged : a;
                *children[1] = balanced ? merged : b;
                *children[2] = balanced ? merged : c;
                *children[3] = balanced ? merged : d;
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
            // Room for four vertices and six indices a cell, and two of each
            // more for the sixteen-wide drawing's spare writes.
            if (level == 0 && indices.capacityEnd - indices.last >= std::ptrdiff_t(cells.columns) * 6 + 2 &&
                vertices.capacityEnd - vertices.last >= std::ptrdiff_t(cells.columns) * 4 + 2 &&
                vertices.size() < 0x7fffffffu - std::uint32_t(cells.columns) * 4)
            {
#if KY_HAS_AVX2_PATHS
                if (avx512Available && avx2Available)
                {
                    drawFullCellsSixteenWide(*this, J);
                    continue;
                }
#endif
                drawFullCellsOfRow(J);
                continue;
            }
            for (std::int32_t base = 0; base < cells.columns; base += 16)
                for (std::uint32_t drawnCells = drawnMask(statusRow, base, cells.columns); drawnCells != 0;
                 drawnCells &= drawnCells - 1)
            {
                const std::int32_t I = base + ky::lowestSetBit(drawnCells);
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

bool ParticleSurfaceBuilder::classifyRowCarefully(std::int32_t j, float depthJump)
{
    const std::int32_t columns = gridWidth - 1;
    std::uint8_t* const statusRow = cellStatus[0].first + std::ptrdiff_t(j) * columns;
    const float* const lowerWeights = weightGrid.first + std::ptrdiff_t(j) * gridWidth;
    const float* const upperWeights = lowerWeights + gridWidth;
    std::int32_t previousEdge1 = -1;
    for (std::int32_t i = 0; i < columns; ++i)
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
            if (i == columns)
                break;
        }

        const std::int32_t node = j * gridWidth + i;
        const std::int32_t cornerNodes[4] = {node, node + 1, node + gridWidth + 1, node + gridWidth};
        const float weights[4] = {lowerWeights[i], lowerWeights[i + 1], upperWeights[i + 1], upperWeights[i]};
        const std::int32_t cellCase = ky::cellCaseOf(weights);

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
            status = fullCellStatus(node, depthJump);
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
    return true;
}

std::uint8_t ParticleSurfaceBuilder::fullCellStatus(std::int32_t node, float depthJump) const
{
    const float* const depthAt = depthGrid.first;
    const float depths[4] = {depthAt[node], depthAt[node + 1], depthAt[node + gridWidth + 1], depthAt[node + gridWidth]};
    // Full cells and jumps alternate in no pattern along a silhouette, so
    // the status is computed, not branched to.
    std::uint32_t jump = 0;
    for (int k = 0; k < 4; ++k)
        jump |= std::uint32_t(std::fabs(depths[k] - depths[(k + 1) & 3]) > depthJump);
    return std::uint8_t(ky::CELL_FULL + jump * (ky::CELL_DEPTH_JUMP - ky::CELL_FULL));
}

void ParticleSurfaceBuilder::classifyRow(std::int32_t j, float depthJump)
{
    const std::int32_t columns = gridWidth - 1;
    std::uint8_t* const statusRow = cellStatus[0].first + std::ptrdiff_t(j) * columns;
    const float* const lowerWeights = weightGrid.first + std::ptrdiff_t(j) * gridWidth;
    const float* const upperWeights = lowerWeights + gridWidth;
    std::int32_t* const nodeVertexAt = nodeVertexIndex.first;
    std::int32_t* const edgeVertexAt = edgeVertexRow.first;
    // Empty cells write no vertex entry: the entries they would set to -1
    // belong to uncrossed edges, which no cell reads, and the slot 5 handed
    // on past them is not read for the same reason.
    std::fill_n(statusRow, columns, std::uint8_t(ky::CELL_EMPTY));
    std::int32_t previousEdge1 = -1;
#if KY_HAS_AVX2_PATHS
    const bool eightWide = avx512Available && avx2Available;
    ky::BlockPoints points;
#endif
    // Cells outside the covered region are empty and hand nothing on.
    std::int32_t firstBlock, endCell;
    ky::coveredCells(*this, j, firstBlock, endCell);
    for (std::int32_t base = firstBlock; base < endCell; base += 64)
    {
#if KY_HAS_AVX2_PATHS
        if (eightWide && j + 2 < gridHeight)
        {
            ky::prefetchBlockOfLine(upperWeights + gridWidth, base, gridWidth);
            ky::prefetchBlockOfLine(depthGrid.first + std::ptrdiff_t(j + 2) * gridWidth, base, gridWidth);
        }
        const ky::BlockCorners corners = eightWide ? ky::blockCornersSixteenWide(lowerWeights, upperWeights, base, gridWidth)
                                                   : ky::blockCorners(lowerWeights, upperWeights, base, gridWidth);
#else
        const ky::BlockCorners corners = ky::blockCorners(lowerWeights, upperWeights, base, gridWidth);
#endif
        // Full cells make no vertex, so they are classified apart from the
        // boundary cells, whose vertices keep the scan's order.
        const std::uint64_t full = corners.allInside();
        std::uint64_t pending = corners.anyInside() & ~full;
#if KY_HAS_AVX2_PATHS
        if (eightWide && (base > 0 || (pending & 1) == 0))
        {
            // The statuses sixteen cells at a time; the boundary cells'
            // points eight neighbouring cells at a time, then their vertices
            // and triangles without a branch on the case.
            const std::uint64_t jumps = full != 0 ? depthJumpCellsSixteenWide(*this, j, base, full, depthJump) : 0;
            storeStatusesSixteenWide(statusRow, columns, base, full, jumps, pending);
            if (pending != 0)
            {
                ky::blockPointsEightWide<true>(*this, j, base, pending, points);
                ky::emitBoundaryCellsSixteenWide(*this, j, base, corners, pending, points, edgeVertexAt, previousEdge1);
            }
            continue;
        }
#endif
        const std::uint64_t jumps = full != 0 ? depthJumpCells(j, base, full, depthJump) : 0;
        for (std::uint64_t fullCells = full; fullCells != 0; fullCells &= fullCells - 1)
        {
            const int k = ky::lowestSetBit(fullCells);
            statusRow[base + k] =
                std::uint8_t(ky::CELL_FULL + ((jumps >> k) & 1) * (ky::CELL_DEPTH_JUMP - ky::CELL_FULL));
        }
        while (pending != 0)
        {
            const int k = ky::lowestSetBit(pending);
            pending &= pending - 1;
            const std::int32_t i = base + k;
            const std::int32_t node = j * gridWidth + i;
            const std::int32_t cellCase = corners.cellCase(k);
            statusRow[i] = ky::CELL_MIXED;
            // Entries of outside corners are never read.
            std::int32_t slots[8] = {nodeVertexAt[node],
                                     nodeVertexAt[node + 1],
                                     nodeVertexAt[node + gridWidth + 1],
                                     nodeVertexAt[node + gridWidth],
                                     edgeVertexAt[i],
                                     -1,
                                     -1,
                                     previousEdge1};
            if (i == 0)
            {
                // The first column makes its edge 3 vertex.
                const float weights[4] = {lowerWeights[0], lowerWeights[1], upperWeights[1], upperWeights[0]};
                triangulateCell(i, j, cellCase, weights, slots, true);
            }
            else
            {
                ky::triangulateInnerCell<true>(*this, cellCase, i, j, slots);
            }
            edgeVertexAt[i] = slots[6];
            previousEdge1 = slots[5];
        }
    }
}

void ParticleSurfaceBuilder::drawFullCellsOfRow(std::int32_t j)
{
    // A full cell without midpoints, by the parity of i + j.
    const std::int32_t* const fullCellRows[2] = {ky::quadTriangles[windingOrder ? 1 : 0].rows[0],
                                                 ky::quadTriangles[windingOrder ? 1 : 0].rows[16]};
    // Members in locals: the stores through the lookup table could alias them.
    const std::int32_t width = gridWidth;
    const std::int32_t columns = width - 1;
    const std::uint8_t* const statusRow = cellStatus[0].first + std::ptrdiff_t(j) * columns;
    std::int32_t* const nodeVertexAt = nodeVertexIndex.first;
    const float* const depthAt = depthGrid.first;
    Float3* const firstVertex = vertices.first;
    std::int32_t made = static_cast<std::int32_t>(vertices.last - firstVertex);
    std::uint32_t* out = indices.last;
    const float c = cellSize;
    const float y = float(j) * c;
    // Corners 1 and 2 of the cell drawn last: the next cell's corners 0
    // and 3 when it is the one beside it.
    std::int32_t previousI = -2, previousCorner1 = -1, previousCorner2 = -1;
    for (std::int32_t base = 0; base < columns; base += 16)
        for (std::uint32_t drawnCells = drawnMask(statusRow, base, columns); drawnCells != 0;
             drawnCells &= drawnCells - 1)
        {
            // Each corner's point is written and kept only when its node has
            // no vertex yet; which ones are new follows the boundary's shape,
            // so that is decided in masks, which no compiler turns into a
            // branch.
            const std::int32_t i = base + ky::lowestSetBit(drawnCells);
            const float x = float(i) * c;
            const std::int32_t corner0 = j * width + i;
            const std::int32_t corners[4] = {corner0, corner0 + 1, corner0 + width + 1, corner0 + width};
            const float cornerX[4] = {x, x + c, x + c, x};
            const float cornerY[4] = {y, y, y + c, y + c};
            std::int32_t cornerVertex[4];
            const auto settleCorner = [&](int k) {
                const std::int32_t known = nodeVertexAt[corners[k]];
                const std::int32_t make = -std::int32_t(std::uint32_t(known) >> 31);
                firstVertex[made] = Float3{cornerX[k], cornerY[k], depthAt[corners[k]]};
                cornerVertex[k] = (made & make) | (known & ~make);
                nodeVertexAt[corners[k]] = cornerVertex[k];
                made -= make;
            };
            if (i == previousI + 1)
            {
                // Corners 0 and 3 are the last cell's corners 1 and 2, whose
                // vertices it has made or found.
                cornerVertex[0] = previousCorner1;
                cornerVertex[3] = previousCorner2;
                settleCorner(1);
                settleCorner(2);
            }
            else
            {
                for (int k = 0; k < 4; ++k)
                    settleCorner(k);
            }
            const std::int32_t* const row = fullCellRows[(i + j) & 1];
            for (int k = 0; k < 6; ++k)
                out[k] = static_cast<std::uint32_t>(cornerVertex[row[k]]);
            out += 6;
            previousI = i;
            previousCorner1 = cornerVertex[1];
            previousCorner2 = cornerVertex[2];
        }
    vertices.last = firstVertex + made;
    indices.last = out;
}

std::uint64_t ParticleSurfaceBuilder::depthJumpCells(std::int32_t j, std::int32_t base, std::uint64_t cells,
                                                     float depthJump) const
{
    const std::int32_t cellsPerRow = gridWidth - 1;
    const float* const lowerDepths = depthGrid.first + std::ptrdiff_t(j) * gridWidth;
    const float* const upperDepths = lowerDepths + gridWidth;
    std::uint64_t jumps = 0;
    std::int32_t k = 0;
#if KY_HAS_SSE2
    // Four cells at a time while their nodes lie in the row. A side's
    // difference has the same magnitude in either direction.
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 limit = _mm_set1_ps(depthJump);
    for (; k + 4 <= 64 && base + k + 4 <= cellsPerRow; k += 4)
    {
        if (((cells >> k) & 0xf) == 0)
            continue;
        const std::int32_t i = base + k;
        const __m128 d0 = _mm_loadu_ps(lowerDepths + i), d1 = _mm_loadu_ps(lowerDepths + i + 1);
        const __m128 d2 = _mm_loadu_ps(upperDepths + i + 1), d3 = _mm_loadu_ps(upperDepths + i);
        const auto jumpsAcross = [&](__m128 a, __m128 b) {
            return _mm_cmpgt_ps(_mm_and_ps(_mm_sub_ps(a, b), magnitude), limit);
        };
        const __m128 jump =
            _mm_or_ps(_mm_or_ps(jumpsAcross(d0, d1), jumpsAcross(d1, d2)), _mm_or_ps(jumpsAcross(d2, d3), jumpsAcross(d3, d0)));
        jumps |= std::uint64_t(_mm_movemask_ps(jump)) << k;
    }
#endif
    for (; k < 64 && base + k < cellsPerRow; ++k)
    {
        if (((cells >> k) & 1) != 0)
            jumps |= std::uint64_t(fullCellStatus(j * gridWidth + base + k, depthJump) == ky::CELL_DEPTH_JUMP) << k;
    }
    return jumps;
}
