#!/usr/bin/env python3
"""The Python module beside Pillow and imageio, one run side by side:

  read     every frame as shown of the corpus's 20 largest animations:
           qv3gif.read, Pillow (ImageSequence, .convert("RGBA")), imageio.mimread
  write    animations of 100 RGBA frames: qv3gif.write, Pillow's save_all,
           imageio.mimwrite; seconds and bytes, and how far what each file
           shows is from the frames
  threads  every corpus file that decodes whole, from memory, on 1, 2 and 4
           threads (the best of 5 runs): qv3gif.read (each file one array),
           and qv3gif.frames (each screen let go as the next comes)

Usage: taskset -c 11-14 bench/python_bench.py [read|write|threads]...
(the package from python/ and the library of build/release unless
QV3GIF_LIBRARY says otherwise; ../shared/corpus beside the repository).
"""

import hashlib
import os
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "python"))
import qv3gif  # noqa: E402

CORPUS = REPO.parent / "shared" / "corpus"


def corpus_rows():
    rows = [line.split("\t") for line in (CORPUS / "INDEX.tsv").read_text().splitlines()[1:]]
    return [(CORPUS / r[0], int(r[3]), int(r[4].split()[0]), r[5]) for r in rows]


def largest_animations(count):
    chosen, seen = [], set()
    for path, size, frames, features in sorted(corpus_rows(), key=lambda r: -r[1]):
        if frames < 2 or "truncated" in features:
            continue
        digest = hashlib.sha1(path.read_bytes()).hexdigest()
        if digest in seen:
            continue  # the same file under two names
        try:
            qv3gif.info(path)
        except qv3gif.GifError:
            continue
        seen.add(digest)
        chosen.append(path)
        if len(chosen) == count:
            break
    return chosen


def timed(call):
    start = time.perf_counter()
    try:
        result = call()
    except Exception as error:  # a peer that cannot read a file
        return None, f"{type(error).__name__}: {error}"
    return time.perf_counter() - start, result


def pillow_read(path):
    from PIL import Image, ImageSequence

    with Image.open(path) as image:
        return [np.asarray(frame.convert("RGBA")) for frame in ImageSequence.Iterator(image)]


def imageio_read(path):
    import imageio

    return imageio.mimread(path, memtest=False)


def bench_read():
    print("## every frame as shown, the corpus's 20 largest animations\n")
    print("| file | bytes | frames | qv3gif.read s | Pillow s | imageio s | Pillow / qv3gif"
          " | imageio / qv3gif |")
    print("|---|---|---|---|---|---|---|---|")
    totals = [0.0, 0.0, 0.0]
    for path in largest_animations(20):
        path.read_bytes()  # in the page cache for all three
        ours, shown = timed(lambda: qv3gif.read(path))
        if ours is None:
            pillow, frames = timed(lambda: pillow_read(path))
            got = "fails" if pillow is None else f"{pillow:.3f} ({len(frames)} frames)"
            print(f"| {path.name} | {path.stat().st_size:,} | | refused: {shown.split(':')[0]} "
                  f"| {got} | | | |")
            continue
        pillow, pillow_frames = timed(lambda: pillow_read(path))
        imageio_s, imageio_frames = timed(lambda: imageio_read(path))
        cells = []
        for seconds, frames in ((pillow, pillow_frames), (imageio_s, imageio_frames)):
            if seconds is None:
                cells.append(("fails", "-"))
                continue
            note = "" if len(frames) == len(shown) else f" ({len(frames)} frames)"
            cells.append((f"{seconds:.3f}{note}", f"{seconds / ours:.1f}x"))
        for i, seconds in enumerate((ours, pillow, imageio_s)):
            totals[i] += seconds or 0.0
        print(f"| {path.name} | {path.stat().st_size:,} | {len(shown)} | {ours:.3f} | "
              f"{cells[0][0]} | {cells[1][0]} | {cells[0][1]} | {cells[1][1]} |")
    print(f"| all 20 | | | {totals[0]:.3f} | {totals[1]:.3f} | {totals[2]:.3f} | "
          f"{totals[1] / totals[0]:.1f}x | {totals[2] / totals[0]:.1f}x |\n")


def shown_error(data, frames):
    """The mean error of what a GIF shows from the frames, on their
    opaque pixels (0: exact), and the frames it holds."""
    shown = qv3gif.read(data)
    if len(shown) != len(frames):
        return float("nan"), len(shown)
    opaque = frames[..., 3] == 255
    return np.abs(shown.astype(int) - frames)[opaque][:, :3].mean(), len(shown)


def bench_write():
    sets = [("sample_big.gif", CORPUS / "image-gif/tests/samples/sample_big.gif"),
            ("gifplayer-muybridge.gif", CORPUS / "image-gif/tests/samples/gifplayer-muybridge.gif")]
    from PIL import Image
    import imageio

    for name, source in sets:
        frames = qv3gif.read(source)[:100]
        count, height, width = frames.shape[:3]
        colors = max(len(np.unique(f.reshape(-1, 4).view(np.uint32))) for f in frames)
        print(f"## {count} RGBA frames: the first of {name} as shown, {width} x {height}, "
              f"up to {colors:,} colors a frame, 4 hundredths each, looping\n")
        print("| writer | seconds | bytes | mean error shown | frames |")
        print("|---|---|---|---|---|")
        with tempfile.TemporaryDirectory() as work:
            out = Path(work)

            def pillow():
                images = [Image.fromarray(f, "RGBA") for f in frames]
                images[0].save(out / "pillow.gif", save_all=True, append_images=images[1:],
                               duration=40, loop=0)

            def imageio_write():
                imageio.mimwrite(out / "imageio.gif", list(frames), duration=0.04, loop=0)

            writers = [
                ("qv3gif.write", lambda: qv3gif.write(out / "qv3gif.gif", frames, delays=4),
                 "qv3gif.gif"),
                ("Pillow save_all (from RGBA images)", pillow, "pillow.gif"),
                ("imageio mimwrite", imageio_write, "imageio.gif"),
            ]
            for label, call, file in writers:
                seconds, failure = timed(call)
                if seconds is None:
                    print(f"| {label} | fails: {failure} | | | |")
                    continue
                data = (out / file).read_bytes()
                error, shown = shown_error(data, frames)
                print(f"| {label} | {seconds:.3f} | {len(data):,} | {error:.2f} | {shown} |")
        print()


def bench_threads():
    blobs = []
    for path, _size, _frames, _features in corpus_rows():
        data = path.read_bytes()
        try:
            shown = qv3gif.read(data)
        except qv3gif.GifError:
            continue
        blobs.append((shown.size // 4, data))
    blobs.sort(key=lambda b: -b[0])  # largest first: the threads end together
    pixels = sum(b[0] for b in blobs)
    data = [b[1] for b in blobs]
    print(f"## the corpus on 1, 2, 4 threads: {len(data)} files that decode whole, "
          f"{sum(map(len, data)) / 1e6:.1f} MB, {pixels / 1e6:.0f} megapixels as shown\n")
    def streamed(blob):
        for _frame in qv3gif.frames(blob):
            pass

    print("| threads | qv3gif.read s | MP/s | speed-up | of linear "
          "| frames() streamed s | MP/s | speed-up | of linear |")
    print("|---|---|---|---|---|---|---|---|---|")
    first = {}
    for threads in (1, 2, 4):
        cells = [str(threads)]
        for name, work in (("read", qv3gif.read), ("streamed", streamed)):
            best = float("inf")
            with ThreadPoolExecutor(threads) as pool:
                for _ in range(5):
                    start = time.perf_counter()
                    for _shown in pool.map(work, data):
                        pass
                    best = min(best, time.perf_counter() - start)
            first.setdefault(name, best)
            speed = first[name] / best
            cells += [f"{best:.3f}", f"{pixels / best / 1e6:.0f}", f"{speed:.2f}",
                      f"{speed / threads:.0%}"]
        print("| " + " | ".join(cells) + " |")
    print()

    # The same work in threads of one process and in processes: n workers,
    # each reading the whole corpus once.
    print("| workers | threads s | throughput | processes s | throughput |")
    print("|---|---|---|---|---|")
    _CORPUS_DATA[:] = data
    alone = {}
    for workers in (1, 2, 4):
        cells = [str(workers)]
        for kind in (ThreadPoolExecutor, ProcessPoolExecutor):
            with kind(workers) as pool:
                list(pool.map(_read_all, range(workers)))  # started and warm
                best = float("inf")
                for _ in range(3):
                    start = time.perf_counter()
                    list(pool.map(_read_all, range(workers)))
                    best = min(best, time.perf_counter() - start)
            alone.setdefault(kind, best)
            cells += [f"{best:.3f}", f"{workers * alone[kind] / best:.2f}x"]
        print("| " + " | ".join(cells) + " |")
    print()


_CORPUS_DATA: list = []


def _read_all(_index):
    for blob in _CORPUS_DATA:
        qv3gif.read(blob)


def main():
    wanted = sys.argv[1:] or ["read", "write", "threads"]
    print(f"qv3gif {qv3gif.__version__} ({qv3gif._native.path}), Python "
          f"{sys.version.split()[0]}, NumPy {np.__version__}, "
          f"CPUs {sorted(os.sched_getaffinity(0))}\n")
    for name in wanted:
        {"read": bench_read, "write": bench_write, "threads": bench_threads}[name]()


if __name__ == "__main__":
    main()
