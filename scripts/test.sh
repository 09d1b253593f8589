#!/usr/bin/env bash
# Builds everything with sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-deps.sh test
cmake --preset test >/dev/null
cmake --build --preset test -j "$(nproc)"
ctest --preset test
# The hostile host (calls of several threads at once among its cases),
# under the thread sanitizer: one program.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$(nproc)"
TSAN_OPTIONS=halt_on_error=1 build/tsan/bin/hostile_host_tests
scripts/fuzz.sh 60
scripts/test-windows.sh
