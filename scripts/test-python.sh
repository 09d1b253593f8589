#!/usr/bin/env bash
# Installs the Python module into a venv under build/ (Debian's packages
# seen through it, nothing downloaded) and runs its tests against the
# library and tool of a build tree that is not sanitized.
# Usage: scripts/test-python.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
tree="${1:-build/release}"
scripts/ensure-deps.sh python
if [ ! -f "$tree/lib/libQv3Gif.so" ]; then
  echo "test-python: no $tree/lib/libQv3Gif.so; build it first (cmake --preset release && cmake --build --preset release)" >&2
  exit 1
fi
venv=build/python-venv
[ -x "$venv/bin/python" ] || /usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/python" -m pip install --quiet --no-index --no-build-isolation --no-deps --force-reinstall ./python
QV3GIF_LIBRARY="$PWD/$tree/lib/libQv3Gif.so" QV3GIF_TOOL="$PWD/$tree/bin/qv3gif" \
  "$venv/bin/python" -m pytest -q -p no:cacheprovider python/tests
