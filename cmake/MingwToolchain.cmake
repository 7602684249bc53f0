# What the two mingw-w64 toolchain files share; each sets KY_MINGW_TRIPLET and
# CMAKE_SYSTEM_PROCESSOR first.
#
# The posix flavour of the compiler gives GoogleTest, std::thread and
# libstdc++ their threading primitives; winpthread, libgcc, libstdc++ and zlib
# are all linked statically, so KyExtensions.dll and every program import
# nothing but system DLLs and run from any folder. SSE2 arithmetic and no
# contraction into fused multiply-adds keep every float operation rounded as
# on 64-bit Linux, so every build gives the same meshes bit for bit.
set(CMAKE_SYSTEM_NAME Windows)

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
set(ZLIB_USE_STATIC_LIBS ON)

# Debian's googletest package holds GoogleTest's sources, which a cross build
# compiles with its own compiler (the installed libraries are the build
# machine's). Without them the tests are left out with a message.
if(EXISTS /usr/src/googletest/CMakeLists.txt)
    set(KYEXTENSIONS_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH
        "GoogleTest sources to build along (empty: use the installed package)")
endif()

# The test programs run under Wine: they are listed when ctest runs, never at
# build time.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
