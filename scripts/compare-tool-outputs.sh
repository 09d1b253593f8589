#!/usr/bin/env bash
# Runs the tool's commands that compose, reduce and difference frames over
# a set of corpus animations and a few generated images, writing every
# output and a list of their checksums. Two runs (before and after a
# change) compare with diff.
# Usage: compare-tool-outputs.sh TOOL OUTDIR [CORPUS]
set -uo pipefail
tool=$1
out=$2
corpus=${3:-$(dirname "$0")/../../shared/corpus}
rm -rf "$out"
mkdir -p "$out/in"
# Images of more colors than a GIF holds, and of partial alpha.
/usr/bin/python3 - "$out/in" <<'PY'
import struct, sys, zlib
def png(path, w, h, pixel, alpha):
    rows = b""
    for y in range(h):
        rows += b"\0" + b"".join(bytes(pixel(x, y)) for x in range(w))
    chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    head = struct.pack(">IIBBBBB", w, h, 8, 6 if alpha else 2, 0, 0, 0)
    open(path, "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) +
                           chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
d = sys.argv[1]
png(d + "/gradient.png", 160, 120, lambda x, y: (x * 255 // 159, y * 2, (x + y) % 256), False)
png(d + "/alpha.png", 96, 64, lambda x, y: (x * 2, y * 3, 128, (x * 4) % 256), True)
seed = [12345]
def noise(x, y):
    seed[0] = (seed[0] * 1103515245 + 12345) & 0x7FFFFFFF
    return (seed[0] >> 8 & 255, seed[0] >> 16 & 255, (x * y) & 255)
png(d + "/noise.png", 64, 48, noise, False)
for i in range(4):
    png(d + "/move%d.png" % i, 80, 60,
        lambda x, y, i=i: (200, 30, 30) if 10 + 12 * i <= x < 30 + 12 * i and 20 <= y < 40
                          else ((x * 3) % 256, (y * 4) % 256, 90), False)
PY
gifs=(giflib/pic/fire.gif giflib/pic/welcome2.gif image-gif/tests/samples/gifplayer-muybridge.gif
      image-gif/tests/samples/moon_impact.gif npm-gifuct-js/package/demo/horses.gif
      npm-gifwrap/package/test/fixtures/rnaples-offsets-public.gif
      pillow/Tests/images/dispose_none_load_end.gif pillow/Tests/images/chi.gif
      pillow/Tests/images/iss634.gif npm-jimp-gif/package/test/images/animated.gif)
run() { "$@" --quiet >/dev/null 2>>"$out/stderr.txt"; echo "${*:2} -> $?" | sed "s|$out/||g; s|$corpus/||g" >>"$out/status.txt"; }
n=0
for g in "${gifs[@]}"; do
  n=$((n + 1))
  src="$corpus/$g"
  run "$tool" frames "$src" "$out/frames$n" --coalesce
  run "$tool" load "$src" 1 "$out/load$n.png" --coalesce
  run "$tool" make "$out/make$n.gif" "$src"
  run "$tool" make "$out/makeafter$n.gif" "$out/in/move0.png" "$src"
  # The frames as shown, made again into an animation from images.
  pngs=$(ls "$out/frames$n"/*.png 2>/dev/null | head -12)
  [ -n "$pngs" ] && run "$tool" make "$out/makeimages$n.gif" $pngs
  first=$(ls "$out/frames$n"/*.png 2>/dev/null | head -1)
  [ -n "$first" ] && run "$tool" save "$first" "$out/save$n.gif"
  [ -n "$first" ] && run "$tool" save "$first" "$out/save$n-16.gif" --colors 16
done
for p in gradient alpha noise; do
  run "$tool" save "$out/in/$p.png" "$out/save-$p.gif"
  run "$tool" save "$out/in/$p.png" "$out/save-$p-nodither.gif" --dither none --colors 32
  run "$tool" save "$out/in/$p.png" "$out/save-$p-alpha.gif" --alpha-threshold 200 --colors 64
done
run "$tool" make "$out/make-moves.gif" "$out"/in/move*.png
run "$tool" make "$out/make-mixed.gif" "$out"/in/gradient.png "$out"/in/noise.png "$out"/in/alpha.png
run "$tool" make "$out/make-moves-16.gif" "$out"/in/move*.png "$out"/in/gradient.png --colors 16
(cd "$out" && find . -type f ! -name sums.txt | sort | xargs sha256sum >sums.txt)
echo "$(wc -l <"$out/sums.txt") files in $out/sums.txt"
