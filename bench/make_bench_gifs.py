#!/usr/bin/env python3
"""Writes the benchmark GIFs into the folder given (default: bench-data):

  photo-1024.gif        1024 x 1024, 8 bits, a smooth picture with grain
  flat-4096.gif         4096 x 4096, 8 bits, large areas of one color, like a screen capture
  anim-100.gif          100 frames of 320 x 240, 8 bits, a moving picture
  interlaced-1024.gif   1024 x 768, 8 bits, interlaced

Deterministic: the same bytes on every run. Files that already exist are kept."""
import math
import os
import struct
import sys


class Lcg:
    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF

    def next(self):
        self.state = (self.state * 1664525 + 1013904223) & 0xFFFFFFFF
        return self.state >> 16


def lzw_encode(pixels, min_code_size=8):
    clear = 1 << min_code_size
    out = bytearray()
    acc = 0
    nbits = 0
    width = min_code_size + 1
    table = {}
    next_code = clear + 2
    acc |= clear << nbits
    nbits += width
    current = pixels[0]
    for p in pixels[1:]:
        key = (current << 8) | p
        code = table.get(key)
        if code is not None:
            current = code
            continue
        acc |= current << nbits
        nbits += width
        if next_code < 4096:
            table[key] = next_code
            next_code += 1
            if next_code > (1 << width) and width < 12:
                width += 1
        else:
            acc |= clear << nbits
            nbits += width
            table = {}
            next_code = clear + 2
            width = min_code_size + 1
        current = p
        if nbits >= 64:
            out += (acc & 0xFFFFFFFFFFFF).to_bytes(6, "little")
            acc >>= 48
            nbits -= 48
    acc |= current << nbits
    nbits += width
    acc |= (clear + 1) << nbits
    nbits += width
    out += acc.to_bytes((nbits + 7) // 8, "little")
    return bytes(out)


def sub_blocks(data):
    parts = []
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        parts.append(bytes([len(chunk)]) + chunk)
    return b"".join(parts) + b"\x00"


def image_block(width, height, pixels, interlaced=False):
    if interlaced:
        rows = [pixels[y * width:(y + 1) * width] for y in range(height)]
        order = (list(range(0, height, 8)) + list(range(4, height, 8)) +
                 list(range(2, height, 4)) + list(range(1, height, 2)))
        pixels = [p for y in order for p in rows[y]]
    packed = 0x40 if interlaced else 0
    return (struct.pack("<BHHHHB", 0x2C, 0, 0, width, height, packed) + b"\x08" +
            sub_blocks(lzw_encode(pixels)))


def palette():
    return bytes(c for i in range(256) for c in ((i * 7) % 256, (i * 3 + 40) % 256, 255 - i))


def gif(width, height, body):
    return (b"GIF89a" + struct.pack("<HHBBB", width, height, 0xF7, 0, 0) + palette() + body +
            b"\x3B")


def photo_pixels(width, height, seed, phase=0.0):
    """A smooth field of 256 levels with grain, as a dithered photograph has."""
    rng = Lcg(seed)
    pixels = bytearray(width * height)
    for y in range(height):
        fy = y / height
        row = y * width
        for x in range(width):
            fx = x / width
            v = (128 + 60 * math.sin(6.0 * fx + phase) * math.cos(4.0 * fy - phase) +
                 40 * math.sin(17.0 * (fx + fy) + 2 * phase))
            v += (rng.next() % 24) - 12
            pixels[row + x] = int(v) & 0xFF
    return pixels


def flat_pixels(width, height):
    """Rectangles of one color with a few lines of 'text', like a desktop."""
    pixels = bytearray(width * height)
    rng = Lcg(7)
    rects = []
    for _ in range(60):
        x0 = rng.next() % width
        y0 = rng.next() % height
        rects.append((x0, y0, x0 + 200 + rng.next() % 1200, y0 + 100 + rng.next() % 900,
                      rng.next() % 256))
    for y in range(height):
        row = bytearray([16]) * width
        for x0, y0, x1, y1, color in rects:
            if y0 <= y < y1:
                x1 = min(x1, width)
                row[x0:x1] = bytes([color]) * (x1 - x0)
        if y % 24 < 10 and (y // 24) % 7 == 3:
            for x in range(64, width - 64, 9):
                if (x * 31 + y) % 5 < 3:
                    row[x:x + 5] = b"\x00\x00\xff\x00\x00"
        pixels[y * width:(y + 1) * width] = row
    return pixels


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "bench-data"
    os.makedirs(folder, exist_ok=True)

    def write(name, make):
        path = os.path.join(folder, name)
        if os.path.exists(path):
            return
        data = make()
        with open(path + ".part", "wb") as f:
            f.write(data)
        os.replace(path + ".part", path)

    write("photo-1024.gif", lambda: gif(1024, 1024, image_block(1024, 1024, photo_pixels(1024, 1024, 1))))
    write("flat-4096.gif", lambda: gif(4096, 4096, image_block(4096, 4096, flat_pixels(4096, 4096))))
    write("interlaced-1024.gif",
          lambda: gif(1024, 768, image_block(1024, 768, photo_pixels(1024, 768, 3), interlaced=True)))

    def animation():
        body = b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"
        for frame in range(100):
            body += b"\x21\xF9\x04\x04\x04\x00\x00\x00"
            body += image_block(320, 240, photo_pixels(320, 240, 100 + frame, frame * 0.06))
        return gif(320, 240, body)

    write("anim-100.gif", animation)


if __name__ == "__main__":
    main()
