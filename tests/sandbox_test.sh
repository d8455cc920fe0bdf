#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Checks scripts/sandbox (or an installed copy): what COMMAND finds inside,
# that the exit status is COMMAND's, and that nothing it started is left
# running however it ends: COMMAND's end or failure, a service that does
# not start, Ctrl-C, TERM, HUP, and Ctrl-C in a shell on a real terminal.
# Usage: sandbox_test.sh SOURCE_DIR SANDBOX [SANDBOX OPTION...]
set -euo pipefail

top=$(cd "$1" && pwd)
sandbox=("${@:2}")

work=$(mktemp -d -t sandbox-test.XXXXXX)
terminal_pid=""
# A terminal case that failed half-way still has its script(1) running,
# which holds the test's stderr open: CTest would wait for it until its own
# timeout. A hang-up for its sandbox (script's child) ends the shell and
# the services as a closed terminal would.
end_terminal() {
    [[ -n $terminal_pid ]] || return 0
    pkill -HUP -P "$terminal_pid" || true
    timeout "$deadline" tail --pid="$terminal_pid" -f /dev/null ||
        kill "$terminal_pid" 2>/dev/null || true
}
trap 'end_terminal; rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
# How long a step may take before the test gives up on it: generous, since
# sanitizer builds of the stand-ins start slowly on a busy two-core machine.
deadline=30

# The processes whose environment names a private bus under DIR: whatever a
# sandbox run with TMPDIR=DIR started.
processes_of() {
    local environ
    { grep -alsF -- "DBUS_SYSTEM_BUS_ADDRESS=unix:path=$1/" /proc/[0-9]*/environ || true; } |
        while read -r environ; do
            printf '%s ' "${environ//[!0-9]/}"
            tr '\0' ' ' <"${environ%/environ}/cmdline" 2>/dev/null || true
            echo
        done
}
# Fails if the sandbox run NAME left a process or its directory behind.
check_clean() {
    local name=$1 left
    left=$(processes_of "$work/$name")
    [[ -z $left ]] || fail "$name: left running: $left"
    [[ -z $(ls -A "$work/$name") ]] || fail "$name: left $(ls -A "$work/$name")"
}
# The terminal case's output is a FIFO whose writer may still be open:
# what it said is in its .err file, so only plain files are shown.
show() {
    local file
    for file in "$work/$1.out" "$work/$1.err"; do
        echo "--- ${file##*.}:"
        [[ -f $file ]] && cat "$file"
    done
    return 0
}

# run NAME WANT [SANDBOX ARG...]: the sandbox with its own TMPDIR, its output
# in $work/NAME.out/.err; exits WANT, leaves nothing behind.
run() {
    local name=$1 want=$2 status=0
    shift 2
    mkdir "$work/$name"
    TMPDIR=$work/$name "${sandbox[@]}" "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null ||
        status=$?
    ((status == want)) || { show "$name"; fail "$name: exit status $status, not $want"; }
    check_clean "$name"
}
expect() { # expect NAME FILE_SUFFIX REGEX WHAT
    grep -Eq -- "$3" "$work/$1.$2" || { show "$1"; fail "$1: $4"; }
}

echo "== exit status and clean-up"
printf '[broken\n' >"$work/broken.storages"
# name                want  sandbox arguments
while read -r name want args; do
    eval "run $name $want $args"
    echo "ok $name"
done <<EOF
success             0     true
command_fails       3     sh -c 'exit 3'
command_killed      143   sh -c 'kill -TERM \$\$'
command_missing     127   no-such-command-anywhere
bad_option          125   --no-such-option true
missing_fixture     125   --fixture $work/no.storages true
EOF
run broken_fixture 125 --fixture "$work/broken.storages" true
expect broken_fixture err 'storage-sim' "no word of the service that did not start"
expect broken_fixture err 'broken' "the service's own message is not shown"
echo "ok broken_fixture"

echo "== inside"
# shellcheck disable=SC2016
inside='
    echo "bus=$DBUS_SYSTEM_BUS_ADDRESS"
    echo "dir=$STORAGE_SANDBOX"
    echo "storagectl=$(command -v storagectl)"
    storagectl list'
run default_fixture 0 sh -c "$inside"
expect default_fixture out '^bus=unix:path=/' "no private bus address"
sed -n 's/^dir=//p' "$work/default_fixture.out" | grep -q "^$work/default_fixture/" ||
    { show default_fixture; fail "STORAGE_SANDBOX is not the sandbox's own directory"; }
expect default_fixture out '^storagectl=/.*/storagectl$' "storagectl is not on PATH"
expect default_fixture out '^usb-sandisk-4c53 ' "the demo fixture is not the default"
echo "ok default_fixture"
run test_fixture 0 --fixture "$top/data/test.storages" sh -c "$inside"
expect test_fixture out '^usb-1 ' "--fixture was not used"
echo "ok test_fixture"
# The fixture to replay recordings on: a service with no storages.
# shellcheck disable=SC2016
run empty_fixture 0 --fixture "$top/data/empty.storages" sh -c 'echo "storages: $(storagectl --no-legend list | wc -l)"'
expect empty_fixture out '^storages: 0$' "the empty fixture is not empty"
echo "ok empty_fixture"

echo "== an interactive shell"
for shell in /bin/bash /bin/sh; do
    name=shell_${shell##*/}
    mkdir "$work/$name"
    status=0
    printf 'storagectl get usb-sandisk-4c53\nexit 4\n' |
        SHELL=$shell TMPDIR=$work/$name "${sandbox[@]}" >"$work/$name.out" 2>"$work/$name.err" ||
        status=$?
    ((status == 4)) || { show "$name"; fail "$name: exit status $status, not the shell's 4"; }
    expect "$name" out 'SanDisk Ultra 64GB' "storagectl did not work in the shell"
    expect "$name" err '\(storage sandbox\) ' "the prompt does not say where the shell is"
    check_clean "$name"
    echo "ok $name"
done

echo "== the service's answers and log"
# shellcheck disable=SC2016
run service_log 0 sh -c '
    storagectl get no-such-disk; echo "get: $?"
    storagectl release "" app user; echo "release: $?"
    storagectl report-failure usb-sandisk-4c53 && storagectl get usb-sandisk-4c53 | grep read_write_failure
    storagectl get "$(printf "x\\nstorage-sim: forged")" 2>/dev/null
    cat "$STORAGE_SANDBOX/storage-sim.log"'
expect service_log out '^get: 1$' "an unknown disk did not fail"
expect service_log out '^release: 1$' "an empty disk id did not fail"
expect service_log err "com\.vemo\.Storage\.Error\.NotFound.*no-such-disk" "the service's not-found error was not shown"
expect service_log err 'InvalidArgs' "the invalid-arguments error was not shown"
expect service_log out '^read_write_failure: +yes$' "a reported failure did not mark the storage"
expect service_log out "info: call GetStorageInfo \('no-such-disk',\)" "the call is not in the simulator's log"
expect service_log out 'info: storage usb-sandisk-4c53 changed: DiskReadWriteFailure=yes' \
    "the change is not in the simulator's log"
# What a caller sends stays on its own line of the log.
expect service_log out 'disk id .x\\x0astorage-sim: forged.$' "a line break from a caller was not escaped"
! grep -q '^storage-sim: forged' "$work/service_log.out" || { show service_log; fail "a caller forged a line of the log"; }
echo "ok service_log"

echo "== scenarios"
scenarios=$top/data/scenarios
# shellcheck disable=SC2016
wait_played='gdbus call --system --dest com.vemo.Storage --object-path /com/vemo/StorageSim \
    --method com.vemo.StorageSim.WaitScenario 20000'

printf '0 add early\n+0 change early DiskFul=yes\n' >"$work/bad.scenario"
run scenario_refused 125 --scenario "$work/bad.scenario" touch "$work/ran"
expect scenario_refused err "bad\.scenario:2: unknown field 'DiskFul'" "the refusal does not name the line"
[[ ! -e $work/ran ]] || fail "scenario_refused: COMMAND ran"
echo "ok scenario_refused"
run scenario_missing 125 --scenario "$work/no.scenario" true
expect scenario_missing err "cannot read the scenario" "no word of the missing scenario"
echo "ok scenario_missing"

# The steps at time 0 have played when COMMAND starts; a first wait-for
# waits for COMMAND's first call.
printf '0 add early\n+0 wait-for any timeout=20000\n+0 add after-first-call\n' >"$work/clock.scenario"
run scenario_clock 0 --scenario "$work/clock.scenario" sh -c \
    "storagectl get early >/dev/null && $wait_played && storagectl get after-first-call"
expect scenario_clock out "^\('played', " "the scenario did not play"
expect scenario_clock out '^disk_id: +after-first-call$' "the step after the first call did not play"
expect scenario_clock err 'clock\.scenario played to its end$' "the sandbox did not say it played to its end"
echo "ok scenario_clock"

run scenario_unfinished 0 --scenario "$scenarios/usb-disk-life.scenario" true
expect scenario_unfinished err \
    'usb-disk-life\.scenario did not play to its end \(playing\): .*usb-disk-life\.scenario:10: waiting for a subscriber$' \
    "the sandbox did not say where the scenario stopped"
echo "ok scenario_unfinished"
run scenario_strict 124 --strict --scenario "$scenarios/usb-disk-life.scenario" true
expect scenario_strict err 'did not play to its end \(playing\)' "the strict run did not say why it failed"
run scenario_strict_played 0 --strict --scenario "$work/clock.scenario" storagectl get early
echo "ok scenario_strict"
run scenario_pipe 0 --scenario <(printf '0 add piped\n') storagectl get piped
expect scenario_pipe out '^disk_id: +piped$' "the scenario from a pipe did not play"
echo "ok scenario_pipe"

# A program that only listens hears a shipped scenario from its first step.
run watch_from_start 0 --scenario "$scenarios/usb-disk-life.scenario" \
    storagectl watch --kind any --count 1 --for 30
expect watch_from_start out ' usb-new ' "the watch did not hear the scenario's first step"
echo "ok watch_from_start"

# The shipped examples, each with what it needs of the application.
# shellcheck disable=SC2016
run usb_disk_life 0 --scenario "$scenarios/usb-disk-life.scenario" bash -c '
    . "$1/scripts/sandbox-lib.sh"
    start_watch came storagectl watch --disk usb-new --count 1 --for 30 >/dev/null
    start_watch gone storagectl watch --disk usb-new --kind removed --count 2 --for 30 >"$work/gone.out"
    finish_watch came
    storagectl setup usb-new app user
    finish_watch gone
    cat "$work/gone.out"' _ "$top"
expect usb_disk_life out '^set up usb-new: user:usb-new$' "the disk could not be set up"
expect usb_disk_life out ' removed usb-new removed: no -> yes$' "the watch did not see the disk go"
expect usb_disk_life err 'played to its end$' "the USB disk's life did not play to its end"
echo "ok usb_disk_life"
# A listener that ends at the first event lets each scenario start.
# shellcheck disable=SC2016
listen_first='. "$1/scripts/sandbox-lib.sh"
    start_watch first storagectl watch --count 1 --for 30 >/dev/null && finish_watch first'
run flaky_network_share 0 --scenario "$scenarios/flaky-network-share.scenario" bash -c "
    $listen_first && $wait_played" _ "$top"
expect flaky_network_share err 'played to its end$' "the flaky share did not play to its end"
echo "ok flaky_network_share"
# A slow start of COMMAND (a sanitizer build on a busy machine) can put its
# first wait inside the restart, while the name has no owner: it then
# waits for the name and asks again.
wait_across_restart="{ $wait_played || { gdbus wait --system --timeout 20 com.vemo.Storage && $wait_played; }; }"
# shellcheck disable=SC2016
run service_restart 0 --scenario "$scenarios/service-restart.scenario" bash -c "
    $listen_first && $wait_across_restart && storagectl get usb-restart | head -n 1"'
    grep -c "goes away" "$STORAGE_SANDBOX/storage-sim.log"' _ "$top"
expect service_restart out '^disk_id: +usb-restart$' "the service did not find the disk again"
expect service_restart out '^1$' "the service did not go away once"
expect service_restart err 'played to its end$' "the restart did not play to its end"
echo "ok service_restart"

echo "== signals"
# signal_run NAME WANT SIGNAL TARGET COMMAND...: the sandbox in a session of
# its own, with the signal dispositions a terminal would give it (a shell
# script's background job ignores INT), COMMAND inside; once COMMAND has
# said "ready", SIGNAL goes to the sandbox's process group (TARGET group, as
# Ctrl-C does) or to the sandbox alone (TARGET sandbox). When the sandbox
# should go on (WANT 0), a line then goes to COMMAND's stdin; it is closed
# once the sandbox has ended.
signal_run() {
    local name=$1 want=$2 signal=$3 target=$4 pid line status=0
    shift 4
    mkdir "$work/$name"
    mkfifo "$work/$name.in" "$work/$name.ready"
    TMPDIR=$work/$name env --default-signal=INT,QUIT setsid "${sandbox[@]}" "$@" \
        <"$work/$name.in" >"$work/$name.ready" 2>"$work/$name.err" &
    pid=$!
    exec 5>"$work/$name.in" 6<"$work/$name.ready"
    IFS= read -r -t "$deadline" line <&6 || { exec 5>&- 6<&-; fail "$name: COMMAND did not start within $deadline s"; }
    [[ $line == ready ]] || fail "$name: COMMAND said '$line'"
    if [[ $target == group ]]; then kill "-$signal" -- "-$pid"; else kill "-$signal" "$pid"; fi
    ((want != 0)) || echo "go on" >&5
    # The rest of the output, up to its end when the sandbox has ended.
    local rc=0
    while true; do
        IFS= read -r -t "$deadline" line <&6 || { rc=$?; break; }
        printf '%s\n' "$line"
    done >"$work/$name.out"
    ((rc < 128)) || fail "$name: the sandbox did not end within $deadline s of $signal"
    exec 5>&- 6<&-
    wait "$pid" || status=$?
    ((status == want)) || { show "$name"; fail "$name: exit status $status, not $want"; }
    check_clean "$name"
    echo "ok $name"
}
# COMMAND waits for its line; cat ends with the signal's default action.
# shellcheck disable=SC2016
waits='echo ready; exec cat >/dev/null'
signal_run ctrl_c 130 INT group sh -c "$waits"
signal_run term 143 TERM sandbox sh -c "$waits"
signal_run hangup 129 HUP sandbox sh -c "$waits"
# A COMMAND that ignores Ctrl-C, as a shell does at its prompt, goes on, and
# so do the services under it.
# shellcheck disable=SC2016
signal_run ctrl_c_ignored 0 INT group sh -c 'trap "" INT; echo ready; read -r _; storagectl list >/dev/null && echo alive'
expect ctrl_c_ignored out '^alive$' "the services did not outlive a Ctrl-C that COMMAND ignored"

echo "== a terminal"
# The shell in a real terminal (script(1) gives it one), as a person uses
# it: Ctrl-C stops the program running at the prompt, and neither the
# shell, nor the sandbox, nor the services under it.
name=terminal
mkdir "$work/$name" "$work/$name.home"
mkfifo "$work/$name.in" "$work/$name.out"
# The signal dispositions of a terminal's job, a home without a bashrc.
TMPDIR=$work/$name SHELL=/bin/bash HOME=$work/$name.home \
    env --default-signal=INT,QUIT script -qefc "$(printf '%q ' "${sandbox[@]}")" /dev/null <"$work/$name.in" >"$work/$name.out" &
terminal_pid=$!
exec 5>"$work/$name.in" 6<"$work/$name.out"
: >"$work/$name.err"
# wait_for TEXT: reads the terminal's output until TEXT, waiting at most
# $deadline s for each character.
wait_for() {
    local seen="" char
    while IFS= read -r -d '' -N 1 -t "$deadline" char <&6; do
        seen+=$char
        printf '%s' "$char" >>"$work/$name.err"
        [[ $seen == *"$1"* ]] && return 0
    done
    show "$name"
    fail "$name: no '$1' on the terminal within $deadline s"
}
wait_for '(storage sandbox) '
# The job itself says it started: by then the shell has given it the
# terminal, so the Ctrl-C reaches it and not the shell.
printf 'sh -c "echo started; exec sleep 100"\n' >&5
wait_for $'started\r\n'
printf '\003' >&5
# The next prompt, once the shell is back: what is typed before it may be
# flushed with the Ctrl-C.
wait_for '(storage sandbox) '
printf 'storagectl list | tail -n 1; exit 5\n' >&5
wait_for 'usb-kingston-77e2'
exec 5>&-
timeout "$deadline" cat <&6 >>"$work/$name.err" ||
    { show "$name"; fail "$name: the shell did not end within $deadline s of its exit"; }
exec 6<&-
status=0
wait "$terminal_pid" || status=$?
terminal_pid=""
((status == 5)) || { show "$name"; fail "$name: exit status $status, not the shell's 5"; }
check_clean "$name"
echo "ok $name"

echo "sandbox: OK"
