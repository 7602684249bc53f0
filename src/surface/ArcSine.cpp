// asin in double precision, rounded once to float. On [0, 0.5)
// asin(x) = x + x * u * P(u) with u = x^2; on [0.5, 1) it is
// pi/2 - 2 asin(r) with u = (1 - x) / 2 exact and r = sqrt(u), and pi/2 split
// into two doubles so the subtraction loses nothing that matters. P is a
// degree-12 polynomial near the best one for (asin(r) - r) / r^3 on
// u in [0, 0.25], good to about 2^-53 of its value; the whole double result is
// within about 2^-52 of asin, far closer than any float s lands to a rounding
// boundary (the exhaustive check shows that for all of them).
// Operations are plain double additions and multiplications in a fixed
// order (no fused multiply-add), so every build gives the same bits.

#include "surface/ArcSine.h"

#include <cmath>

namespace
{
// Highest degree first; Horner's rule.
constexpr double polynomial[] = {
    0x1.d72b2bc8155f8p-6, -0x1.e6aaa8a0a04ccp-7, 0x1.1d189408314eep-6, 0x1.65a9c4dfcf8b2p-8, 0x1.52420b04b37bep-7,
    0x1.782651caa6547p-7, 0x1.c9cf07674736ap-7, 0x1.1c4d35cf95421p-6, 0x1.6e8bb1c8209a2p-6, 0x1.f1c71c1db0623p-6,
    0x1.6db6db6e31f13p-5, 0x1.3333333332ecap-4, 0x1.5555555555556p-3,
};
constexpr double halfPiHigh = 0x1.921fb54442d18p+0; // pi/2 = high + low
constexpr double halfPiLow = 0x1.1a62633145c07p-54;

double evaluate(double u)
{
    double p = polynomial[0];
    for (unsigned k = 1; k < sizeof polynomial / sizeof polynomial[0]; ++k)
        p = p * u + polynomial[k];
    return p;
}
} // namespace

namespace ky
{
float arcSine(float sine)
{
    const double x = sine;
    if (x < 0.5)
    {
        const double u = x * x;
        return static_cast<float>(x + x * u * evaluate(u));
    }
    const double u = (1.0 - x) * 0.5;
    const double r = std::sqrt(u);
    const double twiceCorrection = 2.0 * (r * u * evaluate(u));
    return static_cast<float>((halfPiHigh - 2.0 * r) + (halfPiLow - twiceCorrection));
}

#if KY_HAS_SSE2
namespace
{
__m128d evaluateTwo(__m128d u)
{
    __m128d p = _mm_set1_pd(polynomial[0]);
    for (unsigned k = 1; k < sizeof polynomial / sizeof polynomial[0]; ++k)
        p = _mm_add_pd(_mm_mul_pd(p, u), _mm_set1_pd(polynomial[k]));
    return p;
}

// Both branches of arcSine for two lanes, then the one each lane's x takes.
__m128d arcSineTwo(__m128d x)
{
    const __m128d small = _mm_cmplt_pd(x, _mm_set1_pd(0.5));
    const __m128d square = _mm_mul_pd(x, x);
    const __m128d half = _mm_mul_pd(_mm_sub_pd(_mm_set1_pd(1.0), x), _mm_set1_pd(0.5));
    const __m128d u = _mm_or_pd(_mm_and_pd(small, square), _mm_andnot_pd(small, half));
    const __m128d r = _mm_sqrt_pd(half);
    const __m128d p = evaluateTwo(u);
    const __m128d smallResult = _mm_add_pd(x, _mm_mul_pd(_mm_mul_pd(x, u), p));
    const __m128d twiceCorrection = _mm_mul_pd(_mm_set1_pd(2.0), _mm_mul_pd(_mm_mul_pd(r, u), p));
    const __m128d largeResult = _mm_add_pd(_mm_sub_pd(_mm_set1_pd(halfPiHigh), _mm_mul_pd(_mm_set1_pd(2.0), r)),
                                           _mm_sub_pd(_mm_set1_pd(halfPiLow), twiceCorrection));
    return _mm_or_pd(_mm_and_pd(small, smallResult), _mm_andnot_pd(small, largeResult));
}
} // namespace

__m128 arcSineFour(__m128 sine)
{
    const __m128 low = _mm_cvtpd_ps(arcSineTwo(_mm_cvtps_pd(sine)));
    const __m128 high = _mm_cvtpd_ps(arcSineTwo(_mm_cvtps_pd(_mm_movehl_ps(sine, sine))));
    return _mm_movelh_ps(low, high);
}
#endif
#if KY_HAS_AVX2_PATHS
namespace
{
__attribute__((target("avx2"))) __m256d evaluateFour(__m256d u)
{
    __m256d p = _mm256_set1_pd(polynomial[0]);
    for (unsigned k = 1; k < sizeof polynomial / sizeof polynomial[0]; ++k)
        p = _mm256_add_pd(_mm256_mul_pd(p, u), _mm256_set1_pd(polynomial[k]));
    return p;
}

// arcSineTwo on four lanes.
__attribute__((target("avx2"))) __m256d arcSineFourDoubles(__m256d x)
{
    const __m256d small = _mm256_cmp_pd(x, _mm256_set1_pd(0.5), _CMP_LT_OS);
    const __m256d square = _mm256_mul_pd(x, x);
    const __m256d half = _mm256_mul_pd(_mm256_sub_pd(_mm256_set1_pd(1.0), x), _mm256_set1_pd(0.5));
    const __m256d u = _mm256_blendv_pd(half, square, small);
    const __m256d r = _mm256_sqrt_pd(half);
    const __m256d p = evaluateFour(u);
    const __m256d smallResult = _mm256_add_pd(x, _mm256_mul_pd(_mm256_mul_pd(x, u), p));
    const __m256d twiceCorrection = _mm256_mul_pd(_mm256_set1_pd(2.0), _mm256_mul_pd(_mm256_mul_pd(r, u), p));
    const __m256d largeResult =
        _mm256_add_pd(_mm256_sub_pd(_mm256_set1_pd(halfPiHigh), _mm256_mul_pd(_mm256_set1_pd(2.0), r)),
                      _mm256_sub_pd(_mm256_set1_pd(halfPiLow), twiceCorrection));
    return _mm256_blendv_pd(largeResult, smallResult, small);
}
} // namespace

__m256 arcSineEight(__m256 sine)
{
    const __m128 low = _mm256_cvtpd_ps(arcSineFourDoubles(_mm256_cvtps_pd(_mm256_castps256_ps128(sine))));
    const __m128 high = _mm256_cvtpd_ps(arcSineFourDoubles(_mm256_cvtps_pd(_mm256_extractf128_ps(sine, 1))));
    return _mm256_set_m128(high, low);
}

namespace
{
__attribute__((target("avx512f"))) __m512d evaluateEight(__m512d u)
{
    __m512d p = _mm512_set1_pd(polynomial[0]);
    for (unsigned k = 1; k < sizeof polynomial / sizeof polynomial[0]; ++k)
        p = _mm512_add_pd(_mm512_mul_pd(p, u), _mm512_set1_pd(polynomial[k]));
    return p;
}

// arcSineTwo on eight lanes.
__attribute__((target("avx512f"))) __m512d arcSineEightDoubles(__m512d x)
{
    const __mmask8 small = _mm512_cmp_pd_mask(x, _mm512_set1_pd(0.5), _CMP_LT_OS);
    const __m512d square = _mm512_mul_pd(x, x);
    const __m512d half = _mm512_mul_pd(_mm512_sub_pd(_mm512_set1_pd(1.0), x), _mm512_set1_pd(0.5));
    const __m512d u = _mm512_mask_blend_pd(small, half, square);
    const __m512d r = _mm512_maskz_sqrt_pd(0xff, half);
    const __m512d p = evaluateEight(u);
    const __m512d smallResult = _mm512_add_pd(x, _mm512_mul_pd(_mm512_mul_pd(x, u), p));
    const __m512d twiceCorrection = _mm512_mul_pd(_mm512_set1_pd(2.0), _mm512_mul_pd(_mm512_mul_pd(r, u), p));
    const __m512d largeResult =
        _mm512_add_pd(_mm512_sub_pd(_mm512_set1_pd(halfPiHigh), _mm512_mul_pd(_mm512_set1_pd(2.0), r)),
                      _mm512_sub_pd(_mm512_set1_pd(halfPiLow), twiceCorrection));
    return _mm512_mask_blend_pd(small, largeResult, smallResult);
}
} // namespace

__m512 arcSineSixteen(__m512 sine)
{
    // The masked forms with every lane kept say what each lane holds, which
    // the plain casts between widths leave undefined.
    const __m512d sineBits = _mm512_castps_pd(sine);
    const __m256 lowSines = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xf, sineBits, 0));
    const __m256 highSines = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xf, sineBits, 1));
    const __m256 low = _mm512_maskz_cvtpd_ps(0xff, arcSineEightDoubles(_mm512_maskz_cvtps_pd(0xff, lowSines)));
    const __m256 high = _mm512_maskz_cvtpd_ps(0xff, arcSineEightDoubles(_mm512_maskz_cvtps_pd(0xff, highSines)));
    const __m512d lowWide = _mm512_maskz_insertf64x4(0xff, _mm512_setzero_pd(), _mm256_castps_pd(low), 0);
    return _mm512_castpd_ps(_mm512_mask_insertf64x4(lowWide, 0xff, lowWide, _mm256_castps_pd(high), 1));
}
#endif
} // namespace ky
