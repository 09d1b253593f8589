#!/usr/bin/env bash
# Unpacks the test photographs that Debian's python3-skimage package ships
# (skimage/data), two of its black and white images (a silhouette, a
# scanned page), and two screenshots of a desktop from the figures of
# gnome-user-docs, into the folder given, without installing the packages.
# Usage: bench/fetch_photos.sh FOLDER
set -euo pipefail
folder="$1"
[ -f "$folder/page.png" ] && [ -f "$folder/shell-appts.png" ] && exit 0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(cd "$scratch" && apt-get download -q python3-skimage gnome-user-docs 2>/dev/null >/dev/null)
dpkg-deb -x "$scratch"/python3-skimage_*.deb "$scratch/unpacked"
dpkg-deb -x "$scratch"/gnome-user-docs_*.deb "$scratch/unpacked"
mkdir -p "$folder"
cp "$scratch"/unpacked/usr/lib/python3/dist-packages/skimage/data/{retina.jpg,astronaut.png,chelsea.png,hubble_deep_field.jpg,coffee.png,horse.png,page.png} "$folder/"
cp "$scratch"/unpacked/usr/share/help/C/gnome-help/figures/{shell-appts.png,screenshot-tool.png} "$folder/"
