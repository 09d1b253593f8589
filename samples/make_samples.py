#!/usr/bin/env python3
"""Writes the sample GIFs that the repository ships: samples/rings.gif, a
120 x 80 three-frame animation with a 256-color global table, and
samples/stripes-interlaced.gif, a 16-color interlaced image. Deterministic:
running it again gives the same bytes."""
import math
import os
import struct


def lzw_encode(pixels, min_code_size):
    """A plain GIF LZW code stream: clear, codes, end; cleared when full."""
    clear = 1 << min_code_size
    out = bytearray()
    acc = 0
    nbits = 0

    def put(code, width):
        nonlocal acc, nbits
        acc |= code << nbits
        nbits += width
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8

    width = min_code_size + 1
    table = {}
    next_code = clear + 2
    put(clear, width)
    current = pixels[0]
    for p in pixels[1:]:
        key = (current, p)
        if key in table:
            current = table[key]
            continue
        put(current, width)
        if next_code < 4096:
            table[key] = next_code
            next_code += 1
            if next_code > (1 << width) and width < 12:
                width += 1
        else:
            put(clear, width)
            table = {}
            next_code = clear + 2
            width = min_code_size + 1
        current = p
    put(current, width)
    put(clear + 1, width)
    if nbits:
        out.append(acc & 0xFF)
    return bytes(out)


def sub_blocks(data):
    out = bytearray()
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        out.append(len(chunk))
        out += chunk
    out.append(0)
    return bytes(out)


def image(width, height, pixels, min_code_size, interlaced=False, local_table=None):
    packed = 0x40 if interlaced else 0
    table = b""
    if local_table is not None:
        bits = max(1, (len(local_table) // 3 - 1).bit_length())
        packed |= 0x80 | (bits - 1)
        table = local_table
    rows = [pixels[y * width:(y + 1) * width] for y in range(height)]
    if interlaced:
        order = (list(range(0, height, 8)) + list(range(4, height, 8)) +
                 list(range(2, height, 4)) + list(range(1, height, 2)))
        rows = [rows[y] for y in order]
    data = [p for row in rows for p in row]
    return (struct.pack("<BHHHHB", 0x2C, 0, 0, width, height, packed) + table +
            bytes([min_code_size]) + sub_blocks(lzw_encode(data, min_code_size)))


def gif(width, height, global_table, body):
    bits = (len(global_table) // 3 - 1).bit_length()
    screen = struct.pack("<HHBBB", width, height, 0x80 | ((bits - 1) << 4) | (bits - 1), 0, 0)
    return b"GIF89a" + screen + global_table + body + b"\x3B"


def rings():
    palette = bytearray()
    for i in range(256):
        palette += bytes([(i * 5) % 256, (255 - i) % 256, (i * 3 + 64) % 256])
    body = b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"
    for frame in range(3):
        pixels = []
        for y in range(80):
            for x in range(120):
                d = math.hypot(x - 60, y - 40)
                pixels.append(int(d * 6 + frame * 40) % 256)
        body += b"\x21\xF9\x04\x04\x0A\x00\x00\x00"
        body += image(120, 80, pixels, 8)
    return gif(120, 80, bytes(palette), body)


def stripes():
    palette = bytes(c for i in range(16) for c in (i * 17, 255 - i * 17, (i * 40) % 256))
    pixels = [((x // 4) + (y // 3)) % 16 for y in range(37) for x in range(45)]
    return gif(45, 37, palette, image(45, 37, pixels, 4, interlaced=True))


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    for name, data in (("rings.gif", rings()), ("stripes-interlaced.gif", stripes())):
        with open(os.path.join(here, name), "wb") as f:
            f.write(data)
