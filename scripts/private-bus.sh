# Sourced by the scripts that run programs against a private system bus (the
# demo, the benchmarks, the shell tests). It gives them:
#   $work                     a temporary directory, removed at exit;
#   pids                      background processes, stopped at exit, last
#                             started first, so the bus goes last;
#   start_private_bus TOP     a dbus-daemon of type system on a socket in
#                             $work, exported as DBUS_SYSTEM_BUS_ADDRESS;
#   start_on_bus NAME CMD...  CMD in the background, once NAME has an owner.
work=$(mktemp -d -t storage-bus.XXXXXX)
pids=()

stop_everything() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap stop_everything EXIT
trap 'exit 130' INT TERM

start_private_bus() {
    local top=$1
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/system_bus_socket"
    mkfifo "$work/address"
    # The daemon's notice about file descriptor limits is noise here.
    dbus-daemon --nofork --config-file="$top/data/test-system-bus.conf" \
        --address="$DBUS_SYSTEM_BUS_ADDRESS" --print-address=3 3>"$work/address" 2>/dev/null &
    pids+=($!)
    # The daemon prints its address once it accepts connections.
    read -r -t 10 _ <"$work/address" || { echo "the private bus did not start" >&2; exit 1; }
}

start_on_bus() {
    local name=$1
    shift
    "$@" &
    pids+=($!)
    gdbus wait --system --timeout 10 "$name" || { echo "$name did not appear on the bus" >&2; exit 1; }
}
