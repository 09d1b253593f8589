#!/usr/bin/env bash
# The 100-frame animation built as a user of the tool builds it: its frames
# written out as BMP files by `qv3gif frames`, then one `qv3gif save` and 99
# runs of `qv3gif append`, each a process of its own. Prints the seconds of
# the best of ROUNDS (default 3) builds, and the same for a second tool
# given as OTHER (an older build, say), in alternating rounds.
# Usage: bench/tool_append_loop.sh [ROUNDS]   (after the bench build)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
. bench/tool_setup.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" frames "$source_gif" "$work/frames" --format bmp --quiet

build() { # tool -> seconds
  local out="$work/anim.gif" start end
  rm -f "$out"
  start=$(date +%s.%N)
  "$1" save "$work/frames/frame-000.bmp" "$out" --quiet
  for i in $(seq -f %03g 1 99); do
    "$1" append "$work/frames/frame-$i.bmp" "$out" --delay 4 --quiet
  done
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f\n", b - a }'
}

best() { # current candidate -> the smaller
  if [ -z "$1" ] || awk -v a="$1" -v b="$2" 'BEGIN { exit !(b < a) }'; then echo "$2"; else echo "$1"; fi
}

ours="" theirs=""
for _ in $(seq "$rounds"); do
  ours=$(best "$ours" "$(build "$tool")")
  if [ -n "${OTHER:-}" ]; then theirs=$(best "$theirs" "$(build "$OTHER")"); fi
done
echo "one save and 99 appends, each a run of the tool: $ours s"
if [ -n "$theirs" ]; then
  echo "the same with $OTHER: $theirs s; ratio $(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')"
fi
