# SPDX-License-Identifier: LGPL-2.1-or-later
"""The exceptions of storage_manager."""

from __future__ import annotations


class Error(Exception):
    """A failure of the library, of the bus or of the storage service.

    ``name`` is the D-Bus error name that the storage service replied with
    ("com.vemo.Storage.Error.NotFound"), or "" when the error did not come
    from the service; ``message`` is the error's message, unchanged (for an
    error of the service, GIO's "GDBus.Error:NAME: text" form); ``domain``
    and ``code`` are the GError's.
    """

    def __init__(self, message: str, name: str = "", domain: str = "", code: int = 0) -> None:
        super().__init__(message)
        self.message = message
        self.name = name
        self.domain = domain
        self.code = code


class NotFoundError(Error, LookupError):
    """No storage has this disk id or share id."""


class TimedOutError(Error, TimeoutError):
    """The service did not answer in time."""


class CancelledError(Error):
    """The request was cancelled, or dropped by the library's last stop."""


class UnreachableError(Error, ConnectionError):
    """The storage service (or the bus) cannot be reached."""


_KINDS: dict[str, type[Error]] = {
    "not_found": NotFoundError,
    "timed_out": TimedOutError,
    "cancelled": CancelledError,
    "unreachable": UnreachableError,
}


def make(kind: str, message: str, name: str, domain: str, code: int) -> Error:
    """The exception for an error of the C++ layer (called by _core)."""
    return _KINDS.get(kind, Error)(message, name, domain, code)
