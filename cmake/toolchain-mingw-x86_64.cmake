# Cross build for 64-bit Windows with Debian's mingw-w64
# (g++-mingw-w64-x86-64-posix). Its programs run natively under wine64 on an
# x86-64 Linux machine, which is how CI runs the tests and kysurface.exe.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(KY_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/MingwToolchain.cmake)
