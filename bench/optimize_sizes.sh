#!/usr/bin/env bash
# The size table of `qv3gif optimize` beside gifsicle -O3 and ImageMagick's
# -layers optimize: the corpus's animations (those outside the fuzzers'
# folder, read in place) and a few made here by ImageMagick, Pillow and
# gifsicle (under build/bench/optimize-held-out, never committed). Bytes
# and seconds of one run each; every optimized file is then checked frame
# by frame (optimize_tests, when the test build is there).
# Usage: bench/optimize_sizes.sh   (from the repository's top)
set -euo pipefail
tool=${TOOL:-build/bench/bin/qv3gif}
corpus=${CORPUS:-../shared/corpus}
[ -x "$tool" ] || { echo "build the benchmark first: cmake --build --preset bench" >&2; exit 1; }
held=build/bench/optimize-held-out
out=build/bench/optimize-out
rm -rf "$held" "$out"
mkdir -p "$held/frames" "$out"

# Held-out animations: ImageMagick, Pillow, gifsicle.
for i in $(seq 0 15); do
  x=$((10 + i * 12))
  convert -size 240x160 gradient:navy-gold -fill white -draw "circle $x,80 $((x + 18)),80" \
    -fill red -draw "rectangle 200,$((10 + i * 4)) 230,$((40 + i * 4))" "$held/frames/f$(printf %02d "$i").png"
done
convert -delay 6 -loop 0 "$held"/frames/f*.png "$held/imagemagick-balls.gif"
convert -delay 10 -loop 0 -size 180x120 plasma:fractal -seed 7 \
  \( +clone -roll +12+0 \) \( +clone -roll +12+0 \) \( +clone -roll +12+0 \) \
  "$held/imagemagick-plasma.gif"
/usr/bin/python3 - "$held" <<'PY'
import sys
from PIL import Image, ImageDraw
held = sys.argv[1]
frames = []
for i in range(24):
    im = Image.new("RGB", (200, 200), (30, 30, 40))
    d = ImageDraw.Draw(im)
    for k in range(8):
        d.ellipse([20 + k * 20, 20 + (i * 5 + k * 13) % 150, 40 + k * 20,
                   40 + (i * 5 + k * 13) % 150], fill=(40 * k % 256, 200, 255 - 30 * k))
    d.text((10, 180), "frame %d" % (i // 2), fill=(255, 255, 255))
    frames.append(im)
frames[0].save(held + "/pillow-dots.gif", save_all=True, append_images=frames[1:],
               duration=80, loop=0)
photo = Image.radial_gradient("L").resize((160, 160)).convert("RGB")
steps = [photo.rotate(a * 15) for a in range(12)]
steps[0].save(held + "/pillow-rotate.gif", save_all=True, append_images=steps[1:],
              duration=100, loop=0)
PY
for i in $(seq 0 15); do convert "$held/frames/f$(printf %02d "$i").png" "$held/frames/f$i.gif"; done
gifsicle --delay 6 --loopcount=forever "$held"/frames/f?.gif "$held"/frames/f1?.gif \
  > "$held/gifsicle-balls.gif"
gifsicle --colors 64 "$held/pillow-dots.gif" > "$held/gifsicle-dots64.gif"

files=()
while IFS=$'\t' read -r path _ _ _ frames _; do
  case "$path" in *ns-afl-gif*) continue ;; esac
  n=${frames%% *}
  [[ "$n" =~ ^[0-9]+$ ]] && [ "$n" -ge 2 ] && files+=("$corpus/$path")
done < <(tail -n +2 "$corpus/INDEX.tsv")
files+=("$held"/*.gif)

now() { date +%s.%N; }
printf '| file | IN | qv3gif optimize | gifsicle -O3 | ImageMagick | s qv3gif | s gifsicle | s ImageMagick |\n'
printf '|---|---:|---:|---:|---:|---:|---:|---:|\n'
tin=0 tq=0 tg=0 ti=0 sq=0 sg=0 si=0 checked=()
for f in "${files[@]}"; do
  name=$(basename "$f")
  key=$(echo "$f" | md5sum | cut -c1-8)
  t0=$(now); "$tool" optimize --quiet "$f" "$out/$key-q.gif"; t1=$(now)
  gifsicle -O3 "$f" -o "$out/$key-g.gif" 2>/dev/null || cp "$f" "$out/$key-g.gif"; t2=$(now)
  convert "$f" -layers optimize "$out/$key-i.gif" 2>/dev/null || cp "$f" "$out/$key-i.gif"; t3=$(now)
  in=$(stat -c %s "$f"); q=$(stat -c %s "$out/$key-q.gif")
  g=$(stat -c %s "$out/$key-g.gif"); i=$(stat -c %s "$out/$key-i.gif")
  dq=$(echo "$t1 - $t0" | bc); dg=$(echo "$t2 - $t1" | bc); di=$(echo "$t3 - $t2" | bc)
  tin=$((tin + in)) tq=$((tq + q)) tg=$((tg + g)) ti=$((ti + i))
  sq=$(echo "$sq + $dq" | bc) sg=$(echo "$sg + $dg" | bc) si=$(echo "$si + $di" | bc)
  checked+=("$f")
  printf '| %s | %d | %d | %d | %d | %.3f | %.3f | %.3f |\n' "$name" "$in" "$q" "$g" "$i" "$dq" "$dg" "$di"
done
printf '| **total (%d files)** | %d | %d | %d | %d | %.2f | %.2f | %.2f |\n' \
  "${#files[@]}" "$tin" "$tq" "$tg" "$ti" "$sq" "$sg" "$si"

check=build/test/bin/optimize_tests
if [ -x "$check" ]; then
  QV3_OPTIMIZE_CHECK=$(IFS=:; echo "${checked[*]}") "$check" \
    --gtest_filter='Optimize.NamedFiles*' >"$out/check.log" 2>&1 &&
    echo "every frame as shown equal: optimize_tests passed on the ${#files[@]} files" ||
    { echo "optimize_tests FAILED (see $out/check.log)"; exit 1; }
fi
