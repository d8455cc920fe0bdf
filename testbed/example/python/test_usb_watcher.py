# SPDX-License-Identifier: LGPL-2.1-or-later
"""The USB watcher's test suite, with the storage_testbed fixture of
storage_manager's pytest plugin: plug a disk in, fill it, pull it out,
make its setup fail, and play its life as a scenario.

    python3 -m pytest testbed/example/python

One testbed serves the module; each test gets it renewed, and starts the
library and the watcher afresh."""

from __future__ import annotations

import asyncio
import sys
from pathlib import Path

import pytest

import storage_manager as sm

sys.path.insert(0, str(Path(__file__).parent))
from usb_watcher import UsbWatcher  # noqa: E402

storage_testbed_scope = "module"

TIMEOUT = 5.0
USB_DISK = {"DiskID": "usb-new", "FriendlyName": "USB disk", "DiskMountPoint": "/media/usb-new",
            "DiskStatus": "mounted", "DiskType": 1, "DiskAvailable": True, "DiskStorageDisk": True}
SETUP_CALL = ("SetupStorage", ("usb-new", "usb-watcher", "tester", False))


class Reports:
    """The watcher's reports, awaited with a deadline."""

    def __init__(self) -> None:
        self.lines: list[str] = []
        self.changed = asyncio.Event()

    def __call__(self, line: str) -> None:
        self.lines.append(line)
        self.changed.set()

    async def wait_for(self, count: int) -> list[str]:
        async def enough() -> None:
            while len(self.lines) < count:
                self.changed.clear()
                await self.changed.wait()
        await asyncio.wait_for(enough(), TIMEOUT)
        return self.lines


def run_watcher(testbed, story):
    """Runs story(testbed, reports) with the library and a watcher started."""
    async def main():
        with sm.Library():
            reports = Reports()
            watcher = UsbWatcher("usb-watcher", "tester", reports)
            try:
                await story(testbed, reports)
                # Events come in order: once a disk plugged in after the
                # story is ready, the watcher heard everything before it.
                testbed.add_storage({"DiskID": "usb-last", "DiskType": 1, "DiskAvailable": True})
                await reports.wait_for(len(reports.lines) + 1)
                return [line for line in reports.lines if line != "ready usb-last at "]
            finally:
                watcher.close()
    return asyncio.run(main())


async def plug_in(testbed, reports):
    testbed.add_storage(USB_DISK)
    await reports.wait_for(1)


def test_a_plugged_in_disk_is_set_up_for_the_user(storage_testbed):
    assert run_watcher(storage_testbed, plug_in) == ["ready usb-new at /media/usb-new"]
    assert SETUP_CALL in storage_testbed.take_call_log()


async def fill(testbed, reports):
    await plug_in(testbed, reports)
    testbed.change_storage("usb-new", {"DiskFull": True})


async def remove(testbed, reports):
    await plug_in(testbed, reports)
    testbed.remove_storage("usb-new")


@pytest.mark.parametrize("story, last", [(fill, "full usb-new"), (remove, "removed usb-new")])
def test_a_full_or_removed_disk_is_reported(storage_testbed, story, last):
    assert run_watcher(storage_testbed, story) == ["ready usb-new at /media/usb-new", last]


async def failing_setup(testbed, reports):
    testbed.fail_next("SetupStorage", "com.vemo.Storage.Error.Busy", "try later")
    await plug_in(testbed, reports)
    # Unplugged and plugged in again, it is set up.
    testbed.change_storage("usb-new", {"DiskAvailable": False})
    testbed.change_storage("usb-new", {"DiskAvailable": True})


def test_a_failing_setup_is_reported_and_tried_again_next_time(storage_testbed):
    assert run_watcher(storage_testbed, failing_setup) == [
        "cannot set up usb-new: GDBus.Error:com.vemo.Storage.Error.Busy: try later",
        "ready usb-new at /media/usb-new"]
    assert storage_testbed.take_call_log().count(SETUP_CALL) == 2


async def scenario(testbed, reports):
    testbed.play_scenario_text("0 add usb-new DiskMountPoint=/media/usb-new DiskType=1 DiskAvailable=yes\n"
                               "+0 wait-for SetupStorage usb-new timeout=5000\n"
                               "+10 change usb-new DiskFull=yes\n"
                               "+10 remove usb-new\n", name="usb-life")
    # The watcher works in this loop, which a testbed call does not run:
    # first its reactions, then the scenario's end.
    await reports.wait_for(3)
    testbed.wait_scenario(TIMEOUT)


def test_a_disks_life_as_a_scenario(storage_testbed):
    assert run_watcher(storage_testbed, scenario) == [
        "ready usb-new at /media/usb-new", "full usb-new", "removed usb-new"]
