# SPDX-License-Identifier: LGPL-2.1-or-later
"""libstorage_manager for Python: the storages (disks and network shares)
that the system's storage service manages.

Start the library for the length of a ``with`` block, then ask::

    import storage_manager

    with storage_manager.Library():
        for info in storage_manager.get_all():
            print(info.disk_id, info.mount_point)

- Blocking calls (get, get_from_share, get_all, setup, release,
  report_failure) release the GIL while they wait, and raise Error or one
  of its subclasses.
- ``storage_manager.aio`` has the same requests as coroutines, and
  subscriptions as async iterators (``async for change in aio.watch(...)``).
- ``get_async()`` and the rest, and ``subscribe()`` and the rest, call
  their callback in a GLib main context (by default the caller's
  thread-default one, as PyGObject's GLib.MainLoop() runs it).
- Records are immutable Info values with typed fields, in the style of
  dataclasses (``dataclasses.asdict``, ``dataclasses.replace`` work).

No callback ever runs in a thread of the library or of the event bus: an
exception it raises is reported (by sys.excepthook, or by the asyncio
loop's exception handler) and the program goes on.
"""

from __future__ import annotations

import dataclasses
import enum
from typing import Any, Callable, Iterable

from . import _core, _errors
from ._errors import CancelledError, Error, NotFoundError, TimedOutError, UnreachableError

__all__ = [
    "Library", "Info", "Kind", "Change", "RemovedOldEvent", "Subscription", "Request", "Result",
    "Error", "NotFoundError", "TimedOutError", "CancelledError", "UnreachableError",
    "get", "get_from_share", "get_all", "setup", "release", "report_failure",
    "get_async", "get_from_share_async", "get_all_async", "setup_async", "release_async",
    "subscribe", "subscribe_share", "subscribe_all", "subscribe_removed_old",
]

_core._set_error_factory(_errors.make)

Info = _core.Info
RemovedOldEvent = _core.RemovedOldEvent


@dataclasses.dataclass(frozen=True)
class _InfoFields:
    disk_id: str = ""
    friendly_name: str = ""
    mount_point: str = ""
    status: str = ""
    disk_type: int = 0
    disruption: bool = False
    available: bool = False
    removed: bool = False
    locked: bool = False
    full: bool = False
    read_only: bool = False
    exiting: bool = False
    storage_disk: bool = False
    recipient_disk: bool = False
    read_write_failure: bool = False


# Info is a C++ value (fast to make by the ten thousand); these make it a
# dataclass to dataclasses.fields(), asdict(), astuple() and replace().
_FIELD_NAMES = tuple(f.name for f in dataclasses.fields(_InfoFields))


def _info_values(info: Info) -> tuple[Any, ...]:
    return tuple(getattr(info, name) for name in _FIELD_NAMES)


def _info_repr(info: Info) -> str:
    return "Info(%s)" % ", ".join("%s=%r" % (name, getattr(info, name)) for name in _FIELD_NAMES)


for _name, _value in {
    "__dataclass_fields__": _InfoFields.__dataclass_fields__,
    "__dataclass_params__": _InfoFields.__dataclass_params__,  # type: ignore[attr-defined]
    "__match_args__": _FIELD_NAMES,
    "__repr__": _info_repr,
    "__hash__": lambda info: hash(_info_values(info)),
    "__reduce__": lambda info: (_make_info, (_info_values(info),)),
}.items():
    setattr(Info, _name, _value)


def _make_info(values: tuple[Any, ...]) -> Info:
    return Info(**dict(zip(_FIELD_NAMES, values)))


class Kind(enum.IntEnum):
    """The kinds of change a status subscription hears."""

    ANY = _core.KINDS["ANY"]
    DISRUPTION = _core.KINDS["DISRUPTION"]
    AVAILABLE = _core.KINDS["AVAILABLE"]
    FULL = _core.KINDS["FULL"]
    LOCKED = _core.KINDS["LOCKED"]
    REMOVED = _core.KINDS["REMOVED"]
    EXITING = _core.KINDS["EXITING"]
    READ_ONLY = _core.KINDS["READ_ONLY"]
    READ_WRITE_FAILURE = _core.KINDS["READ_WRITE_FAILURE"]


@dataclasses.dataclass(frozen=True)
class Change:
    """A change that a status subscription heard: which of its kinds fired,
    and the storage's new state. A subscription to several kinds hears one
    Change for each of its kinds that one event fires."""

    kind: Kind
    info: Info


class Library:
    """One start of the library, for the length of a ``with`` block.

    Starts are counted: several Library objects may coexist. The last stop
    drops the requests still waiting; they fail with CancelledError.
    """

    def __init__(self) -> None:
        self._library = _core.Library()

    def __enter__(self) -> Library:
        self._library.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self._library.stop()

    def start(self) -> None:
        """Starts the library; raises Error when the start fails."""
        self._library.start()

    def stop(self) -> None:
        """Undoes start(); does nothing when not started."""
        self._library.stop()

    @property
    def started(self) -> bool:
        return self._library.started


# ---- blocking requests ------------------------------------------------------

def get(disk_id: str) -> Info:
    """The storage with this disk id; raises NotFoundError when none has it."""
    return _core.get(disk_id)


def get_from_share(share_id: str) -> Info:
    """The storage bound to this share id."""
    return _core.get_from_share(share_id)


def get_all() -> list[Info]:
    """Every storage, in the service's order."""
    return _core.get_all()


def setup(disk: str, app: str, user: str, provider: bool = False) -> str:
    """Sets a storage up for the app and user (as its provider when
    ``provider``); returns the service's answer."""
    return _core.setup(disk, app, user, provider)


def release(disk: str, app: str, user: str) -> None:
    """Releases a storage; returns once the service replied."""
    _core.release(disk, app, user)


def report_failure(disk: str) -> None:
    """Tells the service that a read or write on the storage failed."""
    _core.report_failure(disk)


# ---- subscriptions ----------------------------------------------------------

def _kinds(kinds: Kind | Iterable[Kind]) -> list[Kind]:
    listed = [Kind(kinds)] if isinstance(kinds, int) else [Kind(k) for k in kinds]
    if not listed:
        raise ValueError("subscribe to at least one kind of change")
    return list(dict.fromkeys(listed))


class Subscription:
    """A subscription; ends with close() or at the end of its ``with``
    block. Its callback is never called after it ended, even for events
    already on their way."""

    def __init__(self, dispatcher: Any) -> None:
        self._dispatcher = dispatcher
        self._parts: list[tuple[int, _core.Subscription]] = []

    def _add(self, token: int, part: _core.Subscription) -> None:
        self._parts.append((token, part))

    def close(self) -> None:
        """Ends the subscription; does nothing when it already ended."""
        parts, self._parts = self._parts, []
        for token, part in parts:
            self._dispatcher.forget(token)
            part.close()

    @property
    def active(self) -> bool:
        return bool(self._parts)

    def __enter__(self) -> Subscription:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


def _status(dispatcher: Any, target: _core.Target, ident: str, kinds: Kind | Iterable[Kind],
            on_change: Callable[[Change], None]) -> Subscription:
    subscription = Subscription(dispatcher)
    try:
        for kind in _kinds(kinds):
            def heard(ok: bool, info: Any, kind: Kind = kind) -> None:
                on_change(Change(kind, info))
            token = dispatcher.expect(heard, once=False)
            subscription._add(token, dispatcher.port.subscribe(token, target, ident, int(kind)))
    except BaseException:
        subscription.close()
        raise
    return subscription


def _removed_old(dispatcher: Any, oldest: bool | None,
                 on_event: Callable[[RemovedOldEvent], None]) -> Subscription:
    subscription = Subscription(dispatcher)
    try:
        for which in ([False, True] if oldest is None else [oldest]):
            token = dispatcher.expect(lambda ok, event: on_event(event), once=False)
            subscription._add(token, dispatcher.port.subscribe_removed_old(token, which))
    except BaseException:
        subscription.close()
        raise
    return subscription


from ._glib import (Request, Result, get_all_async, get_async, get_from_share_async,  # noqa: E402
                    release_async, setup_async, subscribe, subscribe_all, subscribe_removed_old,
                    subscribe_share)
from . import aio  # noqa: E402,F401
