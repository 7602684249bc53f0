# Options every library translation unit shares.
#
# The pipeline's single-precision rounding is part of its results, so no
# operation may be contracted into a fused multiply-add and fast-math stays
# off; 32-bit x86 additionally needs SSE arithmetic (see the toolchain file).
# Only the two exported functions are visible outside the shared library.
function(ky_library_options target)
    target_compile_options(${target} PRIVATE
        $<$<CXX_COMPILER_ID:GNU,Clang,AppleClang>:-ffp-contract=off -fno-fast-math -Wall -Wextra -Wpedantic>)
    set_target_properties(${target} PROPERTIES
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
endfunction()
