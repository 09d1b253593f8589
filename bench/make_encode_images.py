#!/usr/bin/env python3
"""Writes the encoder's benchmark images, made from photographs that nobody
drew for this encoder (Debian's python3-skimage test images, unpacked by
fetch_photos.sh), as one-frame 8-bit GIF files:

  retina-dithered.gif    1411 x 1411, quantised to 256 colors, Floyd-Steinberg
  retina-plain.gif       the same photograph quantised without dithering
  hubble-dithered.gif    1000 x 872, a dark sky, dithered
  astronaut-1024.gif     512 x 512 scaled to 1024 x 1024, dithered
  pixel-art-8x.gif       a photograph as 128 x 96 pixels of 16 colors, scaled 8x
  screen-2048.gif        2048 x 1536, a drawn desktop with a background of index 0
  shot-calendar.gif      764 x 863, a screenshot of a desktop's calendar, quantised
                         to 256 colors without dithering
  shot-tool.gif          841 x 631, a screenshot of a dialog, in its own palette
  noise-768.gif          768 x 768, every index equally likely
  pixel-noise-8x.gif     a photograph as 128 x 96 pixels of 32 colors, scaled 8x,
                         then one pixel in 40 set to another of the 32
  coffee-16.gif          a photograph at 16 colors, dithered (loaded as a 4-bit DIB)
  coffee-32.gif          the same at 32 colors
  coffee-64.gif          the same at 64 colors
  chelsea-2.gif          a photograph in black and white, dithered (a 1-bit DIB)
  horse-4x.gif           a black and white silhouette scaled 4x, 1312 x 1600
  page-4x.gif            a scanned page of text, black and white, scaled 4x

The quantiser's palette order is kept as it leaves it, index 0 included.
Usage: make_encode_images.py PHOTOS OUTDIR (needs Pillow)."""
import os
import random
import sys

from PIL import Image, ImageDraw


def save(image, folder, name):
    # No palette optimisation: the indices stay as the quantiser chose them.
    image.save(os.path.join(folder, name), optimize=False)


def quantised(image, dither):
    # The quantiser picks the palette; the dithered image maps the photograph
    # onto that palette with error diffusion.
    plain = image.convert("RGB").quantize(256, method=Image.Quantize.MEDIANCUT,
                                          dither=Image.Dither.NONE)
    if not dither:
        return plain
    return image.convert("RGB").quantize(palette=plain, dither=Image.Dither.FLOYDSTEINBERG)


def screen(width, height):
    rng = random.Random(7)
    image = Image.new("P", (width, height), 0)
    palette = [32, 48, 64] + [rng.randrange(256) for _ in range(3 * 255)]
    image.putpalette(palette)
    draw = ImageDraw.Draw(image)
    for window in range(14):
        x = rng.randrange(width - 500)
        y = rng.randrange(height - 400)
        w, h = 300 + rng.randrange(200), 200 + rng.randrange(200)
        draw.rectangle([x, y, x + w, y + h], fill=1 + window % 6, outline=7)
        draw.rectangle([x, y, x + w, y + 22], fill=8 + window % 3)
        draw.text((x + 6, y + 5), "Window %d - Qv3 viewer" % window, fill=11)
        for line in range(3, h // 14):
            text = " ".join(rng.choice(["file", "edit", "gif", "frame", "palette",
                                        "0x%04x" % rng.randrange(65536)])
                            for _ in range(1 + rng.randrange(6)))
            draw.text((x + 8, y + 14 * line), text, fill=12 + rng.randrange(4))
    for icon in range(40):
        x, y = 20 + (icon % 4) * 70, 20 + (icon // 4) * 80
        draw.ellipse([x, y, x + 40, y + 40], fill=16 + icon % 20, outline=7)
    draw.rectangle([0, height - 40, width, height], fill=9)
    return image


def main():
    photos, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    retina = Image.open(os.path.join(photos, "retina.jpg"))
    save(quantised(retina, True), folder, "retina-dithered.gif")
    save(quantised(retina, False), folder, "retina-plain.gif")
    hubble = Image.open(os.path.join(photos, "hubble_deep_field.jpg"))
    save(quantised(hubble, True), folder, "hubble-dithered.gif")
    astronaut = Image.open(os.path.join(photos, "astronaut.png")).resize(
        (1024, 1024), Image.Resampling.LANCZOS)
    save(quantised(astronaut, True), folder, "astronaut-1024.gif")
    small = Image.open(os.path.join(photos, "chelsea.png")).convert("RGB").resize(
        (128, 96), Image.Resampling.BOX)
    art = small.quantize(16, dither=Image.Dither.NONE).resize((1024, 768), Image.Resampling.NEAREST)
    save(art, folder, "pixel-art-8x.gif")
    save(screen(2048, 1536), folder, "screen-2048.gif")
    # Screenshots that a desktop's documentation ships (gnome-user-docs).
    calendar = Image.open(os.path.join(photos, "shell-appts.png")).convert("RGB")
    save(calendar.quantize(256, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE), folder,
         "shot-calendar.gif")
    save(Image.open(os.path.join(photos, "screenshot-tool.png")), folder, "shot-tool.gif")
    rng = random.Random(11)
    noise = Image.frombytes("P", (768, 768), bytes(rng.randrange(256) for _ in range(768 * 768)))
    noise.putpalette([i // 3 for i in range(768)])
    save(noise, folder, "noise-768.gif")
    tiny = Image.open(os.path.join(photos, "astronaut.png")).convert("RGB").resize(
        (128, 96), Image.Resampling.BOX)
    pixel_art = tiny.quantize(32, dither=Image.Dither.NONE).resize((1024, 768),
                                                                  Image.Resampling.NEAREST)
    speckled = bytearray(pixel_art.tobytes())
    rng = random.Random(13)
    for i in range(0, len(speckled), 40):
        speckled[i + rng.randrange(40) if i + 40 <= len(speckled) else i] = rng.randrange(32)
    speckle = Image.frombytes("P", pixel_art.size, bytes(speckled))
    speckle.putpalette(pixel_art.getpalette())
    save(speckle, folder, "pixel-noise-8x.gif")
    coffee = Image.open(os.path.join(photos, "coffee.png")).convert("RGB")
    for colors in (16, 32, 64):
        plain = coffee.quantize(colors, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE)
        # The quantiser's table has 256 entries, black past the first
        # `colors`: they are made copies of entry 0, which the ditherer
        # then never picks over it, so that every index is in the table.
        table = plain.getpalette()[:3 * colors]
        plain.putpalette(table + table[:3] * (256 - colors))
        image = coffee.quantize(palette=plain, dither=Image.Dither.FLOYDSTEINBERG)
        image.putpalette(table)  # a table of `colors` entries
        save(image, folder, "coffee-%d.gif" % colors)
    chelsea = Image.open(os.path.join(photos, "chelsea.png")).convert("L").resize(
        (902, 600), Image.Resampling.LANCZOS)
    bits = bytes(1 if v else 0 for v in chelsea.convert("1").getdata())
    black_white = Image.frombytes("P", chelsea.size, bits)
    black_white.putpalette([0, 0, 0, 255, 255, 255])  # a table of 2 entries
    save(black_white, folder, "chelsea-2.gif")
    # Black and white with long runs, as scans and line art have them.
    for name, source in (("horse-4x.gif", "horse.png"), ("page-4x.gif", "page.png")):
        gray = Image.open(os.path.join(photos, source)).convert("L")
        bits = bytes(1 if v >= 128 else 0 for v in gray.getdata())
        image = Image.frombytes("P", gray.size, bits)
        image.putpalette([0, 0, 0, 255, 255, 255])
        save(image.resize((gray.width * 4, gray.height * 4), Image.Resampling.NEAREST), folder,
             name)


if __name__ == "__main__":
    main()
