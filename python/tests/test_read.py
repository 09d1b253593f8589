"""Reading: every frame as shown, raw frames and the description, each
against what the qv3gif tool makes of the same corpus file."""

import io
import json

import numpy as np
import pytest

import qv3gif
from conftest import corpus, descriptors, png_palette, read_png, tiny_gif

# Disposals 1, 2 and 3, transparency, frames placed off 0,0 and past the
# screen, no global table, interlacing, tables of several sizes, GIF87a.
FILES = [
    "image-rs-image/tests/images/gif/anim/mixed-disposal.gif",
    "pygif-test-suite/test-suite/dispose-restore-previous.gif",
    "pillow/Tests/images/dispose_prev_first_frame.gif",
    "peterdn-gif-test-suite/gifs/animated_transparent_loop_frames_out_of_bounds.gif",
    "npm-gifuct-js/package/demo/dog.gif",
    "pillow/Tests/images/iss634.gif",
    "giflib/pic/fire.gif",
    "libgd/tests/gif/bug00060.gif",
    "pillow/Tests/images/multiple_comments.gif",
    "npm-jimp-gif/package/test/images/flower.gif",
]


@pytest.mark.parametrize("name", FILES)
def test_read_is_frames_coalesce(name, tool, tmp_path):
    path = corpus(name)
    tool("frames", path, tmp_path, "--coalesce", "--format", "png", "--quiet")
    expected = [read_png(p, rgba=True) for p in sorted(tmp_path.glob("frame-*.png"))]
    shown = qv3gif.read(path)
    assert shown.dtype == np.uint8 and shown.ndim == 4
    assert len(shown) == len(expected)
    for index, want in enumerate(expected):
        np.testing.assert_array_equal(shown[index], want, err_msg=f"frame {index}")
    # The iterator gives the same screens, with each frame's own fields.
    given = list(qv3gif.frames(path))
    np.testing.assert_array_equal(np.stack([f.image for f in given]), shown)
    described = qv3gif.info(path)["frames"]
    assert [(f.left, f.top, f.delay, f.disposal, f.transparent) for f in given] == [
        (d["left"], d["top"], d["delay"], d["disposal"], d["transparent"]) for d in described]


@pytest.mark.parametrize("name", FILES[:6])
def test_raw_frames_are_what_load_gives(name, tool, tmp_path):
    path = corpus(name)
    tool("frames", path, tmp_path, "--format", "png", "--quiet")
    loaded = sorted(tmp_path.glob("frame-*.png"))
    raw = list(qv3gif.frames(path, composed=False))
    assert len(raw) == len(loaded)
    for index, (frame, png) in enumerate(zip(raw, loaded)):
        np.testing.assert_array_equal(frame.image, read_png(png), err_msg=f"frame {index}")
        palette = png_palette(png)
        np.testing.assert_array_equal(frame.palette, palette[: len(frame.palette)])


@pytest.mark.parametrize("name", FILES)
def test_info_is_the_tools_description(name, tool):
    path = corpus(name)
    want = json.loads(tool("info", path, "--json").stdout)
    got = qv3gif.info(path)
    assert (got["version"], got["width"], got["height"], got["colors"], got["background"]) == (
        want["version"], want["screen"]["width"], want["screen"]["height"],
        want["screen"]["colors"], want["screen"]["background"])
    assert got["loop"] == want["loop"]
    assert got["comments"] == want["comments"]
    assert [
        (f["left"], f["top"], f["width"], f["height"], f["delay"], f["disposal"],
         f["transparent"], f["interlaced"], f["local_colors"]) for f in got["frames"]
    ] == [
        (f["left"], f["top"], f["width"], f["height"], f["delay"], f["disposal"],
         f["transparent"], f["interlaced"], f["colors"] if f["localTable"] else 0)
        for f in want["frames"]
    ]


def test_comments_as_the_tool_shows_them(tool, tmp_path):
    # UTF-8 stays as it is; other bytes are ISO-8859-1; one final zero goes.
    for raw, text in [(b"caf\xc3\xa9", "café"), (b"caf\xe9", "café"), (b"end\x00", "end")]:
        data = tiny_gif()
        data = data[:-1] + b"\x21\xfe" + bytes([len(raw)]) + raw + b"\x00\x3b"
        assert qv3gif.info(data)["comments"] == [text]
        target = tmp_path / "c.gif"
        target.write_bytes(data)
        assert json.loads(tool("info", target, "--json").stdout)["comments"] == [text]


def test_every_kind_of_source(tmp_path):
    path = corpus("npm-gifuct-js/package/demo/dog.gif")
    data = path.read_bytes()
    want = qv3gif.read(path)
    spaced = np.zeros(2 * len(data), np.uint8)
    spaced[::2] = np.frombuffer(data, np.uint8)
    sources = [str(path), path, data, bytearray(data), memoryview(data),
               memoryview(spaced)[::2], io.BytesIO(data)]
    for src in sources:
        np.testing.assert_array_equal(qv3gif.read(src), want, err_msg=type(src).__name__)
    with open(path, "rb") as file:
        assert qv3gif.info(file) == qv3gif.info(path)
    assert qv3gif.info(data) == qv3gif.info(path)
    with pytest.raises(TypeError):
        qv3gif.read(12)
    with pytest.raises(TypeError, match="binary mode"):
        qv3gif.read(io.StringIO("GIF89a"))


def test_a_screen_of_no_size_is_as_large_as_the_frames_reach():
    # A screen 0 x 0 with one 4 x 4 frame shows 4 x 4.
    data = bytearray(tiny_gif())
    data[6:10] = b"\x00\x00\x00\x00"
    shown = qv3gif.read(bytes(data))
    assert shown.shape == (2, 4, 4, 4)


def test_salvage_gives_the_frames_before_the_damage_and_the_rows_it_reached():
    data = tiny_gif()
    whole = qv3gif.read(data)
    cut = data[: descriptors(data)[1][1] + 3]  # the code size, part of the first sub-block
    with pytest.raises(qv3gif.Damaged, match="damaged image data in frame 1"):
        qv3gif.read(cut)
    given = list(qv3gif.frames(cut, salvage=True))
    assert len(given) == 2
    assert given[0].damage == 0 and given[1].damage != 0
    np.testing.assert_array_equal(given[0].image, whole[0])
    np.testing.assert_array_equal(qv3gif.read(cut, salvage=True), np.stack([f.image for f in given]))
    # A file that ends between blocks gives its whole frames.
    np.testing.assert_array_equal(qv3gif.read(data[:-1], salvage=True), whole)


@pytest.mark.parametrize("screens_a_call", [1, 2, 5])
def test_frames_come_the_same_however_many_one_call_decodes(screens_a_call, monkeypatch):
    path = corpus(FILES[5])
    shown = qv3gif.read(path)
    data = tiny_gif()
    cut = data[: descriptors(data)[1][1] + 3]
    salvaged = qv3gif.read(cut, salvage=True)
    monkeypatch.setattr(qv3gif, "_BATCH_BYTES", shown[0].nbytes * screens_a_call)
    given = list(qv3gif.frames(path))
    np.testing.assert_array_equal(np.stack([f.image for f in given]), shown)
    assert [f.delay for f in given] == [d["delay"] for d in qv3gif.info(path)["frames"]]
    # The frame a salvaged file ends in comes past the count the open made.
    monkeypatch.setattr(qv3gif, "_BATCH_BYTES", salvaged[0].nbytes * screens_a_call)
    np.testing.assert_array_equal(np.stack([f.image for f in qv3gif.frames(cut, salvage=True)]),
                                  salvaged)
