# SPDX-License-Identifier: LGPL-2.1-or-later
# The plugin's fixture in its default, function scope: a testbed of each
# test's own, whose bus the library reaches, gone with the test.
from __future__ import annotations

import os

import pytest

import storage_manager as sm

ADDRESS_BEFORE = os.environ.get("DBUS_SYSTEM_BUS_ADDRESS")


@pytest.mark.parametrize("round", [1, 2])
def test_each_test_has_a_fresh_testbed_of_its_own(storage_testbed, round):
    assert os.environ["DBUS_SYSTEM_BUS_ADDRESS"] == storage_testbed.bus_address != ADDRESS_BEFORE
    with sm.Library():
        assert sm.get_all() == []  # what the other round added is gone
        storage_testbed.add_storage({"DiskID": "usb-%d" % round, "DiskType": 1})
        assert sm.get("usb-%d" % round).disk_type == 1
    assert [c.method for c in storage_testbed.take_call_log()] == ["GetAllStoragesInfo", "GetStorageInfo"]


def test_the_address_is_set_only_while_the_fixture_lives():
    assert os.environ.get("DBUS_SYSTEM_BUS_ADDRESS") == ADDRESS_BEFORE


def test_a_restarted_simulator_answers_again(storage_testbed):
    storage_testbed.add_storage({"DiskID": "usb-1"})
    with sm.Library():
        storage_testbed.stop("storage-sim")
        with pytest.raises(sm.UnreachableError):
            sm.get("usb-1")
        storage_testbed.restart("storage-sim")
        storage_testbed.add_storage({"DiskID": "usb-1"})
        assert sm.get("usb-1").disk_id == "usb-1"
