# SPDX-License-Identifier: LGPL-2.1-or-later
"""storage_manager for asyncio: requests as coroutines, subscriptions
whose callbacks run in the loop, and ``async for change in watch(...)``.

Cancelling the task that awaits a request cancels the request: a setup or
release is cancelled at the service's end too; a query's answer, which the
bus cannot take back, is dropped. A callback's exception goes to the
loop's exception handler; the loop goes on.

Requests are made and answered in the running loop's thread, with no
other thread between; a request still on its way when its loop closes is
answered to nobody, and keeps nothing alive.
"""

from __future__ import annotations

import asyncio
import weakref
from typing import Any, AsyncIterator, Callable, Iterable

from . import Change, Info, Kind, RemovedOldEvent, Subscription, _core, _loops, _removed_old, _status

__all__ = ["get", "get_from_share", "get_all", "setup", "release", "subscribe", "subscribe_share",
           "subscribe_all", "subscribe_removed_old", "watch", "Watch"]

class _Loop:
    """One asyncio loop's share of the package: the dispatcher of its port
    (its subscriptions' events, and the word of requests dropped) and the
    main context its requests are made in, which the loop dispatches.

    Only the loop's readers hold it, so it goes when the loop closes (a
    closed loop drops its readers) or is collected: what is answered after
    that goes with the context, undelivered, and keeps nothing alive.
    """

    __slots__ = ("dispatcher", "context", "__weakref__")

    def __init__(self) -> None:
        self.dispatcher = _loops.Dispatcher(_report)
        self.context = _core.LoopContext()

    def woken(self) -> None:
        self.dispatcher.handle(self.context.dispatch(self.dispatcher.port, False))

    def timed(self) -> None:
        self.dispatcher.handle(self.context.dispatch(self.dispatcher.port, True))


_attached: weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, weakref.ref[_Loop]] = \
    weakref.WeakKeyDictionary()


def _report(exception: BaseException, callback: object) -> None:
    asyncio.get_running_loop().call_exception_handler({
        "message": "Exception in a storage_manager callback",
        "exception": exception,
    })


def _here(loop: asyncio.AbstractEventLoop) -> _Loop:
    """The running loop's share, attached to the loop on first use."""
    known = _attached.get(loop)
    here = known() if known is not None else None
    if here is None:
        here = _Loop()
        loop.add_reader(here.dispatcher.port.fileno(), here.dispatcher.drain)
        loop.add_reader(here.context.wakeup_fd, here.woken)
        loop.add_reader(here.context.timer_fd, here.timed)
        _attached[loop] = weakref.ref(here)
    return here


def _dispatcher() -> _loops.Dispatcher:
    """The running loop's dispatcher, whose port the loop reads."""
    return _here(asyncio.get_running_loop()).dispatcher


async def _request(start: Callable[[_core.Port, int, _core.LoopContext], Any]) -> Any:
    loop = asyncio.get_running_loop()
    here = _here(loop)
    dispatcher = here.dispatcher
    future = loop.create_future()

    def answered(ok: bool, value: Any) -> None:
        if future.done():
            return
        if ok:
            future.set_result(value)
        else:
            future.set_exception(value)

    token = dispatcher.expect(answered)
    try:
        cancel = start(dispatcher.port, token, here.context)
        del here  # a task left waiting must not hold the loop's context
        try:
            return await future
        except asyncio.CancelledError:
            if cancel is not None:
                cancel.cancel()
            raise
    finally:
        dispatcher.forget(token)


async def get(disk_id: str) -> Info:
    """The storage with this disk id."""
    return await _request(lambda port, token, context: port.get(token, disk_id, context))  # type: ignore[no-any-return]


async def get_from_share(share_id: str) -> Info:
    """The storage bound to this share id."""
    return await _request(lambda port, token, context: port.get_from_share(token, share_id, context))  # type: ignore[no-any-return]


async def get_all() -> list[Info]:
    """Every storage, in the service's order."""
    return await _request(lambda port, token, context: port.get_all(token, context))  # type: ignore[no-any-return]


async def setup(disk: str, app: str, user: str, provider: bool = False) -> str:
    """Sets a storage up; the service's answer."""
    return await _request(  # type: ignore[no-any-return]
        lambda port, token, context: port.setup(token, disk, app, user, provider, context))


async def release(disk: str, app: str, user: str) -> None:
    """Releases a storage."""
    await _request(lambda port, token, context: port.release(token, disk, app, user, context))


def subscribe(disk_id: str, kinds: Kind | Iterable[Kind],
              callback: Callable[[Change], None]) -> Subscription:
    """Hears changes of the storage with this disk id; ``callback(change)``
    runs in the running loop."""
    return _status(_dispatcher(), _core.Target.disk, disk_id, kinds, callback)


def subscribe_share(share_id: str, kinds: Kind | Iterable[Kind],
                    callback: Callable[[Change], None]) -> Subscription:
    """subscribe(), for the storage bound to this share id."""
    return _status(_dispatcher(), _core.Target.share, share_id, kinds, callback)


def subscribe_all(kinds: Kind | Iterable[Kind], callback: Callable[[Change], None]) -> Subscription:
    """subscribe(), for every storage."""
    return _status(_dispatcher(), _core.Target.all, "", kinds, callback)


def subscribe_removed_old(callback: Callable[[RemovedOldEvent], None], *,
                          oldest: bool | None = None) -> Subscription:
    """Hears removed-old events in the running loop (see the package's
    subscribe_removed_old)."""
    return _removed_old(_dispatcher(), oldest, callback)


class Watch:
    """Changes as an async iterator; subscribed from its making, ended by
    close() or at the end of its ``async with`` block."""

    def __init__(self, disk: str | None, share: str | None, kinds: Kind | Iterable[Kind]) -> None:
        if disk is not None and share is not None:
            raise ValueError("watch a disk or a share, not both")
        self._queue: asyncio.Queue[Change] = asyncio.Queue()
        if share is not None:
            self._subscription = subscribe_share(share, kinds, self._queue.put_nowait)
        elif disk is not None:
            self._subscription = subscribe(disk, kinds, self._queue.put_nowait)
        else:
            self._subscription = subscribe_all(kinds, self._queue.put_nowait)

    def __aiter__(self) -> AsyncIterator[Change]:
        return self

    async def __anext__(self) -> Change:
        if not self._subscription.active and self._queue.empty():
            raise StopAsyncIteration
        return await self._queue.get()

    def close(self) -> None:
        self._subscription.close()

    async def __aenter__(self) -> Watch:
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        self.close()


def watch(disk: str | None = None, *, share: str | None = None,
          kinds: Kind | Iterable[Kind] = Kind.ANY) -> Watch:
    """``async for change in watch(disk)``: the changes of one storage (by
    disk id, or by ``share`` id) or of every storage (neither given)."""
    return Watch(disk, share, kinds)
