#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The demo: a private system bus with the event broker taloqd and the
# storage service simulator on it, and storagectl asking the service about
# its storages, setting them up and watching them change. Everything it
# starts is stopped again when it ends, however it ends: it runs inside
# scripts/sandbox.
set -euo pipefail

# Usage: scripts/demo.sh [BUILD_DIR]   (default: build)
top=$(cd "$(dirname "$0")/.." && pwd)
# Headings in bold on a terminal; plain text anywhere else (a file, a pipe).
if [[ -t 1 ]]; then bold=$'\033[1m' plain=$'\033[0m'; else bold="" plain=""; fi
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }

if [[ ${1:-} != --in-sandbox ]]; then
    build=$(cd "$top" && cd "${1:-build}" && pwd)
    step "Starting a private system bus, the event broker and the storage service simulator"
    echo "\$ scripts/sandbox --build ${build#"$top"/} ${0#./} --in-sandbox"
    exec "$top/scripts/sandbox" --build "$build" "$0" --in-sandbox
fi

# shellcheck source=scripts/sandbox-lib.sh
source "$top/scripts/sandbox-lib.sh"

# Shows a command before running it.
run() { printf '$ %s\n' "$*"; "$@"; }
# A call of the simulator's control interface, shown as it is made.
show_sim() {
    local method=$1 arg
    shift
    printf '$ gdbus call --system --dest com.vemo.Storage --object-path /com/vemo/StorageSim \\\n'
    printf '      --method com.vemo.StorageSim.%s' "$method"
    for arg in "$@"; do
        if [[ $arg =~ [^A-Za-z0-9._/-] ]]; then printf ' "%s"' "$arg"; else printf ' %s' "$arg"; fi
    done
    printf '\n'
    sim "$method" "$@"
}

# watch LABEL ARGS...: `storagectl ARGS` in the background, every line it
# prints prefixed with [LABEL], once it has subscribed.
watches=()
labellers=()
watch() {
    local label=$1
    shift
    printf '$ %s &   # as [%s]\n' "storagectl $*" "$label"
    mkfifo "$work/$label.out"
    sed -u "s/^/[$label] /" <"$work/$label.out" &
    labellers+=($!)
    start_watch "$label" storagectl "$@" >"$work/$label.out" || exit 1
    watches+=("$label")
}
# Waits for every watch started so far; each stops by itself.
wait_for_watchers() {
    local label pid status
    for label in "${watches[@]}"; do
        status=0
        finish_watch "$label" || status=$?
        ((status == 0)) || echo "(the watch [$label] exited $status)"
    done
    # The labelling filters end with their watch's output.
    for pid in "${labellers[@]}"; do wait "$pid" || true; done
    watches=()
    labellers=()
}

echo "bus: $DBUS_SYSTEM_BUS_ADDRESS"

step "Every storage"
run storagectl list

step "One storage, by disk id"
run storagectl get usb-sandisk-4c53

step "The storage bound to a network share"
run storagectl get --share share-office

step "The same, as JSON"
run storagectl --json get --share share-office

step "A D-Bus error of the service, passed through unchanged"
run storagectl get no-such-disk || echo "(exit status $?)"

step "A fault injected into the simulator: the next list fails with the service's error"
show_sim FailNext GetAllStoragesInfo com.vemo.Storage.Error.Busy "The storage service is busy"
run storagectl list || echo "(exit status $?)"

step "Setting a storage up, as a user and as its provider"
run storagectl setup usb-sandisk-4c53 demo-app demo-user
run storagectl --json setup --provider usb-sandisk-4c53 demo-app demo-user

step "A slow service: the simulator delays the next setup by 3 s, storagectl gives up after 1 s"
show_sim DelayNext SetupStorage 3000
run storagectl setup usb-wd-passport-0a1f demo-app demo-user --timeout 1 || echo "(exit status $?)"

step "Releasing a storage"
run storagectl release usb-sandisk-4c53 demo-app demo-user

step "Reporting a read/write failure"
run storagectl report-failure usb-wd-passport-0a1f

step "Three watches, then a scenario played through the simulator"
# Each watch stops after exactly the lines this scenario gives it; --for is
# only a safety net. A watch prints one line per event that fired one of its
# kinds; the first event of a disk counts as a change of every kind.
#   all:    6 events, 1 line each
#   usb:    plugged in (first seen), full, read-only; the removal changes neither
#   office: away (first seen), back (available)
watch all watch --kind any --count 6 --for 10
watch usb watch --disk usb-new --kind full --kind read-only --count 3 --for 10
watch office watch --share share-office --kind available --count 2 --for 10

echo "-- a USB disk is plugged in"
show_sim AddStorage "{'DiskID': <'usb-new'>, 'FriendlyName': <'New USB stick'>, \
'DiskMountPoint': <'/media/usb-new'>, 'DiskStatus': <'mounted'>, 'DiskType': <1>, \
'DiskAvailable': <true>, 'DiskStorageDisk': <true>}"
echo "-- it fills up"
show_sim ChangeStorage usb-new "{'DiskFull': <true>}"
echo "-- it turns read-only"
show_sim ChangeStorage usb-new "{'DiskReadOnly': <true>}"
echo "-- it is pulled out"
show_sim RemoveStorage usb-new
echo "-- the office NAS goes away"
show_sim ChangeStorage nas-office "{'DiskAvailable': <false>, 'DiskStatus': <'unreachable'>}"
echo "-- and comes back"
show_sim ChangeStorage nas-office "{'DiskAvailable': <true>, 'DiskStatus': <'mounted'>}"
wait_for_watchers

step "The service asks for old data to be removed"
watch old watch-removed-old --count 1 --for 10
show_sim PublishRemoveOld DiskRemoveOld "{'DiskID': <'sata-internal-0'>}"
wait_for_watchers

step "Done: stopping the simulator, the event broker and the bus"
