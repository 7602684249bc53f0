#pragma once

// Whether the stages may carry AVX2 variants of their vector loops: builds
// with SSE2 whose compiler can build single functions for AVX2. Which
// variant runs is chosen per builder at run time (avx2Available), so the
// library still runs on processors without AVX2; every variant gives the
// same bits.

#include "surface/Sse2.h"

#if KY_HAS_SSE2 && (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define KY_HAS_AVX2_PATHS 1
#else
#define KY_HAS_AVX2_PATHS 0
#endif
