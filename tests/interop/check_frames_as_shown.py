#!/usr/bin/env python3
"""Frames as `qv3gif` writes them, against ImageMagick and Pillow (Debian's
imagemagick and python3-pil): every animation of the corpus composed with
`frames --coalesce` as ImageMagick's -coalesce composes it, raw frames that
keep their transparent index (tRNS) and place (oFFs), a frame whose indices
run past its table, and a frame read back by `save` with its transparency.

The same against gifsicle: the frames that `gifsicle --unoptimize` writes
whole, composed again, must be the same pictures. Where the composers
differ, it is by rule: the canvas starts transparent, and disposal 2 clears
to transparent, as browsers do; where a frame has left the canvas
transparent, ImageMagick and gifsicle show the background entry of the
global table (white when there is none). Every opaque pixel must be equal.

Usage: check_frames_as_shown.py TOOL WORKDIR CORPUS"""
import json
import os
import shutil
import subprocess
import sys

from PIL import Image


def bmp_indices(path):
    """The indices of an uncompressed palette BMP, top row first, read as
    they are (Pillow reads a gray palette as gray levels)."""
    data = open(path, "rb").read()
    offset = int.from_bytes(data[10:14], "little")
    width = int.from_bytes(data[18:22], "little")
    height = int.from_bytes(data[22:26], "little")
    bits = int.from_bytes(data[28:30], "little")
    stride = (width * bits + 31) // 32 * 4
    indices = []
    for y in range(height - 1, -1, -1):
        row = data[offset + y * stride:offset + (y + 1) * stride]
        for x in range(width):
            bit = x * bits
            indices.append((row[bit // 8] >> (8 - bits - bit % 8)) & ((1 << bits) - 1))
    return indices


def main():
    tool, work, corpus = sys.argv[1:4]
    if not os.path.isdir(corpus):
        print(f"skipped: no corpus at {corpus} (../shared/corpus beside the repository)")
        return 0
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    passed = failed = 0

    def check(what, ok):
        nonlocal passed, failed
        print(("ok: " if ok else "FAILED: ") + what)
        passed, failed = passed + bool(ok), failed + (not ok)

    def run(*args):
        return subprocess.run([tool, *args], capture_output=True, text=True)

    def background_of(gif):
        info = json.loads(run("info", gif, "--json").stdout)
        screen = info["screen"]
        palette = Image.open(gif).getpalette() or []
        entry = screen["background"]
        return (tuple(palette[3 * entry:3 * entry + 3]) + (255,)
                if screen["colors"] and len(palette) >= 3 * entry + 3 else (255, 255, 255, 255))

    def same_as_shown(ours, theirs, background, wider=False):
        """None when each of our frames (files, in order) agrees with theirs
        by the rule above, else the first that does not and why. `wider`:
        theirs may be larger, their screen grown to frames that reach past
        it (gifsicle does so; browsers and ImageMagick clip)."""
        if len(ours) != len(theirs):
            return "another number of frames"
        for i, (mine, other) in enumerate(zip(ours, theirs)):
            a = Image.open(mine).convert("RGBA")
            b = Image.open(other).convert("RGBA")
            if wider and b.size[0] >= a.size[0] and b.size[1] >= a.size[1]:
                b = b.crop((0, 0) + a.size)
            if a.size != b.size:
                return f"frame {i}: {a.size} against {b.size}"
            shown = a.getchannel("A").point(lambda v: 255 if v == 255 else 0)
            # Where ours is opaque, theirs must be the same pixel.
            if Image.composite(b, a, shown).tobytes() != a.tobytes():
                return f"frame {i}: an opaque pixel differs"
            # Where ours is transparent, theirs is transparent or the background.
            left = Image.composite(Image.new("RGBA", a.size, background), b, shown)
            for _, color in left.getcolors(a.size[0] * a.size[1]):
                if color[3] != 0 and color != background:
                    return f"frame {i}: {color} where the canvas is transparent"
        return None

    def ours_in(folder, name="ours"):
        return [os.path.join(folder, name, n) for n in sorted(os.listdir(os.path.join(folder, name)))]

    def composed_like_imagemagick(gif, folder):
        theirs = os.path.join(folder, "im-%05d.png")
        if subprocess.run(["convert", gif, "-coalesce", theirs], capture_output=True).returncode:
            return "ImageMagick cannot read it"
        frames = sorted(n for n in os.listdir(folder) if n.startswith("im-"))
        return same_as_shown(ours_in(folder), [os.path.join(folder, n) for n in frames],
                             background_of(gif))

    # Every animation of the corpus that the tool reads whole.
    compared = unoptimized_compared = 0
    with open(os.path.join(corpus, "INDEX.tsv")) as index:
        rows = [line.rstrip("\n").split("\t") for line in index][1:]
    for row in rows:
        if not row[4].split(" ")[0].isdigit() or int(row[4].split(" ")[0]) < 2:
            continue
        gif = os.path.join(corpus, row[0])
        folder = os.path.join(work, "anim")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        if run("frames", gif, os.path.join(folder, "ours"), "--coalesce", "--quiet").returncode:
            continue  # damaged: not composed, and said so
        why = composed_like_imagemagick(gif, folder)
        if why == "ImageMagick cannot read it":
            continue
        compared += 1
        check(f"{row[0]} composed as ImageMagick composes it" + (f": {why}" if why else ""), why is None)
        # gifsicle --unoptimize writes every frame whole, as it composes it:
        # those frames, composed again, are the same pictures.
        unoptimized = os.path.join(folder, "unoptimized.gif")
        made = subprocess.run(["gifsicle", "--unoptimize", gif, "-o", unoptimized],
                              capture_output=True, text=True)
        if made.returncode != 0 or "too complex" in made.stderr:
            continue
        if run("frames", unoptimized, os.path.join(folder, "again"), "--coalesce", "--quiet").returncode:
            continue
        why = same_as_shown(ours_in(folder), ours_in(folder, "again"), background_of(gif), True)
        unoptimized_compared += 1
        check(f"{row[0]} composed as gifsicle --unoptimize composes it" +
              (f": {why}" if why else ""), why is None)
    check(f"animations compared: {compared} with ImageMagick, {unoptimized_compared} with gifsicle",
          compared >= 30 and unoptimized_compared >= 20)

    # Raw frames keep their transparent index and their place.
    animated = os.path.join(corpus, "npm-jimp-gif/package/test/images/animated.gif")
    raw = os.path.join(work, "raw")
    run("frames", animated, raw, "--format", "png", "--quiet")
    frame = Image.open(os.path.join(raw, "frame-003.png"))
    check("a raw frame's PNG carries its transparent index", frame.info.get("transparency") == 220)
    page = subprocess.run(["identify", "-format", "%X%Y", os.path.join(raw, "frame-003.png")],
                          capture_output=True, text=True).stdout
    check("a raw frame's PNG keeps its place (oFFs)", page == "+0+23")
    saved = os.path.join(work, "saved.gif")
    made = run("save", os.path.join(raw, "frame-003.png"), saved)
    described = json.loads(run("info", saved, "--json").stdout or "{}")
    frames = described.get("frames", [{}])
    check("save keeps the transparency of such a PNG", made.returncode == 0 and
          frames[0].get("transparent") is not None and
          list(Image.open(saved).convert("RGBA").getdata()) == list(frame.convert("RGBA").getdata()))
    one, every = os.path.join(work, "one.png"), os.path.join(work, "every")
    made = run("load", animated, "3", one, "--coalesce")
    run("frames", animated, every, "--coalesce", "--quiet")
    check("load --coalesce gives the frame that frames --coalesce gives", made.returncode == 0 and
          Image.open(one).tobytes() == Image.open(os.path.join(every, "frame-003.png")).tobytes())

    # make from GIF inputs: each frame as shown becomes a frame, which a
    # viewer shows as it showed the original (disposals 2 and 3 included),
    # of the part of the screen that changes: animations of small changes
    # (muybridge) and of frames of their own colors over what is there
    # (sample_big) stay within twice their size.
    for name in ("libgd/tests/gif/gif-conformance/valid/dispose_background.gif",
                 "libgd/tests/gif/gif-conformance/valid/dispose_previous.gif",
                 "npm-jimp-gif/package/test/images/animated.gif",
                 "image-gif/tests/samples/gifplayer-muybridge.gif",
                 "image-gif/tests/samples/sample_big.gif",
                 "giflib/pic/fire.gif"):
        source = os.path.join(corpus, name)
        made = os.path.join(work, "made.gif")
        result = run("make", made, source, "--quiet")
        first, second = os.path.join(work, "m1"), os.path.join(work, "m2")
        shutil.rmtree(first, ignore_errors=True)
        shutil.rmtree(second, ignore_errors=True)
        run("frames", source, first, "--coalesce", "--quiet")
        run("frames", made, second, "--coalesce", "--quiet")
        names = sorted(os.listdir(first))
        same = result.returncode == 0 and names == sorted(os.listdir(second)) and all(
            Image.open(os.path.join(first, n)).convert("RGBA").tobytes() ==
            Image.open(os.path.join(second, n)).convert("RGBA").tobytes() for n in names)
        check(f"make from {os.path.basename(name)} shows the frames it showed", same)
        if "muybridge" in name or "sample_big" in name:
            check(f"make from {os.path.basename(name)} is at most twice its size",
                  os.path.getsize(made) <= 2 * os.path.getsize(source))

    # Indices past the frame's table: the PNG's palette has as many entries
    # as they need, the missing ones black.
    oob = os.path.join(work, "oob.gif")
    with open(oob, "wb") as f:
        f.write(bytes.fromhex("47494638396104000200f00000000000ffffff2c000000000400020000080c"
                              "000b14285020008000000202003b"))
    out = os.path.join(work, "oob.png")
    made = run("load", oob, "0", out)
    bmp = os.path.join(work, "oob.bmp")
    run("load", oob, "0", bmp)
    check("a frame with indices past its table is written as PNG with the same indices",
          made.returncode == 0 and list(Image.open(out).getdata()) == bmp_indices(bmp))
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
