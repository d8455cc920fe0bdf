// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulator's log: what it does and what it is asked, on standard error,
// one line each, as a service writes to its journal. Messages are GLib's
// (g_info, g_warning) in the log domain "storage-sim"; info is written
// whatever G_MESSAGES_DEBUG says, because the log is the point.
#pragma once

namespace sim {

// Routes this program's messages to standard error as
// "storage-sim: HH:MM:SS.mmm LEVEL: MESSAGE"; other domains keep GLib's
// default writer. Call once, first thing in main().
void install_log_writer();

}  // namespace sim
