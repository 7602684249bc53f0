// asin in double precision, rounded once to float. On [0, 0.5)
// asin(x) = x + x * u * P(u) with u = x^2; on [0.5, 1) it is
// pi/2 - 2 asin(r) with u = (1 - x) / 2 exact and r = sqrt(u), and pi/2 split
// into two doubles so the subtraction loses nothing that matters. P is a
// degree-12 polynomial near the best one for (asin(r) - r) / r^3 on
// u in [0, 0.25], good to about 2^-53 of its value; the whole double result is
// within about 2^-52 of asin, far closer than any float s lands to a rounding
// boundary (the exhaustive check shows that for all of them).
// Operations are plain double additions and multiplications in a fixed
// order (no fused multiply-add), so every build gives the same bits. The
// eight- and sixteen-lane versions evaluate P by Estrin's scheme instead of
// Horner's rule, for a shorter chain; their doubles differ from the scalar's
// in the last bits, their floats never (the lanes check compares every sine).

#include "surface/ArcSine.h"

#include <cmath>

using namespace ky::detail;

namespace
{
double evaluate(double u)
{
    double p = arcSinePolynomial[0];
    for (unsigned k = 1; k < arcSinePolynomialLength; ++k)
        p = p * u + arcSinePolynomial[k];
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
    return static_cast<float>((arcSineHalfPiHigh - 2.0 * r) + (arcSineHalfPiLow - twiceCorrection));
}

#if KY_HAS_SSE2
namespace
{
__m128d evaluateTwo(__m128d u)
{
    __m128d p = _mm_set1_pd(arcSinePolynomial[0]);
    for (unsigned k = 1; k < arcSinePolynomialLength; ++k)
        p = _mm_add_pd(_mm_mul_pd(p, u), _mm_set1_pd(arcSinePolynomial[k]));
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
    const __m128d largeResult = _mm_add_pd(_mm_sub_pd(_mm_set1_pd(arcSineHalfPiHigh), _mm_mul_pd(_mm_set1_pd(2.0), r)),
                                           _mm_sub_pd(_mm_set1_pd(arcSineHalfPiLow), twiceCorrection));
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
// The coefficient of u^k in all four lanes.
__attribute__((target("avx2"))) __m256d coefficientFour(unsigned k)
{
    return _mm256_set1_pd(arcSinePolynomial[arcSinePolynomialLength - 1 - k]);
}

// low + high * power.
__attribute__((target("avx2"))) __m256d estrinPairFour(__m256d low, __m256d high, __m256d power)
{
    return _mm256_add_pd(low, _mm256_mul_pd(high, power));
}

// P(u) on four lanes by Estrin's scheme, as the sixteen-lane version does it
// (ArcSine.h): a chain four steps long instead of twelve, and the same float
// after rounding for every sine.
__attribute__((target("avx2"))) __m256d evaluateFour(__m256d u)
{
    const __m256d u2 = _mm256_mul_pd(u, u), u4 = _mm256_mul_pd(u2, u2), u8 = _mm256_mul_pd(u4, u4);
    __m256d fromPair[6]; // the terms of u^(2k) and u^(2k + 1), over u^(2k)
    for (unsigned k = 0; k < 6; ++k)
        fromPair[k] = estrinPairFour(coefficientFour(2 * k), coefficientFour(2 * k + 1), u);
    const __m256d low = estrinPairFour(estrinPairFour(fromPair[0], fromPair[1], u2),
                                       estrinPairFour(fromPair[2], fromPair[3], u2), u4);
    const __m256d high = estrinPairFour(estrinPairFour(fromPair[4], fromPair[5], u2), coefficientFour(12), u4);
    return estrinPairFour(low, high, u8);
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
        _mm256_add_pd(_mm256_sub_pd(_mm256_set1_pd(arcSineHalfPiHigh), _mm256_mul_pd(_mm256_set1_pd(2.0), r)),
                      _mm256_sub_pd(_mm256_set1_pd(arcSineHalfPiLow), twiceCorrection));
    return _mm256_blendv_pd(largeResult, smallResult, small);
}
} // namespace

__m256 arcSineEight(__m256 sine)
{
    const __m128 low = _mm256_cvtpd_ps(arcSineFourDoubles(_mm256_cvtps_pd(_mm256_castps256_ps128(sine))));
    const __m128 high = _mm256_cvtpd_ps(arcSineFourDoubles(_mm256_cvtps_pd(_mm256_extractf128_ps(sine, 1))));
    return _mm256_set_m128(high, low);
}

#endif
} // namespace ky
