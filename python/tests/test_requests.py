# SPDX-License-Identifier: LGPL-2.1-or-later
# Records and errors, blocking and not, from asyncio and from a GLib loop.
from __future__ import annotations

import asyncio
import dataclasses
import threading
import time

import pytest
from conftest import DEADLINE, GLibWaiter, run_async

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


def wait_until_bus_let_go(gone: threading.Event) -> None:
    """Waits (within the suite's deadline) until the shared system-bus
    connection is finalized, running the global default main context,
    where a stopped library leaves the last calls of its bus watches."""
    from gi.repository import GLib

    deadline = time.monotonic() + DEADLINE
    while not gone.is_set() and time.monotonic() < deadline:
        GLib.MainContext.default().iteration(False)
        gone.wait(0.005)


@pytest.mark.parametrize("ending", ["asyncio.run", "a closed loop kept"])
def test_a_loop_that_ends_with_a_request_in_flight_keeps_nothing_alive(storage_testbed, ending):
    from gi.repository import Gio

    storage_testbed.load_fixture(__import__("conftest").FIXTURE)
    storage_testbed.hold_replies("GetStorageInfo")
    library = sm.Library()
    library.start()
    gone = threading.Event()
    bus = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)
    watch = bus.weak_ref(gone.set)
    del bus
    left = []

    async def leaves_a_request():
        left.append(asyncio.ensure_future(aio.get("usb-1")))
        await held_calls(storage_testbed, "GetStorageInfo", 1)

    if ending == "asyncio.run":
        run_async(leaves_a_request())  # cancels the task it left
    else:
        loop = asyncio.new_event_loop()
        loop.run_until_complete(asyncio.wait_for(leaves_a_request(), DEADLINE))
        loop.close()  # the task is left waiting, and the loop object kept
    # Answered after its loop ended; nobody runs that loop any more.
    storage_testbed.hold_replies("GetStorageInfo", False)
    library.stop()
    wait_until_bus_let_go(gone)
    assert gone.is_set(), "the system-bus connection is still held"
    del watch, left


def test_two_loops_in_two_threads_at_once(library):
    expected = {disk: sm.get(disk) for disk in ("usb-1", "sata-1")}
    results: dict[str, list[sm.Info]] = {}

    async def many(disk):
        # Several in flight at once in each loop, then one after the other.
        together = await asyncio.gather(*(aio.get(disk) for _ in range(20)))
        return together + [await aio.get(disk) for _ in range(20)]

    def run(disk):
        results[disk] = run_async(many(disk))

    threads = [threading.Thread(target=run, args=(disk,)) for disk in expected]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert results == {disk: [info] * 40 for disk, info in expected.items()}


def test_an_awaited_request_that_the_service_holds_times_out(library, storage_testbed):
    # The library's clock of the call runs in the loop's own context: the
    # loop must wake for it (GIO's call timeout, 25 s).
    storage_testbed.hold_replies("GetStorageInfo")

    async def main():
        with pytest.raises(sm.TimedOutError):
            await asyncio.wait_for(aio.get("usb-1"), 40)

    asyncio.run(main())
    storage_testbed.hold_replies("GetStorageInfo", False)
