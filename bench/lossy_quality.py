#!/usr/bin/env python3
"""Lossy compression of corpus animations: `qv3gif edit --lossy N` and
`gifsicle --lossy=N` over a range of N, each with its bytes and the PSNR
of its frames as shown (`qv3gif frames --coalesce`, over white) against
the source's frames as shown, sorted by bytes so that the two can be
read at the same size. Time is one run, wall clock.

Usage: bench/lossy_quality.py TOOL CORPUS_FOLDER NAME..."""
import glob
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from resize_quality import psnr, shown_frames  # noqa: E402

OURS = [10, 20, 40, 80, 160, 300]
GIFSICLE = [20, 40, 80, 160, 300]


def main():
    tool, corpus, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    print("| animation | command | bytes | of the source | s | PSNR |")
    print("|---|---|---|---|---|---|")
    for name in names:
        source = glob.glob(os.path.join(corpus, "**", name), recursive=True)[0]
        size = os.path.getsize(source)
        with tempfile.TemporaryDirectory() as work:
            frames = shown_frames(tool, source, os.path.join(work, "source"))
            rows = []
            runs = [(f"qv3gif edit --lossy {n}", [tool, "edit", source, "OUT", "--lossy", str(n),
                                                   "--quiet"]) for n in OURS]
            runs += [(f"gifsicle --lossy={n}", ["gifsicle", f"--lossy={n}", source, "-o", "OUT"])
                     for n in GIFSICLE]
            for i, (label, command) in enumerate(runs):
                out = os.path.join(work, f"out{i}.gif")
                command = [out if part == "OUT" else part for part in command]
                start = time.perf_counter()
                subprocess.run(command, check=True, capture_output=True)
                seconds = time.perf_counter() - start
                shown = shown_frames(tool, out, os.path.join(work, f"shown{i}"))
                bytes_ = os.path.getsize(out)
                rows.append((bytes_, f"| {name} | `{label}` | {bytes_} | {bytes_ / size:.2f} | "
                                     f"{seconds:.2f} | {psnr(shown, frames):.2f} |"))
            for _, row in sorted(rows):
                print(row, flush=True)


if __name__ == "__main__":
    main()
