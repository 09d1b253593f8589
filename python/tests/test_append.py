"""The append that keeps every byte before the trailer."""

import shutil

import numpy as np
import pytest

import qv3gif
from qv3gif import _native
from qv3gif.batch import png_bytes

pytestmark = pytest.mark.skipif(not _native.has_append,
                                reason=f"{_native.path} has no Qv3GifAppendFrame")


def _animation(path):
    images = np.zeros((2, 20, 30, 4), np.uint8)
    images[..., 3] = 255
    images[1, 5:10, 5:10] = (0, 200, 0, 255)
    qv3gif.write(path, images, delays=[4, 9], loop=2, comment="first")
    return images


def test_an_image_becomes_the_last_frame_and_nothing_before_it_changes(tmp_path):
    path = tmp_path / "anim.gif"
    _animation(path)
    before = path.read_bytes()
    image = np.zeros((6, 8, 4), np.uint8)
    image[..., 0] = 255
    image[..., 3] = 255
    image[0, 0, 3] = 0  # shows the frame under it
    assert qv3gif.append(path, image, left=20, top=12) == 3
    after = path.read_bytes()
    assert after[: len(before) - 1] == before[:-1]
    described = qv3gif.info(path)
    last = described["frames"][-1]
    assert (last["left"], last["top"], last["width"], last["height"]) == (20, 12, 8, 6)
    assert last["delay"] == 9 and last["disposal"] == 1  # the last delay; kept
    assert described["loop"] == 2 and described["comments"] == ["first"]
    shown = qv3gif.read(path)
    expected = shown[1].copy()
    expected[12:18, 20:28] = image
    expected[12, 20] = shown[1][12, 20]
    np.testing.assert_array_equal(shown[2], expected)


def test_indexed_frame_with_its_delay_disposal_and_comment(tmp_path):
    path = tmp_path / "anim.gif"
    _animation(path)
    indices = np.array([[0, 1], [1, 0]], np.uint8)
    palette = np.array([[1, 2, 3], [250, 251, 252]], np.uint8)
    qv3gif.append(path, (indices, palette, 1), delay=7, disposal=2, comment="added")
    described = qv3gif.info(path)
    last = described["frames"][-1]
    assert (last["delay"], last["disposal"], last["transparent"]) == (7, 2, 1)
    assert described["comments"] == ["first", "added"]
    raw = list(qv3gif.frames(path, composed=False))[-1]
    np.testing.assert_array_equal(raw.image, indices)
    np.testing.assert_array_equal(raw.palette[:2], palette)


@pytest.mark.parametrize("content, cls", [(b"not a gif at all", qv3gif.NotAGif),
                                          (None, qv3gif.NoTrailer)])
def test_a_target_it_cannot_append_to_is_left_as_it_was(content, cls, tmp_path):
    path = tmp_path / "target.gif"
    if content is None:
        _animation(path)
        content = path.read_bytes()[:-1]
    path.write_bytes(content)
    with pytest.raises(cls, match=f"^{path}: "):
        qv3gif.append(path, np.zeros((2, 2, 3), np.uint8))
    assert path.read_bytes() == content
    assert sorted(p.name for p in tmp_path.iterdir()) == ["target.gif"]


def test_an_append_cancelled_leaves_the_file_as_it_was(tmp_path):
    path = tmp_path / "target.gif"
    _animation(path)
    content = path.read_bytes()
    with pytest.raises(qv3gif.Cancelled):
        qv3gif.append(path, np.zeros((2, 2, 3), np.uint8), progress=lambda done, total: False)
    assert path.read_bytes() == content
    assert sorted(p.name for p in tmp_path.iterdir()) == ["target.gif"]


def test_the_file_is_the_one_the_tools_append_makes(tool, tmp_path):
    image = np.zeros((6, 8, 4), np.uint8)
    image[...] = (255, 0, 0, 255)
    image[2, 3] = (0, 0, 255, 255)
    image[0, 0, 3] = 0
    (tmp_path / "in.png").write_bytes(png_bytes(image))
    _animation(tmp_path / "by-tool.gif")
    shutil.copy(tmp_path / "by-tool.gif", tmp_path / "by-call.gif")
    tool("append", tmp_path / "in.png", tmp_path / "by-tool.gif", "--at", "20,12", "--quiet")
    qv3gif.append(tmp_path / "by-call.gif", image, left=20, top=12)
    assert (tmp_path / "by-call.gif").read_bytes() == (tmp_path / "by-tool.gif").read_bytes()
    # Where no file is, both make an animation of the frame alone.
    tool("append", tmp_path / "in.png", tmp_path / "new-by-tool.gif", "--quiet")
    assert qv3gif.append(tmp_path / "new-by-call.gif", image) == 1
    assert ((tmp_path / "new-by-call.gif").read_bytes()
            == (tmp_path / "new-by-tool.gif").read_bytes())
    assert qv3gif.info(tmp_path / "new-by-call.gif")["loop"] == 0
    with pytest.raises(qv3gif.CannotOpen, match="Is a directory"):
        qv3gif.append(tmp_path, image)
