"""Many GIFs at once: a function mapped over files, on a Dask cluster or a
local process pool.

    from dask.distributed import Client, LocalCluster
    with LocalCluster(n_workers=4, processes=False) as cluster, Client(cluster) as client:
        results = qv3gif.batch.convert(paths, "out", client=client)

The same call runs on a real cluster with Client("tcp://scheduler:8786"):
the workers need this package and the library, and must see the paths
and out_dir (a shared file system). Nothing here imports Dask: a client
is anything with map() and gather() as dask.distributed.Client has them.
"""

from __future__ import annotations

import concurrent.futures
import os
import struct
import zlib
from pathlib import Path
from typing import Any, Callable, Iterable, List, NamedTuple, Optional

import numpy as np

from . import GifError, frames, write


class Result(NamedTuple):
    """What became of one file: `value` is what the function returned,
    or None where it raised GifError, whose message is then `error`."""

    path: str
    value: Any
    error: Optional[str]


def png_bytes(rgba: np.ndarray) -> bytes:
    """An H x W x 4 uint8 image as a PNG file (8-bit RGBA, no filter)."""
    height, width = rgba.shape[:2]
    rows = np.zeros((height, 1 + width * 4), dtype=np.uint8)
    rows[:, 1:] = rgba.reshape(height, width * 4)

    def chunk(kind: bytes, data: bytes) -> bytes:
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(rows.tobytes(), 6)) + chunk(b"IEND", b""))


def to_png(path: str, out: str) -> List[str]:
    """Every frame of `path` as shown, as out-000.png, out-001.png, ...;
    returns the names written."""
    written = []
    for index, frame in enumerate(frames(path)):
        name = f"{out}-{index:03d}.png"
        with open(name, "wb") as file:
            file.write(png_bytes(frame.image))
        written.append(name)
    return written


def thumbnail(path: str, out: str, size: int = 128) -> str:
    """The animation of `path` made at most `size` pixels wide and high
    (nearest pixels, every frame with its delay), as out.gif."""
    shown = list(frames(path))
    height, width = shown[0].image.shape[:2] if shown else (0, 0)
    scale = max(width, height) / size if max(width, height) > size else 1.0
    rows = np.minimum((np.arange(max(1, round(height / scale))) * scale).astype(int), height - 1)
    cols = np.minimum((np.arange(max(1, round(width / scale))) * scale).astype(int), width - 1)
    small = [f.image[rows][:, cols] for f in shown]
    name = out + ".gif"
    write(name, small, delays=[f.delay for f in shown])
    return name


def _run(fn: Callable[[str, str], Any], path: str, out: str) -> Result:
    try:
        return Result(path, fn(path, out), None)
    except GifError as error:
        return Result(path, None, str(error))


def _outputs(paths: List[str], out_dir: str) -> List[str]:
    # One base name per file, its stem; files of one stem in different
    # folders are told apart by a number.
    seen: dict = {}
    bases = []
    for path in paths:
        stem = Path(path).stem
        count = seen.get(stem, 0)
        seen[stem] = count + 1
        bases.append(os.path.join(out_dir, stem if count == 0 else f"{stem}-{count}"))
    return bases


def convert(paths: Iterable[Any], out_dir: Any, fn: Callable[[str, str], Any] = to_png,
            client: Any = None, workers: Optional[int] = None) -> List[Result]:
    """Maps fn(path, out) over the files, `out` a base name in out_dir for
    what it writes (the file's stem); returns a Result for each file, in
    order. A file that fails with GifError gets its message in the Result
    and the others go on; any other exception ends the call. With a
    dask.distributed client the work runs on its cluster; else on a local
    pool of `workers` processes (all the processors when None). fn must be
    a module-level function, or something else that pickles."""
    paths = [os.fspath(p) for p in paths]
    out_dir = os.fspath(out_dir)
    os.makedirs(out_dir, exist_ok=True)
    bases = _outputs(paths, out_dir)
    if not paths:
        return []
    if client is not None:
        futures = client.map(_run, [fn] * len(paths), paths, bases, pure=False)
        return list(client.gather(futures))
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(_run, [fn] * len(paths), paths, bases))
