#!/usr/bin/env python3
"""GIFs written by `qv3gif save` and `append` must decode with Pillow and
ImageMagick to what our loader gives: the same indices (Pillow, first
frame), the same colors (ImageMagick; Pillow for later frames, which it
composes onto the screen, outside their transparent pixels).

Usage: check_decoders.py TOOL WORKDIR SOURCE_DIR CORPUS_DIR"""
import os
import shutil
import struct
import subprocess
import sys

try:
    from PIL import Image
except ImportError:
    Image = None


def bmp_pixels(path):
    data = open(path, "rb").read()
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height = struct.unpack_from("<ii", data, 18)
    bits = struct.unpack_from("<H", data, 28)[0]
    used = struct.unpack_from("<I", data, 46)[0] or (1 << bits)
    palette = [tuple(data[54 + 4 * i:54 + 4 * i + 3][::-1]) for i in range(used)]
    stride = ((width * bits + 31) // 32) * 4
    pixels = []
    for y in range(height):
        row = data[offset + (height - 1 - y) * stride:offset + (height - y) * stride]
        for x in range(width):
            if bits == 8:
                pixels.append(row[x])
            elif bits == 4:
                pixels.append((row[x // 2] >> (0 if x % 2 else 4)) & 15)
            else:
                pixels.append((row[x // 8] >> (7 - x % 8)) & 1)
    return width, height, pixels, palette


def main():
    tool, work, source, corpus = sys.argv[1:5]
    if not os.path.isdir(corpus):
        print(f"skipped: no corpus at {corpus} (../shared/corpus beside the repository)")
        return 0
    convert = shutil.which("convert-im6.q16") or shutil.which("convert-im6")
    if Image is None or convert is None:
        print("Pillow or ImageMagick is missing: install python3-pil and imagemagick")
        return 1
    os.makedirs(work, exist_ok=True)

    def run(*args):
        subprocess.run([tool, *args, "--quiet"], check=True)

    def frame_bmp(gif, frame, name):
        path = os.path.join(work, name)
        run("load", gif, str(frame), path)
        return path

    wuffs = os.path.join(corpus, "wuffs", "test", "data")
    bricks = frame_bmp(os.path.join(wuffs, "bricks-dither.gif"), 0, "bricks.bmp")
    horse0 = frame_bmp(os.path.join(wuffs, "muybridge.gif"), 0, "horse0.bmp")
    horse1 = frame_bmp(os.path.join(wuffs, "muybridge.gif"), 1, "horse1.bmp")
    stripes = frame_bmp(os.path.join(source, "samples", "stripes-interlaced.gif"), 0, "stripes.bmp")
    rings = frame_bmp(os.path.join(source, "samples", "rings.gif"), 1, "rings.bmp")
    two = frame_bmp(os.path.join(corpus, "image-gif", "tests", "samples", "2x2.gif"), 0, "two.bmp")

    outputs = []
    for name, bmp, options in (("single.gif", bricks, []), ("interlaced.gif", stripes, ["--interlace"]),
                               ("small.gif", two, ["--comment", "two by two"])):
        path = os.path.join(work, name)
        run("save", bmp, path, *options)
        outputs.append(path)
    animation = os.path.join(work, "animation.gif")
    run("save", rings, animation)
    run("append", horse0, animation, "--delay", "5", "--transparent", "255,255,255", "--interlace")
    run("append", horse1, animation, "--comment", "last", "--rebuild", "--force")
    outputs.append(animation)
    # Appends that keep the look: each frame's image block after the last.
    # (Debian's Pillow 9.4 fails on a transparent index in a later frame
    # with a table of its own, "image has no palette": none is given here.)
    kept = os.path.join(work, "kept.gif")
    run("save", rings, kept)
    run("append", horse0, kept, "--delay", "5", "--interlace", "--at", "3,2")
    run("append", horse1, kept, "--comment", "last", "--disposal", "background")
    outputs.append(kept)

    passed = failed = 0
    for gif in outputs:
        image = Image.open(gif)
        for frame in range(getattr(image, "n_frames", 1)):
            width, height, pixels, palette = bmp_pixels(frame_bmp(gif, frame, "back.bmp"))
            image.seek(frame)
            copy = image.copy()
            if frame == 0 and copy.mode == "P":
                pillow = copy.size == (width, height) and list(copy.getdata()) == pixels
            else:
                transparent = image.info.get("transparency")
                # The frame's own rectangle of what Pillow composed.
                left, top = getattr(image, "dispose_extent", (0, 0))[:2]
                colors = list(copy.convert("RGB").crop((left, top, left + width, top + height)).getdata())
                pillow = all(v == transparent or tuple(colors[i]) == palette[v] for i, v in enumerate(pixels))
            rgb = subprocess.run([convert, f"{gif}[{frame}]", "rgb:-"], capture_output=True, check=True).stdout
            magick = rgb == b"".join(bytes(palette[v]) for v in pixels)
            for decoder, same in (("Pillow", pillow), ("ImageMagick", magick)):
                if same:
                    passed += 1
                else:
                    failed += 1
                    print(f"FAILED: {os.path.basename(gif)} frame {frame} differs in {decoder}")
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
