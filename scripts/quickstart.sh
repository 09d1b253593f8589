#!/usr/bin/env bash
# Builds the release tree and runs the tool on a sample GIF that the
# repository ships: a GIF -> BMP -> GIF round trip with a frame appended.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-deps.sh base
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null
tool=build/release/bin/qv3gif
out=build/quickstart
rm -rf "$out" && mkdir -p "$out"
set -x
"$tool" info samples/rings.gif
"$tool" load samples/rings.gif 0 "$out/frame0.bmp"
"$tool" save "$out/frame0.bmp" "$out/roundtrip.gif" --comment "made by qv3gif"
"$tool" load samples/rings.gif 2 "$out/frame2.bmp"
"$tool" append "$out/frame2.bmp" "$out/roundtrip.gif" --delay 10
"$tool" info "$out/roundtrip.gif" 1 --json
