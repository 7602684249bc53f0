// Carries a finished vertex (viewport x, viewport y, clip-space z) back into
// world space through the inverse matrix. The vertex's depth is clip-space z
// before the division by w, so the fourth row of the inverse is solved for
// d = 1 / w first: d = q3*ndcX + q7*ndcY + q11*(z*d) + q15. Intermediate
// arithmetic is double; the result is rounded once per component.
//
// unprojectVertices carries the whole mesh; with SSE2, two vertices side by
// side, on processors with AVX2 four, and on those with AVX-512 eight, each
// lane with unproject's operations in their order. The two double divisions
// of every vertex bound the loop: a division instruction takes the dividers
// about as long at any width, so the widest registers carry the most
// vertices per division.

#include "extension/ParticleSurfaceBuilder.h"
#include "surface/Avx2.h"


#if KY_HAS_AVX2_PATHS
namespace
{
// unproject on vertices [0, count) four at a time, for processors with AVX2;
// returns how many it carried (a multiple of four). The twelve floats of four
// vertices are turned into x, y and z lanes and back.
__attribute__((target("avx2"))) std::uint32_t unprojectFours(Float3* vertex, std::uint32_t count, const float* q,
                                                              float viewportWidth, float viewportHeight)
{
    __m256d entries[16];
    for (int k = 0; k < 16; ++k)
        entries[k] = _mm256_set1_pd(double(q[k]));
    const __m256d q0 = entries[0], q1 = entries[1], q2 = entries[2], q3 = entries[3], q4 = entries[4],
                  q5 = entries[5], q6 = entries[6], q7 = entries[7], q8 = entries[8], q9 = entries[9],
                  q10 = entries[10], q11 = entries[11], q12 = entries[12], q13 = entries[13], q14 = entries[14],
                  q15 = entries[15];
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
    const __m128 width = _mm_set1_ps(viewportWidth), height = _mm_set1_ps(viewportHeight);
    const __m128 two = _mm_set1_ps(2.0f), oneFloat = _mm_set1_ps(1.0f);
    std::uint32_t v = 0;
    for (; v + 4 <= count; v += 4)
    {
        float* xyz = &vertex[v].x;
        const __m128 a = _mm_loadu_ps(xyz), b = _mm_loadu_ps(xyz + 4), c = _mm_loadu_ps(xyz + 8);
        // a = x0 y0 z0 x1, b = y1 z1 x2 y2, c = z2 x3 y3 z3.
        const __m128 x2y2x3y3 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(2, 1, 3, 2));
        const __m128 y0z0y1z1 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 0, 2, 1));
        const __m128 x = _mm_shuffle_ps(a, x2y2x3y3, _MM_SHUFFLE(2, 0, 3, 0));
        const __m128 y = _mm_shuffle_ps(y0z0y1z1, x2y2x3y3, _MM_SHUFFLE(3, 1, 2, 0));
        const __m128 z0z1 = _mm_shuffle_ps(y0z0y1z1, y0z0y1z1, _MM_SHUFFLE(3, 3, 3, 1));
        const __m128 z2z3 = _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 3, 3, 0));
        const __m128 zFloat = _mm_shuffle_ps(z0z1, z2z3, _MM_SHUFFLE(1, 0, 1, 0));

        const __m256d ndcX = _mm256_cvtps_pd(_mm_sub_ps(_mm_mul_ps(_mm_div_ps(x, width), two), oneFloat));
        const __m256d ndcY = _mm256_cvtps_pd(_mm_sub_ps(_mm_mul_ps(_mm_div_ps(y, height), two), oneFloat));
        const __m256d z = _mm256_cvtps_pd(zFloat);

        const __m256d denominator = _mm256_sub_pd(one, _mm256_mul_pd(z, q11));
        const __m256d numerator = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(ndcX, q3), _mm256_mul_pd(ndcY, q7)), q15);
        const __m256d denominatorIsZero = _mm256_cmp_pd(denominator, zero, _CMP_EQ_OQ);
        __m256d d = _mm256_andnot_pd(denominatorIsZero, _mm256_div_pd(numerator, denominator));
        const __m256d zd = _mm256_mul_pd(z, d);
        const __m256d worldX = _mm256_add_pd(
            _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(ndcX, q0), _mm256_mul_pd(ndcY, q4)), _mm256_mul_pd(zd, q8)), q12);
        const __m256d worldY = _mm256_add_pd(
            _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(ndcX, q1), _mm256_mul_pd(ndcY, q5)), _mm256_mul_pd(zd, q9)), q13);
        const __m256d worldZ = _mm256_add_pd(
            _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(ndcX, q2), _mm256_mul_pd(ndcY, q6)), _mm256_mul_pd(zd, q10)), q14);
        d = _mm256_blendv_pd(d, one, _mm256_cmp_pd(d, zero, _CMP_EQ_OQ));
        const __m256d inverseD = _mm256_div_pd(one, d);
        const __m128 outX = _mm256_cvtpd_ps(_mm256_mul_pd(worldX, inverseD));
        const __m128 outY = _mm256_cvtpd_ps(_mm256_mul_pd(worldY, inverseD));
        const __m128 outZ = _mm256_cvtpd_ps(_mm256_mul_pd(worldZ, inverseD));

        // Back to x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3.
        const __m128 x0y0x1y1 = _mm_unpacklo_ps(outX, outY);
        const __m128 x2y2x3y3Out = _mm_unpackhi_ps(outX, outY);
        const __m128 z0z0z1z1 = _mm_unpacklo_ps(outZ, outZ);
        const __m128 z2z2z3z3 = _mm_unpackhi_ps(outZ, outZ);
        _mm_storeu_ps(xyz, _mm_shuffle_ps(x0y0x1y1, _mm_shuffle_ps(z0z0z1z1, x0y0x1y1, _MM_SHUFFLE(2, 2, 0, 0)),
                                          _MM_SHUFFLE(2, 0, 1, 0)));
        _mm_storeu_ps(xyz + 4, _mm_shuffle_ps(_mm_shuffle_ps(x0y0x1y1, z0z0z1z1, _MM_SHUFFLE(2, 2, 3, 3)), x2y2x3y3Out,
                                              _MM_SHUFFLE(1, 0, 2, 0)));
        _mm_storeu_ps(xyz + 8, _mm_shuffle_ps(_mm_shuffle_ps(z2z2z3z3, x2y2x3y3Out, _MM_SHUFFLE(3, 2, 0, 0)),
                                              _mm_shuffle_ps(x2y2x3y3Out, z2z2z3z3, _MM_SHUFFLE(2, 2, 3, 3)),
                                              _MM_SHUFFLE(2, 0, 2, 0)));
    }
    return v;
}

// The low half of sixteen floats, and eight floats widened with zeros. The
// masked forms keep every lane and name what the others hold, which the
// plain casts leave undefined.
__attribute__((target("avx512f"), always_inline)) inline __m256 lowHalf(__m512 lanes)
{
    return _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xf, _mm512_castps_pd(lanes), 0));
}

__attribute__((target("avx512f"), always_inline)) inline __m256 highHalf(__m512 lanes)
{
    return _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xf, _mm512_castps_pd(lanes), 1));
}

__attribute__((target("avx512f"), always_inline)) inline __m512 widened(__m256 lanes)
{
    return _mm512_castpd_ps(_mm512_maskz_insertf64x4(0xff, _mm512_setzero_pd(), _mm256_castps_pd(lanes), 0));
}

// unproject on vertices [0, count) eight at a time, for processors with
// AVX-512; returns how many it carried (a multiple of eight). The twenty-four
// floats of eight vertices are permuted into x, y and z lanes and back.
__attribute__((target("avx512f"))) std::uint32_t unprojectEights(Float3* vertex, std::uint32_t count, const float* q,
                                                                  float viewportWidth, float viewportHeight)
{
    __m512d entries[16];
    for (int k = 0; k < 16; ++k)
        entries[k] = _mm512_set1_pd(double(q[k]));
    const __m512d zero = _mm512_setzero_pd(), one = _mm512_set1_pd(1.0);
    // The masked forms of the conversions, with every lane kept, say what
    // the other lanes hold.
    const __mmask8 allLanes = 0xff;
    const float w = viewportWidth, h = viewportHeight;
    const __m512 viewport = _mm512_setr_ps(w, w, w, w, w, w, w, w, h, h, h, h, h, h, h, h);
    const __m512 two = _mm512_set1_ps(2.0f), oneFloat = _mm512_set1_ps(1.0f);
    // Lanes of the twenty-four floats of eight vertices (16 .. 23 from the
    // second register): x then y of each vertex, and z.
    const __m512i xyFromAoS = _mm512_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21, 1, 4, 7, 10, 13, 16, 19, 22);
    const __m512i zFromAoS = _mm512_setr_epi32(2, 5, 8, 11, 14, 17, 20, 23, 0, 0, 0, 0, 0, 0, 0, 0);
    // And back: x k in lane k, y k in lane 8 + k, z k in lane 16 + k.
    const __m512i firstOut = _mm512_setr_epi32(0, 8, 16, 1, 9, 17, 2, 10, 18, 3, 11, 19, 4, 12, 20, 5);
    const __m512i secondOut = _mm512_setr_epi32(13, 21, 6, 14, 22, 7, 15, 23, 0, 0, 0, 0, 0, 0, 0, 0);
    std::uint32_t v = 0;
    for (; v + 8 <= count; v += 8)
    {
        float* xyz = &vertex[v].x;
        const __m512 low = _mm512_loadu_ps(xyz);
        const __m512 high = widened(_mm256_loadu_ps(xyz + 16));
        const __m512 xy = _mm512_permutex2var_ps(low, xyFromAoS, high);
        const __m256 zFloat = lowHalf(_mm512_permutex2var_ps(low, zFromAoS, high));

        const __m512 ndcXY = _mm512_sub_ps(_mm512_mul_ps(_mm512_div_ps(xy, viewport), two), oneFloat);
        const __m512d ndcX = _mm512_maskz_cvtps_pd(allLanes, lowHalf(ndcXY));
        const __m512d ndcY =
            _mm512_maskz_cvtps_pd(allLanes, highHalf(ndcXY));
        const __m512d z = _mm512_maskz_cvtps_pd(allLanes, zFloat);

        const __m512d denominator = _mm512_sub_pd(one, _mm512_mul_pd(z, entries[11]));
        const __m512d numerator = _mm512_add_pd(
            _mm512_add_pd(_mm512_mul_pd(ndcX, entries[3]), _mm512_mul_pd(ndcY, entries[7])), entries[15]);
        const __mmask8 denominatorIsZero = _mm512_cmp_pd_mask(denominator, zero, _CMP_EQ_OQ);
        __m512d d = _mm512_maskz_mov_pd(__mmask8(~denominatorIsZero), _mm512_div_pd(numerator, denominator));
        const __m512d zd = _mm512_mul_pd(z, d);
        __m512d world[3];
        for (int row = 0; row < 3; ++row)
            world[row] = _mm512_add_pd(
                _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(ndcX, entries[row]), _mm512_mul_pd(ndcY, entries[row + 4])),
                              _mm512_mul_pd(zd, entries[row + 8])),
                entries[row + 12]);
        d = _mm512_mask_mov_pd(d, _mm512_cmp_pd_mask(d, zero, _CMP_EQ_OQ), one);
        const __m512d inverseD = _mm512_div_pd(one, d);
        const __m256 outX = _mm512_maskz_cvtpd_ps(allLanes, _mm512_mul_pd(world[0], inverseD));
        const __m256 outY = _mm512_maskz_cvtpd_ps(allLanes, _mm512_mul_pd(world[1], inverseD));
        const __m256 outZ = _mm512_maskz_cvtpd_ps(allLanes, _mm512_mul_pd(world[2], inverseD));
        const __m512 outXY =
            _mm512_castpd_ps(_mm512_maskz_insertf64x4(allLanes, _mm512_castps_pd(widened(outX)), _mm256_castps_pd(outY), 1));
        const __m512 outZWide = widened(outZ);
        _mm512_storeu_ps(xyz, _mm512_permutex2var_ps(outXY, firstOut, outZWide));
        _mm256_storeu_ps(xyz + 16, lowHalf(_mm512_permutex2var_ps(outXY, secondOut, outZWide)));
    }
    return v;
}
} // namespace
#endif

bool ky::processorHasAvx512()
{
#if KY_HAS_AVX2_PATHS
    // The explicit init makes the answer right even before the runtime's own
    // constructors ran (a library loaded early on some platforms).
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
#else
    return false;
#endif
}

void ParticleSurfaceBuilder::unproject(const Float3& source, Float3& destination) const
{
    const float* q = inverseViewProjection;
    const float z = source.z;
    const float ndcX = source.x / viewportWidth * 2.0f - 1.0f;
    const float ndcY = source.y / viewportHeight * 2.0f - 1.0f;

    // A vanishing denominator gives d = 0, as a vanishing numerator would.
    const double denominator = 1.0 - double(z) * q[11];
    double d = denominator != 0.0 ? (double(ndcX) * q[3] + double(ndcY) * q[7] + q[15]) / denominator : 0.0;

    const double worldX = double(ndcX) * q[0] + double(ndcY) * q[4] + double(z) * d * q[8] + q[12];
    const double worldY = double(ndcX) * q[1] + double(ndcY) * q[5] + double(z) * d * q[9] + q[13];
    const double worldZ = double(ndcX) * q[2] + double(ndcY) * q[6] + double(z) * d * q[10] + q[14];
    if (d == 0.0)
        d = 1.0;
    const double inverseD = 1.0 / d;
    destination = Float3{static_cast<float>(worldX * inverseD), static_cast<float>(worldY * inverseD),
                         static_cast<float>(worldZ * inverseD)};
}

void ParticleSurfaceBuilder::unprojectVertices()
{
    const std::uint32_t vertexCount = vertices.size();
    Float3* vertex = vertices.first;
    std::uint32_t v = 0;
#if KY_HAS_AVX2_PATHS
    if (avx512Available && avx2Available)
        v = unprojectEights(vertex, vertexCount, inverseViewProjection, viewportWidth, viewportHeight);
    if (avx2Available)
        v += unprojectFours(vertex + v, vertexCount - v, inverseViewProjection, viewportWidth, viewportHeight);
#endif
#if KY_HAS_SSE2
    const float* q = inverseViewProjection;
    const auto entry = [q](int k) { return _mm_set1_pd(double(q[k])); };
    const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0);
    const __m128 viewport = _mm_setr_ps(viewportWidth, viewportWidth, viewportHeight, viewportHeight);
    for (; v + 2 <= vertexCount; v += 2)
    {
        Float3& first = vertex[v];
        Float3& second = vertex[v + 1];
        // ndcX of both vertices in the low lanes, ndcY in the high ones.
        const __m128 ndc = _mm_sub_ps(
            _mm_mul_ps(_mm_div_ps(_mm_setr_ps(first.x, second.x, first.y, second.y), viewport), _mm_set1_ps(2.0f)),
            _mm_set1_ps(1.0f));
        const __m128d ndcX = _mm_cvtps_pd(ndc);
        const __m128d ndcY = _mm_cvtps_pd(_mm_movehl_ps(ndc, ndc));
        const __m128d z = _mm_setr_pd(double(first.z), double(second.z));

        const __m128d denominator = _mm_sub_pd(one, _mm_mul_pd(z, entry(11)));
        const __m128d numerator =
            _mm_add_pd(_mm_add_pd(_mm_mul_pd(ndcX, entry(3)), _mm_mul_pd(ndcY, entry(7))), entry(15));
        const __m128d denominatorIsZero = _mm_cmpeq_pd(denominator, zero);
        __m128d d = _mm_andnot_pd(denominatorIsZero, _mm_div_pd(numerator, denominator));
        const __m128d zd = _mm_mul_pd(z, d);
        const auto world = [&](int row) {
            const __m128d xy = _mm_add_pd(_mm_mul_pd(ndcX, entry(row)), _mm_mul_pd(ndcY, entry(row + 4)));
            return _mm_add_pd(_mm_add_pd(xy, _mm_mul_pd(zd, entry(row + 8))), entry(row + 12));
        };
        const __m128d worldX = world(0), worldY = world(1), worldZ = world(2);
        const __m128d dIsZero = _mm_cmpeq_pd(d, zero);
        d = _mm_or_pd(_mm_and_pd(dIsZero, one), _mm_andnot_pd(dIsZero, d));
        const __m128d inverseD = _mm_div_pd(one, d);
        alignas(16) float x[4], y[4], zOut[4];
        _mm_store_ps(x, _mm_cvtpd_ps(_mm_mul_pd(worldX, inverseD)));
        _mm_store_ps(y, _mm_cvtpd_ps(_mm_mul_pd(worldY, inverseD)));
        _mm_store_ps(zOut, _mm_cvtpd_ps(_mm_mul_pd(worldZ, inverseD)));
        first = Float3{x[0], y[0], zOut[0]};
        second = Float3{x[1], y[1], zOut[1]};
    }
#endif
    for (; v < vertexCount; ++v)
        unproject(vertex[v], vertex[v]);
}
