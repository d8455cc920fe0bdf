#!/usr/bin/env bash
# The demo: a private system bus with the event broker taloqd and the
# storage service simulator on it, and storagectl asking the service about
# its storages, setting them up and watching them change. Everything it
# starts is stopped again when it ends, however it ends.
set -euo pipefail

build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$top" && cd "$build" && pwd)
storagectl="$build/tools/storagectl"
simulator="$build/sim/storage-sim"
taloqd="$build/taloq/taloqd"

# shellcheck source=scripts/private-bus.sh
source "$top/scripts/private-bus.sh"

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
# Shows a command (storagectl by its name) before running it.
run() { printf '$ %s' "${1##*/}"; printf ' %s' "${@:2}"; printf '\n'; "$@"; }
# A call of the simulator's control interface, shown as it is made.
sim() {
    local method=$1
    shift
    printf '$ gdbus call --system --dest com.vemo.Storage --object-path /com/vemo/StorageSim \\\n'
    printf '      --method com.vemo.StorageSim.%s' "$method"
    local arg
    for arg in "$@"; do
        if [[ $arg =~ [^A-Za-z0-9._/-] ]]; then printf ' "%s"' "$arg"; else printf ' %s' "$arg"; fi
    done
    printf '\n'
    gdbus call --system --dest com.vemo.Storage --object-path /com/vemo/StorageSim \
        --method "com.vemo.StorageSim.$method" "$@" >/dev/null
}

# watch LABEL ARGS...: runs `storagectl ARGS` in the background, every line
# it prints prefixed with [LABEL], and returns once it has subscribed (it
# says so on stderr). Its pid goes to watcher_pids.
watcher_pids=()
watcher_fds=()
labeller_pids=()
watch() {
    local label=$1 line
    shift
    printf '$ %s &   # as [%s]\n' "storagectl $*" "$label"
    mkfifo "$work/$label.out" "$work/$label.err"
    sed -u "s/^/[$label] /" <"$work/$label.out" &
    pids+=($!)
    labeller_pids+=($!)
    "$storagectl" "$@" >"$work/$label.out" 2>"$work/$label.err" &
    pids+=($!)
    watcher_pids+=($!)
    local fd
    # Kept open until the watch ends, so that it can still write to stderr.
    exec {fd}<"$work/$label.err"
    watcher_fds+=("$fd")
    while IFS= read -r -t 10 line <&"$fd"; do
        printf '[%s] %s\n' "$label" "$line"
        [[ $line == "storagectl: watching "* ]] && return 0
    done
    echo "[$label] did not subscribe within 10 s" >&2
    exit 1
}
# Waits for every watch started so far; each stops by itself.
wait_for_watchers() {
    local i fd status
    for i in "${!watcher_pids[@]}"; do
        status=0
        wait "${watcher_pids[i]}" || status=$?
        fd=${watcher_fds[i]}
        cat <&"$fd" >&2
        exec {fd}<&-
        ((status == 0)) || echo "(a watch exited $status)"
    done
    # The labelling filters end with their watch's output.
    for i in "${labeller_pids[@]}"; do wait "$i" || true; done
    watcher_pids=()
    watcher_fds=()
    labeller_pids=()
}

step "Starting a private system bus, the event broker and the storage service simulator"
start_private_bus "$top"
start_on_bus com.vemo.Taloq "$taloqd"
start_on_bus com.vemo.Storage "$simulator" --fixture "$top/data/demo.storages"
echo "bus: $DBUS_SYSTEM_BUS_ADDRESS"

step "Every storage"
run "$storagectl" list

step "One storage, by disk id"
run "$storagectl" get usb-sandisk-4c53

step "The storage bound to a network share"
run "$storagectl" get --share share-office

step "The same, as JSON"
run "$storagectl" --json get --share share-office

step "A D-Bus error of the service, passed through unchanged"
run "$storagectl" get no-such-disk || echo "(exit status $?)"

step "A fault injected into the simulator: the next list fails with the service's error"
sim FailNext GetAllStoragesInfo com.vemo.Storage.Error.Busy "The storage service is busy"
run "$storagectl" list || echo "(exit status $?)"

step "Setting a storage up, as a user and as its provider"
run "$storagectl" setup usb-sandisk-4c53 demo-app demo-user
run "$storagectl" --json setup --provider usb-sandisk-4c53 demo-app demo-user

step "A slow service: the simulator delays the next setup by 3 s, storagectl gives up after 1 s"
sim DelayNext SetupStorage 3000
run "$storagectl" setup usb-wd-passport-0a1f demo-app demo-user --timeout 1 || echo "(exit status $?)"

step "Releasing a storage"
run "$storagectl" release usb-sandisk-4c53 demo-app demo-user

step "Reporting a read/write failure"
run "$storagectl" report-failure usb-wd-passport-0a1f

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
sim AddStorage "{'DiskID': <'usb-new'>, 'FriendlyName': <'New USB stick'>, \
'DiskMountPoint': <'/media/usb-new'>, 'DiskStatus': <'mounted'>, 'DiskType': <1>, \
'DiskAvailable': <true>, 'DiskStorageDisk': <true>}"
echo "-- it fills up"
sim ChangeStorage usb-new "{'DiskFull': <true>}"
echo "-- it turns read-only"
sim ChangeStorage usb-new "{'DiskReadOnly': <true>}"
echo "-- it is pulled out"
sim RemoveStorage usb-new
echo "-- the office NAS goes away"
sim ChangeStorage nas-office "{'DiskAvailable': <false>, 'DiskStatus': <'unreachable'>}"
echo "-- and comes back"
sim ChangeStorage nas-office "{'DiskAvailable': <true>, 'DiskStatus': <'mounted'>}"
wait_for_watchers

step "The service asks for old data to be removed"
watch old watch-removed-old --count 1 --for 10
sim PublishRemoveOld DiskRemoveOld "{'DiskID': <'sata-internal-0'>}"
wait_for_watchers

step "Done: stopping the simulator, the event broker and the bus"
