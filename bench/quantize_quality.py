#!/usr/bin/env python3
"""Colour reduction of photographs that nobody drew for the code (Debian's
python3-skimage test photographs, unpacked by bench/fetch_photos.sh): each
saved as a GIF of 256 colours by `qv3gif save` (dithered, and with
--dither none), ImageMagick's `convert -colors 256` and Pillow's
`quantize(256)` (its default, median cut with Floyd-Steinberg), with the
PSNR of the decoded GIF against the photograph and the best of three
times.

Usage: bench/quantize_quality.py TOOL PHOTO_FOLDER"""
import math
import os
import subprocess
import sys
import tempfile
import time

from PIL import Image


def psnr(a, b):
    error = sum((x - y) ** 2 for p, q in zip(a.getdata(), b.getdata()) for x, y in zip(p, q))
    return 10 * math.log10(255 * 255 * 3 * a.size[0] * a.size[1] / error)


def best_time(command):
    times = []
    for _ in range(3):
        start = time.perf_counter()
        subprocess.run(command, check=True, capture_output=True)
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    tool, folder = sys.argv[1:3]
    work = tempfile.mkdtemp()
    print(f"{'photograph':24} {'way':28} {'PSNR dB':>8} {'seconds':>8}")
    for name in sorted(os.listdir(folder)):
        photo = os.path.join(folder, name)
        png = os.path.join(work, name + ".png")
        original = Image.open(photo).convert("RGB")
        original.save(png)
        ways = {
            "qv3gif save": [tool, "save", png, os.path.join(work, "a.gif"), "--quiet"],
            "qv3gif save --dither none": [tool, "save", png, os.path.join(work, "b.gif"),
                                          "--dither", "none", "--quiet"],
            "ImageMagick -colors 256": ["convert", png, "-colors", "256",
                                        os.path.join(work, "c.gif")],
            "Pillow quantize(256)": ["/usr/bin/python3", "-c",
                                     "import sys; from PIL import Image; "
                                     "Image.open(sys.argv[1]).quantize(256).save(sys.argv[2])",
                                     png, os.path.join(work, "d.gif")],
        }
        for way, command in ways.items():
            seconds = best_time(command)
            quality = psnr(original, Image.open(command[3] if way.startswith("qv3gif") else
                                                command[-1]).convert("RGB"))
            print(f"{name:24} {way:28} {quality:8.2f} {seconds:8.3f}")


if __name__ == "__main__":
    main()
