#!/usr/bin/env bash
# Every frame of the corpus's largest animations as a viewer shows it:
# `qv3gif frames --coalesce` (a PNG file a frame) beside `gifsicle
# --unoptimize` (one GIF of whole frames) and ImageMagick's `-coalesce`
# (a PNG file a frame). Prints the best of ROUNDS (default 3) seconds each.
# Usage: bench/tool_coalesce.sh [ROUNDS]   (after cmake --build --preset release)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
tool=${TOOL:-build/release/bin/qv3gif}
corpus=../shared/corpus
[ -x "$tool" ] && [ -d "$corpus" ] || {
  echo "build the release tree first, with ../shared/corpus beside the repo" >&2
  exit 1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
seconds() { # command... -> seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}
best() { # current candidate -> the smaller
  if [ -z "$1" ] || awk -v a="$1" -v b="$2" 'BEGIN { exit !(b < a) }'; then echo "$2"; else echo "$1"; fi
}
for gif in npm-gifuct-js/package/demo/horses.gif image-gif/tests/samples/sample_big.gif \
  image-gif/tests/samples/gifplayer-muybridge.gif; do
  ours="" sicle="" magick=""
  for _ in $(seq "$rounds"); do
    rm -rf "$work"/*
    ours=$(best "$ours" "$(seconds "$tool" frames "$corpus/$gif" "$work/ours" --coalesce --quiet)")
    sicle=$(best "$sicle" "$(seconds gifsicle --unoptimize "$corpus/$gif" -o "$work/sicle.gif")")
    magick=$(best "$magick" "$(seconds convert "$corpus/$gif" -coalesce "$work/im-%04d.png")")
  done
  echo "$(basename "$gif"): qv3gif $ours s, gifsicle --unoptimize $sicle s, ImageMagick -coalesce $magick s"
done
