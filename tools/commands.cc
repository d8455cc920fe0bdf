// SPDX-License-Identifier: LGPL-2.1-or-later
// storagectl's commands. Every request is made without blocking and waited
// for in the main loop (session.cc), so that SIGINT and --timeout can end
// it; the watches print from the event bus thread.
#include <map>
#include <string>

#include "lib_storage_manager.h"
#include "session.hh"
#include "storagectl.hh"

namespace storagectl {
namespace {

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
