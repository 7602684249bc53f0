#!/usr/bin/env bash
# Runs every whole-build and stage benchmark once, briefly, from the CI build:
# not a measurement, but it fails when a steady build allocates, or when the
# stage benchmarks no longer reproduce buildMesh (they check that themselves
# and report an error).
set -euo pipefail
cd "$(dirname "$0")/../.."

suite=build/bench/KyBench
if [ ! -x "$suite" ]; then
    echo "no benchmark suite in build/ (Google Benchmark missing?)" >&2
    exit 1
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$suite" --benchmark_filter='^(BuildMesh|Stage)/' --benchmark_min_time=0.01 \
    --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
failures = [f"{r['name']}: {r.get('error_message', '')}" for r in runs if r.get("error_occurred")]
failures += [f"{r['name']}: {r['allocs_per_build']} allocations per build"
             for r in runs if r.get("allocs_per_build", 0) != 0]
for failure in failures:
    print("FAIL", failure)
print(f"{len(runs) - len(failures)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
PY
