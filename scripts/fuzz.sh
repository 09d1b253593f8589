#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS
# (default 60), seeded from ../shared/corpus. New inputs collect in
# build/fuzz/corpus-<target>; a crash leaves its input in build/fuzz.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/ensure-deps.sh test
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" >/dev/null
seeds=../shared/corpus
[ -d "$seeds" ] || seeds=
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in build/fuzz/bin/fuzz_*; do
  name=$(basename "$target")
  mkdir -p "build/fuzz/corpus-$name"
  echo "fuzzing $name for $seconds s"
  (cd build/fuzz && TMPDIR="$scratch" "./bin/$name" -max_total_time="$seconds" -max_len=65536 \
      -rss_limit_mb=6144 -malloc_limit_mb=4400 -timeout=20 -print_final_stats=1 \
      "corpus-$name" ${seeds:+"../../$seeds"} 2>&1 | grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY)' || true)
  # libFuzzer exits non-zero on a finding; the pipe above hides it, so look
  # for the files it leaves.
  if ls build/fuzz/crash-* build/fuzz/leak-* build/fuzz/timeout-* build/fuzz/oom-* >/dev/null 2>&1; then
    echo "fuzz: $name found a failing input:" >&2
    ls build/fuzz/crash-* build/fuzz/leak-* build/fuzz/timeout-* build/fuzz/oom-* 2>/dev/null >&2
    exit 1
  fi
done
