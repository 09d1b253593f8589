#!/usr/bin/env bash
# Cross-builds the 32-bit Windows DLLs and their tests with mingw-w64 and
# runs the tests under Wine, headless, in a prefix of the build's own (the
# tests make it first and end its server last).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-deps.sh windows
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)"
ctest --preset windows
