// SPDX-License-Identifier: LGPL-2.1-or-later
// What storagectl's parts share: the exit codes, the options of one command
// line, the state of one run (handed to every command; there are no
// globals), and the table of commands.
#pragma once

#include <glib.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "output.hh"

namespace storagectl {

enum ExitStatus : int {
  kExitOk = 0,
  kExitRefused = 1,     // the service or the event bus refused, or stdout could not be written
  kExitUsage = 2,
  kExitNoService = 3,   // nothing owns "com.vemo.Storage"; requests only
  kExitNoBus = 4,       // the system bus cannot be reached
  kExitCountNotReached = 5,  // a watch's --for passed before its --count lines
  kExitTimedOut = 124,  // a request's --timeout
  kExitInterrupted = 130,
};

// Seconds go to a millisecond timer: a day at most.
constexpr guint kMaxSeconds = 86400;

// Everything a command line can say; GOptionContext writes into it.
struct Options {
  gboolean json = FALSE;
  gboolean no_legend = FALSE;
  gboolean help = FALSE;
  gboolean version = FALSE;
  gboolean by_share = FALSE;  // get --share: the operand is a share id
  gboolean provider = FALSE;
  gboolean raw = FALSE;
  gboolean events_only = FALSE;  // record --events-only
  gboolean oldest = FALSE;
  guint timeout = 0;          // seconds; 0: none
  guint count = 0;            // lines; 0: no limit
  guint for_seconds = 0;      // 0: no limit
  gchar *disk = nullptr;      // watch --disk
  gchar *share = nullptr;     // watch --share
  gchar *output_file = nullptr;  // record -o
  unsigned kinds = 0;         // watch --kind, one bit per storage_event_id_t
  gchar **operands = nullptr;

  Options() = default;
  Options(const Options &) = delete;
  Options &operator=(const Options &) = delete;
  ~Options() {
    g_free(disk);
    g_free(share);
    g_free(output_file);
    g_strfreev(operands);
  }
  guint operand_count() const { return operands ? g_strv_length(operands) : 0; }
};

struct Command;
class Recorder;

// The lines of a watch. Subscriber callbacks print from the event bus
// thread, the main thread ends the watch: both under `mutex`.
struct Lines {
  std::mutex mutex;
  guint limit = 0;      // 0: no limit
  guint printed = 0;
  bool done = false;    // no more lines: the limit was reached, the watch ended or output failed
  int end_status = 0;   // what the watch exits with when it ends itself
};

// One run of storagectl.
struct Session {
  Options options;
  const Command *command = nullptr;
  std::unique_ptr<Output> out;
  std::string output_name = "standard output";  // where `out` writes, for errors

  // The main loop of a command that waits; main thread only.
  GMainLoop *loop = nullptr;
  GCancellable *cancellable = nullptr;  // cancelled on SIGINT or --timeout
  guint seconds = 0;                    // the time limit; 0: none
  bool request = true;                  // a request (--timeout, 124), not a watch (--for, 0)
  bool finished = false;
  int status = kExitOk;

  Lines lines;
  Recorder *recorder = nullptr;  // record's, while it runs; under lines.mutex
};

// A command asks the service once, watches events until it is told to
// stop, or records: asks once, then watches.
enum class CommandKind { kRequest, kWatch, kRecord };

struct Command {
  const char *name;
  CommandKind kind;
  const char *operands;  // as --help shows them, or ""
  const char *summary;   // one line
  const char *details;   // more for COMMAND --help, or null
  std::vector<GOptionEntry> (*entries)(Options &);  // the command's own options
  guint min_operands, max_operands;
  int (*run)(Session &);
};

// The commands.
int command_list(Session &session);
int command_get(Session &session);
int command_setup(Session &session);
int command_release(Session &session);
int command_report_failure(Session &session);
int command_watch(Session &session);
int command_watch_removed_old(Session &session);
int command_record(Session &session);

// Prints "storagectl: MESSAGE" and the hint to the command's help.
int usage_error(const Session &session, const std::string &message);

}  // namespace storagectl
