// SPDX-License-Identifier: LGPL-2.1-or-later
// storagectl's commands. Every request is made without blocking and waited
// for in the main loop, so that SIGINT and --timeout can end it; the watches
// print from the event bus thread.
#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <map>
#include <memory>
#include <string>

#include "glib_ptr.hh"
#include "lib_storage_manager.h"
#include "storage_service_names.h"
#include "storagectl.hh"

// Records the tool keeps are freed as the library says.
template <>
struct glib::GLibDeleter<storage_info_t> {
  void operator()(storage_info_t *info) const noexcept { storage_info_dispose(info); }
};

namespace storagectl {
namespace {

using InfoPtr = glib::GPtr<storage_info_t>;

constexpr const char kBrokerName[] = "com.vemo.Taloq";

// -------------------------------------------------------------------------
// The main loop, shared by every command
// -------------------------------------------------------------------------

// Ends the wait with `status`; the first call wins.
void finish(Session &session, int status) {
  if (session.loop == nullptr || session.finished) return;
  session.finished = true;
  session.status = status;
  g_main_loop_quit(session.loop);
}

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

// Runs the default main context until a callback calls finish(), SIGINT
// arrives or the time limit passes; returns the exit status. `ready`, if
// any, goes to stderr once SIGINT is handled.
int run_main_loop(Session &session, const std::string &ready = "") {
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

// Waits for the reply of the request just made, at most --timeout seconds.
int wait_for_reply(Session &session) {
  session.request = true;
  session.seconds = session.options.timeout;
  return run_main_loop(session);
}

// -------------------------------------------------------------------------
// Failures
// -------------------------------------------------------------------------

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

// Reports a failed request with the error as it came; returns the exit status.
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

// Reports a failed subscription of a watch: the event bus refused it, or
// the bus went away. Returns the exit status.
int subscribe_failed(const GError *error) {
  print_error(std::string("cannot subscribe: ") +
              (error ? error->message : "the library refused the subscription"));
  return exit_status_of(error) == kExitNoBus ? kExitNoBus : kExitRefused;
}

// The library, started once a command's arguments are known to be good, so
// that bad usage is told as such even without a bus.
class Library {
 public:
  Library() : started_(init_lib_storage_manager()) {}
  ~Library() {
    if (started_) uninit_lib_storage_manager();
  }
  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;
  bool started() const { return started_; }

 private:
  bool started_;
};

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
// Requests
// -------------------------------------------------------------------------

const char *operand(const Session &session, guint i) { return session.options.operands[i]; }

void on_list(gboolean success, storage_info_t **infos, gpointer data, GError *error) {
  Session &session = *static_cast<Session *>(data);
  if (!success) return finish(session, request_failed(session, error));
  session.out->storages(infos, !session.options.no_legend);
  finish(session, kExitOk);
}

void on_get(gboolean success, storage_info_t *info, gpointer data, GError *error) {
  Session &session = *static_cast<Session *>(data);
  if (!success) return finish(session, request_failed(session, error));
  session.out->storage(info);
  finish(session, kExitOk);
}

void on_setup_done(gboolean success, const gchar *result, gpointer data, GError *raw) {
  glib::GPtr<GError> error(raw);  // the setup callback owns its error
  Session &session = *static_cast<Session *>(data);
  if (!success) return finish(session, request_failed(session, error.get()));
  session.out->set_up(operand(session, 0), result);
  finish(session, kExitOk);
}

void on_release_done(gboolean success, gpointer data, GError *raw) {
  glib::GPtr<GError> error(raw);  // the release callback owns its error
  Session &session = *static_cast<Session *>(data);
  if (!success) return finish(session, request_failed(session, error.get()));
  session.out->released(operand(session, 0));
  finish(session, kExitOk);
}

void on_reported(gboolean success, storage_info_t **, gpointer data, GError *error) {
  // Replies come in order on one connection: this one follows the report's.
  Session &session = *static_cast<Session *>(data);
  if (!success) return finish(session, request_failed(session, error));
  session.out->reported(operand(session, 0));
  finish(session, kExitOk);
}

int setup_or_release(Session &session, bool setup) {
  Library library;
  if (!library.started()) return start_failed();
  glib::GPtr<GCancellable> cancellable(g_cancellable_new());
  session.cancellable = cancellable.get();
  const char *disk = operand(session, 0);
  const char *app = operand(session, 1);
  const char *user = operand(session, 2);
  gboolean sent;
  if (!setup) {
    sent = storage_release_async(disk, app, user, on_release_done, cancellable.get(), &session);
  } else if (session.options.provider) {
    sent = storage_setup_provider_async(disk, app, user, on_setup_done, cancellable.get(),
                                        &session);
  } else {
    sent = storage_setup_async(disk, app, user, on_setup_done, cancellable.get(), &session);
  }
  if (!sent) return request_failed(session, nullptr);
  const int status = wait_for_reply(session);
  session.cancellable = nullptr;
  return status;
}

// -------------------------------------------------------------------------
// Watches
// -------------------------------------------------------------------------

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

// Caller holds lines.mutex and has just written a line.
void line_written(Session &session) {
  Lines &lines = session.lines;
  if (!session.out->flush()) {
    end_lines(session, kExitRefused);
  } else if (++lines.printed == lines.limit) {
    end_lines(session, kExitOk);
  }
}

// Warns while nothing owns the event broker's name: no event can arrive then.
class BrokerWatch {
 public:
  BrokerWatch()
      : id_(g_bus_watch_name(G_BUS_TYPE_SYSTEM, kBrokerName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                             appeared, vanished, this, nullptr)) {}
  ~BrokerWatch() { g_bus_unwatch_name(id_); }
  BrokerWatch(const BrokerWatch &) = delete;
  BrokerWatch &operator=(const BrokerWatch &) = delete;

 private:
  static void appeared(GDBusConnection *, const gchar *, const gchar *, gpointer data) {
    auto *watch = static_cast<BrokerWatch *>(data);
    if (watch->missing_) {
      print_error(std::string("\"") + kBrokerName + "\" has an owner now; events can arrive");
    }
    watch->missing_ = false;
  }
  static void vanished(GDBusConnection *, const gchar *, gpointer data) {
    auto *watch = static_cast<BrokerWatch *>(data);
    if (!watch->missing_) {
      print_error(std::string("warning: nothing owns \"") + kBrokerName +
                  "\" on the system bus; no events can arrive until the event broker starts");
    }
    watch->missing_ = true;
  }

  guint id_;
  bool missing_ = false;
};

// A status watch. Each subscription of the watch is an event-bus
// subscription of its own, so the library handles one event once for each:
// the first pass fires the kinds that changed, every later pass finds the
// record it just stored and fires "any" alone. Each pass starts with the
// "any" subscriber, so the watch always subscribes "any": its call opens a
// pass, the calls that follow in the same pass name the kinds that fired,
// and the pass is printed, as one line, when the next one opens, when the
// highest kind subscribed has been called, or when the watch ends. A pass
// that brings the record already seen prints nothing. With --raw, every
// call prints a line of its own.
class StatusWatch {
 public:
  struct Subscriber {
    StatusWatch *watch;
    int kind;
  };

  StatusWatch(Session &session, unsigned wanted)
      : session_(session), wanted_(wanted), raw_(session.options.raw) {
    for (int kind = 0; kind < kKindCount; ++kind) subscribers_[kind] = {this, kind};
  }

  Session &session() const { return session_; }
  // The kinds to subscribe.
  unsigned subscribed() const { return raw_ ? wanted_ : wanted_ | 1u; }
  Subscriber *subscriber(int kind) { return &subscribers_[kind]; }

  // Caller holds lines.mutex.
  void called(int kind, const storage_info_t *info) {
    if (raw_) return print_call(kind, info);
    const std::string disk = info->disk_id ? info->disk_id : "";
    if (kind == STORAGE_EVENT_ANY || !pass_.open || pass_.disk != disk) {
      close_pass();
      open_pass(disk, info);
    }
    if (!pass_.repeat && (wanted_ & (1u << kind))) pass_.fired |= 1u << kind;
    if (kind == highest_kind()) close_pass();
  }

  // Caller holds lines.mutex: prints the pass still open, if any.
  void close_pass() {
    if (!pass_.open) return;
    pass_.open = false;
    if (pass_.repeat || pass_.fired == 0 || session_.lines.done) return;
    StatusLine line{pass_.time.get(), fired_names(pass_.fired), pass_.record.get(),
                    pass_.previous.get(), pass_.first_seen};
    session_.out->status(line);
    line_written(session_);
  }

 private:
  struct Pass {
    bool open = false;
    bool repeat = false;  // the record is the one the last pass brought
    bool first_seen = false;
    std::string disk;
    InfoPtr record;    // a copy: the library's is gone when the pass is printed
    InfoPtr previous;  // the record of the disk's previous pass, or null
    glib::GPtr<GDateTime> time;
    unsigned fired = 0;  // wanted kinds that were called
  };

  int highest_kind() const {
    int kind = kKindCount - 1;
    while (kind > 0 && !(subscribed() & (1u << kind))) --kind;
    return kind;
  }

  void open_pass(const std::string &disk, const storage_info_t *info) {
    InfoPtr &last = last_[disk];
    pass_.open = true;
    pass_.disk = disk;
    pass_.time.reset(g_date_time_new_now_local());
    pass_.repeat = last && same_record(last.get(), info);
    // As the library sees it: a disk never seen, or last reported removed.
    pass_.first_seen = !last || last->removed;
    pass_.fired = 0;
    pass_.record.reset(storage_info_copy(info));
    pass_.previous = std::move(last);
    last.reset(storage_info_copy(info));
  }

  std::vector<const char *> fired_names(unsigned fired) const {
    constexpr unsigned kEvery = (1u << kKindCount) - 1;
    if (fired == kEvery) return {"all"};
    if (fired != 1u) fired &= ~1u;  // "any" fires always: named only alone
    std::vector<const char *> names;
    for (int kind = 0; kind < kKindCount; ++kind) {
      if (fired & (1u << kind)) names.push_back(kKindNames[kind]);
    }
    return names;
  }

  // --raw: one line per call, with what changed since the last line of the disk.
  void print_call(int kind, const storage_info_t *info) {
    InfoPtr &last = last_[info->disk_id ? info->disk_id : ""];
    glib::GPtr<GDateTime> now(g_date_time_new_now_local());
    StatusLine line{now.get(), {kKindNames[kind]}, info, last.get(), last == nullptr};
    session_.out->status(line);
    last.reset(storage_info_copy(info));
    line_written(session_);
  }

  Session &session_;
  const unsigned wanted_;
  const bool raw_;
  Subscriber subscribers_[kKindCount];
  std::map<std::string, InfoPtr> last_;  // by disk id: last record seen (raw: printed)
  Pass pass_;
};

// Subscriber callbacks run on the event bus thread with the library's event
// lock held: they only print and remember.
void on_status(storage_info_t *info, gpointer data) {
  auto *subscriber = static_cast<StatusWatch::Subscriber *>(data);
  Session &session = subscriber->watch->session();
  std::lock_guard<std::mutex> lock(session.lines.mutex);
  if (!session.lines.done) subscriber->watch->called(subscriber->kind, info);
}

void start_watch_limits(Session &session) {
  session.request = false;
  session.seconds = session.options.for_seconds;
  session.lines.limit = session.options.count;
}

void on_removed_old(taloq_event_t *event, gpointer data) {
  Session &session = *static_cast<Session *>(data);
  {
    std::lock_guard<std::mutex> lock(session.lines.mutex);
    if (!session.lines.done) {
      glib::GPtr<GDateTime> now(g_date_time_new_now_local());
      session.out->removed_old(now.get(), event_get_value(event, "EventName"),
                               event_get_value(event, "DiskID"));
      line_written(session);
    }
  }
  event_free(event);  // the callback owns the raw event
}

}  // namespace

// -------------------------------------------------------------------------
// The commands
// -------------------------------------------------------------------------

int command_list(Session &session) {
  Library library;
  if (!library.started()) return start_failed();
  if (!storage_get_all_async(on_list, &session)) return request_failed(session, nullptr);
  // A reply that comes after --timeout is forgotten when the library stops.
  return wait_for_reply(session);
}

int command_get(Session &session) {
  Library library;
  if (!library.started()) return start_failed();
  const char *id = operand(session, 0);
  const gboolean sent = session.options.by_share ? storage_get_from_share_async(id, on_get, &session)
                                                 : storage_get_async(id, on_get, &session);
  if (!sent) return request_failed(session, nullptr);
  return wait_for_reply(session);
}

int command_setup(Session &session) { return setup_or_release(session, true); }
int command_release(Session &session) { return setup_or_release(session, false); }

int command_report_failure(Session &session) {
  Library library;
  if (!library.started()) return start_failed();
  if (!storage_notify_read_write_error(operand(session, 0))) {
    return request_failed(session, nullptr);
  }
  // The report has no callback; a query issued after it completes after it.
  if (!storage_get_all_async(on_reported, &session)) return request_failed(session, nullptr);
  return wait_for_reply(session);
}

int command_watch(Session &session) {
  const Options &options = session.options;
  start_watch_limits(session);
  const unsigned every = (1u << kKindCount) - 1;
  const unsigned wanted = options.kinds ? options.kinds : every;
  const bool by_share = options.share != nullptr;
  const char *identifier = by_share ? options.share : options.disk ? options.disk : "";

  Library library;
  if (!library.started()) return start_failed();
  StatusWatch watch(session, wanted);
  std::vector<guint> ids;
  int status = kExitOk;
  for (int kind = 0; kind < kKindCount && status == kExitOk; ++kind) {
    if (!(watch.subscribed() & (1u << kind))) continue;
    glib::Error error;
    const auto event_kind = static_cast<storage_event_id_t>(kind);
    const guint subscription =
        by_share
            ? storage_subscribe_share_id(identifier, event_kind, on_status, watch.subscriber(kind),
                                         error)
            : storage_subscribe(identifier, event_kind, on_status, watch.subscriber(kind), error);
    if (subscription == 0) {
      status = subscribe_failed(error.get());
    } else {
      ids.push_back(subscription);
    }
  }
  if (status == kExitOk) {
    std::string watched = wanted == every ? "every kind" : "";
    for (int kind = 0; kind < kKindCount && wanted != every; ++kind) {
      if (wanted & (1u << kind)) {
        watched += (watched.empty() ? "" : ", ") + std::string(kKindNames[kind]);
      }
    }
    const std::string what = !*identifier ? "every storage"
                                          : std::string(by_share ? "share " : "disk ") +
                                                identifier;
    BrokerWatch broker;
    status = run_main_loop(session, "watching " + what + " for " + watched);
  }
  // After the unsubscriptions no subscriber runs: they take the event lock.
  for (guint subscription : ids) {
    glib::Error error;
    if (!storage_unsubscribe(subscription, error)) {
      print_error(std::string("unsubscribe failed: ") + (error ? error->message : ""));
    }
  }
  std::lock_guard<std::mutex> lock(session.lines.mutex);
  watch.close_pass();  // the last line may still reach --count
  session.lines.done = true;
  if (status == kExitCountNotReached && session.lines.printed == session.lines.limit) {
    status = kExitOk;
  }
  return status;
}

int command_watch_removed_old(Session &session) {
  start_watch_limits(session);
  const bool oldest = session.options.oldest;
  Library library;
  if (!library.started()) return start_failed();
  glib::Error error;
  const guint subscription = storage_subscribe_to_removed_old(
      oldest ? STORAGE_REMOVE_OLDEST : STORAGE_REMOVE_OLD, on_removed_old, &session, error);
  if (subscription == 0) return subscribe_failed(error.get());
  int status;
  {
    BrokerWatch broker;
    status = run_main_loop(session, std::string("watching ") +
                                        (oldest ? "DiskRemoveOldest" : "DiskRemoveOld") +
                                        " events");
  }
  {
    std::lock_guard<std::mutex> lock(session.lines.mutex);
    session.lines.done = true;
  }
  error.reset();
  if (!storage_unsubscribe_to_removed_old(subscription, error)) {
    print_error(std::string("unsubscribe failed: ") + (error ? error->message : ""));
  }
  return status;
}

}  // namespace storagectl
