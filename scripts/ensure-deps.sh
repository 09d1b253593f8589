#!/usr/bin/env bash
# Installs the Debian packages that the build, tests and benchmarks need,
# when they are missing. As root it installs them; otherwise it names them.
# Usage: scripts/ensure-deps.sh [base|test|python|bench|windows]...
set -euo pipefail

want=(cmake g++ make python3 pkg-config libpng-dev libjpeg-dev libwebp-dev)
for group in "$@"; do
  case "$group" in
    base) ;;
    test) want+=(googletest libgtest-dev libgif-dev clang libclang-rt-14-dev python3-pil imagemagick pkg-config gifsicle) ;;
    # The Python module and its tests (pip installs it offline into a venv).
    python) want+=(python3-numpy python3-pytest python3-dask python3-distributed
                   python3-setuptools python3-pip python3-venv python3-pil) ;;
    bench) want+=(libbenchmark-dev libgif-dev python3-pil python3-numpy python3-imageio) ;;
    windows) want+=(g++-mingw-w64-i686 wine wine32:i386) ;;
    *) echo "ensure-deps: unknown group $group" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
for package in "${missing[@]}"; do
  if [[ "$package" == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
done
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
