"""Writing: indexed frames exactly as given, images as `qv3gif make` makes
them (byte for byte), and what read() gets back."""

import io

import numpy as np
import pytest

import qv3gif
from conftest import corpus
from qv3gif.batch import png_bytes


def _noise(count, height, width, seed=1):
    rng = np.random.default_rng(seed)
    images = rng.integers(0, 256, (count, height, width, 4), dtype=np.uint8)
    images[..., 3] = np.where(images[..., 3] < 64, 0, 255)
    return images


def test_indexed_frames_come_back_exactly():
    rng = np.random.default_rng(7)
    given = []
    for colors, transparent in [(2, None), (16, 3), (200, 0)]:
        palette = rng.integers(0, 256, (colors, 3), dtype=np.uint8)
        indices = rng.integers(0, colors, (30, 20), dtype=np.uint8)
        given.append((indices, palette) if transparent is None else (indices, palette, transparent))
    data = qv3gif.write(None, given, delays=[5, 20], loop=3, comment="três")
    back = list(qv3gif.frames(data, composed=False))
    assert len(back) == 3
    for frame, item in zip(back, given):
        np.testing.assert_array_equal(frame.image, item[0])
        # The table is written 2, 16 or 256 entries long.
        np.testing.assert_array_equal(frame.palette[: len(item[1])], item[1])
        assert frame.transparent == (item[2] if len(item) == 3 else None)
    assert [f.delay for f in back] == [5, 20, 20]
    described = qv3gif.info(data)
    assert described["loop"] == 3 and described["comments"] == ["três"]
    assert qv3gif.info(qv3gif.write(None, given, loop=None))["loop"] is None


@pytest.mark.parametrize("name", [
    "npm-gifuct-js/package/demo/dog.gif",
    "image-rs-image/tests/images/gif/anim/mixed-disposal.gif",
    "pillow/Tests/images/iss634.gif",
])
def test_raw_frames_written_again_look_the_same(name):
    path = corpus(name)
    shown = qv3gif.read(path)
    copy = qv3gif.write(None, qv3gif.frames(path, composed=False), screen=shown.shape[1:3])
    np.testing.assert_array_equal(qv3gif.read(copy), shown)


@pytest.mark.parametrize("images, options", [
    (None, {}),
    (_noise(3, 40, 50), {"colors": 64}),
    (_noise(2, 17, 9)[..., :3], {"dither": False, "delays": [3, 7], "loop": None}),
    (_noise(2, 12, 12), {"alpha_threshold": 200, "comment": "x"}),
])
def test_images_are_written_as_make_writes_them(images, options, tool, tmp_path):
    if images is None:
        images = qv3gif.read(corpus("npm-gifuct-js/package/demo/dog.gif"))
    names = []
    for index, image in enumerate(images):
        name = tmp_path / f"in-{index}.png"
        if image.shape[2] == 3:
            image = np.dstack([image, np.full(image.shape[:2], 255, np.uint8)])
        name.write_bytes(png_bytes(image))
        names.append(name)
    flags = []
    if "colors" in options:
        flags += ["--colors", options["colors"]]
    if options.get("dither") is False:
        flags += ["--dither", "none"]
    if "delays" in options:
        flags += ["--delays", ",".join(map(str, options["delays"]))]
    if "alpha_threshold" in options:
        flags += ["--alpha-threshold", options["alpha_threshold"]]
    if "comment" in options:
        flags += ["--comment", options["comment"]]
    made = tmp_path / "made.gif"
    tool("make", made, *names, *flags, "--quiet")
    written = qv3gif.write(None, images, **options)
    if "loop" in options:
        # The tool always writes a looping extension: the pictures agree.
        assert qv3gif.info(written)["loop"] is None
        np.testing.assert_array_equal(qv3gif.read(written), qv3gif.read(made))
    elif "colors" in options:
        # Reduced: make reduces each image whole before it looks for what
        # changed, write() the part that changed; the first frames agree,
        # and what write's file shows is no further from the images.
        ours, theirs = qv3gif.read(written), qv3gif.read(made)
        np.testing.assert_array_equal(ours[0], theirs[0])
        opaque = images[..., 3] == 255
        error = [np.abs(shown.astype(int) - images)[opaque][:, :3].mean()
                 for shown in (ours, theirs)]
        assert error[0] <= error[1]
    else:
        assert written == made.read_bytes()


def test_images_come_back_within_the_reduction():
    # Few colors come back exactly, transparency included (a later frame
    # paints over it, as a frame can); many colors within the error of a
    # reduction to 256 (dithered).
    few = np.zeros((3, 20, 30, 4), np.uint8)
    few[..., 3] = 255
    few[:, 5:15, 10:20] = (0, 0, 0, 0)
    few[:, 2:8, 3:9] = (255, 0, 0, 255)
    few[1:, 6:9, 12:19] = (0, 0, 255, 255)
    few[2, 0, 0] = (9, 9, 9, 255)
    np.testing.assert_array_equal(qv3gif.read(qv3gif.write(None, few)), few)

    y, x = np.mgrid[0:64, 0:64]
    smooth = np.stack([x * 4, y * 4, (x + y) * 2, np.full_like(x, 255)], -1).astype(np.uint8)
    back = qv3gif.read(qv3gif.write(None, [smooth, smooth[::-1]]))
    error = np.abs(back.astype(int) - np.stack([smooth, smooth[::-1]]))
    assert error[..., 3].max() == 0
    assert error[..., :3].mean() < 8 and error[..., :3].max() < 64


def test_frames_after_the_first_are_the_part_that_changes():
    images = np.zeros((2, 50, 60, 4), np.uint8)
    images[..., 3] = 255
    images[1, 10:20, 30:35] = (200, 100, 0, 255)
    described = qv3gif.info(qv3gif.write(None, images))["frames"]
    assert (described[1]["left"], described[1]["top"]) == (30, 10)
    assert (described[1]["width"], described[1]["height"]) == (5, 10)


def test_one_image_is_written_as_save_writes_it(tool, tmp_path):
    image = _noise(1, 10, 12)[0]
    source = tmp_path / "in.png"
    source.write_bytes(png_bytes(image))
    tool("save", source, tmp_path / "saved.gif", "--quiet")
    assert qv3gif.write(None, image) == (tmp_path / "saved.gif").read_bytes()


def test_every_kind_of_destination(tmp_path):
    images = _noise(2, 8, 8)
    data = qv3gif.write(None, images)
    assert qv3gif.write(tmp_path / "a.gif", images) is None
    assert qv3gif.write(str(tmp_path / "b.gif"), images) is None
    buffer = io.BytesIO()
    assert qv3gif.write(buffer, images) is None
    assert (tmp_path / "a.gif").read_bytes() == (tmp_path / "b.gif").read_bytes() == data
    assert buffer.getvalue() == data
