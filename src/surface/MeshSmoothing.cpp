// Mesh smoothing relaxes the extracted mesh in the viewport plane: in each
// pass every vertex moves to the plain average of itself and its neighbour
// terms, gathered from the positions all vertices had when the pass began.
// Each triangle adds its two other corners to a vertex, so a neighbour across
// an interior edge (shared by two triangles) counts twice and one across the
// outline once, which keeps the outline from shrinking faster than the
// interior relaxes. Depth is left as extraction gave it, and vertices within
// one cell of the viewport border stay put so the mesh keeps reaching the
// edges. The per-vertex sums borrow the normals array, which the normals
// stage rebuilds afterwards.

#include "extension/ParticleSurfaceBuilder.h"
#include "surface/Avx2.h"

#include <cstdint>
#include <cstring>

#if KY_HAS_AVX2_PATHS
namespace
{
// The update of vertices [0, count) eight at a time, for processors with
// AVX-512; returns how many it moved or held (a multiple of eight). The
// twenty-four floats of eight vertices are permuted into their x, y pairs,
// laid out as the sums are, so one division serves all sixteen values; a
// vertex outside the band is left out of the division's mask and keeps its
// bits, and the depths go back untouched. With clearSums each sum read is
// set to zero for the next pass.
__attribute__((target("avx512f"))) std::uint32_t moveEights(Float3* position, float* neighbourSum,
                                                            const std::int32_t* neighbourCount, std::uint32_t count,
                                                            float lowBound, float highX, float highY, bool clearSums)
{
    // Float k of the eight vertices is float k of the first sixteen for
    // k < 16, lane k - 16 of the next eight otherwise.
    const __m512i pairsOfVertices = _mm512_setr_epi32(0, 1, 3, 4, 6, 7, 9, 10, 12, 13, 15, 16, 18, 19, 21, 22);
    const __m512i pairsBackToFirst = _mm512_setr_epi32(0, 1, 0, 2, 3, 0, 4, 5, 0, 6, 7, 0, 8, 9, 0, 10);
    const __m512i pairsBackToLast = _mm512_setr_epi32(11, 0, 12, 13, 0, 14, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const __mmask16 planarOfFirst = 0xb6db;  // the x and y lanes of floats 0-15, not the depths
    const __mmask16 planarOfLast = 0x006d;   // the x and y lanes of floats 16-23
    const __m512i countOfPair = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
    const __m512i one = _mm512_set1_epi32(1);
    // The masked forms with every lane kept say what the other lanes hold,
    // which the plain forms leave undefined.
    const __mmask16 allLanes = 0xffff;
    const __m512 low = _mm512_set1_ps(lowBound);
    const __m512 high = _mm512_setr_ps(highX, highY, highX, highY, highX, highY, highX, highY, highX, highY, highX,
                                       highY, highX, highY, highX, highY);
    std::uint32_t v = 0;
    for (; v + 8 <= count; v += 8)
    {
        float* const p = &position[v].x;
        float* const sum = neighbourSum + 2 * std::size_t(v);
        const __m512 first = _mm512_loadu_ps(p);
        const __m512 last = _mm512_maskz_loadu_ps(0x00ff, p + 16);
        const __m512 xy = _mm512_permutex2var_ps(first, pairsOfVertices, last);
        const __m512 sums = _mm512_loadu_ps(sum);
        if (clearSums)
            _mm512_storeu_ps(sum, _mm512_setzero_ps());
        const __m512i counts = _mm512_maskz_permutexvar_epi32(
            allLanes, countOfPair, _mm512_maskz_loadu_epi32(0x00ff, neighbourCount + v));
        const __m512 divisor = _mm512_maskz_cvtepi32_ps(allLanes, _mm512_add_epi32(counts, one));
        const __mmask16 inside = _mm512_cmp_ps_mask(xy, low, _CMP_GE_OQ) & _mm512_cmp_ps_mask(xy, high, _CMP_LE_OQ);
        // A vertex moves when its x and its y are both inside.
        const __mmask16 bothInside = inside & (inside >> 1) & 0x5555;
        const __mmask16 moving = bothInside | (bothInside << 1);
        const __m512 moved = _mm512_mask_div_ps(xy, moving, _mm512_add_ps(xy, sums), divisor);
        _mm512_storeu_ps(p, _mm512_mask_permutexvar_ps(first, planarOfFirst, pairsBackToFirst, moved));
        const __m512 lastMoved = _mm512_mask_permutexvar_ps(last, planarOfLast, pairsBackToLast, moved);
        _mm256_storeu_ps(p + 16, _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xf, _mm512_castps_pd(lastMoved), 0)));
    }
    return v;
}

// The update of vertices [0, count) four at a time, for processors with
// AVX2; returns how many it moved or held (a multiple of four). The x, y
// pairs of four vertices sit in one register as the sums do, so one division
// serves all eight values; a vertex outside the band gets its own bits back.
// With clearSums each sum read is set to zero for the next pass.
__attribute__((target("avx2"))) std::uint32_t moveFours(Float3* position, float* neighbourSum,
                                                        const std::int32_t* neighbourCount, std::uint32_t count,
                                                        float lowBound, float highX, float highY, bool clearSums)
{
    const __m256 low = _mm256_set1_ps(lowBound);
    const __m256 high = _mm256_setr_ps(highX, highY, highX, highY, highX, highY, highX, highY);
    const __m256i countOfPair = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i one = _mm256_set1_epi32(1);
    std::uint32_t v = 0;
    for (; v + 4 <= count; v += 4)
    {
        Float3* const p = position + v;
        const auto pairsOf = [](const Float3& first, const Float3& second) {
            const __m128 firstPair = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&first.x)));
            return _mm_loadh_pi(firstPair, reinterpret_cast<const __m64*>(&second.x));
        };
        const __m256 xy = _mm256_set_m128(pairsOf(p[2], p[3]), pairsOf(p[0], p[1]));
        const __m256 sums = _mm256_loadu_ps(neighbourSum + 2 * std::size_t(v));
        if (clearSums)
            _mm256_storeu_ps(neighbourSum + 2 * std::size_t(v), _mm256_setzero_ps());
        const __m256i counts = _mm256_permutevar8x32_epi32(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(neighbourCount + v))), countOfPair);
        const __m256 divisor = _mm256_cvtepi32_ps(_mm256_add_epi32(counts, one));
        const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(xy, low, _CMP_GE_OQ), _mm256_cmp_ps(xy, high, _CMP_LE_OQ));
        // A vertex moves when its x and its y are both inside.
        const __m256 moving = _mm256_and_ps(inside, _mm256_permute_ps(inside, _MM_SHUFFLE(2, 3, 0, 1)));
        const __m256 moved = _mm256_blendv_ps(xy, _mm256_div_ps(_mm256_add_ps(xy, sums), divisor), moving);
        const __m128 low01 = _mm256_castps256_ps128(moved), high23 = _mm256_extractf128_ps(moved, 1);
        _mm_storel_pi(reinterpret_cast<__m64*>(&p[0].x), low01);
        _mm_storeh_pi(reinterpret_cast<__m64*>(&p[1].x), low01);
        _mm_storel_pi(reinterpret_cast<__m64*>(&p[2].x), high23);
        _mm_storeh_pi(reinterpret_cast<__m64*>(&p[3].x), high23);
    }
    return v;
}
} // namespace
#endif

namespace
{
// One pass's sums: every triangle, in index order, adds to each corner the
// pair sum of its two other corners. The first pass also counts each
// vertex's terms, two per triangle it belongs to, in the same sweep over the
// indices, so the counts cost no sweep of their own. The sums are kept as
// x, y pairs, and with SSE2 each pair is added as one; every sum still takes
// its terms in triangle order, one corner after the other.
template <bool countTerms>
void addNeighbourTerms(const Float3* position, const std::uint32_t* triangle, std::uint32_t triangleCount,
                       float* neighbourSum, std::int32_t* neighbourCount)
{
    // A walk over the indices keeps one register for both the place and the
    // count, which the 32-bit builds are short of.
    const std::uint32_t* const end = triangle + 3 * std::size_t(triangleCount);
    for (; triangle != end; triangle += 3)
    {
        const std::uint32_t a = triangle[0], b = triangle[1], c = triangle[2];
#if KY_HAS_SSE2
        // Two floats in the low lanes; the pair need only be 4-byte aligned.
        const auto loadPair = [](const float* pair) {
            return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pair)));
        };
        const auto addToPair = [&](std::uint32_t vertex, __m128 term) {
            float* sum = neighbourSum + 2 * std::size_t(vertex);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(sum), _mm_castps_si128(_mm_add_ps(loadPair(sum), term)));
            if (countTerms)
                neighbourCount[vertex] += 2;
        };
        const __m128 pa = loadPair(&position[a].x), pb = loadPair(&position[b].x), pc = loadPair(&position[c].x);
        addToPair(a, _mm_add_ps(pb, pc));
        addToPair(b, _mm_add_ps(pa, pc));
        addToPair(c, _mm_add_ps(pa, pb));
#else
        const auto addToPair = [&](std::uint32_t vertex, float termX, float termY) {
            neighbourSum[2 * vertex] += termX;
            neighbourSum[2 * vertex + 1] += termY;
            if (countTerms)
                neighbourCount[vertex] += 2;
        };
        addToPair(a, position[b].x + position[c].x, position[b].y + position[c].y);
        addToPair(b, position[a].x + position[c].x, position[a].y + position[c].y);
        addToPair(c, position[a].x + position[b].x, position[a].y + position[b].y);
#endif
    }
}
} // namespace

// Every vertex's count is the same in every pass (twice the triangles it
// belongs to), so the first pass gathers it. The sums are kept as x, y pairs
// at the start of the borrowed normals.
bool ParticleSurfaceBuilder::smoothMesh()
{
    if (smoothingPasses == 0)
        return true;
    const std::uint32_t vertexCount = vertices.size();
    if ((neighbourCounts.size() != vertexCount && !neighbourCounts.resize(vertexCount, 0)) ||
        (normals.size() != vertexCount && !normals.resize(vertexCount, Float3{0.0f, 0.0f, 0.0f})))
        return false;

    if (vertexCount == 0)
        return true;
    Float3* const position = vertices.first;
    float* const neighbourSum = &normals.first->x; // x, y per vertex, 2 * vertexCount floats
    std::int32_t* const neighbourCount = neighbourCounts.first;
    const std::uint32_t* const triangle = indices.first;
    const std::uint32_t triangleCount = indices.size() / 3;
    // The band of vertices that may move, inclusive, in viewport units.
    const float lowBound = cellSize;
    const float highX = viewportWidth - cellSize;
    const float highY = viewportHeight - cellSize;

    // Each update sets the sums it has read back to zero for the next pass.
    std::memset(neighbourCount, 0, vertexCount * sizeof(std::int32_t));
    std::memset(neighbourSum, 0, 2 * std::size_t(vertexCount) * sizeof(float));
    for (std::uint32_t pass = 0; pass < smoothingPasses; ++pass)
    {
        const bool clearSums = pass + 1 < smoothingPasses;
        if (pass == 0)
            addNeighbourTerms<true>(position, triangle, triangleCount, neighbourSum, neighbourCount);
        else
            addNeighbourTerms<false>(position, triangle, triangleCount, neighbourSum, neighbourCount);
        std::uint32_t v = 0;
#if KY_HAS_AVX2_PATHS
        if (avx512Available && avx2Available)
            v = moveEights(position, neighbourSum, neighbourCount, vertexCount, lowBound, highX, highY, clearSums);
        if (avx2Available)
            v += moveFours(position + v, neighbourSum + 2 * std::size_t(v), neighbourCount + v, vertexCount - v,
                           lowBound, highX, highY, clearSums);
#endif
#if KY_HAS_SSE2
        // Four vertices at a time, each lane with the single vertex's
        // operations; a vertex outside the band keeps its bits.
        for (; v + 4 <= vertexCount; v += 4)
        {
            Float3* const p = position + v;
            const __m128 x = _mm_setr_ps(p[0].x, p[1].x, p[2].x, p[3].x);
            const __m128 y = _mm_setr_ps(p[0].y, p[1].y, p[2].y, p[3].y);
            const __m128 sumsLow = _mm_loadu_ps(neighbourSum + 2 * std::size_t(v));
            const __m128 sumsHigh = _mm_loadu_ps(neighbourSum + 2 * std::size_t(v) + 4);
            if (clearSums)
            {
                _mm_storeu_ps(neighbourSum + 2 * std::size_t(v), _mm_setzero_ps());
                _mm_storeu_ps(neighbourSum + 2 * std::size_t(v) + 4, _mm_setzero_ps());
            }
            const __m128 sumX = _mm_shuffle_ps(sumsLow, sumsHigh, _MM_SHUFFLE(2, 0, 2, 0));
            const __m128 sumY = _mm_shuffle_ps(sumsLow, sumsHigh, _MM_SHUFFLE(3, 1, 3, 1));
            const __m128i counts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(neighbourCount + v));
            const __m128 divisor = _mm_cvtepi32_ps(_mm_add_epi32(counts, _mm_set1_epi32(1)));
            const __m128 inBand = _mm_and_ps(
                _mm_and_ps(_mm_cmpge_ps(x, _mm_set1_ps(lowBound)), _mm_cmple_ps(x, _mm_set1_ps(highX))),
                _mm_and_ps(_mm_cmpge_ps(y, _mm_set1_ps(lowBound)), _mm_cmple_ps(y, _mm_set1_ps(highY))));
            const int moving = _mm_movemask_ps(inBand);
            if (moving == 0)
                continue;
            alignas(16) float movedX[4], movedY[4];
            _mm_store_ps(movedX, _mm_div_ps(_mm_add_ps(x, sumX), divisor));
            _mm_store_ps(movedY, _mm_div_ps(_mm_add_ps(y, sumY), divisor));
            for (int lane = 0; lane < 4; ++lane)
            {
                if ((moving & (1 << lane)) != 0)
                {
                    p[lane].x = movedX[lane];
                    p[lane].y = movedY[lane];
                }
            }
        }
#endif
        for (; v < vertexCount; ++v)
        {
            Float3& p = position[v];
            const float sumX = neighbourSum[2 * v], sumY = neighbourSum[2 * v + 1];
            if (clearSums)
                neighbourSum[2 * v] = neighbourSum[2 * v + 1] = 0.0f;
            if (p.x >= lowBound && p.x <= highX && p.y >= lowBound && p.y <= highY)
            {
                const float divisor = float(neighbourCount[v] + 1);
                p.x = (p.x + sumX) / divisor;
                p.y = (p.y + sumY) / divisor;
            }
        }
    }
    return true;
}
