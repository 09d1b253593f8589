#!/usr/bin/env bash
# Builds the release tree and runs the tool on the sample GIFs that the
# repository ships.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-deps.sh base
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null
tool=build/release/bin/qv3gif
set -x
"$tool" info samples/rings.gif
"$tool" info samples/rings.gif 2 --json
"$tool" info samples/stripes-interlaced.gif
