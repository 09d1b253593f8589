#!/usr/bin/env bash
# Unpacks the test photographs that Debian's python3-skimage package ships
# (skimage/data), and two of its black and white images (a silhouette, a
# scanned page), into the folder given, without installing the package.
# Usage: bench/fetch_photos.sh FOLDER
set -euo pipefail
folder="$1"
[ -f "$folder/page.png" ] && exit 0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(cd "$scratch" && apt-get download -q python3-skimage 2>/dev/null >/dev/null)
dpkg-deb -x "$scratch"/python3-skimage_*.deb "$scratch/unpacked"
mkdir -p "$folder"
cp "$scratch"/unpacked/usr/lib/python3/dist-packages/skimage/data/{retina.jpg,astronaut.png,chelsea.png,hubble_deep_field.jpg,coffee.png,horse.png,page.png} "$folder/"
