# SPDX-License-Identifier: LGPL-2.1-or-later
# The plugin's fixture in module scope: one testbed for the module's tests,
# each of which still starts from a fresh service state, whatever the test
# before it left behind.
from __future__ import annotations

import os

import storage_manager as sm

storage_testbed_scope = "module"

buses: list[str] = []


def leave_a_mess(testbed):
    testbed.load_storages("[usb-1]\nDiskType=1\n\n")
    testbed.fail_next("GetAllStoragesInfo", "com.vemo.Storage.Error.Busy")
    testbed.hold_replies("GetStorageInfo")
    testbed.stop("storage-sim")


def test_a_test_leaves_stopped_programs_faults_and_storages(storage_testbed):
    buses.append(storage_testbed.bus_address)
    leave_a_mess(storage_testbed)


def test_the_next_test_of_the_module_starts_fresh_on_the_same_bus(storage_testbed):
    assert buses == [storage_testbed.bus_address] == [os.environ["DBUS_SYSTEM_BUS_ADDRESS"]]
    with sm.Library():
        assert sm.get_all() == []
        storage_testbed.add_storage({"DiskID": "usb-2"})
        assert sm.get("usb-2").disk_id == "usb-2"
    assert [c.method for c in storage_testbed.take_call_log()] == ["GetAllStoragesInfo", "GetStorageInfo"]
