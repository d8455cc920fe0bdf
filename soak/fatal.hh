// SPDX-License-Identifier: LGPL-2.1-or-later
// A fault of the soak's own process (a crash, an abort of a failed check,
// a sanitizer's death) still leaves its evidence and no orphans: the
// children the soak started are ended, and the journal's end and the
// summary are written, before the process dies of its signal.
#pragma once

namespace soak {

// The children to end on a fatal signal or an early exit; safe to call from
// any thread. A pid of 0 or less is ignored.
void note_child(int pid);
void forget_child(int pid);
// Sends SIGKILL (after SIGCONT) to every noted child, and forgets them.
// Async-signal-safe.
void end_children();

// Installs the handler of SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL:
// `report` runs once (best effort: the process is already broken), then
// the children end, then the signal is raised again with its default
// action, so that the exit status and any core still say what happened.
void on_fatal_signal(void (*report)(int signo));

}  // namespace soak
