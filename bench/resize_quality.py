#!/usr/bin/env python3
"""Animations halved (each side, rounded) by `qv3gif edit --resize`, in
linear light and in sRGB, by `gifsicle --resize` (its default method and
lanczos3) and by ImageMagick's `convert -coalesce -resize` (its default
filter), with the PSNR of their frames as shown against two reference
downscales of the source's frames as shown, the bytes and the time of
one run. The frames as shown are `qv3gif frames --coalesce` of each file
(the source and every output alike), composed over white.

References: Pillow's Lanczos (`Image.resize(..., LANCZOS)`) on the RGBA
values as stored (sRGB) and on linear light (each channel a float
image, colours weighted by alpha), and the exact mean of the covered
source pixels in linear light (float, numpy).

Usage: bench/resize_quality.py TOOL CORPUS_FOLDER NAME..."""
import glob
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image


def shown_frames(tool, gif, folder):
    os.makedirs(folder, exist_ok=True)
    subprocess.run([tool, "frames", gif, folder, "--coalesce", "--format", "png", "--quiet"],
                   check=True, capture_output=True)
    names = sorted(glob.glob(os.path.join(folder, "frame-*.png")))
    return [np.asarray(Image.open(name).convert("RGBA"), dtype=np.float64) for name in names]


def over_white(rgba):
    alpha = rgba[..., 3:4] / 255.0
    return rgba[..., :3] * alpha + 255.0 * (1 - alpha)


def to_linear(values):
    v = values / 255.0
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)


def from_linear(v):
    v = np.clip(v, 0, 1)
    return 255.0 * np.where(v <= 0.0031308, v * 12.92, 1.055 * v ** (1 / 2.4) - 0.055)


def coverage(size_from, size_to):
    """A size_to x size_from matrix: how much of each source pixel each new one covers."""
    matrix = np.zeros((size_to, size_from))
    scale = size_from / size_to
    for i in range(size_to):
        start, end = i * scale, (i + 1) * scale
        for p in range(int(start), min(size_from, math.ceil(end))):
            matrix[i, p] = max(0.0, min(end, p + 1) - max(start, p)) / scale
    return matrix


def linear_mean(rgba, width, height):
    """The exact area mean in linear light, colours weighted by alpha."""
    rows, cols = coverage(rgba.shape[0], height), coverage(rgba.shape[1], width)
    alpha = rgba[..., 3] / 255.0
    premultiplied = to_linear(rgba[..., :3]) * alpha[..., None]
    mean = np.stack([rows @ premultiplied[..., c] @ cols.T for c in range(3)], axis=2)
    mean_alpha = rows @ alpha @ cols.T
    colors = from_linear(np.divide(mean, mean_alpha[..., None], out=np.zeros_like(mean),
                                   where=mean_alpha[..., None] > 0))
    return np.concatenate([colors, 255.0 * mean_alpha[..., None]], axis=2)


def lanczos(rgba, width, height):
    image = Image.fromarray(rgba.astype(np.uint8), "RGBA")
    return np.asarray(image.resize((width, height), Image.LANCZOS), dtype=np.float64)


def linear_lanczos(rgba, width, height):
    """Lanczos on linear light, colours weighted by alpha (each channel a float image)."""
    alpha = rgba[..., 3] / 255.0
    channels = [to_linear(rgba[..., c]) * alpha for c in range(3)] + [alpha]
    small = [np.asarray(Image.fromarray(c.astype(np.float32), "F").resize((width, height),
                                                                          Image.LANCZOS))
             for c in channels]
    a = np.clip(small[3], 0, 1)
    colors = [from_linear(np.divide(c, a, out=np.zeros_like(c), where=a > 0)) for c in small[:3]]
    return np.stack(colors + [255.0 * a], axis=2)


def psnr(frames, references):
    if len(frames) != len(references):
        return float("nan")
    error = sum(np.sum((over_white(a) - over_white(b)) ** 2) for a, b in zip(frames, references))
    count = sum(a.shape[0] * a.shape[1] * 3 for a in frames)
    return float("inf") if error == 0 else 10 * math.log10(255 * 255 * count / error)


def main():
    tool, corpus, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    print("| animation | halved to | command | bytes | s | PSNR vs Lanczos, sRGB | "
          "vs Lanczos, linear | vs area mean, linear |")
    print("|---|---|---|---|---|---|---|---|")
    for name in names:
        source = glob.glob(os.path.join(corpus, "**", name), recursive=True)[0]
        with tempfile.TemporaryDirectory() as work:
            frames = shown_frames(tool, source, os.path.join(work, "source"))
            height, width = frames[0].shape[:2]
            w, h = max(1, round(width / 2)), max(1, round(height / 2))
            references = ([lanczos(f, w, h) for f in frames],
                          [linear_lanczos(f, w, h) for f in frames],
                          [linear_mean(f, w, h) for f in frames])
            out = os.path.join(work, "out.gif")
            commands = {
                "qv3gif edit --resize": [tool, "edit", source, out, "--resize", f"{w}x{h}",
                                         "--quiet"],
                "qv3gif edit --resize --resize-light srgb": [
                    tool, "edit", source, out, "--resize", f"{w}x{h}", "--resize-light", "srgb",
                    "--quiet"],
                "gifsicle --resize": ["gifsicle", "--resize", f"{w}x{h}", source, "-o", out],
                "gifsicle --resize --resize-method lanczos3": [
                    "gifsicle", "--resize", f"{w}x{h}", "--resize-method", "lanczos3", source,
                    "-o", out],
                "convert -coalesce -resize": ["convert", source, "-coalesce", "-resize",
                                              f"{w}x{h}!", out],
            }
            for label, command in commands.items():
                start = time.perf_counter()
                subprocess.run(command, check=True, capture_output=True)
                seconds = time.perf_counter() - start
                shown = shown_frames(tool, out, os.path.join(work, label.replace(" ", "_")))
                print(f"| {name} | {w} x {h} | `{label}` | {os.path.getsize(out)} | "
                      f"{seconds:.2f} | {psnr(shown, references[0]):.2f} | "
                      f"{psnr(shown, references[1]):.2f} | {psnr(shown, references[2]):.2f} |",
                      flush=True)


if __name__ == "__main__":
    main()
