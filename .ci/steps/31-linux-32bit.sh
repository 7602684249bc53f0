#!/usr/bin/env bash
# Builds the library and the test suite for 32-bit x86 Linux (SSE2 arithmetic,
# GoogleTest built from its sources), runs the suite under qemu-i386, and
# shows that the 32-bit library gives the same golden hashes as the 64-bit one
# built by the main CI run in build/.
set -euo pipefail
cd "$(dirname "$0")/../.."

tools/install-dependencies g++-multilib qemu-user googletest
cmake --preset linux-i686 >/dev/null
cmake --build --preset linux-i686
ctest --preset linux-i686

data=../shared/data/particles
golden32="$(qemu-i386 -L / build-linux-i686/tests/golden/GoldenHashes build-linux-i686/libKyExtensions.so "$data")"
if [ -x build/tests/golden/GoldenHashes ]; then
    golden64="$(build/tests/golden/GoldenHashes build/libKyExtensions.so "$data")"
    if [ "$golden32" != "$golden64" ]; then
        echo "FAIL: the 32-bit and 64-bit libraries give different meshes:" >&2
        diff <(echo "$golden64") <(echo "$golden32") >&2 || true
        exit 1
    fi
    echo "32-bit and 64-bit golden hashes are identical ($(wc -l <<<"$golden32") scenes)"
fi
