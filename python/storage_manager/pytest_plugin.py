# SPDX-License-Identifier: LGPL-2.1-or-later
"""The pytest plugin of storage_manager (entry point ``pytest11``): the
``storage_testbed`` fixture, a storage_manager.testbed.Testbed.

By default each test gets a testbed of its own. A module that sets
``storage_testbed_scope = "module"`` shares one testbed between its tests,
renewed before each (Testbed.renew()), so every test still starts from a
fresh service state.
DBUS_SYSTEM_BUS_ADDRESS names the testbed's bus only while it lives.
"""

from __future__ import annotations

from typing import Iterator

import pytest

from .testbed import Testbed


@pytest.fixture(scope="module")
def _storage_testbed_module() -> Iterator[Testbed]:
    with Testbed() as testbed:
        yield testbed


@pytest.fixture
def storage_testbed(request: pytest.FixtureRequest) -> Iterator[Testbed]:
    """A testbed with no storages, no faults and an empty call log."""
    scope = getattr(request.module, "storage_testbed_scope", "function")
    if scope == "module":
        testbed = request.getfixturevalue("_storage_testbed_module")
        testbed.renew()
        yield testbed
    elif scope == "function":
        with Testbed() as testbed:
            yield testbed
    else:
        raise pytest.UsageError("storage_testbed_scope is 'function' or 'module', not %r" % (scope,))
