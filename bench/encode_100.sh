#!/usr/bin/env bash
# An animation of 100 RGBA frames made five ways: the encoder handle (the
# frames in memory, reduced and made the parts that change by frames/'s
# calls), `qv3gif make` from the same frames as PNGs, Pillow's save_all,
# ImageMagick's convert, and gifsicle -O2 (from the frames as GIFs, which is
# all it takes). The frames are the first 100 of the corpus's sample_big.gif
# (1000 x 175, a table of 256 colors for each frame) as a viewer shows them.
# Prints the best of ROUNDS (default 5) seconds of each, in alternating
# rounds, and the bytes written.
# Usage: bench/encode_100.sh [ROUNDS]   (after cmake --build --preset bench)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
bin=${BIN:-build/bench/bin}
source_gif=../shared/corpus/image-gif/tests/samples/sample_big.gif
[ -x "$bin/qv3gif" ] && [ -x "$bin/handle_bench" ] && [ -f "$source_gif" ] || {
  echo "build the bench tree first, with ../shared/corpus beside the repo" >&2
  exit 1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/qv3gif" frames "$source_gif" "$work/frames" --coalesce --format png --quiet
mapfile -t pngs < <(find "$work/frames" -name 'frame-*.png' | sort | head -n 100)
mkdir "$work/gifs"
for png in "${pngs[@]}"; do
  "$bin/qv3gif" save "$png" "$work/gifs/$(basename "$png" .png).gif" --quiet
done
gifs=("$work"/gifs/*.gif)

source bench/timing.sh
pillow() { # out frames...
  /usr/bin/python3 - "$@" <<'PY'
import sys
from PIL import Image
out, names = sys.argv[1], sys.argv[2:]
frames = [Image.open(name).convert("RGBA") for name in names]
frames[0].save(out, save_all=True, append_images=frames[1:], duration=40, loop=0)
PY
}

ours="" magick="" pil="" sicle=""
for _ in $(seq "$rounds"); do
  ours=$(best "$ours" "$(seconds "$bin/qv3gif" make "$work/make.gif" "${pngs[@]}" --delay 4 --quiet)")
  magick=$(best "$magick" "$(seconds convert -delay 4 -loop 0 "${pngs[@]}" "$work/magick.gif")")
  pil=$(best "$pil" "$(seconds pillow "$work/pillow.gif" "${pngs[@]}")")
  sicle=$(best "$sicle" "$(seconds gifsicle -O2 --delay 4 --loopcount=forever "${gifs[@]}" -o "$work/gifsicle.gif")")
done
"$bin/handle_bench" --encode "$source_gif" 100 "$work/handle.gif"
bytes() { stat -c %s "$1"; }
echo "qv3gif make $ours s, $(bytes "$work/make.gif") bytes"
echo "ImageMagick convert $magick s, $(bytes "$work/magick.gif") bytes"
echo "Pillow save_all $pil s, $(bytes "$work/pillow.gif") bytes"
echo "gifsicle -O2 $sicle s, $(bytes "$work/gifsicle.gif") bytes (from GIF frames of $(cat "${gifs[@]}" | wc -c) bytes)"
if cmp -s "$work/make.gif" "$work/handle.gif.as-make.gif"; then
  echo "the encoder handle as make and make itself: the same bytes"
else
  echo "the encoder handle as make and make itself differ: $(cmp "$work/make.gif" "$work/handle.gif.as-make.gif" | head -1 || true)"
fi
