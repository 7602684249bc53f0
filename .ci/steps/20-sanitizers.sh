#!/usr/bin/env bash
# The whole test suite built with AddressSanitizer (LeakSanitizer included)
# and UndefinedBehaviorSanitizer, once with clang and once with gcc; any
# report fails the run. About a minute on 8 cores.
set -euo pipefail
cd "$(dirname "$0")/../.."

tools/install-dependencies clang libclang-rt-14-dev
jobs=$(nproc)
for preset in asan-ubsan-clang asan-ubsan-gcc; do
    echo "-- $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j"$jobs"
    ctest --preset "$preset" -j"$jobs"
done
