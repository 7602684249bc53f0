#!/usr/bin/env bash
# The WebAssembly build and the web viewer. The golden scenes under node must
# give the hashes recorded for Linux, bit for bit; then the viewer, served
# from 127.0.0.1, runs in headless chromium and must mesh the demo and a real
# frame exactly as the native build (build/, from the main run) does.
set -euo pipefail
cd "$(dirname "$0")/../.."

tools/install-dependencies emscripten chromium src:zlib
start=$SECONDS
cmake --workflow --preset wasm
echo "wasm build and golden scenes under node: $((SECONDS - start)) s"

start=$SECONDS
(cd tests/web && npm ci --no-audit --no-fund --loglevel=error)
cmake --build build --target ViewerReference
node --test tests/web/viewer.test.mjs
echo "web viewer in headless chromium: $((SECONDS - start)) s"
