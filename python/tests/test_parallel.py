"""Threads decoding and encoding at once, and batch work on a Dask cluster
and a process pool."""

import os
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import qv3gif
import qv3gif.batch
from conftest import CORPUS, REPO, corpus, read_png

THREAD_FILES = [
    "npm-gifuct-js/package/demo/horses.gif",
    "npm-gifuct-js/package/demo/dog.gif",
    "pillow/Tests/images/iss634.gif",
    "giflib/pic/fire.gif",
    "image-gif/tests/samples/moon_impact.gif",
    "libnsgif/test/data/waves.gif",
    "pillow/Tests/images/chi.gif",
    "image-rs-image/tests/images/gif/anim/mixed-disposal.gif",
]


def _work(path):
    shown = qv3gif.read(path)
    raw = [f.image for f in qv3gif.frames(path, composed=False)]
    return shown, raw, qv3gif.write(None, shown[:4]), qv3gif.info(path)


def test_eight_threads_at_once_give_what_one_gives():
    paths = [corpus(name) for name in THREAD_FILES]
    alone = [_work(p) for p in paths]
    # Every thread starts together and works through all files, each from
    # another one: all eight are inside the library at the same time.
    start = threading.Barrier(8)

    def run(offset):
        start.wait()
        return [_work(paths[(offset + i) % 8]) for i in range(8)]

    with ThreadPoolExecutor(8) as pool:
        together = list(pool.map(run, range(8)))
    for offset, results in enumerate(together):
        for i, (shown, raw, written, described) in enumerate(results):
            want = alone[(offset + i) % 8]
            np.testing.assert_array_equal(shown, want[0])
            assert all(np.array_equal(a, b) for a, b in zip(raw, want[1]))
            assert written == want[2] and described == want[3]


SAME_STEM = ["libgd/tests/gif/animated_gif_reader/small_frame_big_canvas.gif",
             "libgd/tests/gif/gif-conformance/valid/small_frame_big_canvas.gif"]


def _twenty_gifs():
    index = CORPUS / "INDEX.tsv"
    if not index.is_file():
        pytest.skip(f"no corpus at {CORPUS}")
    rows = [line.split("\t") for line in index.read_text().splitlines()[1:]]
    whole = [r for r in rows if "truncated" not in r[5] and r[0] not in SAME_STEM]
    # Two files of one stem, GIF87a images, small animations and one file
    # cut short in its image data.
    chosen = SAME_STEM + [r[0] for r in whole if "gif87a" in r[5]][:3]
    chosen += [r[0] for r in whole
               if r[4].startswith(("2 ", "3 ", "4 ")) and int(r[3]) < 30000][:14]
    chosen += [r[0] for r in rows if "truncated-in-image-data" in r[5]][:1]
    return [CORPUS / name for name in chosen]


def test_convert_on_a_local_cluster_of_two_workers(tmp_path):
    distributed = pytest.importorskip("distributed")
    paths = _twenty_gifs()
    assert len(paths) == 20
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        results = qv3gif.batch.convert(paths, tmp_path, client=client)
    assert [r.path for r in results] == [str(p) for p in paths]
    for path, result in zip(paths, results):
        try:
            shown = qv3gif.read(path)
        except qv3gif.GifError as error:
            assert result.error == str(error) and result.value is None
            continue
        assert result.error is None and len(result.value) == len(shown)
        for index, name in enumerate(result.value):
            np.testing.assert_array_equal(read_png(name), shown[index])
    assert sum(r.error is not None for r in results) == 1
    # Files of one stem are written under names of their own.
    assert results[0].value != results[1].value
    names = [name for r in results if r.value for name in r.value]
    assert len(set(names)) == len(names)


def test_convert_on_a_process_pool_makes_thumbnails(tmp_path):
    paths = [corpus("npm-gifuct-js/package/demo/dog.gif"), corpus("giflib/pic/fire.gif")]
    results = qv3gif.batch.convert(paths, tmp_path, qv3gif.batch.thumbnail, workers=2)
    for path, result in zip(paths, results):
        small, large = qv3gif.info(result.value), qv3gif.info(path)
        # dog.gif shrinks to 128 pixels; fire.gif, 30 x 60, stays as it is.
        assert max(small["width"], small["height"]) == min(128, max(large["width"],
                                                                    large["height"]))
        assert [f["delay"] for f in small["frames"]] == [f["delay"] for f in large["frames"]]


def test_the_example_converts_a_folder(tmp_path):
    pytest.importorskip("distributed")
    folder = tmp_path / "in"
    folder.mkdir()
    for name in ["npm-gifuct-js/package/demo/dog.gif", "pillow/Tests/images/iss634.gif",
                 "giflib/pic/fire.gif"]:
        (folder / os.path.basename(name)).symlink_to(corpus(name))
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, str(REPO / "examples" / "convert_folder.py"),
                           folder, tmp_path / "out"], capture_output=True, text=True,
                          env=environment)
    assert done.returncode == 0, done.stderr
    assert "3 of 3 GIFs converted" in done.stdout
    frames = sum(len(qv3gif.info(p)["frames"]) for p in folder.iterdir())
    assert len(list((tmp_path / "out").glob("*.png"))) == frames
