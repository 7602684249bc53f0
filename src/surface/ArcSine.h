#pragma once

// The arc sine of the normals' weight, computed by the library itself so that
// its last bit doesn't depend on the C runtime a host happens to load. For
// every float s in [0, 1) it gives asin(s) correctly rounded to float; the
// exhaustive check in bench/arcsine compares it with a correctly rounded
// reference for each one of them.

#include "surface/Avx2.h"

namespace ky
{
namespace detail
{
// P, highest degree first, for Horner's rule.
constexpr double arcSinePolynomial[] = {
    0x1.d72b2bc8155f8p-6, -0x1.e6aaa8a0a04ccp-7, 0x1.1d189408314eep-6, 0x1.65a9c4dfcf8b2p-8, 0x1.52420b04b37bep-7,
    0x1.782651caa6547p-7, 0x1.c9cf07674736ap-7, 0x1.1c4d35cf95421p-6, 0x1.6e8bb1c8209a2p-6, 0x1.f1c71c1db0623p-6,
    0x1.6db6db6e31f13p-5, 0x1.3333333332ecap-4, 0x1.5555555555556p-3,
};
constexpr unsigned arcSinePolynomialLength = sizeof arcSinePolynomial / sizeof arcSinePolynomial[0];
constexpr double arcSineHalfPiHigh = 0x1.921fb54442d18p+0; // pi/2 = high + low
constexpr double arcSineHalfPiLow = 0x1.1a62633145c07p-54;
} // namespace detail

// asin(sine) rounded to the nearest float, for sine in [0, 1) and NaN.
float arcSine(float sine);

#if KY_HAS_SSE2
// arcSine of four sines side by side, each lane with arcSine's operations in
// their order, so each lane gives arcSine's bits.
__m128 arcSineFour(__m128 sine);
#endif

#if KY_HAS_AVX2_PATHS
// arcSine of eight sines side by side, for processors with AVX2; each lane
// gives arcSine's bits.
__attribute__((target("avx2"))) __m256 arcSineEight(__m256 sine);

namespace detail
{
// The coefficient of u^k in all lanes.
__attribute__((target("avx512f"), always_inline)) inline __m512d arcSineCoefficient(unsigned k)
{
    return _mm512_set1_pd(arcSinePolynomial[arcSinePolynomialLength - 1 - k]);
}

// low + high * power.
__attribute__((target("avx512f"), always_inline)) inline __m512d estrinPair(__m512d low, __m512d high, __m512d power)
{
    return _mm512_add_pd(low, _mm512_mul_pd(high, power));
}

// P(u) on eight lanes by Estrin's scheme: pairs of coefficients, then pairs
// of pairs with u^2, u^4 and u^8. Its chain is four multiply-add steps long
// instead of Horner's twelve, so the processor overlaps far more of the
// polynomials of neighbouring lanes. Its double differs from Horner's in the
// last bits, but never enough to move the float the arc sine rounds to: the
// exhaustive lanes check in bench/arcsine compares every float in [0, 1).
__attribute__((target("avx512f"), always_inline)) inline __m512d arcSinePolynomialEstrin(__m512d u)
{
    const __m512d u2 = _mm512_mul_pd(u, u), u4 = _mm512_mul_pd(u2, u2), u8 = _mm512_mul_pd(u4, u4);
    __m512d fromPair[6]; // the terms of u^(2k) and u^(2k + 1), over u^(2k)
    for (unsigned k = 0; k < 6; ++k)
        fromPair[k] = estrinPair(arcSineCoefficient(2 * k), arcSineCoefficient(2 * k + 1), u);
    const __m512d low = estrinPair(estrinPair(fromPair[0], fromPair[1], u2), estrinPair(fromPair[2], fromPair[3], u2), u4);
    const __m512d high = estrinPair(estrinPair(fromPair[4], fromPair[5], u2), arcSineCoefficient(12), u4);
    return estrinPair(low, high, u8);
}

// The sixteen-lane arc sine's half: arcSine's double operations on eight
// lanes, with the polynomial by Estrin's scheme.
__attribute__((target("avx512f"), always_inline)) inline __m512d arcSineEightDoubles(__m512d x)
{
    const __mmask8 small = _mm512_cmp_pd_mask(x, _mm512_set1_pd(0.5), _CMP_LT_OS);
    const __m512d square = _mm512_mul_pd(x, x);
    const __m512d half = _mm512_mul_pd(_mm512_sub_pd(_mm512_set1_pd(1.0), x), _mm512_set1_pd(0.5));
    const __m512d u = _mm512_mask_blend_pd(small, half, square);
    const __m512d r = _mm512_maskz_sqrt_pd(0xff, half);
    const __m512d p = arcSinePolynomialEstrin(u);
    const __m512d smallResult = _mm512_add_pd(x, _mm512_mul_pd(_mm512_mul_pd(x, u), p));
    const __m512d twiceCorrection = _mm512_mul_pd(_mm512_set1_pd(2.0), _mm512_mul_pd(_mm512_mul_pd(r, u), p));
    const __m512d largeResult =
        _mm512_add_pd(_mm512_sub_pd(_mm512_set1_pd(arcSineHalfPiHigh), _mm512_mul_pd(_mm512_set1_pd(2.0), r)),
                      _mm512_sub_pd(_mm512_set1_pd(arcSineHalfPiLow), twiceCorrection));
    return _mm512_mask_blend_pd(small, largeResult, smallResult);
}
} // namespace detail

// arcSine of sixteen sines side by side, for processors with AVX-512 (eight
// doubles per operation); each lane gives arcSine's bits. Inline, so that the
// loop calling it keeps its constants in registers.
__attribute__((target("avx512f"), always_inline)) inline __m512 arcSineSixteen(__m512 sine)
{
    // The masked forms with every lane kept say what each lane holds, which
    // the plain casts between widths leave undefined.
    const __m512d sineBits = _mm512_castps_pd(sine);
    const __m256 lowSines = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xf, sineBits, 0));
    const __m256 highSines = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xf, sineBits, 1));
    const __m256 low = _mm512_maskz_cvtpd_ps(0xff, detail::arcSineEightDoubles(_mm512_maskz_cvtps_pd(0xff, lowSines)));
    const __m256 high =
        _mm512_maskz_cvtpd_ps(0xff, detail::arcSineEightDoubles(_mm512_maskz_cvtps_pd(0xff, highSines)));
    const __m512d lowWide = _mm512_maskz_insertf64x4(0xff, _mm512_setzero_pd(), _mm256_castps_pd(low), 0);
    return _mm512_castpd_ps(_mm512_mask_insertf64x4(lowWide, 0xff, lowWide, _mm256_castps_pd(high), 1));
}
#endif
} // namespace ky
