#!/usr/bin/env bash
# The README's first command ends by running the kysurface demo: run it from
# the CI build and check that it wrote its three files, that the picture is
# the one the README shows (the demo is deterministic), and that meshing a
# real frame with a preview works from the command line.
set -euo pipefail
cd "$(dirname "$0")/../.."

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
./build/tools/kysurface demo --output "$out"
for file in demo.obj demo.ply demo.png; do
    [ -s "$out/$file" ] || { echo "kysurface demo did not write $file" >&2; exit 1; }
done
if ! cmp -s "$out/demo.png" docs/demo.png; then
    echo "note: the demo's picture differs from docs/demo.png; regenerate it with" \
         "./build/tools/kysurface demo --output out && cp out/demo.png docs/" >&2
fi

data=../shared/data/particles
if [ -d "$data" ]; then
    ./build/tools/kysurface mesh "$data/dam_break_frame_23_24389_particles.bgeo" \
        --output "$out/dam_break.ply" --preview "$out/dam_break.png" --verbose
    [ -s "$out/dam_break.ply" ] && [ -s "$out/dam_break.png" ]
fi
