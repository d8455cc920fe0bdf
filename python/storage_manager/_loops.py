# SPDX-License-Identifier: LGPL-2.1-or-later
"""What every event loop of the package shares: a Port of _core, whose
outcomes it takes when the port's descriptor is readable, and the table
of what waits for them, by token."""

from __future__ import annotations

import itertools
from typing import Any, Callable

from . import _core

# Tokens name requests and subscriptions across every port of the process.
_tokens = itertools.count(1)

Handler = Callable[[bool, Any], None]


class Dispatcher:
    """The outcomes of one loop: handlers by token, called by drain() (or
    by handle(), with outcomes taken otherwise).

    A handler whose token was forgotten is never called again: outcomes
    already on their way for it are dropped.
    """

    def __init__(self, report: Callable[[BaseException, Any], None]) -> None:
        self.port = _core.Port()
        self._handlers: dict[int, tuple[Handler, bool]] = {}
        self._report = report

    def expect(self, handler: Handler, *, once: bool = True) -> int:
        token = next(_tokens)
        self._handlers[token] = (handler, once)
        return token

    def forget(self, token: int) -> None:
        self._handlers.pop(token, None)

    def drain(self) -> None:
        self.handle(self.port.take())

    def handle(self, outcomes: list[tuple[int, bool, Any]]) -> None:
        for token, ok, value in outcomes:
            entry = self._handlers.get(token)
            if entry is None:
                continue
            handler, once = entry
            if once:
                del self._handlers[token]
            try:
                handler(ok, value)
            except Exception as exception:  # a callback's, reported where the loop reports
                self._report(exception, handler)
