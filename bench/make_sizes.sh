#!/usr/bin/env bash
# The corpus's animations remade through `qv3gif make OUT IN.gif`: bytes in
# and out for each, the total, how many grew, and whether every frame as
# shown (`frames --coalesce`) is the input's. With a second tool, its
# figures beside (the tool before a change, say).
# Usage: bench/make_sizes.sh TOOL [OTHER_TOOL]   (../shared/corpus beside the repo)
set -uo pipefail
cd "$(dirname "$0")/.."
corpus=../shared/corpus
tool=$1
other=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Every animation of the corpus of 20 KB and more, each file once.
mapfile -t files < <(awk -F'\t' 'NR > 1 { split($5, f, " "); if (f[1] + 0 >= 2 && $4 >= 20000) print $1 }' \
  "$corpus/INDEX.tsv" | grep -v '^wuffs/test/data/gifplayer-muybridge.gif$')
total_in=0 total_out=0 total_other=0 grown=0 grown_other=0 unequal=0
printf '| file | frames | IN | make |%s shown as IN |\n' "${other:+ before |}"
printf '|---|---|---|---|%s---|\n' "${other:+---|}"
for f in "${files[@]}"; do
  src=$corpus/$f
  in=$(stat -c %s "$src")
  "$tool" make "$work/out.gif" "$src" --quiet || { echo "make failed: $f" >&2; continue; }
  out=$(stat -c %s "$work/out.gif")
  rm -rf "$work/a" "$work/b"
  "$tool" frames "$src" "$work/a" --coalesce --format png --quiet
  "$tool" frames "$work/out.gif" "$work/b" --coalesce --format png --quiet
  same=yes
  diff -rq "$work/a" "$work/b" >/dev/null || { same=no; unequal=$((unequal + 1)); }
  frames=$(ls "$work/a" | wc -l)
  total_in=$((total_in + in)) total_out=$((total_out + out))
  [ "$out" -gt "$in" ] && grown=$((grown + 1))
  cell=""
  if [ -n "$other" ]; then
    "$other" make "$work/other.gif" "$src" --quiet
    o=$(stat -c %s "$work/other.gif")
    total_other=$((total_other + o))
    [ "$o" -gt "$in" ] && grown_other=$((grown_other + 1))
    cell=" $o |"
  fi
  printf '| %s | %s | %s | %s |%s %s |\n' "$(basename "$f")" "$frames" "$in" "$out" "$cell" "$same"
done
printf '| total (%s files) | | %s | %s |%s %s unequal |\n' "${#files[@]}" "$total_in" "$total_out" \
  "${other:+ $total_other |}" "$unequal"
echo "grown: $grown of ${#files[@]}${other:+ (before: $grown_other)}"
# A PNG of 47 colors (64 x 48, blocks of 4 x 3 pixels) through `save`.
/usr/bin/python3 - "$work/47.png" <<'PY'
import struct, sys, zlib
w, h = 64, 48
colors = [((i * 53) % 256, (i * 97) % 256, (i * 31) % 256) for i in range(47)]
rows = b"".join(b"\0" + b"".join(bytes(colors[(x // 4 + y // 3 * 3) % 47]) for x in range(w))
                for y in range(h))
chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
open(sys.argv[1], "wb").write(b"\x89PNG\r\n\x1a\n" +
                              chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                              chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
PY
"$tool" save "$work/47.png" "$work/47.gif" --quiet
echo "save of a 47-color PNG: $(stat -c %s "$work/47.gif") bytes"
if [ -n "$other" ]; then
  "$other" save "$work/47.png" "$work/47-other.gif" --quiet
  echo "  before: $(stat -c %s "$work/47-other.gif") bytes"
fi
