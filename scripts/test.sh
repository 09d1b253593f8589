#!/usr/bin/env bash
# Builds everything with sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-deps.sh test
cmake --preset test >/dev/null
cmake --build --preset test -j "$(nproc)"
ctest --preset test
scripts/fuzz.sh 60
scripts/test-windows.sh
