#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Record and replay of a service that is not the simulator: a small GDBus
# service (below) fails a call, holds one, restarts once and publishes
# events whose removal changes other fields too, while storagectl record
# watches. The recording then plays in the simulator, and an application
# that makes the same calls in the same order must see the same: every
# line its watchers print, every call's outcome and the final list.
# Usage: record_replay_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
top=$1 build=$2
work=$(mktemp -d); echo "work: $work"
trap '[[ -n ${KEEP:-} ]] || rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The service: com.vemo.Storage as its interface says, with storages that
# come when the test calls Begin on its own interface (which a recording
# does not hold), publishing its events straight to the event broker.
cat >"$work/service.py" <<'END'
import sys
from gi.repository import Gio, GLib

xml = open(sys.argv[1]).read()
FLAGS = ["DiskDisruption", "DiskAvailable", "DiskRemoved", "DiskLocked", "DiskFull", "DiskReadOnly",
         "DiskExiting", "DiskStorageDisk", "DiskRecipientDisk", "DiskReadWriteFailure"]
storages = {}
calls = {}
bus = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)
loop = GLib.MainLoop()

def storage(disk, name, share="", **flags):
    s = {"DiskID": disk, "FriendlyName": name, "DiskMountPoint": "/media/" + disk, "DiskStatus": "mounted",
         "DiskType": 1, "DiskBoundShareId": share}
    for flag in FLAGS:
        s[flag] = flags.get(flag, False)
    return s

def record(s):
    return GLib.Variant("(ssssibbbbbbbbbbbb)", (s["DiskID"], s["FriendlyName"], s["DiskMountPoint"],
        s["DiskStatus"], s["DiskType"]) + tuple(s[f] for f in FLAGS) + (False, False))

def publish(event, then=None):
    values = {k: GLib.Variant("i" if isinstance(v, int) and not isinstance(v, bool) else "s",
                              ("yes" if v else "no") if isinstance(v, bool) else v) for k, v in event.items()}
    def done(connection, result):
        connection.call_finish(result)
        if then:
            then()
    bus.call("com.vemo.Taloq", "/com/vemo/Taloq", "com.vemo.Taloq", "Publish",
             GLib.Variant("(a{sv})", (values,)), None, Gio.DBusCallFlags.NONE, -1, None, done)

def status(s, then=None):
    event = {"Category": "Storage", "EventName": "StorageStatus"}
    event.update({k: v for k, v in s.items() if k != "DiskBoundShareId" or v})
    if s["DiskExiting"]:
        event["DiskAvailable"] = "Exiting"
    del event["DiskExiting"]
    publish(event, then)

def restart():
    Gio.bus_unown_name(owner[0])
    def back():
        owner[0] = own(lambda: (storages["nas-b"].update(DiskAvailable=False, DiskStatus="unreachable"),
                                status(storages["nas-b"])))
        return False
    GLib.timeout_add(300, back)

def on_call(connection, sender, path, interface, method, params, invocation):
    if interface == "com.example.RecordTest":
        storages["usb-a"] = storage("usb-a", "USB Disk", DiskAvailable=True, DiskStorageDisk=True)
        storages["nas-b"] = storage("nas-b", "Office NAS", "share-b", DiskAvailable=True)
        status(storages["usb-a"], lambda: status(storages["nas-b"], lambda: invocation.return_value(None)))
        return
    calls[method] = calls.get(method, 0) + 1
    if method == "GetAllStoragesInfo":
        invocation.return_value(GLib.Variant("(a(ssssibbbbbbbbbbbb))",
            ([record(s).unpack() for s in storages.values()],)))
    elif method == "SetupStorage":
        disk, app, user, provider = params.unpack()
        if calls[method] == 2:
            invocation.return_dbus_error("com.vemo.Storage.Error.Busy", disk + " is busy")
        else:
            invocation.return_value(GLib.Variant("(s)", (("provider:" if provider else "user:") + disk,)))
    elif method == "GetStorageInfo":
        # Held: the reply waits until the disk has filled up.
        s = storages[params.unpack()[0]]
        s["DiskFull"] = True
        status(s, lambda: GLib.timeout_add(300, lambda: invocation.return_value(record(s)) and False))
    elif method == "GetStorageInfoShareId":
        s = [s for s in storages.values() if s["DiskBoundShareId"] == params.unpack()[0]][0]
        invocation.return_value(record(s))
        usb = storages.pop("usb-a")
        usb.update(DiskAvailable=False, DiskStatus="ejected", DiskRemoved=True)
        status(usb, lambda: publish({"Category": "Storage", "EventName": "DiskRemoveOld", "DiskID": "usb-a",
                                     "Count": 3, "Note": "xy", "Serial": "0042"}))
    elif method == "ReleaseStorage":
        invocation.return_value(None)
        restart()
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

node = Gio.DBusNodeInfo.new_for_xml(xml)
test = Gio.DBusNodeInfo.new_for_xml(
    "<node><interface name='com.example.RecordTest'><method name='Begin'/></interface></node>")
bus.register_object("/com/vemo/Storage", node.lookup_interface("com.vemo.Storage"), on_call, None, None)
bus.register_object("/test", test.interfaces[0], on_call, None, None)

def own(acquired):
    return Gio.bus_own_name_on_connection(bus, "com.vemo.Storage", Gio.BusNameOwnerFlags.NONE,
                                          lambda *a: acquired(), None)
owner = [own(lambda: print("ready", flush=True))]
loop.run()
END

# side.sh TOP SIM SIDE OUT: in a sandbox, the application's calls and
# watches against the recorded service (SIDE record) or the replay.
cat >"$work/side.sh" <<'END'
set -euo pipefail
source "$1/scripts/sandbox-lib.sh"
sim_program=$2 side=$3 out=$4
# Waits (at most 10 s) until FILE has a line with PATTERN.
wait_line() { grep -q -m1 "$2" < <(timeout 10 tail -n +1 -f "$1") || { echo "no '$2' in $1" >&2; exit 1; }; }
if [[ $side == record ]]; then
    # The simulator steps aside for the day; the test's service takes its name.
    echo "0 restart 86400000" >"$work/away.scenario"
    "$sim_program" --play "$work/away.scenario"
    /usr/bin/python3 "$out/service.py" "$1/data/com.vemo.Storage.xml" >"$work/service.out" 2>"$out/service.err" &
    pids+=($!)
    wait_line "$work/service.out" ready
fi
start_watch watch storagectl --json watch --count 5 --for 30 >"$out/$side.watch"
start_watch removed storagectl watch-removed-old --count 1 --for 30 >"$out/$side.removed"
if [[ $side == record ]]; then
    start_watch record storagectl record --count 6 --for 30 -o "$out/recording.scenario"
    gdbus call --system --dest com.vemo.Storage --object-path /test --method com.example.RecordTest.Begin >/dev/null
else
    storage-sim --play "$out/recording.scenario" 2>/dev/null || "$sim_program" --play "$out/recording.scenario"
fi
outcome() { # NAME ARGS...: the call's exit status and everything it printed
    local status=0
    storagectl "${@:2}" >"$work/out" 2>&1 || status=$?
    { echo "== $1: $status"; sed -E 's/[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]+/TIME/' "$work/out"; } >>"$out/$side.outcomes"
}
wait_line "$out/$side.watch" '"nas-b"'
outcome setup-1 setup usb-a app user
outcome setup-2 setup usb-a app user
outcome get get usb-a
outcome release release usb-a app user
wait_line "$out/$side.watch" unreachable
outcome share get --share share-b
finish_watch watch
finish_watch removed
[[ $side != record ]] || finish_watch record
storagectl --json list >"$out/$side.list"
if [[ $side != record ]]; then
    state=$(gdbus call --system --dest com.vemo.Storage --object-path /com/vemo/StorageSim \
        --method com.vemo.StorageSim.WaitScenario 5000)
    [[ $state == "('played', "* ]] || { echo "the replay did not play to its end: $state" >&2; exit 1; }
fi
END

for side in record replay; do
    "$top/scripts/sandbox" --build "$build" --fixture "$top/data/empty.storages" \
        bash "$work/side.sh" "$top" "$build/sim/storage-sim" "$side" "$work" >"$work/$side.log" 2>&1 ||
        { cat "$work/$side.log" "$work/service.err" 2>/dev/null; fail "the $side side failed"; }
    [[ $side != record ]] || { echo "== the recording"; cat "$work/recording.scenario"; }
done

# What the recording must hold.
expect() { grep -Eq -- "$2" "$1" || fail "$3"; }
rec=$work/recording.scenario
expect "$rec" '^\+0 +fail SetupStorage com\.vemo\.Storage\.Error\.Busy .usb-a is busy.$' "no fail step for the Busy call"
expect "$rec" '^\+0 +hold GetStorageInfo$' "no hold step for the held call"
expect "$rec" '^\+[0-9]+ +let-go GetStorageInfo$' "no let-go step when the held reply came"
expect "$rec" '^\+[0-9]+ +restart [0-9]+ keep$' "no restart step"
expect "$rec" '^\+[0-9]+ +remove usb-a DiskStatus=ejected DiskAvailable=no$' "the removal lost the fields it changed"
expect "$rec" '^\+[0-9]+ +remove-old Count=3 DiskID=usb-a Note=xy$' "the removed-old step lost keys"
expect "$rec" "^# left out of the next step: Serial='0042', a text that a scenario would play as a number$" \
    "a text that reads as a number was not left out"

for what in watch removed outcomes list; do
    sed -E 's/"time":"[^"]*",//; s/^[0-9:.]{12} //' "$work/record.$what" >"$work/record.$what.cmp"
    sed -E 's/"time":"[^"]*",//; s/^[0-9:.]{12} //' "$work/replay.$what" >"$work/replay.$what.cmp"
    echo "== $what, as recorded"
    cat "$work/record.$what.cmp"
    diff -u "$work/record.$what.cmp" "$work/replay.$what.cmp" || fail "the replay's $what differ from the recorded ones"
done
echo "PASS: the replay's watch lines, call outcomes and final list are those of the recorded service"
