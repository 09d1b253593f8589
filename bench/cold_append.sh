#!/usr/bin/env bash
# One `qv3gif append --rebuild` in a fresh process to an animation of 100
# frames of 320 x 240 that the tool wrote, on one proving thread: the cost
# of an append that must prove every carried stream again before it copies
# it. Prints the milliseconds of the best of ROUNDS (default 10) runs, and
# the same for a second tool given as OTHER (an older build, say), in
# alternating rounds. The files go to a RAM disk where there is one, so
# that the disk's flushes do not set the pace.
# Usage: bench/cold_append.sh [ROUNDS]   (after the bench build)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-10}
. bench/tool_setup.sh
work=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" load "$source_gif" 0 "$work/frame.bmp" --format bmp --quiet
# The animation written again by the tool, so that its streams are the
# encoder's own: 99 frames of the source and the first once more.
cp "$source_gif" "$work/ours.gif"
"$tool" append "$work/frame.bmp" "$work/ours.gif" --rebuild --force --quiet

append() { # tool -> milliseconds
  local start end
  cp "$work/ours.gif" "$work/target.gif"
  start=$(date +%s%N)
  QV3GIF_APPEND_THREADS=1 "$1" append "$work/frame.bmp" "$work/target.gif" --rebuild --force \
    --quiet
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

best() { # current candidate -> the smaller
  if [ -z "$1" ] || [ "$2" -lt "$1" ]; then echo "$2"; else echo "$1"; fi
}

ours="" theirs=""
for _ in $(seq "$rounds"); do
  ours=$(best "$ours" "$(append "$tool")")
  if [ -n "${OTHER:-}" ]; then theirs=$(best "$theirs" "$(append "$OTHER")"); fi
done
echo "a cold append --rebuild to $("$tool" info "$work/ours.gif" | head -1 | grep -o "[0-9]* frames"): $ours ms"
if [ -n "$theirs" ]; then echo "the same with $OTHER: $theirs ms"; fi
