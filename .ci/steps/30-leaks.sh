#!/usr/bin/env bash
# Memcheck over the CI build: both test executables and the example host
# (which loads the shared library with its production heap) must end with
# no leaked block and no memory error. Memory staying flat over many
# create-build-release cycles is checked by the MemoryOverCycles test inside
# the run. About a minute; the three run side by side.
set -euo pipefail
cd "$(dirname "$0")/../.."

tools/install-dependencies valgrind
build=build
log=$build/memcheck
mkdir -p "$log"
memcheck=(valgrind --tool=memcheck --leak-check=full --show-leak-kinds=all
    --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=99
    --suppressions=tests/robustness/valgrind.supp)

"${memcheck[@]}" "$build/tests/KyExtensionsTests" >"$log/tests.log" 2>&1 &
tests=$!
"${memcheck[@]}" "$build/tests/robustness/KyExtensionsRobustnessTests" >"$log/robustness.log" 2>&1 &
robustness=$!
"${memcheck[@]}" "$build/examples/MinimalHost" "$build/libKyExtensions.so" >"$log/host.log" 2>&1 &
host=$!

status=0
for run in tests:$tests robustness:$robustness host:$host; do
    name=${run%%:*}
    if ! wait "${run#*:}"; then
        status=1
        echo "memcheck: $name failed"
        grep -E '^==[0-9]+==' "$log/$name.log" | tail -n 60
    fi
    summary=$(grep -E 'in use at exit|ERROR SUMMARY' "$log/$name.log" | sed -E 's/^==[0-9]+== +//' | paste -sd ';')
    printf '%-11s %s\n' "$name" "$summary"
done
exit $status
