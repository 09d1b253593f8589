#!/usr/bin/env bash
# Makes (or starts) the Wine prefix of the Windows build before its tests,
# so that they do not race to create it; with "stop", ends its server.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$here/build/windows/wineprefix}
export WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
if [ "${1:-}" = stop ]; then
  wineserver -k 2>/dev/null || true
  exit 0
fi
mkdir -p "$WINEPREFIX"
# Wine's background processes get no descriptor of ours: a test runner
# would otherwise wait on them through its output pipe.
setsid wineserver -p </dev/null >/dev/null 2>&1 || true
setsid wineboot -i </dev/null >/dev/null 2>&1 || true
echo "wine prefix ready: $WINEPREFIX"
