// The per-frame build: project and splat every particle into the weight and
// depth grids, smooth the depths, extract the covered cells as triangles in
// viewport space, relax the mesh in the viewport plane, carry it back into
// world space and give it normals. Each build starts from cleared grids, so
// its result depends only on its particles, the camera and the parameters;
// only the nodes the previous build may have reached need clearing.
//
// Particles are projected four at a time where SSE2 is available, each lane
// with the single-particle operations in the same order, gathered in
// batches, and then splatted one by one in input order. Packed positions
// (three floats, no gap) come in as three vector loads per four particles,
// or with AVX2 per eight, sorted into lanes by blends and permutes.

#include "extension/ParticleSurfaceBuilder.h"
#include "surface/SplatKernels.h"
#include "surface/Sse2.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace
{
// A particle is splatted while its normalised-device x and y lie within
// +-1.1: its footprint may still reach the viewport from up to 5 % beyond an
// edge. Equal passes; NaN compares neither way and passes too (the splat
// rejects it).
constexpr float cullBound = 1.1f;

// Depth smoothing averages over at most this many nodes on each side.
constexpr std::int32_t depthFilterHalfWidth = 3;

// Length of three matrix entries, summed left to right in single precision.
float rowLength(float a, float b, float c)
{
    return std::sqrt(a * a + b * b + c * c);
}

// What projecting a particle needs, fixed for a build. m is the column-major
// view-projection; radiusScale is 0.5 * viewportWidth * particleRadius, the
// first two factors of a particle's viewport radius, rounded as the full
// product rounds them.
struct Camera
{
    const float* m;
    float viewportWidth, viewportHeight, radiusScale, clipXScale;
};

// Where particles land in the viewport: centre (viewport units), clip-space
// depth and viewport radius.
struct Projected
{
    float centerX, centerY, depth, radius;
};

// One particle; false when it is culled.
bool projectParticle(const Camera& camera, const float p[3], Projected& out)
{
    const float* m = camera.m;
    const float x = p[0], y = p[1], z = p[2];
    const float clipX = x * m[0] + y * m[4] + z * m[8] + m[12];
    const float clipY = x * m[1] + y * m[5] + z * m[9] + m[13];
    const float clipZ = x * m[2] + y * m[6] + z * m[10] + m[14];
    float clipW = x * m[3] + y * m[7] + z * m[11] + m[15];
    if (clipW == 0.0f)
        clipW = 1.0f;
    const float inverseW = 1.0f / clipW;
    const float ndcX = inverseW * clipX;
    const float ndcY = inverseW * clipY;
    if (ndcX < -cullBound || ndcX > cullBound || ndcY < -cullBound || ndcY > cullBound)
        return false;
    out.centerX = (ndcX + 1.0f) * 0.5f * camera.viewportWidth;
    out.centerY = (ndcY + 1.0f) * 0.5f * camera.viewportHeight;
    out.depth = clipZ;
    out.radius = camera.radiusScale * inverseW * camera.clipXScale;
    return true;
}

#if KY_HAS_SSE2
// The camera's values in four lanes each, made once per build: the loop over
// the particles then reads them without shuffling them anew.
struct CameraLanes
{
    __m128 m[16];
    __m128 viewportWidth, viewportHeight, radiusScale, clipXScale;
};

CameraLanes cameraLanes(const Camera& camera)
{
    CameraLanes lanes;
    for (int k = 0; k < 16; ++k)
        lanes.m[k] = _mm_set1_ps(camera.m[k]);
    lanes.viewportWidth = _mm_set1_ps(camera.viewportWidth);
    lanes.viewportHeight = _mm_set1_ps(camera.viewportHeight);
    lanes.radiusScale = _mm_set1_ps(camera.radiusScale);
    lanes.clipXScale = _mm_set1_ps(camera.clipXScale);
    return lanes;
}

// Row `row` of the matrix times (x, y, z, 1), summed left to right.
__m128 transform(const CameraLanes& camera, int row, __m128 x, __m128 y, __m128 z)
{
    const __m128 xy = _mm_add_ps(_mm_mul_ps(x, camera.m[row]), _mm_mul_ps(y, camera.m[row + 4]));
    const __m128 sum = _mm_add_ps(xy, _mm_mul_ps(z, camera.m[row + 8]));
    return _mm_add_ps(sum, camera.m[row + 12]);
}

// Four particles' positions, one per lane: x, y and z.
struct FourPositions
{
    __m128 x, y, z;
};

// Four positions at any stride, each read as three floats.
FourPositions gatherFour(const unsigned char* bytes, std::size_t stride)
{
    float p[4][3];
    for (int lane = 0; lane < 4; ++lane)
        std::memcpy(p[lane], bytes + lane * stride, sizeof p[lane]);
    return {_mm_setr_ps(p[0][0], p[1][0], p[2][0], p[3][0]), _mm_setr_ps(p[0][1], p[1][1], p[2][1], p[3][1]),
            _mm_setr_ps(p[0][2], p[1][2], p[2][2], p[3][2])};
}

// Four packed positions (a stride of 12 bytes): the twelve floats in three
// loads, sorted into lanes by shuffles.
FourPositions loadFourPacked(const unsigned char* bytes)
{
    const float* f = reinterpret_cast<const float*>(bytes);
    const __m128 a = _mm_loadu_ps(f), b = _mm_loadu_ps(f + 4), c = _mm_loadu_ps(f + 8);
    // a = x0 y0 z0 x1, b = y1 z1 x2 y2, c = z2 x3 y3 z3.
    const __m128 x = _mm_shuffle_ps(a, _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 1, 2, 2)), _MM_SHUFFLE(2, 0, 3, 0));
    const __m128 y = _mm_shuffle_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 1, 1)),
                                    _mm_shuffle_ps(b, c, _MM_SHUFFLE(2, 2, 3, 3)), _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 z = _mm_shuffle_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2)), c, _MM_SHUFFLE(3, 0, 2, 0));
    return {x, y, z};
}

// Four particles side by side, one per lane, with projectParticle's
// operations in its order (no fused multiply-add), so each lane gives its
// bits; they become particles first..first+3 of the batch.
void projectFour(const CameraLanes& camera, const FourPositions& p, ky::ProjectedBatch& out, std::int32_t first)
{
    const __m128 x = p.x, y = p.y, z = p.z;
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 clipX = transform(camera, 0, x, y, z);
    const __m128 clipY = transform(camera, 1, x, y, z);
    const __m128 clipZ = transform(camera, 2, x, y, z);
    const __m128 clipW = transform(camera, 3, x, y, z);
    const __m128 wIsZero = _mm_cmpeq_ps(clipW, _mm_setzero_ps());
    const __m128 inverseW = _mm_div_ps(one, _mm_or_ps(_mm_and_ps(wIsZero, one), _mm_andnot_ps(wIsZero, clipW)));
    const __m128 ndcX = _mm_mul_ps(inverseW, clipX);
    const __m128 ndcY = _mm_mul_ps(inverseW, clipY);
    const __m128 low = _mm_set1_ps(-cullBound), high = _mm_set1_ps(cullBound);
    const __m128 culled = _mm_or_ps(_mm_or_ps(_mm_cmplt_ps(ndcX, low), _mm_cmpgt_ps(ndcX, high)),
                                    _mm_or_ps(_mm_cmplt_ps(ndcY, low), _mm_cmpgt_ps(ndcY, high)));
    out.kept |= std::uint64_t(~_mm_movemask_ps(culled) & 0xf) << first;
    const __m128 half = _mm_set1_ps(0.5f);
    _mm_store_ps(out.centerX + first, _mm_mul_ps(_mm_mul_ps(_mm_add_ps(ndcX, one), half), camera.viewportWidth));
    _mm_store_ps(out.centerY + first, _mm_mul_ps(_mm_mul_ps(_mm_add_ps(ndcY, one), half), camera.viewportHeight));
    _mm_store_ps(out.depth + first, clipZ);
    _mm_store_ps(out.radius + first, _mm_mul_ps(_mm_mul_ps(camera.radiusScale, inverseW), camera.clipXScale));
}
#endif

#if KY_SPLAT_AVX2
// transform eight lanes wide.
__attribute__((target("avx2"), always_inline)) inline __m256 transformEight(const __m256 m[16], int row, __m256 x,
                                                                            __m256 y, __m256 z)
{
    const __m256 xy = _mm256_add_ps(_mm256_mul_ps(x, m[row]), _mm256_mul_ps(y, m[row + 4]));
    return _mm256_add_ps(_mm256_add_ps(xy, _mm256_mul_ps(z, m[row + 8])), m[row + 12]);
}

// A whole batch of packed positions (a stride of 12 bytes), eight
// particles at a time, each lane with projectParticle's operations in its
// order (no fused multiply-add: the target adds none and the build forbids
// contraction). Every particle of the batch is read.
__attribute__((target("avx2"))) void projectPackedBatchAvx2(const Camera& camera, const float* positions,
                                                            ky::ProjectedBatch& out)
{
    __m256 m[16];
    for (int k = 0; k < 16; ++k)
        m[k] = _mm256_set1_ps(camera.m[k]);
    const __m256 one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f);
    const __m256 low = _mm256_set1_ps(-cullBound), high = _mm256_set1_ps(cullBound);
    const __m256 viewportWidth = _mm256_set1_ps(camera.viewportWidth);
    const __m256 viewportHeight = _mm256_set1_ps(camera.viewportHeight);
    const __m256 radiusScale = _mm256_set1_ps(camera.radiusScale), clipXScale = _mm256_set1_ps(camera.clipXScale);
    // Lane k of the blends below holds coordinate k * 3 mod 8 of its axis's
    // order; these put the particles back in order.
    const __m256i xOrder = _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5);
    const __m256i yOrder = _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6);
    const __m256i zOrder = _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7);
    out.kept = 0;
    for (std::int32_t first = 0; first < ky::projectedBatchSize; first += 8, positions += 24)
    {
        // a = x0 y0 z0 x1 y1 z1 x2 y2, b = z2 x3 y3 z3 x4 y4 z4 x5,
        // c = y5 z5 x6 y6 z6 x7 y7 z7.
        const __m256 a = _mm256_loadu_ps(positions), b = _mm256_loadu_ps(positions + 8);
        const __m256 c = _mm256_loadu_ps(positions + 16);
        const __m256 x = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(a, b, 0x92), c, 0x24), xOrder);
        const __m256 y = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(a, b, 0x24), c, 0x49), yOrder);
        const __m256 z = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(a, b, 0x49), c, 0x92), zOrder);
        const __m256 clipX = transformEight(m, 0, x, y, z), clipY = transformEight(m, 1, x, y, z);
        const __m256 clipZ = transformEight(m, 2, x, y, z), clipW = transformEight(m, 3, x, y, z);
        const __m256 wIsZero = _mm256_cmp_ps(clipW, _mm256_setzero_ps(), _CMP_EQ_OQ);
        const __m256 inverseW = _mm256_div_ps(one, _mm256_blendv_ps(clipW, one, wIsZero));
        const __m256 ndcX = _mm256_mul_ps(inverseW, clipX), ndcY = _mm256_mul_ps(inverseW, clipY);
        const __m256 culled = _mm256_or_ps(
            _mm256_or_ps(_mm256_cmp_ps(ndcX, low, _CMP_LT_OQ), _mm256_cmp_ps(ndcX, high, _CMP_GT_OQ)),
            _mm256_or_ps(_mm256_cmp_ps(ndcY, low, _CMP_LT_OQ), _mm256_cmp_ps(ndcY, high, _CMP_GT_OQ)));
        out.kept |= std::uint64_t(~_mm256_movemask_ps(culled) & 0xff) << first;
        _mm256_store_ps(out.centerX + first, _mm256_mul_ps(_mm256_mul_ps(_mm256_add_ps(ndcX, one), half), viewportWidth));
        _mm256_store_ps(out.centerY + first,
                        _mm256_mul_ps(_mm256_mul_ps(_mm256_add_ps(ndcY, one), half), viewportHeight));
        _mm256_store_ps(out.depth + first, clipZ);
        _mm256_store_ps(out.radius + first, _mm256_mul_ps(_mm256_mul_ps(radiusScale, inverseW), clipXScale));
    }
}
#endif
} // namespace

// Clearing runs at the speed the caches take stores, so each store counts: a
// run of nodes gets one unaligned store at each end and aligned stores in
// between, which never straddle two cache lines (an unaligned wide store
// straddles one every other time and costs two). Stores overlap where they
// meet, writing the same values twice.
#if KY_HAS_SSE2
[[gnu::always_inline]] inline void fillNodes(float* nodes, std::int32_t count, __m128 value)
{
    if (count < 4)
    {
        for (std::int32_t n = 0; n < count; ++n)
            _mm_store_ss(nodes + n, value);
        return;
    }
    float* const end = nodes + count;
    _mm_storeu_ps(nodes, value);
    float* aligned = reinterpret_cast<float*>((reinterpret_cast<std::uintptr_t>(nodes) + 16) & ~std::uintptr_t(15));
    for (; end - aligned >= 4; aligned += 4)
        _mm_store_ps(aligned, value);
    _mm_storeu_ps(end - 4, value);
}
#else
void fillNodes(float* nodes, std::int32_t count, float value)
{
    std::fill(nodes, nodes + count, value);
}
#endif

// Rows rowBegin..rowEnd - 1 of both grids, each from begins[j] up to ends[j].
void clearRows(float* weights, float* depths, std::int32_t gridWidth, const std::int32_t* begins,
               const std::int32_t* ends, std::int32_t rowBegin, std::int32_t rowEnd)
{
#if KY_HAS_SSE2
    const __m128 zero = _mm_setzero_ps(), empty = _mm_set1_ps(ky::emptyDepth);
#else
    const float zero = 0.0f, empty = ky::emptyDepth;
#endif
    for (std::int32_t j = rowBegin; j < rowEnd; ++j)
    {
        const std::int32_t count = ends[j] - begins[j];
        if (count <= 0)
            continue;
        const std::size_t first = std::size_t(j) * std::size_t(gridWidth) + std::size_t(begins[j]);
        fillNodes(weights + first, count, zero);
        fillNodes(depths + first, count, empty);
    }
}

#if KY_SPLAT_AVX2
__attribute__((target("avx2"), always_inline)) inline void fillNodesAvx2(float* nodes, std::int32_t count,
                                                                         __m256 value)
{
    if (count < 8)
    {
        fillNodes(nodes, count, _mm256_castps256_ps128(value));
        return;
    }
    float* const end = nodes + count;
    _mm256_storeu_ps(nodes, value);
    float* aligned = reinterpret_cast<float*>((reinterpret_cast<std::uintptr_t>(nodes) + 32) & ~std::uintptr_t(31));
    for (; end - aligned >= 8; aligned += 8)
        _mm256_store_ps(aligned, value);
    _mm256_storeu_ps(end - 8, value);
}

__attribute__((target("avx2"))) void clearRowsAvx2(float* weights, float* depths, std::int32_t gridWidth,
                                                   const std::int32_t* begins, const std::int32_t* ends,
                                                   std::int32_t rowBegin, std::int32_t rowEnd)
{
    const __m256 zero = _mm256_setzero_ps(), empty = _mm256_set1_ps(ky::emptyDepth);
    for (std::int32_t j = rowBegin; j < rowEnd; ++j)
    {
        const std::int32_t count = ends[j] - begins[j];
        if (count <= 0)
            continue;
        const std::size_t first = std::size_t(j) * std::size_t(gridWidth) + std::size_t(begins[j]);
        fillNodesAvx2(weights + first, count, zero);
        fillNodesAvx2(depths + first, count, empty);
    }
}

// With AVX-512 an aligned store fills a whole 64-byte cache line: half the
// stores of AVX2 for the same lines, which the caches take faster (the
// 1080p ball's region of 41,168 nodes clears in two thirds of the time).
// `value` is `narrowValue` in sixteen lanes.
__attribute__((target("avx512f"), always_inline)) inline void fillNodesAvx512(float* nodes, std::int32_t count,
                                                                               __m512 value, __m256 narrowValue)
{
    if (count < 16)
    {
        fillNodesAvx2(nodes, count, narrowValue);
        return;
    }
    float* const end = nodes + count;
    _mm512_storeu_ps(nodes, value);
    float* aligned = reinterpret_cast<float*>((reinterpret_cast<std::uintptr_t>(nodes) + 64) & ~std::uintptr_t(63));
    for (; end - aligned >= 16; aligned += 16)
        _mm512_store_ps(aligned, value);
    _mm512_storeu_ps(end - 16, value);
}

__attribute__((target("avx512f"))) void clearRowsAvx512(float* weights, float* depths, std::int32_t gridWidth,
                                                        const std::int32_t* begins, const std::int32_t* ends,
                                                        std::int32_t rowBegin, std::int32_t rowEnd)
{
    const __m512 zero = _mm512_setzero_ps(), empty = _mm512_set1_ps(ky::emptyDepth);
    const __m256 narrowZero = _mm256_setzero_ps(), narrowEmpty = _mm256_set1_ps(ky::emptyDepth);
    for (std::int32_t j = rowBegin; j < rowEnd; ++j)
    {
        const std::int32_t count = ends[j] - begins[j];
        if (count <= 0)
            continue;
        const std::size_t first = std::size_t(j) * std::size_t(gridWidth) + std::size_t(begins[j]);
        fillNodesAvx512(weights + first, count, zero, narrowZero);
        fillNodesAvx512(depths + first, count, empty, narrowEmpty);
    }
}
#endif

// Every node outside the covered region already holds its cleared values, so
// clearing the region clears the grids: on a sparse scene a fraction of them.
void ParticleSurfaceBuilder::clearCoveredNodes()
{
    std::int32_t* const begins = coveredColumnBegin.first;
    std::int32_t* const ends = coveredColumnEnd.first;
#if KY_SPLAT_AVX2
    if (avx2Available && avx512Available)
        clearRowsAvx512(weightGrid.first, depthGrid.first, gridWidth, begins, ends, coveredRowBegin, coveredRowEnd);
    else if (avx2Available)
        clearRowsAvx2(weightGrid.first, depthGrid.first, gridWidth, begins, ends, coveredRowBegin, coveredRowEnd);
    else
#endif
        clearRows(weightGrid.first, depthGrid.first, gridWidth, begins, ends, coveredRowBegin, coveredRowEnd);
    for (std::int32_t j = coveredRowBegin; j < coveredRowEnd; ++j)
    {
        begins[j] = gridWidth;
        ends[j] = 0;
    }
    coveredRowBegin = gridHeight;
    coveredRowEnd = 0;
}

void ParticleSurfaceBuilder::splatParticles(std::uint32_t particleCount, const float* positions,
                                            std::uint32_t strideBytes)
{
    const float* m = viewProjection;
    const float clipZScale = rowLength(m[2], m[6], m[10]);
    // Exact in double, rounded once. Depth units.
    const float depthOffset = static_cast<float>(0.5 * double(particleRadius) * double(clipZScale));
    const Camera camera{m, viewportWidth, viewportHeight, 0.5f * viewportWidth * particleRadius,
                        rowLength(m[0], m[4], m[8])};

    clearCoveredNodes();

    // Particles are splatted in input order whichever way they were
    // projected: weights are sums, which round in the order they are added.
    const unsigned char* particleBytes = reinterpret_cast<const unsigned char*>(positions);
    const std::size_t stride = strideBytes - strideBytes % 4;
    // The nodes the splats reach are gathered as bounds, cheap per particle;
    // the covered region is then outlined from the grids within them.
    ky::SplatRange reached = ky::nothingReached();
    std::uint32_t k = 0;
#if KY_HAS_SSE2
    // Projected four at a time into batches, which the splat sets up eight
    // at a time where it can.
    const CameraLanes lanes = cameraLanes(camera);
    ky::ProjectedBatch batch{};
    std::int32_t batched = 0;
    const bool packed = stride == 3 * sizeof(float);
#if KY_SPLAT_AVX2
    if (packed && avx2Available)
        for (; particleCount - k >= ky::projectedBatchSize; k += ky::projectedBatchSize)
        {
            projectPackedBatchAvx2(camera, positions + std::size_t(k) * 3, batch);
            splatBatch(batch, ky::projectedBatchSize, depthOffset, reached);
        }
    batch.kept = 0;
#endif
    for (; particleCount - k >= 4; k += 4)
    {
        const unsigned char* bytes = particleBytes + k * stride;
        projectFour(lanes, packed ? loadFourPacked(bytes) : gatherFour(bytes, stride), batch, batched);
        batched += 4;
        if (batched == ky::projectedBatchSize)
        {
            splatBatch(batch, batched, depthOffset, reached);
            batch.kept = 0;
            batched = 0;
        }
    }
    if (batched > 0)
        splatBatch(batch, batched, depthOffset, reached);
#endif
    for (; k < particleCount; ++k)
    {
        float p[3];
        std::memcpy(p, particleBytes + k * stride, sizeof p);
        Projected particle;
        ky::SplatRange range;
        if (projectParticle(camera, p, particle) &&
            splatReaching(particle.centerX, particle.centerY, particle.depth, particle.radius, depthOffset, range))
            ky::widenReached(reached, range);
    }
    outlineReachedNodes(reached);
}

void ParticleSurfaceBuilder::buildMesh(std::uint32_t particleCount, const float* positions, std::uint32_t strideBytes,
                                       std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t)
{
    // A grid the heap refused when the camera or the cell size was set is
    // sized again here, so the first build with enough memory works normally
    // even when the host sets the camera only once.
    if (gridNodeCount == 0)
        resizeGrids();

    splatParticles(particleCount, positions, strideBytes);

    // Depth units; both products are exact in double, each rounded once.
    const float* m = viewProjection;
    const float depthJump = static_cast<float>(3.0 * double(particleRadius) * double(rowLength(m[2], m[6], m[10])));
    const bool built = smoothDepthGrid(depthFilterHalfWidth, depthJump) &&
                       (levelCount > 1 ? extractSurfaceMultiLevel(depthJump) : extractSurface()) && smoothMesh();
    if (built)
        unprojectVertices();
    if (!built || !computeNormals())
    {
        // The heap refused a buffer: hand out a consistent, empty mesh rather
        // than a partial one. None of these calls allocates.
        vertices.clear();
        indices.clear();
        normals.resize(0);
    }
}
