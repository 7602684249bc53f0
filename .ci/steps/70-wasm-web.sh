#!/usr/bin/env bash
# The WebAssembly build: the golden scenes under node must give the hashes
# recorded for Linux, bit for bit.
set -euo pipefail
cd "$(dirname "$0")/../.."

tools/install-dependencies emscripten
start=$SECONDS
cmake --workflow --preset wasm
echo "wasm build and golden scenes under node: $((SECONDS - start)) s"
