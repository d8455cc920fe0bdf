// SPDX-License-Identifier: LGPL-2.1-or-later
// Waiting with a deadline, on a main context of the testbed's own: whatever
// a wait starts (a name watch, a process wait, a read) reports there, so the
// caller's contexts are never iterated behind its back. Part of the
// testbed's core, which the project's own test support builds on too.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

#include "glib_ptr.hh"

namespace testbed {

// A new main context, thread-default while the object lives.
class ScopedContext {
 public:
  ScopedContext();
  ~ScopedContext();
  ScopedContext(const ScopedContext &) = delete;
  ScopedContext &operator=(const ScopedContext &) = delete;
  GMainContext *get() const { return context_.get(); }

 private:
  glib::GPtr<GMainContext> context_;
};

// Iterates `context` until done() holds or timeout_ms pass; returns done().
// done() must turn true through an event dispatched in `context`.
bool wait_until(GMainContext *context, int timeout_ms, const std::function<bool()> &done);

// Whether `name` has an owner on the bus of `connection` (one question).
bool name_has_owner(GDBusConnection *connection, const char *name, int timeout_ms);

enum class NameWait { kReached, kProcessEnded, kTimedOut };

// Waits until `name` has an owner (owned) or none (!owned), or `process`
// (may be null) ends first, or the timeout passes.
NameWait wait_for_name(GDBusConnection *connection, const char *name, bool owned, int timeout_ms,
                       GSubprocess *process);

// Waits until `process` has ended; false when the timeout came first.
bool wait_for_exit(GSubprocess *process, int timeout_ms);

// The first line that `pipe` gives (a bus daemon prints its address once it
// listens) into *line; false with *ended when the output ends first (its
// program exited), false alone when the timeout passes or the line is empty.
bool read_first_line(GInputStream *pipe, int timeout_ms, std::string *line, bool *ended);

}  // namespace testbed
