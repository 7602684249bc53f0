# ZLIB::ZLIB for a build that has no zlib of its own target, the WebAssembly
# one: the inflating half of zlib compiled from Debian's source package (the
# same release the native build links), which `tools/install-dependencies
# src:zlib` unpacks: its core, without the gz* file functions.
set(KYEXTENSIONS_ZLIB_SOURCE_DIR "/usr/src/zlib" CACHE PATH "zlib's sources, for builds without a zlib library")
if(NOT EXISTS "${KYEXTENSIONS_ZLIB_SOURCE_DIR}/inflate.c")
    message(FATAL_ERROR "no zlib sources in ${KYEXTENSIONS_ZLIB_SOURCE_DIR}: run tools/install-dependencies src:zlib")
endif()
enable_language(C)
add_library(KyZlib STATIC
    ${KYEXTENSIONS_ZLIB_SOURCE_DIR}/adler32.c
    ${KYEXTENSIONS_ZLIB_SOURCE_DIR}/compress.c
    ${KYEXTENSIONS_ZLIB_SOURCE_DIR}/crc32.c
    ${KYEXTENSIONS_ZLIB_SOURCE_DIR}/deflate.c
    ${KYEXTENSIONS_ZLIB_SOURCE_DIR}/infback.c
    ${KYEXTENSIONS_ZLIB_SOURCE_DIR}/inffast.c
    ${KYEXTENSIONS_ZLIB_SOURCE_DIR}/inflate.c
    ${KYEXTENSIONS_ZLIB_SOURCE_DIR}/inftrees.c
    ${KYEXTENSIONS_ZLIB_SOURCE_DIR}/trees.c
    ${KYEXTENSIONS_ZLIB_SOURCE_DIR}/uncompr.c
    ${KYEXTENSIONS_ZLIB_SOURCE_DIR}/zutil.c)
target_include_directories(KyZlib SYSTEM PUBLIC ${KYEXTENSIONS_ZLIB_SOURCE_DIR})
add_library(ZLIB::ZLIB ALIAS KyZlib)
