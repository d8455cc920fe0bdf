#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The USB watcher in Python: sets up every USB disk that is plugged in, for
this user, and says when one is ready, full or gone, or could not be set
up. Everything runs in the asyncio loop that made the watcher."""

from __future__ import annotations

import asyncio
from typing import Callable

import storage_manager as sm
from storage_manager import aio

USB_DISK_TYPE = 1  # the storage service's code for a USB disk


class UsbWatcher:
    """Reports lines for the user: "ready usb-1 at /media/usb-1",
    "full usb-1", "removed usb-1", "cannot set up usb-1: ...". Needs a
    started sm.Library for its whole life; close() forgets the setups that
    have not answered yet."""

    def __init__(self, app: str, user: str, report: Callable[[str], None]) -> None:
        self.app, self.user, self.report = app, user, report
        self.known: dict[str, bool] = {}  # disk id -> set up
        self.setups: set[asyncio.Task[None]] = set()
        self.subscriptions = [
            aio.subscribe_all(sm.Kind.AVAILABLE, self.on_available),
            aio.subscribe_all(sm.Kind.FULL, self.on_full),
            aio.subscribe_all(sm.Kind.REMOVED, self.on_removed),
        ]

    def close(self) -> None:
        for subscription in self.subscriptions:
            subscription.close()
        for task in self.setups:
            task.cancel()

    def on_available(self, change: sm.Change) -> None:
        info = change.info
        if info.disk_type != USB_DISK_TYPE or not info.available or info.removed or info.disk_id in self.known:
            return
        self.known[info.disk_id] = False
        task = asyncio.ensure_future(self.set_up(info))
        self.setups.add(task)
        task.add_done_callback(self.setups.discard)

    async def set_up(self, info: sm.Info) -> None:
        try:
            await aio.setup(info.disk_id, self.app, self.user)
        except sm.Error as error:
            del self.known[info.disk_id]  # the next time it becomes available, try again
            self.report("cannot set up %s: %s" % (info.disk_id, error))
            return
        self.known[info.disk_id] = True
        self.report("ready %s at %s" % (info.disk_id, info.mount_point))

    # A removal reaches every kind; a removed disk is not full, it is gone.
    def on_full(self, change: sm.Change) -> None:
        info = change.info
        if not info.removed and info.full and self.known.get(info.disk_id):
            self.report("full " + info.disk_id)

    def on_removed(self, change: sm.Change) -> None:
        if change.info.removed and self.known.pop(change.info.disk_id, None) is not None:
            self.report("removed " + change.info.disk_id)


async def main() -> None:
    with sm.Library():
        watcher = UsbWatcher("usb-watcher", "me", print)
        try:
            await asyncio.Event().wait()  # until interrupted
        finally:
            watcher.close()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
