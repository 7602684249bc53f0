# Provides GTest::gtest and GTest::gtest_main to the test suite, when
# GoogleTest can be had; the caller leaves the tests out otherwise.
#
# Native builds use the installed package. A 32-bit or Windows build cannot
# link the installed 64-bit libraries, so it names GoogleTest's sources in
# KYEXTENSIONS_GOOGLETEST_SOURCE_DIR (Debian's googletest package has them;
# the mingw toolchain files point there when they are present) and builds
# them with its own compiler and flags.
set(KYEXTENSIONS_GOOGLETEST_SOURCE_DIR "" CACHE PATH
    "GoogleTest sources to build along (empty: use the installed package)")

if(TARGET GTest::gtest_main)
    return()
endif()

if(KYEXTENSIONS_GOOGLETEST_SOURCE_DIR)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(${KYEXTENSIONS_GOOGLETEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    if(NOT TARGET GTest::gtest_main)
        add_library(GTest::gtest ALIAS gtest)
        add_library(GTest::gtest_main ALIAS gtest_main)
    endif()
elseif(CMAKE_CROSSCOMPILING)
    find_package(GTest QUIET)
else()
    find_package(GTest REQUIRED)
endif()
