#!/usr/bin/env bash
# The normals' vector arc sines (four, eight and sixteen lanes) evaluate the
# same polynomial as the scalar one in a different order, so they are equal
# only because every float in [0, 1) has been checked: this step repeats that
# check on every float (seconds with every core), so a change to either side
# that loses a bit anywhere fails here rather than in a rare scene.
set -euo pipefail
cd "$(dirname "$0")/../.."

tools/install-dependencies libmpfr-dev
cmake -S . -B build >/dev/null # finds MPFR now that it is installed
cmake --build build --target KyArcSineCheck
build/bench/KyArcSineCheck --lanes --threads "$(nproc)"
