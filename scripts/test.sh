#!/usr/bin/env bash
# Builds everything with sanitizers and runs every test; then every test
# again built by clang, release and sanitized, since what a compiler may
# choose (the order in which a call's arguments are evaluated, for one)
# differs between the two.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-deps.sh test python
for preset in test clang-release clang-test; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
  ctest --preset "$preset"
done
# The Python module, installed by pip into a venv of Debian's packages,
# against the clang-release build: the sanitized libraries load only with
# the sanitizer's runtime preloaded into Python.
scripts/test-python.sh build/clang-release
# The hostile host (calls of several threads at once among its cases),
# the frames calls, encoder and decoder handles and the kernel layer's
# blocks (with handles of both sizes), the edit and the optimizer on eight
# threads at once, under the thread sanitizer.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$(nproc)"
TSAN_OPTIONS=halt_on_error=1 build/tsan/bin/hostile_host_tests
TSAN_OPTIONS=halt_on_error=1 build/tsan/bin/frames_tests
TSAN_OPTIONS=halt_on_error=1 build/tsan/bin/encoder_handle_tests
TSAN_OPTIONS=halt_on_error=1 build/tsan/bin/decoder_handle_tests
TSAN_OPTIONS=halt_on_error=1 build/tsan/bin/block_handle_tests
TSAN_OPTIONS=halt_on_error=1 build/tsan/bin/block_handle_tests_32
TSAN_OPTIONS=halt_on_error=1 build/tsan/bin/append_call_tests
TSAN_OPTIONS=halt_on_error=1 build/tsan/bin/edit_tests --gtest_filter='EditThreads.*'
TSAN_OPTIONS=halt_on_error=1 build/tsan/bin/optimize_tests --gtest_filter='*EightThreads*'
# The benchmarks are not run here, but must keep building.
scripts/ensure-deps.sh bench
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)"
scripts/fuzz.sh 60
scripts/test-windows.sh
