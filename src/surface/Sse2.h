#pragma once

// Whether the stages may use SSE2 intrinsics: on every x86-64 target, and on
// 32-bit x86 when the build asks for SSE2 arithmetic (as the library's 32-bit
// builds do). Elsewhere each stage keeps its plain loop, with the same bits.
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define KY_HAS_SSE2 1
#else
#define KY_HAS_SSE2 0
#endif
