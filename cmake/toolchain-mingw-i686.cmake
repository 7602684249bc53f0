# Cross build for 32-bit Windows with Debian's mingw-w64 (g++-mingw-w64-i686).
#
# The posix flavour of the compiler gives GoogleTest and libstdc++ their
# threading primitives; its winpthread, libgcc and libstdc++ are all linked
# statically, so KyExtensions.dll and the test programs import nothing but
# system DLLs. SSE2 arithmetic instead of x87 keeps every float operation
# rounded to single precision, as on x86-64, so both builds give the same
# meshes bit for bit.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(KY_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${KY_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KY_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KY_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KY_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -ffp-contract=off")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -ffp-contract=off")
set(KY_MINGW_RUNTIME_FLAGS "-static-libgcc -static-libstdc++ -static")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${KY_MINGW_RUNTIME_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${KY_MINGW_RUNTIME_FLAGS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${KY_MINGW_RUNTIME_FLAGS}")

# The test programs run under Wine, where each start of a 32-bit program
# takes about a minute: tests are listed when ctest runs, never at build time.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
