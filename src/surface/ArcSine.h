#pragma once

// The arc sine of the normals' weight, computed by the library itself so that
// its last bit doesn't depend on the C runtime a host happens to load. For
// every float s in [0, 1) it gives asin(s) correctly rounded to float; the
// exhaustive check in bench/arcsine compares it with a correctly rounded
// reference for each one of them.

#include "surface/Avx2.h"

namespace ky
{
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

// arcSine of sixteen sines side by side, for processors with AVX-512 (eight
// doubles per operation); each lane gives arcSine's bits.
__attribute__((target("avx512f"))) __m512 arcSineSixteen(__m512 sine);
#endif
} // namespace ky
