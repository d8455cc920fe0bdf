# SPDX-License-Identifier: LGPL-2.1-or-later
# Records and errors, blocking and not, from asyncio and from a GLib loop.
from __future__ import annotations

import asyncio
import dataclasses
import threading

import pytest
from conftest import GLibWaiter, run_async

import storage_manager as sm
from storage_manager import aio

storage_testbed_scope = "module"

USB_1 = sm.Info(disk_id="usb-1", friendly_name="USB Stick", mount_point="/media/usb-1", status="mounted",
                disk_type=1, available=True, storage_disk=True)


def test_records_are_typed_immutable_values(library):
    info = sm.get("usb-1")
    assert info == USB_1
    assert dataclasses.is_dataclass(info) and dataclasses.asdict(info)["disk_type"] == 1
    assert dataclasses.replace(info, full=True).full and not info.full
    with pytest.raises(AttributeError):
        info.full = True
    assert [i.disk_id for i in sm.get_all()][:3] == ["usb-1", "sata-1", "nas-1"]
    assert sm.get_from_share("share-1").disk_id == "nas-1"
    assert sm.setup("usb-1", "app", "user", provider=True).startswith("provider:")
    sm.release("usb-1", "app", "user")
    sm.report_failure("usb-1")


@pytest.mark.parametrize("fault, exception, name", [
    (None, sm.NotFoundError, "com.vemo.Storage.Error.NotFound"),
    (("fail_next", "GetStorageInfo", "com.vemo.Storage.Error.Busy", "busy"), sm.Error, "com.vemo.Storage.Error.Busy"),
    (("wrong_shape_next", "GetStorageInfo"), sm.Error, ""),
    (("stop", "storage-sim"), sm.UnreachableError, "org.freedesktop.DBus.Error.ServiceUnknown"),
])
def test_errors_carry_the_bus_error(library, storage_testbed, fault, exception, name):
    if fault:
        getattr(storage_testbed, fault[0])(*fault[1:])
    disk = "no-such-disk" if fault is None else "usb-1"
    for request in (lambda: sm.get(disk), lambda: run_async(aio.get(disk))):
        with pytest.raises(exception) as raised:
            request()
        assert raised.value.name == name
        assert type(raised.value) is exception
        if fault and fault[0] != "stop":
            getattr(storage_testbed, fault[0])(*fault[1:])
    if fault and fault[0] == "stop":
        storage_testbed.restart("storage-sim")


def test_a_call_before_the_start_is_an_error(storage_testbed):
    with pytest.raises(sm.Error, match="not started"):
        sm.get("usb-1")


def test_asyncio_requests(library):
    async def main():
        one, every = await aio.get("usb-1"), await aio.get_all()
        setup = await aio.setup("usb-1", "app", "user")
        await aio.release("usb-1", "app", "user")
        return one, every, setup

    one, every, setup = run_async(main())
    assert one == USB_1 and every == sm.get_all() and setup == "user:usb-1"


def test_glib_requests_complete_in_the_callers_context(library):
    waiter = GLibWaiter()
    threads = []

    def done(result):
        threads.append(threading.current_thread())
        waiter(result)

    sm.get_async("usb-1", done)
    sm.get_async("no-such-disk", done)
    sm.setup_async("usb-1", "app", "user", done)
    first, missing, setup = waiter.wait(3)
    assert first.value() == USB_1 and setup.value() == "user:usb-1"
    assert isinstance(missing.error, sm.NotFoundError)
    with pytest.raises(sm.NotFoundError):
        missing.value()
    assert threads == [threading.main_thread()] * 3


def test_glib_requests_in_a_context_of_another_thread(library):
    from gi.repository import GLib

    context = GLib.MainContext.new()
    waiter = GLibWaiter(context)
    ran_in = []
    sm.get_all_async(lambda r: (ran_in.append(threading.current_thread()), waiter(r)), context=context)
    worker = threading.Thread(target=waiter.wait)
    worker.start()
    worker.join(30)
    assert waiter.got[0].value() == sm.get_all() and ran_in == [worker]


def test_a_blocking_call_releases_the_gil(library, storage_testbed):
    storage_testbed.hold_replies("GetStorageInfo")
    got = []
    caller = threading.Thread(target=lambda: got.append(sm.get("usb-1")))
    caller.start()
    # This thread runs Python while the other one waits for the reply.
    storage_testbed.hold_replies("GetStorageInfo", False)
    caller.join(30)
    assert got == [USB_1]


def test_cancelling_the_awaiting_task_cancels_the_request(library, storage_testbed):
    storage_testbed.hold_replies("SetupStorage")
    storage_testbed.hold_replies("GetStorageInfo")

    async def main():
        tasks = [asyncio.ensure_future(aio.setup("usb-1", "app", "user")),
                 asyncio.ensure_future(aio.get("usb-1"))]
        await asyncio.sleep(0)  # both are on their way
        for task in tasks:
            task.cancel()
        results = await asyncio.gather(*tasks, return_exceptions=True)
        # The held calls are answered now; nothing reaches the cancelled tasks.
        storage_testbed.hold_replies("SetupStorage", False)
        storage_testbed.hold_replies("GetStorageInfo", False)
        return results, await aio.get("usb-1")

    results, after = run_async(main())
    assert all(isinstance(r, asyncio.CancelledError) for r in results)
    assert after == USB_1


async def held_calls(testbed, method, count):
    """Waits (within the suite's deadline) until the service holds `count` calls."""
    seen = 0
    while seen < count:
        seen += sum(call.method == method for call in testbed.take_call_log())
        await asyncio.sleep(0.005)


def test_the_last_stop_fails_the_waiting_requests(storage_testbed):
    storage_testbed.load_fixture(__import__("conftest").FIXTURE)
    storage_testbed.hold_replies("GetStorageInfo")
    library = sm.Library()
    library.start()
    waiter = GLibWaiter()
    sm.get_async("usb-1", waiter)

    async def stopped_under_a_wait():
        task = asyncio.ensure_future(aio.get("usb-1"))
        await held_calls(storage_testbed, "GetStorageInfo", 2)
        library.stop()
        return await asyncio.gather(task, return_exceptions=True)

    [result] = run_async(stopped_under_a_wait())
    assert isinstance(result, sm.CancelledError)
    assert isinstance(waiter.wait()[0].error, sm.CancelledError)
    storage_testbed.hold_replies("GetStorageInfo", False)
