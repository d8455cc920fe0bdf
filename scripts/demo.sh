#!/usr/bin/env bash
# The demo: a private system bus with the storage service simulator on it,
# and storagectl asking it about its storages. Everything it starts is
# stopped again when it ends, however it ends.
set -euo pipefail

build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$top" && cd "$build" && pwd)
storagectl="$build/tools/storagectl"
simulator="$build/sim/storage-sim"

work=$(mktemp -d -t storage-demo.XXXXXX)
pids=()
cleanup() {
    # Last started, first stopped: the bus goes last.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
run() { printf '$ %s\n' "$*"; "$@"; }

export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/system_bus_socket"

step "Starting a private system bus and the storage service simulator"
mkfifo "$work/address"
# The daemon's notice about file descriptor limits is noise here.
dbus-daemon --nofork --config-file="$top/data/test-system-bus.conf" \
    --address="$DBUS_SYSTEM_BUS_ADDRESS" --print-address=3 3>"$work/address" 2>/dev/null &
pids+=($!)
# The daemon prints its address once it accepts connections.
read -r -t 10 _ <"$work/address" || { echo "the bus did not start" >&2; exit 1; }

"$simulator" --fixture "$top/data/demo.storages" &
pids+=($!)
gdbus wait --system --timeout 10 com.vemo.Storage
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
gdbus call --system --dest com.vemo.Storage --object-path /com/vemo/StorageSim \
    --method com.vemo.StorageSim.FailNext GetAllStoragesInfo \
    com.vemo.Storage.Error.Busy "The storage service is busy" >/dev/null
run "$storagectl" list || echo "(exit status $?)"

step "Releasing a storage"
run "$storagectl" release usb-sandisk-4c53 demo-app demo-user

step "Done: stopping the simulator and the bus"
