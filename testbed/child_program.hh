// SPDX-License-Identifier: LGPL-2.1-or-later
// One program of the testbed: started with its output in a log file, ended
// by a signal, and described by name, exit and log in every error.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

#include "glib_ptr.hh"

namespace testbed {

class ChildProgram {
 public:
  // `name` for messages; the log goes to `log_path`.
  ChildProgram(std::string name, std::string log_path);
  ~ChildProgram();
  ChildProgram(const ChildProgram &) = delete;
  ChildProgram &operator=(const ChildProgram &) = delete;

  // Starts argv (argv[0] a path) with DBUS_SYSTEM_BUS_ADDRESS = bus_address.
  // With `stdout_pipe`, standard output is a pipe (stdout_pipe()) and only
  // standard error goes to the log. The log is truncated first.
  bool start(const std::vector<std::string> &argv, const std::string &bus_address, bool stdout_pipe,
             GError **error);
  // SIGTERM, then SIGKILL if it is still there after timeout_ms. False (and
  // an error) when it had to be killed or ended with a failure status. An
  // end is reported once: stopping an ended program again succeeds.
  bool stop(int timeout_ms, GError **error);
  // Whether it was stopped (or its end reported) since its last start.
  bool stopped() const { return stopped_; }

  bool running() const;
  GSubprocess *process() const { return process_.get(); }
  GInputStream *stdout_pipe() const;
  const std::string &name() const { return name_; }

  // "storage-sim exited with status 1", "... was killed by signal 9".
  std::string describe_end() const;
  // The log as written so far ("" when there is none).
  std::string log() const;
  // Sets a STORAGE_TESTBED_ERROR_PROGRAM (or `code`) error: `what`, then the
  // end of the log, indented.
  void set_error(GError **error, int code, const std::string &what) const;

 private:
  std::string name_;
  std::string log_path_;
  glib::GPtr<GSubprocess> process_;
  bool stopped_ = false;
};

}  // namespace testbed
