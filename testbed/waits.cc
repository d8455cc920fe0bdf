// SPDX-License-Identifier: LGPL-2.1-or-later
#include "waits.hh"

#include <algorithm>

namespace testbed {

ScopedContext::ScopedContext() : context_(g_main_context_new()) {
  g_main_context_push_thread_default(context_.get());
}

ScopedContext::~ScopedContext() {
  // Callbacks that were queued here (a watch's last ones) run before it goes.
  while (g_main_context_iteration(context_.get(), FALSE)) {
  }
  g_main_context_pop_thread_default(context_.get());
}

bool wait_until(GMainContext *context, int timeout_ms, const std::function<bool()> &done) {
  if (done()) return true;
  // The deadline is a source of the context: an iteration sleeps until an
  // event or the deadline, and nothing polls.
  bool timed_out = false;
  glib::GPtr<GSource> deadline(g_timeout_source_new(static_cast<guint>(std::max(timeout_ms, 0))));
  g_source_set_callback(
      deadline.get(),
      [](gpointer data) -> gboolean {
        *static_cast<bool *>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out, nullptr);
  g_source_attach(deadline.get(), context);
  bool result = false;
  while (!(result = done()) && !timed_out) g_main_context_iteration(context, TRUE);
  g_source_destroy(deadline.get());
  return result;
}

bool name_has_owner(GDBusConnection *connection, const char *name, int timeout_ms) {
  glib::GPtr<GVariant> reply(g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr));
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

namespace {

struct NameWatch {
  int seen = -1;  // 1 owned, 0 not, -1 not known yet
  bool destroyed = false;
};

void on_name_appeared(GDBusConnection *, const gchar *, const gchar *, gpointer data) {
  static_cast<NameWatch *>(data)->seen = 1;
}

void on_name_vanished(GDBusConnection *, const gchar *, gpointer data) { static_cast<NameWatch *>(data)->seen = 0; }

void on_watch_destroyed(gpointer data) { static_cast<NameWatch *>(data)->destroyed = true; }

bool reaped(GSubprocess *process) { return g_subprocess_get_identifier(process) == nullptr; }

// The wait for a child's end, in the thread-default context: `done` once
// GIO has reaped it or the wait was cancelled.
class ExitWait {
 public:
  explicit ExitWait(GSubprocess *process) {
    if (process == nullptr) {
      done_ = true;
      return;
    }
    g_subprocess_wait_async(process, cancellable_.get(), on_done, this);
  }
  // The callback must have run before the object goes.
  void finish(GMainContext *context) {
    g_cancellable_cancel(cancellable_.get());
    while (!done_) g_main_context_iteration(context, TRUE);
  }
  bool done() const { return done_; }

 private:
  static void on_done(GObject *, GAsyncResult *, gpointer data) { static_cast<ExitWait *>(data)->done_ = true; }
  glib::GPtr<GCancellable> cancellable_{g_cancellable_new()};
  bool done_ = false;
};

}  // namespace

NameWait wait_for_name(GDBusConnection *connection, const char *name, bool owned, int timeout_ms,
                       GSubprocess *process) {
  ScopedContext context;
  NameWatch watch;
  const guint id = g_bus_watch_name_on_connection(connection, name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  on_name_appeared, on_name_vanished, &watch, on_watch_destroyed);
  ExitWait exit(process);
  const int wanted = owned ? 1 : 0;
  wait_until(context.get(), timeout_ms,
             [&] { return watch.seen == wanted || (process != nullptr && exit.done()); });
  const NameWait outcome = watch.seen == wanted                     ? NameWait::kReached
                           : process != nullptr && reaped(process) ? NameWait::kProcessEnded
                                                                   : NameWait::kTimedOut;
  g_bus_unwatch_name(id);
  exit.finish(context.get());
  // The watch's data lives on this stack: wait for its last callback.
  while (!watch.destroyed) g_main_context_iteration(context.get(), TRUE);
  return outcome;
}

bool wait_for_exit(GSubprocess *process, int timeout_ms) {
  if (reaped(process)) return true;
  ScopedContext context;
  ExitWait exit(process);
  wait_until(context.get(), timeout_ms, [&] { return exit.done(); });
  exit.finish(context.get());
  return reaped(process);
}

// The first line the output gives; false with *ended when the output
// ends first (its program exited), false alone when the timeout passes.
bool read_first_line(GInputStream *pipe, int timeout_ms, std::string *line, bool *ended) {
  struct Read {
    bool done = false;
    glib::GPtr<char> line;
  } read;
  ScopedContext context;
  glib::GPtr<GCancellable> cancellable(g_cancellable_new());
  glib::GPtr<GDataInputStream> stream(g_data_input_stream_new(pipe));
  g_data_input_stream_read_line_async(
      stream.get(), G_PRIORITY_DEFAULT, cancellable.get(),
      [](GObject *source, GAsyncResult *result, gpointer data) {
        auto *r = static_cast<Read *>(data);
        r->line.reset(g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, nullptr, nullptr));
        r->done = true;
      },
      &read);
  const bool in_time = wait_until(context.get(), timeout_ms, [&] { return read.done; });
  g_cancellable_cancel(cancellable.get());
  while (!read.done) g_main_context_iteration(context.get(), TRUE);
  *ended = in_time && !read.line;
  if (read.line) *line = read.line.get();
  return read.line && *read.line.get() != '\0';
}

}  // namespace testbed
