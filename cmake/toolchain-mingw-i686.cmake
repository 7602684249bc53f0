# Cross build for 32-bit Windows with Debian's mingw-w64 (g++-mingw-w64-i686-posix),
# the library's real target. 32-bit x86 compilers use the x87 unit unless told
# otherwise: the shared settings ask for SSE2.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(KY_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/MingwToolchain.cmake)
