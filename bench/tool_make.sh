#!/usr/bin/env bash
# An animation built from 20 and from 114 images in one command: qv3gif
# make, ImageMagick's convert and Pillow's save_all, on the same indexed PNG
# frames (the first frames of the corpus's gifplayer-muybridge.gif as a
# viewer shows them, written by `qv3gif frames --coalesce`). Prints the best
# of ROUNDS (default 3) seconds of each, in alternating rounds.
# Usage: bench/tool_make.sh [ROUNDS]   (after cmake --build --preset release)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
tool=${TOOL:-build/release/bin/qv3gif}
source_gif=../shared/corpus/image-gif/tests/samples/gifplayer-muybridge.gif
[ -x "$tool" ] && [ -f "$source_gif" ] || {
  echo "build the release tree first, with ../shared/corpus beside the repo" >&2
  exit 1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" frames "$source_gif" "$work/frames" --coalesce --quiet

source bench/timing.sh
pillow() { # out frames...
  /usr/bin/python3 - "$@" <<'PY'
import sys
from PIL import Image
out, names = sys.argv[1], sys.argv[2:]
frames = [Image.open(name) for name in names]
frames[0].save(out, save_all=True, append_images=frames[1:], duration=40, loop=0)
PY
}

for count in 20 114; do
  mapfile -t inputs < <(find "$work/frames" -name 'frame-*.png' | sort | head -n "$count")
  ours="" magick="" pil=""
  for _ in $(seq "$rounds"); do
    ours=$(best "$ours" "$(seconds "$tool" make "$work/ours.gif" "${inputs[@]}" --delay 4 --quiet)")
    magick=$(best "$magick" "$(seconds convert -delay 4 "${inputs[@]}" "$work/magick.gif")")
    pil=$(best "$pil" "$(seconds pillow "$work/pillow.gif" "${inputs[@]}")")
  done
  echo "$count frames: qv3gif make $ours s, ImageMagick convert $magick s, Pillow save_all $pil s"
done
