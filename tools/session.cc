// SPDX-License-Identifier: LGPL-2.1-or-later
// What storagectl's commands share: the main loop they wait in, how they
// report failures, and the lines of the watches.
#include "session.hh"

#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>

#include "storage_service_names.h"

namespace storagectl {

// -------------------------------------------------------------------------
// The main loop, shared by every command
// -------------------------------------------------------------------------

void finish(Session &session, int status) {
  if (session.loop == nullptr || session.finished) return;
  session.finished = true;
  session.status = status;
  g_main_loop_quit(session.loop);
}

namespace {

// The library never calls the callback of a cancelled request, so the loop
// is ended here, right after cancelling.
void cancel_and_finish(Session &session, int status, const std::string &message) {
  if (session.finished) return;
  if (session.cancellable != nullptr) g_cancellable_cancel(session.cancellable);
  if (!message.empty()) print_error(std::string(session.command->name) + " " + message);
  finish(session, status);
}

gboolean on_sigint(gpointer data) {
  Session &session = *static_cast<Session *>(data);
  // Ending a watch with Ctrl-C is normal; cancelling a request is worth a word.
  cancel_and_finish(session, kExitInterrupted, session.request ? "cancelled" : "");
  return G_SOURCE_CONTINUE;
}

// What a watch that reached --for exits with: it did its work, unless it
// was also asked for --count lines and printed fewer.
int watch_time_status(Session &session) {
  std::lock_guard<std::mutex> lock(session.lines.mutex);
  const Lines &lines = session.lines;
  return lines.limit != 0 && lines.printed < lines.limit ? kExitCountNotReached : kExitOk;
}

gboolean on_time_limit(gpointer data) {
  Session &session = *static_cast<Session *>(data);
  if (session.request) {
    cancel_and_finish(session, kExitTimedOut,
                      "timed out after " + std::to_string(session.seconds) + " s");
  } else {
    cancel_and_finish(session, watch_time_status(session), "");
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run_main_loop(Session &session, const std::string &ready) {
  glib::GPtr<GMainLoop> loop(g_main_loop_new(nullptr, FALSE));
  session.loop = loop.get();
  const guint sigint = g_unix_signal_add(SIGINT, on_sigint, &session);
  const guint timer =
      session.seconds ? g_timeout_add(session.seconds * 1000u, on_time_limit, &session) : 0;
  if (!ready.empty()) print_error(ready);
  g_main_loop_run(loop.get());
  g_source_remove(sigint);
  if (timer != 0) g_source_remove(timer);
  session.loop = nullptr;
  return session.status;
}

int wait_for_reply(Session &session) {
  session.request = true;
  session.seconds = session.options.timeout;
  return run_main_loop(session);
}

// -------------------------------------------------------------------------
// Failures
// -------------------------------------------------------------------------

namespace {

int exit_status_of(const GError *error) {
  if (error == nullptr) return kExitRefused;
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    return kExitNoService;
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT)) {
    return kExitTimedOut;
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED)) {
    return kExitNoBus;
  }
  return kExitRefused;
}

}  // namespace

int request_failed(const Session &session, const GError *error) {
  const int status = exit_status_of(error);
  const std::string what = std::string(session.command->name) + " failed: ";
  if (error == nullptr) {
    print_error(what + "the library refused the request");
  } else if (status == kExitNoService) {
    print_error(what + "nothing owns \"" STORAGE_SERVICE_BUS_NAME "\" on the system bus (" +
                error->message + ")");
  } else {
    print_error(what + error->message);
  }
  return status;
}

int subscribe_failed(const GError *error) {
  print_error(std::string("cannot subscribe: ") +
              (error ? error->message : "the library refused the subscription"));
  return exit_status_of(error) == kExitNoBus ? kExitNoBus : kExitRefused;
}

// The library tells why it did not start only to syslog; the usual cause,
// an unreachable bus, is found by reaching the bus the same way.
int start_failed() {
  glib::Error error;
  glib::GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error));
  if (!bus) {
    print_error(std::string("cannot reach the system bus: ") + error->message);
    return kExitNoBus;
  }
  print_error(
      "libstorage_manager did not start, though the system bus is reachable; the system log "
      "says why");
  return kExitRefused;
}

// -------------------------------------------------------------------------
// Watches
// -------------------------------------------------------------------------

namespace {

gboolean end_watch_idle(gpointer data) {
  Session &session = *static_cast<Session *>(data);
  int status;
  {
    std::lock_guard<std::mutex> lock(session.lines.mutex);
    status = session.lines.end_status;
  }
  finish(session, status);
  return G_SOURCE_REMOVE;
}

// Caller holds lines.mutex. Ends the watch from the event bus thread.
void end_lines(Session &session, int status) {
  session.lines.done = true;
  session.lines.end_status = status;
  g_idle_add(end_watch_idle, &session);
}

}  // namespace

void line_written(Session &session) {
  Lines &lines = session.lines;
  if (!session.out->flush()) {
    end_lines(session, kExitRefused);
  } else if (++lines.printed == lines.limit) {
    end_lines(session, kExitOk);
  }
}

void start_watch_limits(Session &session) {
  session.request = false;
  session.seconds = session.options.for_seconds;
  session.lines.limit = session.options.count;
}

}  // namespace storagectl
