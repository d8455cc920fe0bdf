#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs storagectl against the private system bus of scripts/sandbox (with
# data/test.storages), and checks its output and exit codes.
# Usage: scripts/sandbox --build BUILD --fixture data/test.storages tests/storagectl_test.sh
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/sandbox-lib.sh
source "$top/scripts/sandbox-lib.sh"
storagectl=$(command -v storagectl)
# The build tree that the sandbox runs (BUILD/tools/storagectl), for the
# scripts that start a sandbox of their own.
build=$(dirname "$(dirname "$storagectl")")

fail() { echo "FAIL: $*" >&2; exit 1; }
expect() { # expect FILE REGEX WHAT
    grep -Eq -- "$2" "$1" || { echo "--- $1:"; cat "$1"; fail "$3"; }
}
# run NAME EXPECTED_STATUS ARGS...: storagectl's output in $work/NAME.out/.err
run() {
    local name=$1 want=$2 status=0
    shift 2
    echo "== storagectl $*"
    "$storagectl" "$@" >"$work/$name.out" 2>"$work/$name.err" || status=$?
    cat "$work/$name.out" "$work/$name.err"
    ((status == want)) || fail "storagectl $* exited $status, not $want"
}
# watch_in_background NAME ARGS...: `storagectl ARGS` in the background,
# its stdout in $work/NAME.out, once it has subscribed; its pid in
# $watch_pid, the rest of its stderr on $watch_fd.
watch_in_background() {
    local name=$1
    shift
    start_watch "$name" "$storagectl" "$@" >"$work/$name.out" || fail "storagectl $* did not subscribe"
    watch_pid=${watch_pids[$name]}
    watch_fd=${watch_fds[$name]}
}
# end_watch NAME: waits for the watch NAME, which must exit 0.
end_watch() {
    local status=0
    finish_watch "$1" || status=$?
    cat "$work/$1.out"
    ((status == 0)) || fail "$1 exited $status"
}

# Usage: every command's option table, the common options, and the hint
# that every usage error ends with.
run help 0 --help
expect "$work/help.out" '^  storagectl .*COMMAND' "--help printed no usage"
for command in list get setup release report-failure watch watch-removed-old record; do
    expect "$work/help.out" "^  $command( |$)" "--help does not list $command"
done
# exit_statuses FILE: the exit statuses that a --help output lists.
exit_statuses() { sed -n '/^Exit status:$/,/^$/s/^  \([0-9]\+\) .*/\1/p' "$1" | tr '\n' ' '; }
[[ $(exit_statuses "$work/help.out") == "0 1 2 3 4 5 124 130 " ]] ||
    fail "--help lists the exit statuses $(exit_statuses "$work/help.out")"
# COMMAND|OPTION...|STATUS...: the options that COMMAND --help must
# describe, and exactly the exit statuses the command can end with.
while IFS='|' read -r command options statuses; do
    run command_help 0 "$command" --help
    for option in $options --json --no-legend --help; do
        expect "$work/command_help.out" "^  (-[a-z], )?$option( |=|$)" "$command --help does not describe $option"
    done
    [[ $(exit_statuses "$work/command_help.out") == "$statuses " ]] ||
        fail "$command --help lists the exit statuses $(exit_statuses "$work/command_help.out"), not $statuses"
done <<'END'
list|--timeout|0 1 2 3 4 124 130
get|--share --timeout|0 1 2 3 4 124 130
setup|--provider --timeout|0 1 2 3 4 124 130
release|--timeout|0 1 2 3 4 124 130
report-failure|--timeout|0 1 2 3 4 124 130
watch|--disk --share --kind --raw --count --for|0 1 2 4 5 130
watch-removed-old|--oldest --count --for|0 1 2 4 5 130
record|--output --count --for|0 1 2 3 4 5 124 130
END
run watch_help 0 watch --help
expect "$work/watch_help.out" 'read-write-failure' "watch --help does not name the kinds"
run help_first 0 --help watch
expect "$work/help_first.out" '^  --raw ' "--help before a command did not describe the command"

run version 0 --version
version=$(sed -n 's/^project(storage_manager VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
expect "$work/version.out" "^storagectl \(libstorage_manager\) ${version//./\\.}$" "--version is not the library's version"

# HINT|ARGS: ARGS is bad usage (exit 2) with "Try 'storagectl HINT--help'".
while IFS='|' read -r hint args; do
    # shellcheck disable=SC2086
    run usage 2 $args
    expect "$work/usage.err" "^Try 'storagectl ${hint}--help'\.$" "storagectl $args gave no hint to its help"
done <<'END'
|
|frobnicate
|--fast list
|--timeout
list |--timeout 0 list
list |--count 3 list
watch |--timeout 5 watch
watch-removed-old |--json --timeout=5 watch-removed-old
list |list --fast
list |list extra
list |list --timeout 0
get |get --provider usb-1
get |get
get |get usb-1 sata-1
setup |setup --share usb-1 app user
setup |setup usb-1 app user --timeout soon
setup |setup usb-1 app
release |release --provider usb-1 app user
release |release usb-1 app user --timeout 86401
report-failure |report-failure --kind full usb-1
watch |watch --oldest
watch |watch --timeout 5
watch |watch --kind sideways
watch |watch --count -1
watch |watch --for
watch |watch --disk usb-1 --share share-1
watch |watch extra
watch-removed-old |watch-removed-old --disk usb-1
watch-removed-old |watch-removed-old --for 0
record |--json record
record |record --timeout 5
record |record -o
END
run unknown_command 2 frobnicate
expect "$work/unknown_command.err" "unknown command 'frobnicate'" "no hint for an unknown command"
run unknown_kind 2 watch --kind sideways
expect "$work/unknown_kind.err" "unknown kind 'sideways'" "no word about the unknown kind"
# `--` ends the options: what follows is an operand, even if it looks like one.
run dashes 1 get -- --share
expect "$work/dashes.err" "No storage with disk id '--share'" "-- did not end the options"

# The options that mean the same for every command taking them may come
# before the command too. NAME|ARGS|what stdout must match
while IFS='|' read -r name args output; do
    # shellcheck disable=SC2086
    run "$name" 0 $args
    expect "$work/$name.out" "$output" "storagectl $args printed otherwise"
done <<'END'
timeout_first|--timeout 5 list|^usb-1 
timeout_first_joined|--timeout=5 --json get usb-1|^\{"disk_id":"usb-1",
timeout_both_sides|--timeout 5 --no-legend list --timeout 6|^usb-1 
END

# Text that comes from outside (the service's error message, the command
# line) reaches stderr escaped as text output escapes it: it can neither
# drive the terminal nor forge a line. STATUS ARGS, FORGED standing for it.
forged=$'x\e[2J\e]0;title\a\rFORGED\xe2\x80\xae'
forged_shown='x\\x1b\[2J\\x1b\]0;title\\x07\\rFORGED\\u202e'
while read -r status words; do
    read -r -a args <<<"$words"
    run forged "$status" "${args[@]//FORGED/$forged}"
    ! grep -qF -e $'\e' -e $'\a' -e $'\r' -e $'\xe2\x80\xae' "$work/forged.err" ||
        fail "storagectl $words wrote raw controls to stderr"
    expect "$work/forged.err" "$forged_shown" "storagectl $words did not show the escaped text"
done <<'END'
1 get FORGED
2 FORGED
2 list --FORGED
2 watch --kind FORGED
END

# Requests.
run get_unknown 1 get no-such-disk
expect "$work/get_unknown.err" "com\.vemo\.Storage\.Error\.NotFound.*No storage with disk id 'no-such-disk'" \
    "get did not pass the service's error on"
run setup 0 setup usb-1 app user
expect "$work/setup.out" '^set up usb-1: user:usb-1$' "setup did not print the service's answer"
run setup_provider_json 0 --json setup --provider usb-1 app user
expect "$work/setup_provider_json.out" '^\{"disk_id":"usb-1","result":"provider:usb-1"\}$' \
    "setup --provider --json did not print the service's answer"
run release 0 release usb-1 app user
expect "$work/release.out" '^released usb-1$' "release did not confirm"
run report 0 report-failure usb-1
expect "$work/report.out" '^reported a read/write failure of usb-1$' "report-failure did not confirm"
run get_share 0 --json get --share share-1
expect "$work/get_share.out" '^\{"disk_id":"nas-1",' "get --share did not find the bound storage"

# --timeout on every request: the simulator holds the reply back for 5 s.
# METHOD|ARGS: ARGS calls METHOD of the service.
while IFS='|' read -r method args; do
    sim DelayNext "$method" 5000
    # shellcheck disable=SC2086
    run timeout 124 $args --timeout 1
    expect "$work/timeout.err" "^storagectl: ${args%% *} timed out after 1 s$" "$args did not say it timed out"
done <<'END'
GetAllStoragesInfo|list
GetStorageInfo|get usb-1
GetStorageInfoShareId|get --share share-1
SetupStorage|setup usb-1 app user
ReleaseStorage|release usb-1 app user
GetAllStoragesInfo|report-failure usb-1
END

# Output that cannot be written is an error, with its cause; a closed
# stdout is not handed to the first file the process opens.
# ARGS|where stdout goes (full: /dev/full, closed)|the cause
while IFS='|' read -r args stdout cause; do
    status=0
    if [[ $stdout == full ]]; then
        # shellcheck disable=SC2086
        "$storagectl" $args >/dev/full 2>"$work/full.err" || status=$?
    else
        # shellcheck disable=SC2086
        "$storagectl" $args >&- 2>"$work/full.err" || status=$?
    fi
    ((status == 1)) || fail "storagectl $args with stdout $stdout exited $status, not 1"
    expect "$work/full.err" "^storagectl: cannot write to standard output: $cause$" \
        "storagectl $args with stdout $stdout did not give the cause"
done <<'END'
list|full|No space left on device
--json get usb-1|full|No space left on device
list|closed|Bad file descriptor
--json get usb-1|closed|Bad file descriptor
END

# Text output: names escaped, columns aligned by display width, --no-legend.
sim AddStorage "{'DiskID': <'wide-1'>, 'FriendlyName': <'Ｗｉｄｅ 名前'>, 'DiskMountPoint': <'/media/wide-1'>, 'DiskStatus': <'mounted'>}"
sim AddStorage "{'DiskID': <'ctl-1'>, 'FriendlyName': <'Bad\u001b[31m\nName\\\\'>, 'DiskMountPoint': <'/media/ctl-1'>, 'DiskStatus': <'mounted'>}"
run table 0 list
run table_bare 0 --no-legend list
sim RemoveStorage wide-1
sim RemoveStorage ctl-1
expect "$work/table.out" '^ctl-1 +Bad\\x1b\[31m\\nName\\\\ +/media/ctl-1 ' "list did not escape a name"
! grep -q $'\x1b' "$work/table.out" || fail "list printed an escape character"
(($(wc -l <"$work/table.out") == 6)) || fail "list printed a name's newline"
for table in table table_bare; do
    # The display width of everything before the mount point, on every line.
    widths=$(sed -E 's#(/media/|MOUNT POINT).*##' "$work/$table.out" |
        while IFS= read -r line; do printf '%s' "$line" | LC_ALL=C.UTF-8 wc -L; done | sort -u)
    (($(wc -l <<<"$widths") == 1)) || fail "$table: the mount points do not line up (widths $widths)"
done
expect "$work/table.out" '^DISK ' "list printed no legend"
! grep -q '^DISK ' "$work/table_bare.out" || fail "--no-legend printed the legend"
expect "$work/table_bare.out" '^usb-1 ' "--no-legend did not start with the first storage"

# JSON escapes what a terminal or an editor would act on (C1 controls, the
# bidirectional controls, the line and paragraph separators) as \uXXXX,
# the same escapes as text output.
unsafe='\u0085\u009b\u202a\u202e\u2066\u2069\u200e\u200f\u061c\u2028\u2029'
sim AddStorage "{'DiskID': <'unsafe-1'>, 'FriendlyName': <'a${unsafe}b'>}"
run unsafe_json 0 --json get unsafe-1
run unsafe_text 0 get unsafe-1
sim RemoveStorage unsafe-1
expect "$work/unsafe_json.out" "\"friendly_name\":\"a${unsafe//\\/\\\\}b\"" "--json did not escape the controls"
expect "$work/unsafe_text.out" "^friendly_name: +a${unsafe//\\/\\\\}b$" "text output did not escape the controls"

# The watches start from usb-1 without the marks of the failures reported above.
sim ChangeStorage usb-1 "{'DiskReadWriteFailure': <false>}"

# Status watch: one line per event, naming the kinds that fired. The first
# event of a disk is a change of every kind.
watch_in_background watch_full watch --count 1 --for 10 --disk usb-1 --kind full
sim ChangeStorage usb-1 "{'DiskFull': <true>}"
end_watch watch_full
expect "$work/watch_full.out" '^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} full usb-1 first seen \(mounted\): available,full,storage_disk$' \
    "watch did not print the change of usb-1"

# Later lines show what the event changed.
watch_in_background watch_diff watch --count 2 --for 10 --disk sata-1 --kind full
sim ChangeStorage sata-1 "{'DiskStatus': <'busy'>}"
sim ChangeStorage sata-1 "{'DiskFull': <false>, 'DiskStatus': <'mounted'>}"
end_watch watch_diff
expect "$work/watch_diff.out" '^[0-9:.]{12} full sata-1 status: busy -> mounted, full: yes -> no$' \
    "watch did not print what changed"

# With every kind (nine subscriptions, so every event is handled nine
# times), each event is one line: no repeats, no "unchanged", and a disk
# that comes back after its removal is first seen again.
watch_in_background watch_all watch --count 4 --for 10 --disk usb-new
sim AddStorage "{'DiskID': <'usb-new'>, 'DiskStatus': <'mounted'>, 'DiskAvailable': <true>}"
sim ChangeStorage usb-new "{'DiskStatus': <'busy'>}"
sim RemoveStorage usb-new
sim AddStorage "{'DiskID': <'usb-new'>, 'DiskStatus': <'mounted'>}"
end_watch watch_all
sed -E 's/^[0-9:.]{12} //' "$work/watch_all.out" >"$work/watch_all.lines"
diff -u - "$work/watch_all.lines" <<'END' || fail "watch with every kind printed other lines"
all usb-new first seen (mounted): available
any usb-new status: mounted -> busy
removed usb-new removed: no -> yes
all usb-new first seen (mounted): -
END

# Only the kinds watched are named, and an event that fires none of them
# prints nothing.
watch_in_background watch_kinds watch --count 3 --for 10 --disk nas-1 --kind full --kind read-only
sim ChangeStorage nas-1 "{'DiskStatus': <'busy'>}"
sim ChangeStorage nas-1 "{'DiskFull': <true>, 'DiskReadOnly': <false>}"
sim ChangeStorage nas-1 "{'DiskStatus': <'mounted'>, 'DiskLocked': <true>}"
sim ChangeStorage nas-1 "{'DiskFull': <false>}"
end_watch watch_kinds
sed -E 's/^[0-9:.]{12} //' "$work/watch_kinds.out" >"$work/watch_kinds.lines"
diff -u - "$work/watch_kinds.lines" <<'END' || fail "watch named other kinds"
full,read-only nas-1 first seen (busy): available,read_only
full,read-only nas-1 full: no -> yes, read_only: yes -> no
full nas-1 full: yes -> no
END
sim ChangeStorage nas-1 "{'DiskLocked': <false>, 'DiskReadOnly': <true>}"

# --raw: every call of a subscriber, as the library makes them: two
# subscriptions, so the event is handled twice, and the second time only
# "any" fires.
watch_in_background watch_raw watch --raw --count 3 --for 10 --disk usb-1 --kind any --kind full
sim ChangeStorage usb-1 "{'DiskFull': <false>}"
end_watch watch_raw
sed -E 's/^[0-9:.]{12} //' "$work/watch_raw.out" >"$work/watch_raw.lines"
diff -u - "$work/watch_raw.lines" <<'END' || fail "watch --raw did not print every call"
any usb-1 first seen (mounted): available,storage_disk
full usb-1 unchanged
any usb-1 unchanged
END

# JSON: one object per line, the time in ISO 8601 with its zone.
TZ=XYZ-03:00 watch_in_background watch_json --json watch --count 1 --for 10 --share share-1 --kind locked
sim ChangeStorage nas-1 "{'DiskLocked': <true>}"
end_watch watch_json
expect "$work/watch_json.out" '^\{"time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\+03:00","kind":"locked","kinds":\["locked"\],"disk_id":"nas-1","changed":\{"first_seen":true,.*"locked":true' \
    "watch --json did not print the change of nas-1"

# A watch whose output cannot be written stops at once, with status 1.
ln -s /dev/full "$work/watch_full_disk.out"
watch_in_background watch_full_disk watch --disk usb-1
sim ChangeStorage usb-1 "{'DiskFull': <true>}"
status=0
wait "$watch_pid" || status=$?
exec {watch_fd}<&-
((status == 1)) || fail "a watch writing to /dev/full exited $status, not 1"

# --count with --for: a watch that runs out of time first exits 5, after
# the lines it got (here one event of the two asked for, and none).
watch_in_background short_watch watch --count 2 --for 1 --disk usb-1 --kind full
watch_in_background short_removed_old watch-removed-old --count 1 --for 1
sim ChangeStorage usb-1 "{'DiskFull': <false>}"
for name in short_watch short_removed_old; do
    status=0
    finish_watch "$name" || status=$?
    ((status == 5)) || fail "$name ended on --for before --count with $status, not 5"
done
(($(wc -l <"$work/short_watch.out") == 1)) || fail "the short watch did not print its one line"
[[ ! -s $work/short_removed_old.out ]] || fail "the short removed-old watch printed lines"

# record: the storages at the start as add steps at time 0, then each event
# as a step with what it changed, at the time it came; a text that a
# scenario cannot hold stays out, named in a comment.
watch_in_background record record --count 6 --for 10 -o "$work/recorded.scenario"
sim AddStorage "{'DiskID': <'usb-rec'>, 'FriendlyName': <'New USB stick'>, 'DiskStatus': <'mounted'>, 'DiskType': <1>, 'DiskAvailable': <true>}"
sim ChangeStorage usb-rec "{'DiskFull': <true>}"
sim ChangeStorage usb-rec "{'FriendlyName': <'Bad\u001b[31m'>}"
sim ChangeStorage usb-rec "{'DiskAvailable': <false>, 'DiskExiting': <true>}"
sim RemoveStorage usb-rec
sim PublishRemoveOld DiskRemoveOld "{'DiskID': <'sata-1'>}"
end_watch record
[[ ! -s $work/record.out ]] || fail "record -o FILE wrote to stdout"
cat "$work/recorded.scenario"
for disk in usb-1 sata-1 nas-1; do
    expect "$work/recorded.scenario" "^0 +add $disk FriendlyName='[^']+' DiskMountPoint=/media/$disk " "record did not add $disk at 0"
done
expect "$work/recorded.scenario" "^# left out of the next step: FriendlyName='Bad\\\\x1b\\[31m', " \
    "record did not name the text it left out"
# The storages at the start are add steps at 0; the events come later.
grep -Ev '^(#|0 +add )' "$work/recorded.scenario" >"$work/recorded.events"
sed -E 's/^[0-9]+ +//' "$work/recorded.events" | diff -u - <(cat <<'END'
add usb-rec FriendlyName='New USB stick' DiskStatus=mounted DiskType=1 DiskAvailable=yes
change usb-rec DiskFull=yes
change usb-rec DiskRemoved=no  # the event changed nothing that a scenario holds
change usb-rec DiskAvailable=no DiskExiting=yes
remove usb-rec
remove-old DiskID=sata-1
END
) || fail "record wrote other steps"
sort -n -c "$work/recorded.events" || fail "the recorded times go back"
run record_unwritable 1 record --count 1 --for 1 -o "$work/no-such-dir/x"
expect "$work/record_unwritable.err" "^storagectl: cannot write to .*/no-such-dir/x: No such file or directory$" \
    "record -o into a missing directory did not say why it failed"

# Record and replay: a scenario plays in a fresh sandbox while record and
# watch --json run; the recording plays in another fresh sandbox while a
# second watch runs; both watches see the same events (kinds, disk ids,
# fields), each at the same time from the first within 150 ms. Both start
# with no storages, so that the first events of a disk are the same for
# both watches. The share's watch follows it by its share id, which the
# recording must keep; life.scenario adds a removed-old event and a name
# with a quote and a #, which must come back as they were.
cat >"$work/life.scenario" <<'END'
# A USB disk's life, and a network share that drops out and comes back.
0     add usb-life FriendlyName="USB Disk" DiskMountPoint=/media/usb-life DiskStatus=mounted DiskType=1 DiskAvailable=yes DiskStorageDisk=yes
+50   add nas-life FriendlyName="Bob's #1 NAS" DiskStatus=mounted DiskType=3 DiskAvailable=yes
+250  change usb-life DiskFull=yes
+250  change nas-life DiskAvailable=no DiskStatus=unreachable
+250  remove-old DiskID=usb-life
+250  change nas-life DiskAvailable=yes DiskStatus=mounted
+250  change usb-life DiskAvailable=no DiskExiting=yes
+250  remove usb-life
END
# round_trip.sh TOP SCENARIO WATCH_OUT SHARE STATUS_EVENTS [RECORDING EVENTS]:
# in a sandbox, plays SCENARIO while watch --json (of SHARE's storage, or
# with - of all) and, given RECORDING, record run.
cat >"$work/round_trip.sh" <<'END'
set -euo pipefail
source "$1/scripts/sandbox-lib.sh"
scenario=$2 watch_out=$3 share=$4 status_events=$5 recording=${6:-} events=${7:-}
which=()
[[ $share == - ]] || which=(--share "$share")
start_watch watch storagectl --json watch "${which[@]}" --count "$status_events" --for 20 >"$watch_out"
[[ -z $recording ]] || start_watch record storagectl record --count "$events" --for 20 -o "$recording"
control() { gdbus call --system --dest com.vemo.Storage --object-path /com/vemo/StorageSim \
    --method "com.vemo.StorageSim.$1" "${@:2}"; }
# gdbus reads its arguments as GVariant text: the scenario goes as a string literal.
text=$(cat "$scenario")
text=${text//\\/\\\\}
text=${text//\"/\\\"}
control PlayScenario "'${scenario##*/}'" "\"${text//$'\n'/\\n}\"" >/dev/null
finish_watch watch
[[ -z $recording ]] || finish_watch record
[[ $(control WaitScenario 5000) == "('played', "* ]]
END
# SCENARIO SHARE STATUS_EVENTS EVENTS (status and removed-old)
while read -r scenario share status_events events; do
    name=$(basename "$scenario" .scenario)
    for side in recorded replayed; do
        if [[ $side == recorded ]]; then
            args=("$scenario" "$work/$name.recorded" "$share" "$status_events" "$work/$name.recording" "$events")
        else
            args=("$work/$name.recording" "$work/$name.replayed" "$share" "$status_events")
        fi
        "$top/scripts/sandbox" --build "$build" --fixture "$top/data/empty.storages" \
            bash "$work/round_trip.sh" "$top" "${args[@]}" >"$work/$name.log" 2>&1 ||
            { cat "$work/$name.log"; fail "the $side side of the round trip of $name failed"; }
        sed -E 's/^\{"time":"[^"]*",/{/' "$work/$name.$side" >"$work/$name.$side.events"
        # Milliseconds from the watch's first line.
        sed -E 's/^\{"time":"[0-9-]+T([0-9]+):([0-9]+):([0-9.]+).*/\1 \2 \3/' "$work/$name.$side" |
            awk '{ t = ($1 * 3600 + $2 * 60 + $3) * 1000; if (NR == 1) first = t; printf "%d\n", t - first }' \
                >"$work/$name.$side.times"
    done
    cat "$work/$name.recording"
    diff -u "$work/$name.recorded.events" "$work/$name.replayed.events" ||
        fail "the replayed events of $name differ from the recorded ones"
    echo "== $name: event times from the first, in ms: recorded, replayed"
    paste "$work/$name.recorded.times" "$work/$name.replayed.times" |
        awk '{ print "  " $1 "\t" $2; d = $1 - $2; if (d < -150 || d > 150) bad = 1 } END { exit bad }' ||
        fail "the replayed events of $name come more than 150 ms off"
done <<END
$top/data/scenarios/flaky-network-share.scenario share-flaky 5 5
$work/life.scenario - 7 8
END
expect "$work/life.recording" '^[0-9]+ +remove-old DiskID=usb-life$' "the recording has no removed-old step"

# Removed-old events.
watch_in_background removed_old watch-removed-old --count 1 --for 10
sim PublishRemoveOld DiskRemoveOld "{'DiskID': <'sata-1'>}"
end_watch removed_old
expect "$work/removed_old.out" '^[0-9:.]{12} DiskRemoveOld sata-1$' "watch-removed-old did not see the event"

# A bus with nothing on it: every request exits 3, and a watch warns that no
# event can arrive, then ends on SIGINT with 130.
mkfifo "$work/empty_address"
dbus-daemon --nofork --config-file="$top/data/test-system-bus.conf" \
    --address="unix:path=$work/empty_bus" --print-address=3 3>"$work/empty_address" >/dev/null 2>&1 &
empty_bus_pid=$!
pids+=("$empty_bus_pid")
read -r -t 10 _ <"$work/empty_address" || fail "the empty bus did not start"
bus=$DBUS_SYSTEM_BUS_ADDRESS
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/empty_bus"
for args in "list" "get usb-1" "get --share share-1" "setup usb-1 app user" "release usb-1 app user" \
    "report-failure usb-1" "record --for 5"; do
    # shellcheck disable=SC2086
    run no_service 3 $args
    expect "$work/no_service.err" "^storagectl: ${args%% *} failed: nothing owns \"com\.vemo\.Storage\"" \
        "$args did not say that nothing owns the service's name"
done
watch_in_background no_broker watch --kind full
while IFS= read -r -t 10 line <&"$watch_fd"; do
    [[ $line == *'nothing owns "com.vemo.Taloq"'* ]] && break
done
[[ ${line:-} == *'nothing owns "com.vemo.Taloq"'* ]] || fail "watch did not warn that nothing owns com.vemo.Taloq"
kill -INT "$watch_pid"
status=0
wait "$watch_pid" || status=$?
exec {watch_fd}<&-
((status == 130)) || fail "watch ended by SIGINT exited $status, not 130"
kill "$empty_bus_pid"

# No bus at all: exit 4, with the cause.
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no_bus"
for args in "list" "watch" "record"; do
    run no_bus 4 $args
    expect "$work/no_bus.err" '^storagectl: cannot reach the system bus: .*No such file' \
        "$args did not give the cause of the unreachable bus"
done
export DBUS_SYSTEM_BUS_ADDRESS=$bus

# The bash completion loads without error and completes commands, options,
# kinds and disk ids (these from `storagectl list`).
completions() { # completions WORD...: what completing the last WORD offers
    bash -c 'source "$1" && shift && COMP_WORDS=("$@") && COMP_CWORD=$(($# - 1)) && _storagectl &&
        printf "%s\n" "${COMPREPLY[@]}"' - "$top/tools/storagectl.bash" "$storagectl" "$@" 2>"$work/completion.err"
    [[ ! -s $work/completion.err ]] || { cat "$work/completion.err"; fail "the completion wrote errors"; }
}
[[ $(completions wa | tr '\n' ' ') == "watch watch-removed-old " ]] || fail "no completion of commands"
[[ $(completions setup --p) == --provider ]] || fail "no completion of setup's options"
[[ $(completions record --o) == --output ]] || fail "no completion of record's options"
[[ $(completions --time) == --timeout ]] || fail "no completion of the options before the command"
[[ $(completions watch --kind read- | tr '\n' ' ') == "read-only read-write-failure " ]] || fail "no completion of kinds"
[[ $(completions get s) == sata-1 ]] || fail "no completion of disk ids"
[[ $(completions watch --disk n) == nas-1 ]] || fail "no completion of disk ids after --disk"
[[ -z $(completions setup usb-1 "") ]] || fail "setup's second operand completed as a disk id"

# The demo writes no escape codes when its output is not a terminal.
"$top/scripts/demo.sh" "$build" >"$work/demo.out" 2>&1 || { cat "$work/demo.out"; fail "the demo failed"; }
expect "$work/demo.out" '^== Every storage$' "the demo printed no plain headings"
! grep -q $'\e' "$work/demo.out" || fail "the demo wrote escape codes to a file"

# The hint for missing packages names sudo only where there is one.
# WITH_SUDO|the command it gives
mkdir "$work/deps"
printf '#!/bin/sh\necho 1000\n' >"$work/deps/id"
printf '#!/bin/sh\nexit 1\n' >"$work/deps/dpkg-query"
chmod +x "$work/deps/id" "$work/deps/dpkg-query"
for tool in sh grep; do ln -s "$(command -v "$tool")" "$work/deps/$tool"; done
while IFS='|' read -r with_sudo hint; do
    rm -f "$work/deps/sudo"
    [[ $with_sudo == no ]] || { printf '#!/bin/sh\n' >"$work/deps/sudo" && chmod +x "$work/deps/sudo"; }
    status=0
    PATH=$work/deps "$work/deps/sh" "$top/scripts/install-deps.sh" 2>"$work/deps.err" || status=$?
    ((status == 1)) || { cat "$work/deps.err"; fail "install-deps.sh with packages missing exited $status"; }
    expect "$work/deps.err" "^$hint apt-get update && " "install-deps.sh with sudo: $with_sudo gave another hint"
done <<'END'
yes|Run: sudo
no|Run as root:
END

echo "storagectl: OK"
