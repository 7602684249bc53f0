#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time, about a minute in all:
# the surface target 20 s, each particle reader 5 s. Seeds are generated
# scenes and, when the shared particle data sits beside the checkout, one
# real file of each format, linked in at run time. A crash, a sanitizer
# report, a leak or a broken output invariant fails the step and leaves the
# input in build-fuzz-clang/fuzz-artifacts/. Skipped, with a note, when
# clang's fuzzer runtime is missing.
set -euo pipefail
cd "$(dirname "$0")/../.."

tools/install-dependencies clang libclang-rt-14-dev
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
    echo "clang's libFuzzer runtime is missing: fuzzing skipped"
    exit 0
fi

cmake --preset fuzz-clang >/dev/null
cmake --build --preset fuzz-clang -j"$(nproc)"

build=build-fuzz-clang
work=$build/fuzz-run
data=../shared/data/particles
rm -rf "$work"
mkdir -p "$work" "$build/fuzz-artifacts"
real=()
[ -d "$data" ] && real=("$data"/bunny_frame_14_7705_particles.vtk "$data"/double_dam_break_frame_01_4732_particles.vtk)
"$build/fuzz/MakeSeedCorpus" "$work/seeds" "${real[@]}"
if [ -d "$data" ]; then
    for pair in vtk:double_dam_break_frame_01_4732_particles.vtk vtu:fluid_250_particles.vtu \
        bgeo:dam_break_frame_9_6859_particles.bgeo; do
        mkdir -p "$work/seeds/${pair%%:*}"
        ln -s "$(realpath "$data/${pair#*:}")" "$work/seeds/${pair%%:*}/"
    done
    # The same frame uncompressed, so mutations reach the BGEO parser itself
    # rather than stopping at the gzip checksum.
    gzip -dc "$data/dam_break_frame_9_6859_particles.bgeo" >"$work/seeds/bgeo/plain.bgeo"
fi

run() { # target, seconds, seed folder, extra options
    local target=$1 seconds=$2 seeds=$3
    shift 3
    mkdir -p "$work/corpus/$target" "$seeds"
    "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/fuzz-artifacts/$target-" "$@" "$work/corpus/$target" "$seeds" \
        >"$work/$target.log" 2>&1 || {
        tail -n 60 "$work/$target.log"
        echo "$target: finding kept in $build/fuzz-artifacts/" >&2
        return 1
    }
    local runs coverage
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
    coverage=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/$target.log" | sed -E 's/.*cov: ([0-9]+) ft: ([0-9]+).*/\1 edges, \2 features/')
    printf '%-24s %8s runs in %3s s, %s\n' "$target" "$runs" "$seconds" "$coverage"
}

run SurfaceFuzzer 20 "$work/seeds/surface" -max_len=16384 -dict=fuzz/surface.dict
for reader in VtkLegacy Vtu Ply Bgeo Text Npy Raw; do
    seeds=$(echo "$reader" | tr '[:upper:]' '[:lower:]')
    [ "$reader" = VtkLegacy ] && seeds=vtk
    run "${reader}ReaderFuzzer" 5 "$work/seeds/$seeds"
done
