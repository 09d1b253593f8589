"""What the tests share: the corpus beside the repository, and the tool
built with the library under test, as the oracle for pixels and indices."""

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import qv3gif
from qv3gif import _native

REPO = Path(__file__).resolve().parents[2]
CORPUS = Path(os.environ.get("QV3GIF_CORPUS", REPO.parent / "shared" / "corpus"))


def corpus(name: str) -> Path:
    path = CORPUS / name
    if not path.is_file():
        pytest.skip(f"corpus file not found: {path} (the corpus sits at ../shared/corpus)")
    return path


def _tool() -> Path:
    given = os.environ.get("QV3GIF_TOOL")
    if given:
        return Path(given)
    return Path(_native.path).resolve().parent.parent / "bin" / "qv3gif"


@pytest.fixture(scope="session")
def tool():
    """Runs the qv3gif tool of the library's build tree."""
    path = _tool()
    if not path.is_file():
        pytest.skip(f"the qv3gif tool is not at {path} (set QV3GIF_TOOL)")

    def run(*args, check=True):
        return subprocess.run([str(path), *map(str, args)], capture_output=True, text=True,
                              check=check)

    return run


def read_png(path: Path, rgba: bool = False) -> np.ndarray:
    """A PNG's pixels: as stored (indices of an indexed one), or as RGBA."""
    from PIL import Image

    with Image.open(path) as image:
        return np.array(image.convert("RGBA") if rgba else image)


def png_palette(path: Path) -> np.ndarray:
    from PIL import Image

    with Image.open(path) as image:
        return np.array(image.getpalette(), dtype=np.uint8).reshape(-1, 3)


def tiny_gif(**changes) -> bytes:
    """A GIF of two 4 x 4 frames from qv3gif.write, the smallest fixture to
    cut or damage."""
    image = np.zeros((4, 4, 3), np.uint8)
    image[1, 1] = 255
    return qv3gif.write(None, [image, 255 - image], loop=None, **changes)


def descriptors(data: bytes) -> list:
    """Where each image descriptor of a whole GIF starts, and where its
    image data does (the code size byte)."""
    at = 13 + (3 << ((data[10] & 7) + 1) if data[10] & 0x80 else 0)
    found = []
    while data[at] != 0x3B:
        if data[at] == 0x2C:
            flags = data[at + 9]
            start = at + 10 + (3 << ((flags & 7) + 1) if flags & 0x80 else 0)
            found.append((at, start))
            at = start + 1
        else:
            at += 2
        while data[at]:
            at += data[at] + 1
        at += 1
    return found
