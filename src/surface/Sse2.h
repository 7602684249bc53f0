#pragma once

// Whether the stages may use SSE2 intrinsics: on every x86-64 target, and on
// 32-bit x86 when the build asks for SSE2 arithmetic (as the library's 32-bit
// builds do). Elsewhere each stage keeps its plain loop, with the same bits.
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define KY_HAS_SSE2 1
#if defined(__wasm_simd128__)
// WebAssembly builds reach its SIMD operations directly where emscripten's
// SSE2 header would emulate an instruction lane by lane.
#include <wasm_simd128.h>
#endif
#else
#define KY_HAS_SSE2 0
#endif

// Whether the splat and the clear may build functions for AVX2, chosen at run
// time: it needs the compilers that can build one function for it and ask the
// processor.
#if KY_HAS_SSE2 && (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define KY_SPLAT_AVX2 1
#else
#define KY_SPLAT_AVX2 0
#endif

