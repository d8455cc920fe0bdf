# SPDX-License-Identifier: LGPL-2.1-or-later
# Subscriptions hear changes, in asyncio and in a GLib loop; a callback that
# raises is reported where its loop reports, and the loop goes on.
from __future__ import annotations

import asyncio
import sys

import pytest
from conftest import GLibWaiter, run_async

import storage_manager as sm
from storage_manager import aio

storage_testbed_scope = "module"


@pytest.mark.parametrize("subscribe, disk, other", [
    (lambda cb: sm.subscribe("usb-1", sm.Kind.FULL, cb), "usb-1", "sata-1"),
    # The first event of a storage counts as a change of every kind.
    (lambda cb: sm.subscribe_share("share-1", [sm.Kind.FULL, sm.Kind.READ_ONLY], cb), "nas-1", "usb-1"),
    (lambda cb: sm.subscribe_all(sm.Kind.FULL, cb), "usb-1", None),
], ids=["disk", "share-several-kinds", "all"])
def test_a_glib_subscription_hears_a_change(library, storage_testbed, subscribe, disk, other):
    waiter = GLibWaiter()
    with subscribe(waiter) as subscription:
        if other:  # not the subscription's storage: not heard
            storage_testbed.change_storage(other, {"DiskFull": True})
        storage_testbed.change_storage(disk, {"DiskFull": True})
        change = waiter.wait(1)[0]
    assert not subscription.active
    assert change == sm.Change(sm.Kind.FULL, sm.get(disk)) and change.info.full
    # Ended: a later change is not heard, even once the loop runs again.
    storage_testbed.change_storage(disk, {"DiskFull": False})
    waiter.got.clear()
    sm.get_async(disk, waiter)
    assert [r.value().disk_id for r in waiter.wait(1)] == [disk]


def test_async_for_a_watch_and_removed_old(library, storage_testbed):
    async def main():
        loop = asyncio.get_running_loop()
        heard = loop.create_future()
        with aio.subscribe_removed_old(heard.set_result, oldest=True):
            async with aio.watch("usb-1", kinds=[sm.Kind.FULL, sm.Kind.REMOVED]) as watch:
                storage_testbed.change_storage("usb-1", {"DiskFull": True})
                storage_testbed.publish_remove_old("DiskRemoveOldest", {"DiskID": "usb-1"})
                storage_testbed.remove_storage("usb-1")
                changes = []
                async for change in watch:
                    changes.append((change.kind, change.info.full, change.info.removed))
                    if change.kind == sm.Kind.REMOVED and change.info.removed:
                        break
            return changes, await heard

    changes, event = run_async(main())
    # Each kind is a subscription of its own: in which order they hear one
    # event is not fixed, and a first event counts as a change of each kind.
    assert (sm.Kind.FULL, True, False) in changes
    assert changes[-1] == (sm.Kind.REMOVED, True, True)
    assert all(full for _, full, _ in changes)
    assert event.oldest and event.value("DiskID") == "usb-1"


def test_an_asyncio_callback_that_raises_goes_to_the_exception_handler(library, storage_testbed):
    async def main():
        loop = asyncio.get_running_loop()
        reported = loop.create_future()
        loop.set_exception_handler(lambda loop, context: reported.done() or reported.set_result(context))
        heard = loop.create_future()

        def broken(change):
            if not heard.done():
                heard.set_result(change)
            raise RuntimeError("a broken callback")

        with aio.subscribe_all(sm.Kind.FULL, broken):
            storage_testbed.change_storage("usb-1", {"DiskFull": True})
            context = await reported
            await heard
            # The loop goes on, and so does the subscription's port.
            return context, await aio.get("usb-1")

    context, info = run_async(main())
    assert isinstance(context["exception"], RuntimeError) and info.full


def test_a_glib_callback_that_raises_goes_to_sys_excepthook(library, storage_testbed, monkeypatch):
    waiter = GLibWaiter()
    monkeypatch.setattr(sys, "excepthook", lambda kind, value, tb: waiter(value))

    def broken(result):
        raise ValueError("a broken callback")

    sm.get_async("usb-1", broken)
    sm.get_async("sata-1", waiter)
    got = waiter.wait(2)
    assert {type(g).__name__ for g in got} == {"ValueError", "Result"}
