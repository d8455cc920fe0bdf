# SPDX-License-Identifier: LGPL-2.1-or-later
# The package's own suite runs on the build (PYTHONPATH=<build>/python,
# STORAGE_TESTBED_BUILD_DIR=<build>), with the testbed of its pytest plugin.
from __future__ import annotations

import asyncio
import pathlib
from typing import Any, Iterator

import pytest

import storage_manager as sm

FIXTURE = pathlib.Path(__file__).resolve().parents[2] / "data" / "test.storages"
DEADLINE = 10.0  # seconds: every wait of the suite has one


@pytest.fixture
def library(storage_testbed: Any) -> Iterator[sm.Library]:
    """The testbed with the suite's storages, and the library started on it."""
    storage_testbed.load_fixture(FIXTURE)
    with sm.Library() as library:
        yield library


class GLibWaiter:
    """Collects what callbacks hand it, in a GLib main context that wait()
    iterates until `count` came or the deadline passed."""

    def __init__(self, context: Any = None) -> None:
        from gi.repository import GLib

        self.context = context or GLib.MainContext.default()
        self.loop = GLib.MainLoop(self.context)
        self.got: list[Any] = []
        self._count = 0

    def __call__(self, value: Any) -> None:
        self.got.append(value)
        if len(self.got) >= self._count:
            self.loop.quit()

    def wait(self, count: int = 1) -> list[Any]:
        from gi.repository import GLib

        self._count = count
        if len(self.got) < count:
            deadline = GLib.timeout_source_new(int(DEADLINE * 1000))
            deadline.set_callback(lambda *_: (self.loop.quit(), False)[1])
            deadline.attach(self.context)
            self.loop.run()
            deadline.destroy()
        assert len(self.got) >= count, "waited in vain for %d, got %r" % (count, self.got)
        return self.got


def run_async(coroutine: Any) -> Any:
    """Runs a coroutine in a new loop, with the suite's deadline."""
    return asyncio.run(asyncio.wait_for(coroutine, DEADLINE))
