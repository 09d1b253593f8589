#!/usr/bin/env python3
"""PNG and BMP files in and out of `qv3gif`, against Pillow and ImageMagick
(Debian's python3-pil and imagemagick): frames written as indexed PNG files
with the GIF's indices and colors, PNG files of every kind and the BMP files
that other tools write saved as GIF files, exactly or refused with a reason.

Usage: check_image_files.py TOOL WORKDIR SOURCE_DIR"""
import math
import os
import shutil
import struct
import subprocess
import sys
import zlib

from PIL import Image


def raw_png(path, width, height, depth, color_type, rows, declared=None):
    """A PNG file written byte by byte: 16-bit samples (which Pillow does not
    write for every kind), or an IHDR that declares more than the data holds."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    w, h = declared or (width, height)
    ihdr = struct.pack(">IIBBBBB", w, h, depth, color_type, 0, 0, 0)
    data = b"".join(b"\0" + row for row in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(data))
                + chunk(b"IEND", b""))


def main():
    tool, work, source = sys.argv[1:4]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    rings = os.path.join(source, "samples", "rings.gif")
    passed = failed = 0

    def check(what, ok):
        nonlocal passed, failed
        print(("ok: " if ok else "FAILED: ") + what)
        passed, failed = passed + bool(ok), failed + (not ok)

    def tool_run(*args):
        return subprocess.run([tool, *args], capture_output=True, text=True)

    def gif_rgb(path):
        out = os.path.join(work, "decoded.png")
        tool_run("load", path, "0", out, "--quiet")
        image = Image.open(out)
        return image.convert("RGB"), image

    # Frames out as indexed PNG files: the BMP's indices and colors.
    tool_run("load", rings, "1", os.path.join(work, "frame.png"))
    tool_run("load", rings, "1", os.path.join(work, "frame.bmp"))
    png, bmp = Image.open(os.path.join(work, "frame.png")), Image.open(os.path.join(work, "frame.bmp"))
    check("load writes an indexed PNG", png.mode == "P")
    check("the same indices as the BMP", list(png.getdata()) == list(bmp.getdata()))
    check("the same colors as the BMP", png.getpalette()[:768] == bmp.getpalette()[:768])
    run = tool_run("frames", rings, os.path.join(work, "frames"), "--format", "png", "--quiet")
    check("frames --format png", run.returncode == 0 and sorted(os.listdir(os.path.join(work, "frames"))) ==
          ["frame-000.png", "frame-001.png", "frame-002.png"])
    run = tool_run("load", rings, "0", os.path.join(work, "frame.jpg"))
    check("another extension is a usage error", run.returncode == 2 and ".png or .bmp" in run.stderr)

    # PNG files in.
    def saved(name, image, *extra):
        path = os.path.join(work, name + ".png")
        image.save(path)
        gif = os.path.join(work, name + ".gif")
        return tool_run("save", path, gif, *extra), gif

    palette = Image.new("P", (17, 9))
    palette.putpalette([c for i in range(16) for c in (i * 16, 255 - i * 16, i * 7)])
    palette.putdata([(x * 3 + y) % 16 for y in range(9) for x in range(17)])
    run, gif = saved("palette", palette)
    rgb, decoded = gif_rgb(gif)
    check("a palette PNG keeps its indices", run.returncode == 0 and list(decoded.getdata()) == list(palette.getdata()))
    rgbImage = palette.convert("RGB")
    run, gif = saved("rgb", rgbImage)
    rgb, _ = gif_rgb(gif)
    check("an RGB PNG of 16 colors keeps its colors", run.returncode == 0 and list(rgb.getdata()) == list(rgbImage.getdata()))
    gray = Image.new("L", (5, 5))
    gray.putdata([i * 10 for i in range(25)])
    run, gif = saved("gray", gray)
    rgb, _ = gif_rgb(gif)
    check("a gray PNG keeps its levels", run.returncode == 0 and list(rgb.getdata()) == list(gray.convert("RGB").getdata()))
    alpha = Image.new("RGBA", (6, 4), (200, 10, 10, 255))
    alpha.putpixel((2, 1), (0, 0, 0, 0))
    alpha.putpixel((3, 1), (5, 5, 5, 0))
    run, gif = saved("alpha", alpha)
    info = tool_run("info", gif, "--json").stdout
    check("pixels of alpha 0 become one transparent entry", run.returncode == 0 and '"transparent":1' in info)
    partial = Image.new("RGBA", (4, 1))
    partial.putdata([(10, 20, 30, 128), (40, 50, 60, 127), (70, 80, 90, 255), (1, 2, 3, 0)])
    run, gif = saved("partial", partial)
    shown = list(Image.open(gif).convert("RGBA").getdata()) if run.returncode == 0 else []
    check("partial alpha: below half transparent, the rest opaque, said on stderr",
          run.returncode == 0 and "partly transparent" in run.stderr and len(shown) == 4 and
          shown[0] == (10, 20, 30, 255) and shown[1][3] == 0 and shown[2] == (70, 80, 90, 255)
          and shown[3][3] == 0)
    run, gif = saved("threshold", partial, "--alpha-threshold", "200")
    shown = list(Image.open(gif).convert("RGBA").getdata()) if run.returncode == 0 else []
    check("--alpha-threshold moves the line", len(shown) == 4 and shown[0][3] == 0)

    def psnr(a, b):
        error = sum((x - y) ** 2 for p, q in zip(a.getdata(), b.getdata()) for x, y in zip(p, q))
        return 99 if error == 0 else 10 * math.log10(255 * 255 * 3 * a.size[0] * a.size[1] / error)
    many = Image.new("RGB", (40, 40))
    many.putdata([(i % 256, i // 256, 7) for i in range(1600)])
    for extra, least in (((), 30), (("--dither", "none"), 30), (("--colors", "16"), 20)):
        run, gif = saved("many", many, *extra)
        ok = run.returncode == 0 and "more than" in run.stderr and "reduced to" in run.stderr
        quality = psnr(many, Image.open(gif).convert("RGB")) if ok else 0
        entries = len(Image.open(gif).getpalette() or []) // 3 if ok else 0
        check(f"1600 colors reduced {' '.join(extra) or 'by default'}: {quality:.1f} dB, "
              f"{entries} entries", ok and quality >= least and
              entries <= int(extra[1]) if extra and extra[0] == "--colors" else ok and quality >= least)
    # 16-bit samples read exactly: a color is its 16-bit value, and alpha
    # other than 0 and 0xFFFF is partial.
    def saved_raw(name, *png_args):
        path = os.path.join(work, name + ".png")
        raw_png(path, *png_args)
        gif = os.path.join(work, name + ".gif")
        return tool_run("save", path, gif), gif
    run, gif = saved_raw("gray16", 2, 1, 16, 0, [struct.pack(">HH", 0x1200, 0x1234)])
    indices = list(Image.open(gif).getdata()) if run.returncode == 0 else None
    check("two 16-bit gray levels stay two entries", indices == [0, 1])
    for alpha, transparent in ((0x00FF, True), (0xFF00, False)):
        run, gif = saved_raw("rgba16-%04x" % alpha, 1, 1, 16, 6, [struct.pack(">HHHH", 1, 2, 3, alpha)])
        shown = list(Image.open(gif).convert("RGBA").getdata()) if run.returncode == 0 else [(0, 0, 0, 9)]
        check("16-bit alpha %04X is partial: %s" % (alpha, "transparent" if transparent else "opaque"),
              run.returncode == 0 and "partly transparent" in run.stderr and
              (shown[0][3] == 0) == transparent)
    run, gif = saved_raw("colors16", 300, 1, 16, 2,
                         [b"".join(struct.pack(">HHH", 0x4000 + i, 0x4000, 0x4000) for i in range(300))])
    check("300 16-bit colors are more than 256: reduced",
          run.returncode == 0 and "more than 256 colors" in run.stderr)
    # Memory goes by the data, not by what the header declares (the peak
    # resident size of the run; the sanitizers' own shadow memory is not
    # resident).
    declared = os.path.join(work, "declared.png")
    raw_png(declared, 1, 1, 8, 6, [b"\1\2\3\xff"], (13000, 13000))
    child = subprocess.Popen([tool, "save", declared, os.path.join(work, "declared.gif")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    stderr = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    check("a PNG that declares 13000x13000 and holds one row: refused with a reason in 100 MB",
          os.waitstatus_to_exitcode(status) == 1 and "cannot read" in stderr
          and usage.ru_maxrss < 100 * 1024 and not os.path.exists(os.path.join(work, "declared.gif")))
    # JPEG and WebP files that Pillow makes of our own pixels (through the
    # same libjpeg-turbo and libwebp): each saved as the very GIF that
    # Pillow's decoding of it, saved as a PNG, gives. A cut or damaged one,
    # a declared size past the limit and other kinds are refused with a
    # reason, and nothing is written.
    photo = Image.new("RGB", (48, 32))
    photo.putdata([(x * 5, y * 8, (x * y) % 256) for y in range(32) for x in range(48)])
    few = palette.convert("RGB")

    def photo_saved(name, image, **options):
        path = os.path.join(work, name)
        image.save(path, **options)
        gif = os.path.join(work, name + ".gif")
        return path, tool_run("save", path, gif, "--quiet"), gif
    for name, image, options in (
            ("photo.jpg", photo, {"quality": 95}),
            ("photo-progressive.jpg", photo, {"quality": 90, "progressive": True}),
            ("gray.jpg", photo.convert("L"), {"quality": 90}),
            ("cmyk.jpg", photo.convert("CMYK"), {"quality": 95}),
            ("photo.webp", photo, {"quality": 90}),
            ("lossless.webp", photo, {"lossless": True}),
            ("few.webp", few, {"lossless": True})):
        path, run, gif = photo_saved(name, image, **options)
        decoded = os.path.join(work, name + ".png")
        Image.open(path).convert("RGB").save(decoded)
        tool_run("save", decoded, decoded + ".gif", "--quiet")
        same = run.returncode == 0 and list(Image.open(gif).convert("RGB").getdata()) == \
            list(Image.open(decoded + ".gif").convert("RGB").getdata())
        check(f"{name} saved as Pillow's decoding of it is", same)
    # A photo's Exif orientation is applied, as viewers apply it: each of the
    # eight gives the GIF of what Pillow's exif_transpose makes upright.
    from PIL import ImageOps
    for orientation in range(1, 9):
        exif = Image.Exif()
        exif[0x0112] = orientation
        name = "oriented-%d.jpg" % orientation
        path, run, gif = photo_saved(name, photo, quality=95, exif=exif.tobytes())
        upright = os.path.join(work, name + ".png")
        ImageOps.exif_transpose(Image.open(path)).convert("RGB").save(upright)
        tool_run("save", upright, upright + ".gif", "--quiet")
        ours = Image.open(gif).convert("RGB") if run.returncode == 0 else None
        theirs = Image.open(upright + ".gif").convert("RGB")
        check("Exif orientation %d made upright, %s" % (orientation, ours.size if ours else None),
              ours is not None and ours.size == theirs.size and
              list(ours.getdata()) == list(theirs.getdata()))
    path, run, gif = photo_saved("photo.tif", photo)
    check("a TIFF file is named", run.returncode == 1 and "it is a TIFF file" in run.stderr)
    path, run, gif = photo_saved("few-exact.webp", few, lossless=True)
    check("a lossless WebP of 16 colors keeps them exactly", run.returncode == 0 and
          list(Image.open(gif).convert("RGB").getdata()) == list(few.getdata()))
    clear = Image.new("RGBA", (6, 4), (200, 10, 10, 255))
    clear.putpixel((2, 1), (0, 0, 0, 0))
    _, run, gif = photo_saved("alpha.webp", clear, lossless=True)
    shown = list(Image.open(gif).convert("RGBA").getdata()) if run.returncode == 0 else []
    check("a WebP's pixels of alpha 0 are transparent",
          len(shown) == 24 and shown[8][3] == 0 and shown[0] == (200, 10, 10, 255))
    with open(os.path.join(work, "photo.jpg"), "rb") as f:
        jpeg = f.read()
    with open(os.path.join(work, "photo.webp"), "rb") as f:
        webp = f.read()
    run = subprocess.run([tool, "save", "-", os.path.join(work, "stdin.gif"), "--quiet"],
                         input=jpeg, capture_output=True)
    check("a JPEG on standard input", run.returncode == 0 and
          psnr(Image.open(os.path.join(work, "photo.jpg")).convert("RGB"),
               Image.open(os.path.join(work, "stdin.gif")).convert("RGB")) >= 30)
    made = os.path.join(work, "photos.gif")
    run = subprocess.run([tool, "make", made, os.path.join(work, "photo.webp"), "-", "--quiet"],
                         input=jpeg, capture_output=True)
    frames = os.path.join(work, "photo-frames")
    tool_run("frames", made, frames, "--coalesce", "--quiet")
    check("make takes a WebP and a JPEG on standard input", run.returncode == 0 and
          psnr(Image.open(os.path.join(work, "photo.jpg")).convert("RGB"),
               Image.open(os.path.join(frames, "frame-001.png")).convert("RGB")) >= 30)
    # The SOF's height and width (after FF C0 or C2, the length and the
    # precision) made 60000 x 60000, and a lossy WebP's key frame 16383 x 16383.
    sof = max(jpeg.find(b"\xff\xc0"), jpeg.find(b"\xff\xc2"))
    huge_jpeg = jpeg[:sof + 5] + struct.pack(">HH", 60000, 60000) + jpeg[sof + 9:]
    key = webp.find(b"\x9d\x01\x2a")
    huge_webp = webp[:key + 3] + struct.pack("<HH", 16383, 16383) + webp[key + 7:]
    for name, data, said in (
            ("huge.jpg", huge_jpeg, "more than the limit"),
            ("huge.webp", huge_webp, "more than the limit"),
            ("cut.jpg", jpeg[:len(jpeg) // 2], "cut short"),
            ("cut.webp", webp[:len(webp) // 2], "cut short"),
            ("damaged.jpg", jpeg[:sof] + b"\xff\xd9" + jpeg[sof:], "JPEG data cannot be read"),
            ("header.jpg", jpeg[:sof + 4], "cut short"),
            ("notes.txt", b"a text file\n", "it is a text file"),
            ("photo.heic", b"\0\0\0\x18ftypheic\0\0\0\0mif1heic", "it is a HEIF (HEIC) file"),
            ("photo.avif", b"\0\0\0\x1cftypavif\0\0\0\0avifmif1miaf", "it is an AVIF file")):
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(data)
        target = os.path.join(work, "refused.gif")
        child = subprocess.Popen([tool, "save", path, target, "--max-pixels", "100000000"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        stderr = child.stderr.read()
        _, status, usage = os.wait4(child.pid, 0)
        check(f"{name} refused: {stderr.strip()}", os.waitstatus_to_exitcode(status) == 1 and
              said in stderr and usage.ru_maxrss < 100 * 1024 and not os.path.exists(target))
    # An animated WebP's frames as shown: the second, which changes the left
    # half only, is stored as that part and drawn over the first.
    first = Image.new("RGB", (8, 4), (255, 0, 0))
    second = first.copy()
    second.paste((0, 0, 255), (0, 0, 4, 4))
    animated = os.path.join(work, "animated.webp")
    first.save(animated, save_all=True, append_images=[second], duration=100, lossless=True)
    for frame, expected in (("0", [(255, 0, 0)] * 8), ("1", [(0, 0, 255)] * 4 + [(255, 0, 0)] * 4)):
        gif = os.path.join(work, "animated-" + frame + ".gif")
        run = tool_run("save", animated, gif, "--frame", frame)
        row = list(Image.open(gif).convert("RGB").getdata())[:8] if run.returncode == 0 else []
        check("an animated WebP's frame " + frame + " as shown", row == expected)
    run = tool_run("save", animated, os.path.join(work, "animated-2.gif"), "--frame", "2")
    check("an animated WebP has no frame 2", run.returncode == 1 and "its frames are 0 to 1" in run.stderr)
    # A GIF's frame as a viewer shows it: the frame that frames --coalesce
    # writes.
    shown_frames = os.path.join(work, "rings-shown")
    tool_run("frames", rings, shown_frames, "--coalesce", "--quiet")
    for frame in ("0", "2"):
        gif = os.path.join(work, "rings-" + frame + ".gif")
        run = tool_run("save", rings, gif, *(("--frame", frame) if frame != "0" else ()))
        expected = Image.open(os.path.join(shown_frames, "frame-00" + frame + ".png")).convert("RGBA")
        check("save a GIF's frame " + frame + " as shown", run.returncode == 0 and
              list(Image.open(gif).convert("RGBA").getdata()) == list(expected.getdata()))
    # BMP files as ImageMagick and Pillow write them: each saved as a GIF
    # with the colors of the frame it was made from.
    reference = os.path.join(work, "frame.png")
    colors = Image.open(reference).convert("RGB")
    # What each is: ImageMagick's options, and the format that prefixes the
    # output name ("" for the default).
    made = {
        "convert x.png x.bmp": ([], ""),
        "-type Palette BMP3: (RLE8)": (["-type", "Palette", "-compress", "RLE"], "BMP3:"),
        "BMP: (V5)": ([], "BMP:"),
        "24 bits, BMP3:": (["-type", "TrueColor"], "BMP3:"),
        "24 bits, the 12-byte core header": (["-type", "TrueColor"], "BMP2:"),
        "16 bits, bit fields": (["-type", "TrueColor", "-define", "bmp:subtype=RGB565"], "BMP:"),
    }
    for what, (options, prefix) in made.items():
        target = os.path.join(work, "im.bmp")
        subprocess.run(["convert", reference, *options, prefix + target], check=True)
        gif = os.path.join(work, "im.gif")
        run = tool_run("save", target, gif)
        if what.startswith("16 bits"):
            expected = Image.open(target).convert("RGB")
        else:
            expected = colors
        rgb, _ = gif_rgb(gif) if run.returncode == 0 else (None, None)
        check("BMP " + what, run.returncode == 0 and list(rgb.getdata()) == list(expected.getdata()))
    for mode in ("1", "L", "P", "RGB"):
        image = Image.open(reference).convert(mode)
        target = os.path.join(work, "pillow.bmp")
        image.save(target)
        run = tool_run("save", target, os.path.join(work, "pillow.gif"))
        rgb, _ = gif_rgb(os.path.join(work, "pillow.gif")) if run.returncode == 0 else (None, None)
        check("BMP written by Pillow, mode " + mode,
              run.returncode == 0 and list(rgb.getdata()) == list(image.convert("RGB").getdata()))
    # Animations that gifsicle made: described as gifsicle describes them,
    # and an append that would change their look refused.
    if shutil.which("gifsicle"):
        made = os.path.join(work, "gifsicle.gif")
        subprocess.run(["gifsicle", "--loopcount=7", "--delay=4", "--disposal=background",
                        rings, "-o", made], check=True)
        listing = subprocess.run(["gifsicle", "--info", made], capture_output=True, text=True).stdout
        described = tool_run("info", made, "--json").stdout
        check("gifsicle's animation described", '"loop":7' in described and
              described.count('"disposal":2') == 3 and "3 images" in listing)
        before = open(made, "rb").read()
        run = tool_run("append", os.path.join(work, "frame.bmp"), made, "--delay", "4", "--rebuild")
        check("a rebuild that would change gifsicle's disposal and loop count is refused",
              run.returncode == 1 and "loop count 7" in run.stderr and "disposal" in run.stderr
              and open(made, "rb").read() == before)
        run = tool_run("append", os.path.join(work, "frame.bmp"), made, "--at", "5,6")
        listing = subprocess.run(["gifsicle", "--info", made], capture_output=True, text=True).stdout
        check("an append keeps gifsicle's loop count and disposals, the new frame at its place",
              run.returncode == 0 and "4 images" in listing and "loop count 7" in listing and
              listing.count("disposal background") == 3 and "at 5,6" in listing)
    else:
        check("gifsicle is installed", False)
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
