# SPDX-License-Identifier: LGPL-2.1-or-later
"""Non-blocking requests and subscriptions whose callbacks run in a GLib
main context, for programs with PyGObject's GLib.MainLoop.

``context`` is a GLib.MainContext, or None for the calling thread's
thread-default context at the call (the global default one unless the
thread pushed another), which must be iterated for callbacks to run. A
callback's exception goes to sys.excepthook; the loop goes on.
"""

from __future__ import annotations

import sys
import threading
from typing import TYPE_CHECKING, Any, Callable, Generic, Iterable, TypeVar

from . import _core, _loops

if TYPE_CHECKING:
    from . import Change, Info, Kind, RemovedOldEvent, Subscription

T = TypeVar("T")

_lock = threading.Lock()  # guards _dispatchers
_dispatchers: list[tuple[Any, _loops.Dispatcher, Any]] = []


def _report(exception: BaseException, callback: object) -> None:
    sys.excepthook(type(exception), exception, exception.__traceback__)


def _dispatcher(context: Any) -> _loops.Dispatcher:
    """The dispatcher of a main context: its port's descriptor is watched
    by a source attached to the context."""
    from gi.repository import GLib  # type: ignore[import]

    if context is None:
        context = GLib.MainContext.ref_thread_default()
    with _lock:
        for known, dispatcher, _ in _dispatchers:
            if known == context:
                return dispatcher
        dispatcher = _loops.Dispatcher(_report)
        channel = GLib.IOChannel.unix_new(dispatcher.port.fileno())
        source = GLib.io_create_watch(channel, GLib.IOCondition.IN)

        def readable(*_: Any) -> bool:
            dispatcher.drain()
            return GLib.SOURCE_CONTINUE  # type: ignore[no-any-return]

        source.set_callback(readable)
        source.attach(context)
        _dispatchers.append((context, dispatcher, (channel, source)))
        return dispatcher


class Result(Generic[T]):
    """The outcome of a non-blocking request: ``value()`` returns the value
    or raises the Error."""

    __slots__ = ("_ok", "_value")

    def __init__(self, ok: bool, value: Any) -> None:
        self._ok = ok
        self._value = value

    @property
    def ok(self) -> bool:
        return self._ok

    @property
    def error(self) -> BaseException | None:
        return None if self._ok else self._value

    def value(self) -> T:
        if not self._ok:
            raise self._value
        return self._value  # type: ignore[no-any-return]

    def __repr__(self) -> str:
        return "Result(%s=%r)" % ("value" if self._ok else "error", self._value)


class Request:
    """A request on its way; cancel() forgets it: its callback is never
    called, and a setup or release is cancelled at the service's end too."""

    def __init__(self, dispatcher: _loops.Dispatcher, token: int) -> None:
        self._dispatcher = dispatcher
        self._token = token
        self._cancel: _core.Cancel | None = None

    def cancel(self) -> None:
        self._dispatcher.forget(self._token)
        if self._cancel is not None:
            self._cancel.cancel()


def _request(callback: Callable[[Result[T]], None], context: Any,
             start: Callable[[_core.Port, int], Any]) -> Request:
    dispatcher = _dispatcher(context)
    token = dispatcher.expect(lambda ok, value: callback(Result(ok, value)))
    request = Request(dispatcher, token)
    try:
        request._cancel = start(dispatcher.port, token)
    except BaseException:
        dispatcher.forget(token)
        raise
    return request


def get_async(disk_id: str, callback: Callable[[Result[Info]], None], *, context: Any = None) -> Request:
    """get(), calling ``callback(result)`` in ``context`` when answered."""
    return _request(callback, context, lambda port, token: port.get(token, disk_id))


def get_from_share_async(share_id: str, callback: Callable[[Result[Info]], None], *,
                         context: Any = None) -> Request:
    """get_from_share(), calling ``callback(result)`` in ``context``."""
    return _request(callback, context, lambda port, token: port.get_from_share(token, share_id))


def get_all_async(callback: Callable[[Result[list[Info]]], None], *, context: Any = None) -> Request:
    """get_all(), calling ``callback(result)`` in ``context``."""
    return _request(callback, context, lambda port, token: port.get_all(token))


def setup_async(disk: str, app: str, user: str, callback: Callable[[Result[str]], None], *,
                provider: bool = False, context: Any = None) -> Request:
    """setup(), calling ``callback(result)`` in ``context``."""
    return _request(callback, context, lambda port, token: port.setup(token, disk, app, user, provider))


def release_async(disk: str, app: str, user: str, callback: Callable[[Result[None]], None], *,
                  context: Any = None) -> Request:
    """release(), calling ``callback(result)`` in ``context``."""
    return _request(callback, context, lambda port, token: port.release(token, disk, app, user))


def subscribe(disk_id: str, kinds: Kind | Iterable[Kind], callback: Callable[[Change], None], *,
              context: Any = None) -> Subscription:
    """Hears the changes of these kinds (a Kind or several) of the storage
    with this disk id: ``callback(change)`` runs in ``context``. Returns a
    Subscription, a context manager."""
    from . import _status
    return _status(_dispatcher(context), _core.Target.disk, disk_id, kinds, callback)


def subscribe_share(share_id: str, kinds: Kind | Iterable[Kind], callback: Callable[[Change], None], *,
                    context: Any = None) -> Subscription:
    """subscribe(), for the storage bound to this share id."""
    from . import _status
    return _status(_dispatcher(context), _core.Target.share, share_id, kinds, callback)


def subscribe_all(kinds: Kind | Iterable[Kind], callback: Callable[[Change], None], *,
                  context: Any = None) -> Subscription:
    """subscribe(), for every storage."""
    from . import _status
    return _status(_dispatcher(context), _core.Target.all, "", kinds, callback)


def subscribe_removed_old(callback: Callable[[RemovedOldEvent], None], *, oldest: bool | None = None,
                          context: Any = None) -> Subscription:
    """Hears "DiskRemoveOld" (``oldest=False``), "DiskRemoveOldest"
    (``oldest=True``) or both (None): ``callback(event)`` runs in
    ``context`` with a RemovedOldEvent."""
    from . import _removed_old
    return _removed_old(_dispatcher(context), oldest, callback)


