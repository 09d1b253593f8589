"""Each failure a caller can meet: its GifError subclass and the tool's
words, from a small fixture; and what write refuses before it starts."""

import errno

import numpy as np
import pytest

import qv3gif
from conftest import descriptors, tiny_gif


def _cut_in_data(frame: int = 0) -> bytes:
    # Inside the first sub-block of the frame's image data.
    data = tiny_gif()
    return data[: descriptors(data)[frame][1] + 3]


def _cut_in_descriptor(frame: int = 0) -> bytes:
    data = tiny_gif()
    return data[: descriptors(data)[frame][0] + 5]


CASES = [
    (b"\x89PNG\r\n\x1a\n" + bytes(16), qv3gif.NotAGif, "not a GIF file (it is a PNG file)"),
    (b"", qv3gif.NotAGif, "not a GIF file (it is empty)"),
    (b"GIF89a", qv3gif.NotAGif, "not a GIF file"),
    (_cut_in_descriptor(), qv3gif.CutShort, "cut short in frame 0"),
    (tiny_gif()[:-1], qv3gif.NoTrailer, "no trailer"),
    (_cut_in_data(), qv3gif.Damaged, "damaged image data in frame 0"),
]


@pytest.mark.parametrize("data, cls, words", CASES)
def test_bad_data(data, cls, words, tmp_path):
    with pytest.raises(cls) as caught:
        qv3gif.read(data)
    assert str(caught.value) == words
    assert isinstance(caught.value, qv3gif.GifError)
    # From a path the message names the file first.
    path = tmp_path / "bad.gif"
    path.write_bytes(data)
    with pytest.raises(cls, match=f"^{path}: "):
        list(qv3gif.frames(path, composed=False))


def test_info_says_where_a_file_ends():
    # The walk reads no pixels: a frame cut in its data is cut short too.
    for cut in (_cut_in_descriptor(1), _cut_in_data(1)):
        with pytest.raises(qv3gif.CutShort, match="cut short in frame 1"):
            qv3gif.info(cut)
    with pytest.raises(qv3gif.NoTrailer):
        qv3gif.info(tiny_gif()[:-1])
    with pytest.raises(qv3gif.NotAGif, match=r"\(it is empty\)"):
        qv3gif.info(b"")


def test_files_that_do_not_open(tmp_path):
    missing = tmp_path / "missing.gif"
    for call in (qv3gif.read, qv3gif.info):
        with pytest.raises(qv3gif.CannotOpen) as caught:
            call(missing)
        assert str(caught.value) == f"{missing}: No such file or directory"
        assert caught.value.errno == errno.ENOENT and isinstance(caught.value, OSError)
        with pytest.raises(qv3gif.CannotOpen, match="it is a directory"):
            call(tmp_path)


def test_pixel_limit():
    with pytest.raises(qv3gif.TooLarge, match="the screen has 16 pixels, more than the limit of 15"):
        qv3gif.read(tiny_gif(), max_pixels=15)
    # A screen that claims 65535 x 65535 is refused before memory is taken
    # for it, by default.
    data = bytearray(tiny_gif())
    data[6:10] = b"\xff\xff\xff\xff"
    for call in (qv3gif.read, lambda d: next(qv3gif.frames(d))):
        with pytest.raises(qv3gif.TooLarge, match="4294836225 pixels"):
            call(bytes(data))
    with pytest.raises(qv3gif.TooLarge):
        list(qv3gif.frames(tiny_gif(), composed=False, max_pixels=15))
    assert len(qv3gif.read(tiny_gif(), max_pixels=16)) == 2


def test_a_write_that_cannot_be_made_leaves_nothing(tmp_path):
    image = np.zeros((4, 4, 3), np.uint8)
    with pytest.raises(qv3gif.CannotWrite, match="No such file or directory"):
        qv3gif.write(tmp_path / "no" / "such.gif", [image])
    assert list(tmp_path.iterdir()) == []


WRONG = [
    ([], ValueError, "at least one frame"),
    ([np.zeros((4, 4, 3), np.float32)], TypeError, "uint8"),
    ([np.zeros((4, 4, 2), np.uint8)], ValueError, "H x W x 3 or x 4"),
    ([np.zeros((0, 4, 3), np.uint8)], ValueError, "1 to 65535"),
    ([(np.full((2, 2), 3, np.uint8), np.zeros((3, 3), np.uint8))], ValueError, "past the palette"),
    ([(np.zeros((2, 2), np.uint8), np.zeros((300, 3), np.uint8))], ValueError, "1 to 256"),
    ([(np.zeros((2, 2), np.uint8), np.zeros((2, 3), np.uint8), 2)], ValueError, "transparent"),
]


@pytest.mark.parametrize("frames, cls, words", WRONG)
def test_write_refuses_what_it_cannot_write(frames, cls, words, tmp_path):
    target = tmp_path / "kept.gif"
    target.write_bytes(b"before")
    with pytest.raises(cls, match=words):
        qv3gif.write(target, frames)
    assert target.read_bytes() == b"before"


@pytest.mark.parametrize("options, words", [
    ({"delays": [1, 2, 3]}, "one delay"), ({"delays": 70000}, "delay"), ({"loop": -1}, "loop"),
    ({"colors": 1}, "colors"), ({"comment": "a\0b"}, "zero byte"),
])
def test_write_refuses_options_out_of_range(options, words):
    with pytest.raises(ValueError, match=words):
        qv3gif.write(None, [np.zeros((2, 2, 3), np.uint8)] * 2, **options)


def test_progress_reports_rows_and_cancels(tmp_path):
    data = tiny_gif()
    seen = []
    assert len(qv3gif.read(data, progress=lambda done, total: seen.append((done, total)))) == 2
    assert seen and all(0 <= done <= total for done, total in seen)
    with pytest.raises(qv3gif.Cancelled, match="^cancelled$"):
        qv3gif.read(data, progress=lambda done, total: False)

    class Stop(Exception):
        pass

    def stop(done, total):
        raise Stop

    with pytest.raises(Stop):
        list(qv3gif.frames(data, composed=False, progress=stop))
    # A write cancelled leaves the target as it was, and nothing beside it.
    target = tmp_path / "kept.gif"
    target.write_bytes(b"before")
    images = np.zeros((3, 16, 16, 3), np.uint8)
    images[1:, 4:8, 4:8] = 200
    with pytest.raises(qv3gif.Cancelled):
        qv3gif.write(target, images, progress=lambda done, total: False)
    with pytest.raises(Stop):
        qv3gif.write(target, images, progress=stop)
    assert target.read_bytes() == b"before"
    assert list(tmp_path.iterdir()) == [target]
