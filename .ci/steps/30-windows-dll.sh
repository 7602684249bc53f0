#!/usr/bin/env bash
# Builds KyExtensions.dll and the Windows test programs with mingw-w64 (i686)
# and checks the DLL's tables without running anything: the export table
# holds exactly the two functions, undecorated, and the import table names
# only DLLs that every Windows system has.
set -euo pipefail
cd "$(dirname "$0")/../.."

tools/install-dependencies g++-mingw-w64-i686-posix binutils-mingw-w64-i686 googletest
cmake --preset windows-i686 >/dev/null
cmake --build --preset windows-i686

dll=build-windows-i686/KyExtensions.dll
tables="$(i686-w64-mingw32-objdump -p "$dll")"

exports="$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$tables" | sed -n 's/^\s*\[ *[0-9]*\] //p' | sort)"
imports="$(sed -n 's/^\s*DLL Name: //p' <<<"$tables")"
echo "exports:" $exports
echo "imports:" $imports

status=0
if [ "$exports" != "$(printf 'getKyExtension\nreleaseKyExtension')" ]; then
    echo "FAIL: the DLL must export exactly getKyExtension and releaseKyExtension" >&2
    status=1
fi
system_dlls='^(kernel32|msvcrt|ntdll|user32|advapi32|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$'
while read -r name; do
    if ! grep -Eqi "$system_dlls" <<<"$name"; then
        echo "FAIL: the DLL imports $name, which is not a system DLL" >&2
        status=1
    fi
done <<<"$imports"
[ -n "$imports" ] || { echo "FAIL: no import table found" >&2; status=1; }
exit $status
