#!/usr/bin/env bash
# Builds everything with sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-deps.sh test
cmake --preset test >/dev/null
cmake --build --preset test -j "$(nproc)"
ctest --preset test
# Calls of several threads at once, under the thread sanitizer: one program.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$(nproc)"
TSAN_OPTIONS=halt_on_error=1 build/tsan/bin/hostile_host_tests --gtest_filter='HostileHost.RefusedCalls*'
scripts/fuzz.sh 60
scripts/test-windows.sh
