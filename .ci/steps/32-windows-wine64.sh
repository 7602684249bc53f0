#!/usr/bin/env bash
# The 64-bit Windows build, run under wine64: KyExtensions.dll's tables, the
# whole test suite, the Windows host test, the golden hashes, which must be
# identical to the Linux build's in build/, and kysurface.exe on two real
# frames, whose OBJ files must be byte-identical to the Linux kysurface's.
#
# Wine runs in a prefix of its own inside the build folder, created first
# with `wineboot -i`, without a display and with Wine's messages off. A
# program that Wine fails to start (it never prints its first line) is tried
# once more; a program that started and then failed fails the step. The
# Wine server is stopped at the end, also on failure.
#
# Time on a fresh clone (nothing built, no prefix): 11 min (660 s) measured
# on the shared 8-core build machine under load average 37, nearly all of it
# compiling with 4 jobs; an earlier fresh run without kysurface took 5 min 9 s
# (4 min of processor time). Wine itself: 27 s for the prefix, about 20 s for
# all the programs; a run with everything built takes 46 s.
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"
started=$SECONDS

tools/install-dependencies g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev googletest wine64
cmake --preset windows-x86_64 >/dev/null
cmake --build --preset windows-x86_64
build="$root/build-windows-x86_64"

# The DLL exports exactly the two functions and imports only system DLLs.
tables="$(x86_64-w64-mingw32-objdump -p "$build/KyExtensions.dll")"
exports="$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$tables" | sed -n 's/^\s*\[ *[0-9]*\] //p' | sort)"
imports="$(sed -n 's/^\s*DLL Name: //p' <<<"$tables")"
echo "exports:" $exports
echo "imports:" $imports
[ "$exports" = "$(printf 'getKyExtension\nreleaseKyExtension')" ] ||
    { echo "FAIL: the DLL must export exactly getKyExtension and releaseKyExtension" >&2; exit 1; }
if grep -Eviq '^(kernel32|msvcrt|ntdll|user32|advapi32|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$' <<<"$imports"; then
    echo "FAIL: the DLL imports a DLL that is not part of Windows" >&2
    exit 1
fi

# The Linux build to compare with (CI has built it already).
if [ ! -x build/tests/golden/GoldenHashes ] || [ ! -x build/tools/kysurface ]; then
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build --target GoldenHashes KyExtensions kysurface >/dev/null
fi
data="$(cd .. && pwd)/shared/data/particles"
build/tests/golden/GoldenHashes build/libKyExtensions.so "$data" >"$build/golden-linux.txt"

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
export WINELOADER=$wine
export WINEPREFIX="$build/wine-prefix"
export WINEDEBUG=-all
# No Mono or Gecko installers and no menu entries: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# The test programs find KyExtensions.dll in the build folder.
export WINEPATH="Z:${build//\//\\}"
unset DISPLAY WAYLAND_DISPLAY
# Wine names Unix files in the locale's character set: in the C locale no
# name outside ASCII can be created, whatever the program does.
export LC_ALL=C.UTF-8
stop_wine() { "$wineserver" -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT

windows_path() { echo "Z:${1//\//\\}"; }

prefix_ready() { [ -e "$WINEPREFIX/drive_c/windows/system32/kernel32.dll" ] && [ -e "$WINEPREFIX/system.reg" ]; }
if ! prefix_ready; then
    for attempt in 1 2; do
        boot_started=$SECONDS
        # Only a half-made Wine prefix is removed, never another folder.
        if [ -d "$WINEPREFIX/dosdevices" ]; then rm -rf "$WINEPREFIX"; fi
        timeout 300 "$wine" wineboot -i >"$build/wine-prefix.log" 2>&1 || true
        timeout 120 "$wineserver" -w || true
        echo "Wine prefix, attempt $attempt: $((SECONDS - boot_started)) s"
        prefix_ready && break
        tail -n5 "$build/wine-prefix.log"
    done
    prefix_ready || { echo "FAIL: Wine could not create its prefix" >&2; exit 1; }
    # A complete prefix is never updated again: an update starts wineboot in
    # the middle of a test program's start.
    echo disable >"$WINEPREFIX/.update-timestamp"
fi

# run_windows NAME FIRST-LINE LOG PROGRAM ARGUMENTS...: runs a Windows
# program; FIRST-LINE is a pattern of the program's own output that shows it
# started. Returns the program's exit status.
run_windows() {
    local name="$1" first_line="$2" log="$3"
    shift 3
    local attempt status
    for attempt in 1 2; do
        status=0
        timeout 600 "$wine" "$@" >"$log" 2>&1 || status=$?
        if tr -d '\r' <"$log" | grep -Eq "$first_line"; then
            return $status
        fi
        echo "Wine did not start $name (attempt $attempt, status $status):"
        tail -n5 "$log"
        stop_wine
    done
    echo "FAIL: Wine could not start $name twice" >&2
    return 1
}

failures=0
suite_passed=0
suite_skipped=0
for program in tests/KyExtensionsTests tests/robustness/KyExtensionsRobustnessTests tests/tools/KyToolsTests; do
    [ -e "$build/$program.exe" ] || continue
    name="$(basename "$program")"
    log="$build/$name-wine.log"
    status=0
    run_windows "$name" '^\[==========\] Running' "$log" "$build/$program.exe" || status=$?
    summary="$(tr -d '\r' <"$log" | grep -E '^\[(==========|  PASSED  |  SKIPPED |  FAILED  )\]' | grep -v Running || true)"
    echo "$name:"
    sed 's/^/  /' <<<"$summary"
    tr -d '\r' <"$log" | grep -E '^\[  SKIPPED \] [A-Za-z]' | sed 's/^/  /' || true
    passed="$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' <<<"$summary")"
    skipped="$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) test.*/\1/p' <<<"$summary")"
    suite_passed=$((suite_passed + ${passed:-0}))
    suite_skipped=$((suite_skipped + ${skipped:-0}))
    if [ "$status" -ne 0 ]; then
        echo "FAIL: $name ended with status $status (log: $log)" >&2
        tr -d '\r' <"$log" | grep -E '^\[  FAILED  \]|Failure' | head -n20 >&2 || true
        failures=$((failures + 1))
    fi
done
echo "test suite under Wine: $suite_passed passed, $suite_skipped skipped"

status=0
run_windows WindowsHostTest '^(PASS|FAIL) ' "$build/windows-host-test.log" "$build/tests/windows/WindowsHostTest.exe" \
    "$(windows_path "$build/KyExtensions.dll")" "$(windows_path "$data")" \
    "$(windows_path "$root/tests/golden/expected-hashes.txt")" || status=$?
echo "WindowsHostTest: $(tr -d '\r' <"$build/windows-host-test.log" | tail -n1)"
if [ "$status" -ne 0 ]; then
    tr -d '\r' <"$build/windows-host-test.log" | grep '^FAIL ' >&2 || true
    failures=$((failures + 1))
fi

status=0
run_windows GoldenHashes '^[a-z0-9-]+ [0-9]+ [0-9]+ [0-9a-f]{16}$' "$build/golden-windows.log" \
    "$build/tests/golden/GoldenHashes.exe" "$(windows_path "$build/KyExtensions.dll")" "$(windows_path "$data")" ||
    status=$?
if [ "$status" -ne 0 ] || ! tr -d '\r' <"$build/golden-windows.log" | diff -u "$build/golden-linux.txt" - >&2; then
    echo "FAIL: the 64-bit DLL's golden hashes differ from the Linux build's" >&2
    failures=$((failures + 1))
else
    echo "golden hashes: the DLL's $(wc -l <"$build/golden-linux.txt") scenes equal the Linux build's"
fi

# kysurface.exe on two real frames, named the Windows way (drive letter,
# backslashes, folders outside ASCII): its OBJ files and previews must be
# byte for byte the Linux kysurface's.
compare="$build/kysurface-compare"
rm -rf "$compare"
mkdir -p "$compare/linux"
particles="$compare/pärticles ✓"
ln -s "$data" "$particles"
for frame in bunny_frame_14_7705_particles.vtk dam_break_frame_23_24389_particles.bgeo; do
    stem="${frame%%.*}"
    build/tools/kysurface mesh "$data/$frame" --output "$compare/linux/$stem.obj" \
        --preview "$compare/linux/$stem.png" --quiet
    windows_obj="$compare/wïndows ✓/$stem.obj"
    status=0
    run_windows "kysurface.exe ($frame)" '^(wrote |kysurface: )' "$compare/$stem.log" "$build/tools/kysurface.exe" \
        mesh "$(windows_path "$particles/$frame")" --output "$(windows_path "$windows_obj")" \
        --preview "$(windows_path "${windows_obj%.obj}.png")" --library "$(windows_path "$build/KyExtensions.dll")" ||
        status=$?
    if [ "$status" -ne 0 ] || ! cmp "$compare/linux/$stem.obj" "$windows_obj" ||
        ! cmp "$compare/linux/$stem.png" "${windows_obj%.obj}.png"; then
        echo "FAIL: kysurface.exe on $frame (status $status):" >&2
        tr -d '\r' <"$compare/$stem.log" | tail -n5 >&2
        failures=$((failures + 1))
    else
        echo "kysurface.exe: $stem.obj byte-identical to Linux ($(wc -c <"$windows_obj") bytes, sha256 $(sha256sum "$windows_obj" | cut -c1-16)), and its preview"
    fi
done

echo "windows (wine64): $failures failed, $((SECONDS - started)) s"
[ "$failures" -eq 0 ]
