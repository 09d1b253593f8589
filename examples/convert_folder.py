#!/usr/bin/env python3
"""Converts a folder of GIFs on a Dask cluster: every frame as shown to
PNG, or each animation to a thumbnail GIF.

    examples/convert_folder.py IN_DIR OUT_DIR [--thumbnail SIZE] [--workers N]
                               [--scheduler tcp://HOST:8786]

Without --scheduler it starts a local cluster of N workers for the run.
The workers are threads of this process: qv3gif gives up the GIL while it
decodes and encodes, so threads run in parallel without the cost of
starting processes and sending arrays between them.
"""

import argparse
import functools
import sys
from pathlib import Path

from dask.distributed import Client, LocalCluster

import qv3gif.batch


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("input", type=Path)
    parser.add_argument("output", type=Path)
    parser.add_argument("--thumbnail", type=int, metavar="SIZE",
                        help="write SIZE-pixel thumbnail GIFs instead of PNG frames")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--scheduler", help="the address of a running cluster's scheduler")
    args = parser.parse_args()

    paths = sorted(args.input.glob("*.gif"))
    fn = (functools.partial(qv3gif.batch.thumbnail, size=args.thumbnail) if args.thumbnail
          else qv3gif.batch.to_png)
    if args.scheduler:
        cluster = None
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=False,
                               dashboard_address=None)
        client = Client(cluster)
    try:
        results = qv3gif.batch.convert(paths, args.output, fn, client=client)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()

    failed = [r for r in results if r.error]
    for result in failed:
        print(f"{result.error}", file=sys.stderr)
    print(f"{len(results) - len(failed)} of {len(results)} GIFs converted into {args.output}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
