# SPDX-License-Identifier: LGPL-2.1-or-later
"""A testbed for the test suites of applications: a private system bus with
the stand-in event broker (taloqd) and the storage service simulator
(storage-sim) on it, and calls that drive the simulator.

Make the Testbed before the code under test starts the library; while it
is open, DBUS_SYSTEM_BUS_ADDRESS names its bus. Use it from the main
thread. Storages are dicts with the keys of the fixture format
("DiskID", "FriendlyName", "DiskMountPoint", "DiskStatus",
"DiskBoundShareId" as str, "DiskType" as int, "DiskAvailable", "DiskFull",
... as bool). Methods of the service are named as on the bus
("GetStorageInfo", "SetupStorage", ...). The pytest plugin of this package
gives a test one as the ``storage_testbed`` fixture.
"""

from __future__ import annotations

import os
from typing import Any, NamedTuple

from . import _testbed

__all__ = ["Testbed", "TestbedError", "Call", "PROGRAMS"]

PROGRAMS = ("bus", "taloqd", "storage-sim")
_ADDRESS = "DBUS_SYSTEM_BUS_ADDRESS"


class TestbedError(Exception):
    """A failure of the testbed, or the simulator's D-Bus error (``name``)."""

    __test__ = False  # not a test class for pytest

    def __init__(self, message: str, name: str = "") -> None:
        super().__init__(message)
        self.message = message
        self.name = name


_testbed._set_error_type(TestbedError)


class Call(NamedTuple):
    """A call the service received: the method's name and its arguments."""

    method: str
    args: tuple[Any, ...]


class Testbed:
    """A running testbed; close() (or the end of its ``with`` block) stops
    everything. ``build_dir`` selects a build tree's stand-ins (default:
    $STORAGE_TESTBED_BUILD_DIR, else the installed ones)."""

    __test__ = False

    def __init__(self, build_dir: str | os.PathLike[str] | None = None) -> None:
        self._address_before = os.environ.get(_ADDRESS)
        self._testbed = _testbed.Testbed(None if build_dir is None else os.fspath(build_dir))
        # The testbed sets the process's environment; os.environ is Python's
        # copy of it, which subprocesses and Python code read.
        os.environ[_ADDRESS] = self._testbed.bus_address
        self._open = True
        self._stopped: set[str] = set()

    def close(self) -> None:
        """Stops the simulator, taloqd and the bus; DBUS_SYSTEM_BUS_ADDRESS
        gets its earlier value back. Stop the library under test first."""
        self._testbed.close()
        if self._open:
            self._open = False
            if self._address_before is None:
                os.environ.pop(_ADDRESS, None)
            else:
                os.environ[_ADDRESS] = self._address_before

    def __enter__(self) -> Testbed:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    @property
    def bus_address(self) -> str:
        return self._testbed.bus_address

    def log(self, program: str) -> str:
        """What a program ("bus", "taloqd", "storage-sim") wrote so far."""
        return self._testbed.log(program)

    # -- programs
    def stop(self, program: str) -> None:
        """Stops taloqd or storage-sim (its bus name goes away)."""
        self._testbed.stop(program)
        self._stopped.add(program)

    def restart(self, program: str) -> None:
        """Starts a stopped program again, or stops and starts it."""
        self._testbed.restart(program)
        self._stopped.discard(program)

    def renew(self) -> None:
        """As a new testbed on the same bus: the stopped programs started
        again, no storages, no faults, no held replies, an empty call log."""
        for program in sorted(self._stopped):
            self.restart(program)
        self.load_storages("")
        self.reset()

    # -- storages
    def load_fixture(self, path: str | os.PathLike[str]) -> None:
        """Replaces the storages with a fixture file's."""
        self._testbed.load_fixture(os.fspath(path))

    def load_storages(self, text: str) -> None:
        """load_fixture() with the fixture's text itself."""
        self._testbed.load_storages(text)

    def reset(self) -> None:
        """Back to the storages last loaded, with no faults, no held replies
        and an empty call log."""
        self._testbed.reset()

    def add_storage(self, storage: dict[str, Any]) -> None:
        """Adds a storage (with its "DiskID") and publishes its status event."""
        self._testbed.add_storage(storage)

    def change_storage(self, disk_id: str, changes: dict[str, Any]) -> None:
        """Changes some fields of a storage and publishes its status event."""
        self._testbed.change_storage(disk_id, changes)

    def remove_storage(self, disk_id: str) -> None:
        """Removes a storage and publishes its status event, flagged removed."""
        self._testbed.remove_storage(disk_id)

    def publish_remove_old(self, event_name: str, extra: dict[str, Any] | None = None) -> None:
        """Publishes "DiskRemoveOld" or "DiskRemoveOldest" with more keys."""
        self._testbed.publish_remove_old(event_name, extra or {})

    # -- faults, each for the next call of one method
    def fail_next(self, method: str, error_name: str, message: str = "Failed by the testbed") -> None:
        """The next call fails with this D-Bus error."""
        self._testbed.fail_next(method, error_name, message)

    def delay_next(self, method: str, milliseconds: int) -> None:
        """The next call is answered late."""
        self._testbed.delay_next(method, milliseconds)

    def wrong_shape_next(self, method: str) -> None:
        """The next call is answered with a reply of the wrong type."""
        self._testbed.wrong_shape_next(method)

    def empty_reply_next(self, method: str) -> None:
        """The next call is answered with an empty reply."""
        self._testbed.empty_reply_next(method)

    def hold_replies(self, method: str, hold: bool = True) -> None:
        """Holds the calls of a method unanswered; False answers them."""
        self._testbed.hold_replies(method, hold)

    # -- scenarios
    def play_scenario(self, path: str | os.PathLike[str]) -> None:
        """Starts playing a scenario file (storage-scenario(5))."""
        self._testbed.play_scenario(os.fspath(path))

    def play_scenario_text(self, text: str, name: str = "scenario") -> None:
        """play_scenario() with the scenario's text itself."""
        self._testbed.play_scenario_text(name, text)

    def wait_scenario(self, timeout: float = 10.0) -> None:
        """Waits, up to ``timeout`` seconds, for the scenario to play to its end."""
        self._testbed.wait_scenario(int(timeout * 1000))

    # -- what the application called
    def take_call_log(self) -> list[Call]:
        """The calls since the last load, reset or take, and empties the log."""
        return [Call(method, tuple(args)) for method, args in self._testbed.take_call_log()]
