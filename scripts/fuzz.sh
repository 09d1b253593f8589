#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS
# (default 60) on one core, seeded from ../shared/corpus and from the inputs
# that once failed (tests/fuzz/regressions). New inputs collect in
# build/fuzz/corpus-<target>. A finding is minimized into
# tests/fuzz/regressions/<target>/, where ctest replays it from then on,
# and the run fails.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/ensure-deps.sh test
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" >/dev/null
seeds=../shared/corpus
[ -d "$seeds" ] || seeds=
# The targets' files go to a RAM disk where there is one: a save flushes
# its file, and on a disk the flush, not the code, would set the pace.
scratch=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in build/fuzz/bin/fuzz_*; do
  name=$(basename "$target")
  regressions="tests/fuzz/regressions/$name"
  mkdir -p "build/fuzz/corpus-$name" "$regressions"
  rm -f build/fuzz/crash-* build/fuzz/leak-* build/fuzz/timeout-* build/fuzz/oom-*
  log="$scratch/$name.log"
  (cd build/fuzz && TMPDIR="$scratch" "./bin/$name" -max_total_time="$seconds" -max_len=65536 \
      -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 -print_final_stats=1 \
      "corpus-$name" "../../$regressions" ${seeds:+"../../$seeds"} >"$log" 2>&1) || true
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  runs=${runs:-0}
  echo "fuzz: $name ran $runs inputs in $seconds s ($((runs / seconds)) a second)"
  grep -E '^(==[0-9]+==ERROR|SUMMARY)' "$log" || true
  # libFuzzer exits non-zero on a finding and leaves the input behind.
  found=$(ls build/fuzz/crash-* build/fuzz/leak-* build/fuzz/timeout-* build/fuzz/oom-* 2>/dev/null || true)
  if [ -n "$found" ]; then
    for input in $found; do
      kept="$regressions/$(basename "$input")"
      (cd build/fuzz && TMPDIR="$scratch" "./bin/$name" -minimize_crash=1 -runs=20000 \
          -exact_artifact_path="../../$kept" "../../$input" >/dev/null 2>&1) || true
      [ -s "$kept" ] || cp "$input" "$kept"
      echo "fuzz: $name failed on an input, kept as $kept" >&2
    done
    exit 1
  fi
done
