// Carries a finished vertex (viewport x, viewport y, clip-space z) back into
// world space through the inverse matrix. The vertex's depth is clip-space z
// before the division by w, so the fourth row of the inverse is solved for
// d = 1 / w first: d = q3*ndcX + q7*ndcY + q11*(z*d) + q15. Intermediate
// arithmetic is double; the result is rounded once per component.
//
// unprojectVertices carries the whole mesh; with SSE2, two vertices side by
// side, each lane with unproject's operations in their order.

#include "extension/ParticleSurfaceBuilder.h"
#include "surface/Sse2.h"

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
