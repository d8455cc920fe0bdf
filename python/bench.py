#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The Python package against the C interface, in the same run, on a
testbed of its own: one blocking get, a get_all of 10,000 records, and
10,000 gets awaited one after the other from asyncio. Each row is the
median of a few rounds of each side, alternated.

    python/bench.py BUILD_DIR   (make bench runs it)
"""

from __future__ import annotations

import asyncio
import os
import statistics
import subprocess
import sys
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench")
sys.path.insert(0, os.path.join(build, "python"))

import storage_manager as sm  # noqa: E402
from storage_manager import aio  # noqa: E402
from storage_manager.testbed import Testbed  # noqa: E402

ROUNDS = 5
GETS = 2000
ALL_RECORDS = 10_000
ALL_CALLS = 5
AWAITED = 10_000


def c_seconds(mode: str, count: int) -> float:
    out = subprocess.run([os.path.join(build, "bench", "python_baseline"), mode, str(count), "disk-0"],
                         check=True, capture_output=True, text=True).stdout
    return float(out)


def py_get(count: int) -> float:
    start = time.perf_counter()
    for _ in range(count):
        sm.get("disk-0")
    return time.perf_counter() - start


def py_get_all(count: int) -> float:
    start = time.perf_counter()
    for _ in range(count):
        assert len(sm.get_all()) == ALL_RECORDS
    return time.perf_counter() - start


def py_awaited(count: int) -> float:
    async def main() -> float:
        start = time.perf_counter()
        for _ in range(count):
            await aio.get("disk-0")
        return time.perf_counter() - start
    return asyncio.run(main())


def fixture(count: int) -> str:
    return "".join("[disk-%d]\nFriendlyName=Disk %d\nDiskMountPoint=/media/disk-%d\nDiskStatus=mounted\n"
                   "DiskType=1\nDiskAvailable=true\n\n" % (i, i, i) for i in range(count))


def row(name: str, c_mode: str, py_run, count: int, limit: str, better_low: bool = True) -> None:
    c_times, py_times = [], []
    for _ in range(ROUNDS):
        c_times.append(c_seconds(c_mode, count))
        py_times.append(py_run(count))
    c, py = statistics.median(c_times) / count, statistics.median(py_times) / count
    ratio = py / c if better_low else c / py
    what = "python/C time" if better_low else "python/C throughput"
    print("%-34s C %10.1f us  Python %10.1f us  %s %.2f (%s)" % (name, c * 1e6, py * 1e6, what, ratio, limit))


def main() -> None:
    with Testbed(build) as testbed:
        with sm.Library():
            print("== python_bench (median of %d rounds each, per call)" % ROUNDS)
            testbed.load_storages(fixture(10))
            row("get (blocking)", "get", py_get, GETS, "at most 1.3")
            row("%d awaited gets (asyncio)" % AWAITED, "async_get", py_awaited, AWAITED, "at least 0.8",
                better_low=False)
            testbed.load_storages(fixture(ALL_RECORDS))
            row("get_all of %d records" % ALL_RECORDS, "get_all", py_get_all, ALL_CALLS, "at most 2")


if __name__ == "__main__":
    main()
