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
// The update of vertices [0, count) four at a time, for processors with
// AVX2; returns how many it moved or held (a multiple of four). The x, y
// pairs of four vertices sit in one register as the sums do, so one division
// serves all eight values; a vertex outside the band gets its own bits back.
__attribute__((target("avx2"))) std::uint32_t moveFours(Float3* position, const float* neighbourSum,
                                                        const std::int32_t* neighbourCount, std::uint32_t count,
                                                        float lowBound, float highX, float highY)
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
    for (std::uint32_t t = 0; t < triangleCount; ++t)
    {
        const std::uint32_t a = triangle[3 * t], b = triangle[3 * t + 1], c = triangle[3 * t + 2];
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

    std::memset(neighbourCount, 0, vertexCount * sizeof(std::int32_t));
    for (std::uint32_t pass = 0; pass < smoothingPasses; ++pass)
    {
        std::memset(neighbourSum, 0, 2 * std::size_t(vertexCount) * sizeof(float));
        if (pass == 0)
            addNeighbourTerms<true>(position, triangle, triangleCount, neighbourSum, neighbourCount);
        else
            addNeighbourTerms<false>(position, triangle, triangleCount, neighbourSum, neighbourCount);
        std::uint32_t v = 0;
#if KY_HAS_AVX2_PATHS
        if (avx2Available)
            v = moveFours(position, neighbourSum, neighbourCount, vertexCount, lowBound, highX, highY);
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
            if (p.x >= lowBound && p.x <= highX && p.y >= lowBound && p.y <= highY)
            {
                const float divisor = float(neighbourCount[v] + 1);
                p.x = (p.x + neighbourSum[2 * v]) / divisor;
                p.y = (p.y + neighbourSum[2 * v + 1]) / divisor;
            }
        }
    }
    return true;
}
