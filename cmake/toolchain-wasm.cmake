# WebAssembly with Debian's emscripten, for node and the browser.
#
# Emscripten's own toolchain file does the compiler set-up. Two things are
# added for the node.js found on the machine: emcc's JavaScript passes load
# Debian's node modules (acorn), which that node finds only through
# NODE_PATH; and the loader that emscripten writes breaks on node's built-in
# fetch, so programs run under node with it turned off. The browser needs
# neither.
#
# No flag here changes arithmetic: wasm has no fused multiply-add outside the
# relaxed-SIMD proposal, and the library's options already forbid
# contraction, so single-precision results round as on x86-64.
#
# The library's SSE2 paths are compiled to wasm SIMD through emscripten's
# SSE2 headers (-msimd128 -msse2): every intrinsic the library uses maps to a
# wasm operation with SSE2's result for every input the library gives it
# (minps and maxps keep SSE2's answer for NaN; floats are converted to
# integers only after the library clipped them to the grid), and the golden
# scenes under node hold the module to the Linux bits. Where the header
# emulates an instruction with several operations (the truncating conversion
# lane by lane, minps and maxps as a compare and a select), the splat calls
# the wasm SIMD operation that gives the same bits directly. It meshes the demo about a fifth faster than
# the plain loops. Every browser with WebAssembly SIMD runs it (Chrome and
# Firefox since 2021, Safari since 16.4).
set(KY_EMSCRIPTEN_ROOT "/usr/share/emscripten" CACHE PATH "Emscripten's installation")
find_program(KY_NODE NAMES node nodejs REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KY_NODE} --no-experimental-fetch)
include(${KY_EMSCRIPTEN_ROOT}/cmake/Modules/Platform/Emscripten.cmake)
set(CMAKE_CXX_FLAGS_INIT "-msimd128 -msse2")

set(KY_NODE_MODULES "/usr/share/nodejs" CACHE PATH "Debian's node modules, for emcc's JavaScript passes")
set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env NODE_PATH=${KY_NODE_MODULES})
set(CMAKE_C_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env NODE_PATH=${KY_NODE_MODULES})

