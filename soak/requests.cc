// SPDX-License-Identifier: LGPL-2.1-or-later
#include "requests.hh"

#include "delivery.hh"
#include "glib_ptr.hh"
#include "journal.hh"
#include "lifecycle.hh"
#include "shared_bus.hh"
#include "watchdog.hh"

#include <lib_storage_manager.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace soak {

namespace {

// Runs client threads that make random library calls from main contexts of their own, and judges
// the completions that come back. A request with a callback is filed in a shared table under an id
// that travels as the callback's user data; complete() takes the entry out and checks the thread,
// the cancellation and the last stop. Requests without a callback are settled by periodic scans. A
// canceller thread cancels from outside, and reporter threads send reports from contexts that
// never run. table_mutex guards the table and outside_mutex the queue of cancels.
constexpr int kEventThread = -2;  // the requester is a status callback
constexpr int kNoClient = -1;
// How long a cancelled or stopped request is remembered: a callback for it
// after that is one for a request that had none due.
constexpr double kGrace = 60;

// Which client thread this is, and the moment its main context last came
// out of poll: a completion dispatched now began dispatching after that.
thread_local int t_client = kNoClient;
// Stays 0 in threads that don't poll through poll_and_mark(), so the checks that compare it are
// limited to client threads.
thread_local uint64_t t_polled = 0;

// When each client's main context last came out of poll, and the time
// before: the iteration that began at `previous` has dispatched all that
// was ready then.
constexpr int kMaxClients = 64;
struct PollTimes {
  std::atomic<double> last{0};
  std::atomic<double> previous{0};
};
PollTimes poll_times[kMaxClients];

// A burst of releases each client is asked for, just before a last stop:
// the stop then finds calls waiting for the window.
std::atomic<bool> release_burst_wanted[kMaxClients];
std::atomic<int> release_bursts_made{0};

gint poll_and_mark(GPollFD *fds, guint n, gint timeout) {
  const gint result = g_poll(fds, n, timeout);
  t_polled = next_seq();
  if (t_client < 0) return result;
  PollTimes &times = poll_times[t_client];
  times.previous = times.last.load();
  times.last = now_s();
  return result;
}

struct Request {
  Kind kind = Kind::kGet;
  int owner = kNoClient;
  int generation = 0;  // last stops that had returned when it was made
  double accepted_at = 0;
  uint64_t started = 0;  // next_seq before the call was made
  std::string key;  // the delivery key of a release
  std::string expected;  // what a successful answer names: the disk, the setup's text; "" unchecked
  bool cancelled = false;
  bool cancelled_by_owner = false;
  uint64_t cancel_returned = 0;
  double cancel_time = 0;
  double dropped_seen = 0;  // when a scan first saw its start stopped
  // The argument that makes its call unique in the simulator's call log
  // ("" for none), and when a log showed that the service had answered it.
  std::string call_key;
  double answered_at = 0;
  int bus_epoch = 0;  // the shared connection it was made on
};

// A non-blocking call that times out though the service had been calm for
// this long before it was made found the window clogged: nothing else
// kept it from its reply.
constexpr double kCalmBeforeTimeout = 30;
std::function<double()> calm_since;  // set once by start()

std::mutex table_mutex;
std::unordered_map<uint64_t, Request> table;
std::unordered_map<std::string, uint64_t> by_call_key;  // of the requests in the table
// Ids start at 1 and are not reused, so a second callback for an old id can't be taken for one of
// a newer request.
uint64_t next_id = 1;

// For each last stop, by the start it ended: when each client's context
// had last finished an iteration as the stop began.
std::map<int, std::vector<double>> stop_snapshots;
constexpr size_t kSnapshotsKept = 64;
double answer_margin = 2;  // set once by start()

// With table_mutex held.
void forget(std::unordered_map<uint64_t, Request>::iterator it) {
  if (!it->second.call_key.empty()) by_call_key.erase(it->second.call_key);
  table.erase(it);
}

// With table_mutex held. A request waiting when its last stop came is
// excused unless the service had answered it and its thread's context
// then finished an iteration, with time for the reply to arrive, before
// the stop began: then its callback was lost.
bool lost_before_stop(const Request &r, double *ran) {
  if (r.answered_at == 0 || r.owner < 0) return false;
  auto it = stop_snapshots.find(r.generation);
  if (it == stop_snapshots.end() || static_cast<size_t>(r.owner) >= it->second.size()) return false;
  *ran = it->second[r.owner];
  return *ran >= r.answered_at + answer_margin;
}

// With table_mutex held: files the outcome of a request its last stop
// found waiting.
void settle_stopped(uint64_t id, const Request &r) {
  double ran = 0;
  if (lost_before_stop(r, &ran)) {
    journal().breach("one-callback", "request #%" G_GUINT64_FORMAT " (%s) of thread %d: the service had answered "
                     "it by %.3f s and its thread's context ran at %.3f s, before the last stop began, yet it had "
                     "no callback", id, kind_name(r.kind), r.owner, r.answered_at, ran);
    return;
  }
  journal().count(kind_name(r.kind), r.answered_at == 0 ? "dropped by a last stop"
                                                        : "dropped by a last stop, answered just before it");
}

uint64_t file_request(Kind kind) {
  std::lock_guard<std::mutex> lock(table_mutex);
  const uint64_t id = next_id++;
  Request r;
  r.kind = kind;
  r.owner = t_client >= 0 ? t_client : kEventThread;
  r.generation = lifecycle().stops_completed();
  r.accepted_at = now_s();
  r.started = next_seq();
  r.bus_epoch = shared_bus().epoch();
  table.emplace(id, r);
  return id;
}

// `key`: the request's unique argument, as "METHOD:ARGUMENT".
void set_call_key(uint64_t id, const std::string &key) {
  std::lock_guard<std::mutex> lock(table_mutex);
  auto it = table.find(id);
  if (it == table.end()) return;
  it->second.call_key = key;
  by_call_key[key] = id;
}

void set_expected(uint64_t id, const std::string &expected) {
  std::lock_guard<std::mutex> lock(table_mutex);
  auto it = table.find(id);
  if (it != table.end()) it->second.expected = expected;
}

void drop_request(uint64_t id) {
  std::lock_guard<std::mutex> lock(table_mutex);
  auto it = table.find(id);
  if (it != table.end()) forget(it);
}

void set_key(uint64_t id, const std::string &key) {
  std::lock_guard<std::mutex> lock(table_mutex);
  auto it = table.find(id);
  if (it != table.end()) it->second.key = key;
}

// After g_cancellable_cancel() has returned.
void note_cancel(uint64_t id, bool by_owner) {
  // Taken first, so that waiting for the table's mutex doesn't push the recorded moment of the
  // cancel back.
  const uint64_t returned = next_seq();
  std::string key;
  {
    std::lock_guard<std::mutex> lock(table_mutex);
    auto it = table.find(id);
    // The completion already removed the entry, so the cancel came too late to matter and nothing
    // is left to mark.
    if (it == table.end()) {
      journal().count("cancels", "after the callback");
      return;
    }
    it->second.cancelled = true;
    it->second.cancelled_by_owner = by_owner;
    it->second.cancel_returned = returned;
    it->second.cancel_time = now_s();
    key = it->second.key;
  }
  if (!key.empty()) delivery().excuse(key);
  journal().count("cancels", by_owner ? "by the requesting thread" : "by another thread");
}

// GIO's "The connection is closed": the bus went away.
constexpr char kClosed[] = "connection closed";

std::string outcome_of(gboolean success, const GError *error) {
  if (success && !error) return "ok";
  if (!error) return "failed without an error";
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return "timed out";
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return "cancelled error";
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) return kClosed;
  if (g_dbus_error_is_remote_error(error)) {
    glib::GCharPtr name(g_dbus_error_get_remote_error(error));
    return name.get();
  }
  return std::string(g_quark_to_string(error->domain)) + " " + std::to_string(error->code);
}

// The service itself answered: a reply, or one of its own errors.
bool reached_service(const std::string &outcome) {
  // Timeouts, cancellations and the bus's own errors don't count, since none of them shows that
  // the service dealt with the call.
  return outcome == "ok" || g_str_has_prefix(outcome.c_str(), "com.vemo.Storage.") ||
         g_str_has_prefix(outcome.c_str(), "Storage Library Error");
}

void check_limits(const char *who, const std::string &outcome, const GError *error) {
  if (outcome == "org.freedesktop.DBus.Error.LimitsExceeded")
    journal().breach("bus-limits", "%s failed with %s", who, error ? error->message : "");
}

// Only a call made on a shared connection that has since closed may fail
// with the closed error: one on its way as the bus went, or made before
// the recovery took the new connection.
void check_closed(const char *who, const std::string &outcome, int bus_epoch) {
  if (outcome != kClosed) return;
  if (shared_bus().closed_since(bus_epoch)) {
    journal().count("bus restarts", "calls failed as their bus went");
    return;
  }
  journal().breach("bus-restart", "%s failed with GIO's closed error on a shared connection that is open "
                   "(epoch %d)", who, bus_epoch);
}

// Every completion ends here, before the callback returns. `answer` is
// what a successful one names (the record's disk, the setup's text), to
// compare with what its request asked for.
void complete(uint64_t id, gboolean success, const GError *error, const char *answer = nullptr) {
  const uint64_t polled = t_polled;
  const int me = t_client;
  const std::string outcome = outcome_of(success, error);
  std::unique_lock<std::mutex> lock(table_mutex);
  auto it = table.find(id);
  if (it == table.end()) {
    lock.unlock();
    journal().breach("one-callback", "a callback for request #%" G_GUINT64_FORMAT
                     " (%s), which had had its callback already or none due (cancelled or stopped %.0f s ago)",
                     id, outcome.c_str(), kGrace);
    return;
  }
  Request r = it->second;
  forget(it);
  lock.unlock();

  const char *kind = kind_name(r.kind);
  journal().count(kind, outcome);
  if (success && !r.expected.empty() && g_strcmp0(answer, r.expected.c_str()) != 0)
    journal().breach("results", "request #%" G_GUINT64_FORMAT " (%s) for '%s' was answered with '%s'", id, kind,
                     r.expected.c_str(), answer ? answer : "(null)");
  if (outcome == "timed out" && calm_since && r.accepted_at - calm_since() >= kCalmBeforeTimeout)
    journal().breach("liveness", "request #%" G_GUINT64_FORMAT " (%s), accepted at %.3f s, timed out though the "
                     "service had been free of holds, freezes and long delays since %.3f s", id, kind,
                     r.accepted_at, calm_since());
  if (reached_service(outcome)) delivery().witness(method_of(r.kind), r.started);
  check_limits(kind, outcome, error);
  check_closed(kind, outcome, r.bus_epoch);
  const bool in_owner = r.owner == kEventThread ? me == kNoClient : me == r.owner;
  if (!in_owner)
    journal().breach("callback-context", "request #%" G_GUINT64_FORMAT " (%s) of thread %d called back in thread %d",
                     id, kind, r.owner, me);
  if (r.cancelled) {
    if (r.cancelled_by_owner)
      journal().breach("after-cancel", "request #%" G_GUINT64_FORMAT " (%s) called back (%s) after its own thread "
                       "cancelled it", id, kind, outcome.c_str());
    else if (me >= 0 && polled > r.cancel_returned)
      journal().breach("after-cancel", "request #%" G_GUINT64_FORMAT " (%s) called back (%s) by a dispatch that "
                       "began after another thread's cancel had returned", id, kind, outcome.c_str());
    else
      journal().count("callbacks", "after a cancel from another thread, already dispatching");
  }
  if (me >= 0 && lifecycle().stops_completed() > r.generation) {
    const uint64_t stopped = lifecycle().stop_returned_seq(r.generation);
    if (stopped != 0 && polled > stopped)
      journal().breach("after-stop", "request #%" G_GUINT64_FORMAT " (%s) called back (%s) by a dispatch that "
                       "began after the last stop had returned", id, kind, outcome.c_str());
    else
      journal().count("callbacks", "already dispatching at a last stop");
  }
}

// The pointer carries the number itself, so there is no allocation to free when a request is
// refused or never called back.
uint64_t id_of(gpointer data) { return static_cast<uint64_t>(GPOINTER_TO_SIZE(data)); }

// Some completion callbacks make a new request, as applications do.
void follow_up();

void on_get(gboolean success, storage_info_t *info, gpointer data, GError *error) {
  if (success && !info) journal().count("get results", "success without a record");
  complete(id_of(data), success, error, info ? info->disk_id : nullptr);
  follow_up();
}

void on_get_all(gboolean success, storage_info_t **infos, gpointer data, GError *error) {
  if (success && !infos) journal().breach("results", "storage_get_all_async: success without an array");
  complete(id_of(data), success, error);
}

void on_setup(gboolean success, const gchar *text, gpointer data, GError *error) {
  complete(id_of(data), success, error, text);
  if (error) g_error_free(error);
  follow_up();
}

void on_release(gboolean success, gpointer data, GError *error) {
  complete(id_of(data), success, error);
  if (error) g_error_free(error);
}

template <typename T>
const T &pick(const std::vector<T> &from, Rng &rng) {
  // from must not be empty, because size() - 1 would wrap around to the largest index.
  return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
}

bool chance(Rng &rng, double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }

std::atomic<uint64_t> report_serial{1};
// Makes this process's unique names its own among the soak's processes.
std::string process_tag;  // set once by start()

// How a request with a cancellable is cancelled.
enum class Cancel { kNever, kBefore, kRightAfter, kLater, kFromOutside };

struct Cancellation {
  uint64_t id;
  // Holds a reference, which keeps the cancellable alive until the canceller thread gets to it,
  // even if the request has finished.
  glib::GPtr<GCancellable> cancellable;
  double due;
};
std::mutex outside_mutex;
std::deque<Cancellation> outside;  // for the canceller thread

struct LaterCancel {
  uint64_t id;
  GCancellable *cancellable;
};

gboolean cancel_later(gpointer data) {
  auto *later = static_cast<LaterCancel *>(data);
  g_cancellable_cancel(later->cancellable);
  // The timer is attached to the requesting client's own context, so this cancel counts as one by
  // the owner.
  note_cancel(later->id, true);
  return G_SOURCE_REMOVE;
}

// Runs as the source's destroy notify, so the reference and the record are released whether or not
// the timer fired.
void free_later(gpointer data) {
  auto *later = static_cast<LaterCancel *>(data);
  g_object_unref(later->cancellable);
  delete later;
}

Cancel pick_cancel(Rng &rng) {
  // Leaves 60 % for four ways, 15 % each. Outside client threads kLater becomes kRightAfter, which
  // then gets 30 %.
  if (chance(rng, 0.4)) return Cancel::kNever;
  switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
    case 0: return Cancel::kBefore;
    case 1: return Cancel::kRightAfter;
    // A later cancel needs a context that its requester runs itself, which is known only for
    // client threads.
    case 2: return t_client >= 0 ? Cancel::kLater : Cancel::kRightAfter;
    default: return Cancel::kFromOutside;
  }
}

// One non-blocking request with a cancellable (setup or release).
bool cancellable_request(Kind kind, Rng &rng) {
  const Cancel how = pick_cancel(rng);
  glib::GPtr<GCancellable> cancellable(how == Cancel::kNever && chance(rng, 0.5) ? nullptr : g_cancellable_new());
  const uint64_t id = file_request(kind);
  const std::string disk = pick(disk_ids(), rng);
  const std::string app = (kind == Kind::kRelease ? "soak-rel-" : "soak-app-") + process_tag + std::to_string(id);
  if (kind == Kind::kRelease) set_key(id, "rel:" + app);
  set_call_key(id, (kind == Kind::kRelease ? "ReleaseStorage:" : "SetupStorage:") + app);
  if (kind != Kind::kRelease) set_expected(id, (kind == Kind::kSetup ? "user:" : "provider:") + disk);
  if (how == Cancel::kBefore) {
    g_cancellable_cancel(cancellable.get());
    note_cancel(id, true);
  }
  gpointer data = GSIZE_TO_POINTER(id);
  const uint64_t started = next_seq();
  gboolean accepted;
  if (kind == Kind::kRelease)
    accepted = storage_release_async(disk.c_str(), app.c_str(), "soak-user", on_release, cancellable.get(), data);
  else
    accepted = (kind == Kind::kSetup ? storage_setup_async : storage_setup_provider_async)(
        disk.c_str(), app.c_str(), "soak-user", on_setup, cancellable.get(), data);
  if (!accepted) {
    drop_request(id);
    journal().count(kind_name(kind), "refused");
    return false;
  }
  if (kind == Kind::kRelease && how != Cancel::kBefore) delivery().expect("rel:" + app, started, next_seq());
  switch (how) {
    case Cancel::kNever:
    case Cancel::kBefore: break;
    case Cancel::kRightAfter:
      g_cancellable_cancel(cancellable.get());
      note_cancel(id, true);
      break;
    case Cancel::kLater: {
      GSource *source = g_timeout_source_new(std::uniform_int_distribution<guint>(0, 300)(rng));
      g_source_set_callback(source, cancel_later, new LaterCancel{id, G_CANCELLABLE(g_object_ref(cancellable.get()))},
                            free_later);
      g_source_attach(source, g_main_context_get_thread_default());
      g_source_unref(source);
      break;
    }
    case Cancel::kFromOutside: {
      std::lock_guard<std::mutex> lock(outside_mutex);
      // Mostly while the call is on its way; sometimes later.
      const double delay = chance(rng, 0.8) ? std::uniform_real_distribution<double>(0, 0.01)(rng)
                                            : std::uniform_real_distribution<double>(0, 0.5)(rng);
      outside.push_back(Cancellation{id, std::move(cancellable), now_s() + delay});
      break;
    }
  }
  return true;
}

bool report(Rng &) {
  const std::string disk = "soak-rw-" + process_tag + std::to_string(report_serial++);
  const uint64_t started = next_seq();
  if (!storage_notify_read_write_error(disk.c_str())) {
    journal().count(kind_name(Kind::kReport), "refused");
    return false;
  }
  journal().count(kind_name(Kind::kReport), "accepted");
  delivery().expect("rw:" + disk, started, next_seq());
  return true;
}

void blocking_request(Kind kind, Rng &rng) {
  glib::Error error;
  bool ok = false;
  const int bus_epoch = shared_bus().epoch();
  // A blocking call waits up to the default timeout.
  heartbeat(30);
  switch (kind) {
    case Kind::kGetBlocking: {
      storage_info_t *info = storage_get(pick(disk_ids(), rng).c_str(), error);
      ok = info != nullptr;
      storage_info_dispose(info);
      break;
    }
    case Kind::kGetFromShareBlocking: {
      storage_info_t *info = storage_get_from_share(pick(share_ids(), rng).c_str(), error);
      ok = info != nullptr;
      storage_info_dispose(info);
      break;
    }
    case Kind::kGetAllBlocking: {
      storage_info_t **infos = storage_get_all(error);
      ok = infos != nullptr;
      storage_info_dispose_array(infos);
      break;
    }
    default:
      ok = storage_release(pick(disk_ids(), rng).c_str(), "soak-blocking", "soak-user", error);
      break;
  }
  heartbeat();
  const std::string outcome = ok ? "ok" : error ? outcome_of(FALSE, error.get()) : "failed without an error";
  journal().count(kind_name(kind), outcome);
  check_limits(kind_name(kind), outcome, error.get());
  check_closed(kind_name(kind), outcome, bus_epoch);
}

// One request of the kind; a non-blocking one is filed before it is made.
bool make_request(Kind kind, Rng &rng) {
  switch (kind) {
    case Kind::kSetup:
    case Kind::kSetupProvider:
    case Kind::kRelease: return cancellable_request(kind, rng);
    case Kind::kReport: return report(rng);
    case Kind::kGetBlocking:
    case Kind::kGetFromShareBlocking:
    case Kind::kGetAllBlocking:
    case Kind::kReleaseBlocking: blocking_request(kind, rng); return true;
    default: break;
  }
  const uint64_t id = file_request(kind);
  gpointer data = GSIZE_TO_POINTER(id);
  gboolean accepted;
  // An id the fixture lacks is made unique, so that the call log tells
  // which request the service answered.
  auto unique = [id](const char *method, const std::string &chosen) {
    if (!g_str_has_prefix(chosen.c_str(), "no-such-")) return chosen;
    const std::string made = chosen + "-" + process_tag + std::to_string(id);
    set_call_key(id, method + (":" + made));
    return made;
  };
  if (kind == Kind::kGet) {
    const std::string disk = unique("GetStorageInfo", pick(disk_ids(), rng));
    set_expected(id, disk);
    accepted = storage_get_async(disk.c_str(), on_get, data);
  }
  else if (kind == Kind::kGetFromShare) {
    const std::string share = unique("GetStorageInfoShareId", pick(share_ids(), rng));
    accepted = storage_get_from_share_async(share.c_str(), on_get, data);
  }
  else
    accepted = storage_get_all_async(on_get_all, data);
  if (!accepted) {
    drop_request(id);
    journal().count(kind_name(kind), "refused");
  }
  return accepted;
}

Kind pick_kind(Rng &rng, bool blocking_too) {
  static const std::vector<std::pair<Kind, int>> weights = {
      {Kind::kGet, 30},          {Kind::kGetFromShare, 10},        {Kind::kGetAll, 8},
      {Kind::kSetup, 12},        {Kind::kSetupProvider, 6},        {Kind::kRelease, 14},
      {Kind::kReport, 8},        {Kind::kGetBlocking, 3},          {Kind::kGetFromShareBlocking, 1},
      {Kind::kGetAllBlocking, 1}, {Kind::kReleaseBlocking, 1},
  };
  // The total and the walk below must leave out the same kinds. It is 88 without the blocking ones
  // and 94 with them.
  int total = 0;
  for (const auto &w : weights)
    if (blocking_too || w.first < Kind::kGetBlocking) total += w.second;
  // A roll of 45 passes kGet (45 - 30 = 15) and kGetFromShare (15 - 10 = 5), then falls within the
  // 8 of kGetAll.
  int roll = std::uniform_int_distribution<int>(0, total - 1)(rng);
  for (const auto &w : weights) {
    if (!blocking_too && w.first >= Kind::kGetBlocking) continue;
    if (roll < w.second) return w.first;
    roll -= w.second;
  }
  return Kind::kGet;
}

// The application's own calls on the shared connection: the library's
// window must leave room for them. At most kOwnCalls are on their way, each
// without a local timeout, so that the soak's own share of the bus's count
// of awaited replies is known exactly (the bus counts a call until its reply
// comes, whatever GIO's timeout said).
constexpr int kOwnCalls = 8;
std::atomic<int> own_calls{0};

void on_own_call(GObject *source, GAsyncResult *result, gpointer bus_epoch) {
  --own_calls;
  glib::Error error;
  glib::GPtr<GVariant> reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error));
  const std::string outcome = reply ? "ok" : outcome_of(FALSE, error.get());
  journal().count("application's own call", outcome);
  check_limits("the application's own call", outcome, error.get());
  check_closed("the application's own call", outcome, GPOINTER_TO_INT(bus_epoch));
}

void own_call() {
  if (own_calls.load() >= kOwnCalls) return;
  const int bus_epoch = shared_bus().epoch();
  glib::GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  if (!bus) return;
  ++own_calls;
  g_dbus_connection_call(bus.get(), "com.vemo.Storage", "/com/vemo/Storage", "com.vemo.Storage", "GetStorageInfo",
                         g_variant_new("(s)", "soak-d0"), nullptr, G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr,
                         on_own_call, GINT_TO_POINTER(bus_epoch));
}

// Lets completion callbacks, which receive only a request id, draw from the generator of the
// client whose thread they run in.
thread_local Rng *t_rng = nullptr;

void follow_up() {
  if (t_client < 0 || !t_rng || !chance(*t_rng, 0.1)) return;
  // Never inside a request of this thread: only from its main loop.
  std::shared_lock<WriterFirstLock> lock(lifecycle().lock(), std::try_to_lock);
  // Only tried, not waited for: while a start or stop waits for its turn the callback gives up its
  // request instead of blocking the context.
  if (!lock.owns_lock() || !lifecycle().started()) return;
  journal().count("callbacks", "made a request");
  make_request(pick_kind(*t_rng, false), *t_rng);
}

// Checks the requests of one requester whose time is up.
void scan(int owner, double deadline, std::vector<uint64_t> *ids) {
  const double now = now_s();
  const int stops = lifecycle().stops_completed();
  std::lock_guard<std::mutex> lock(table_mutex);
  std::vector<uint64_t> kept;
  for (uint64_t id : *ids) {
    auto it = table.find(id);
    if (it == table.end()) continue;
    Request &r = it->second;
    if (r.owner != owner) continue;
    if (r.cancelled) {
      if (now - r.cancel_time > kGrace) {
        journal().count(kind_name(r.kind), "cancelled, no callback");
        forget(it);
        continue;
      }
    } else if (stops > r.generation) {
      if (r.dropped_seen == 0) r.dropped_seen = now;
      if (now - r.dropped_seen > kGrace) {
        settle_stopped(id, r);
        forget(it);
        continue;
      }
    } else if (now - r.accepted_at > deadline) {
      journal().breach("one-callback", "request #%" G_GUINT64_FORMAT " (%s), accepted at %.3f s by thread %d, had "
                       "no callback within %.0f s although its thread runs its context",
                       id, kind_name(r.kind), r.accepted_at, owner, deadline);
      forget(it);
      continue;
    }
    kept.push_back(id);
  }
  ids->swap(kept);
}

std::vector<uint64_t> ids_of(int owner) {
  std::lock_guard<std::mutex> lock(table_mutex);
  std::vector<uint64_t> ids;
  for (const auto &entry : table)
    if (entry.second.owner == owner) ids.push_back(entry.first);
  return ids;
}

}  // namespace

const char *method_of(Kind kind) {
  static const char *const methods[] = {"GetStorageInfo",      "GetStorageInfoShareId", "GetAllStoragesInfo",
                                        "SetupStorage",        "SetupStorage",          "ReleaseStorage",
                                        "ReadWriteFailure",    "GetStorageInfo",        "GetStorageInfoShareId",
                                        "GetAllStoragesInfo",  "ReleaseStorage"};
  return methods[static_cast<int>(kind)];
}

const char *kind_name(Kind kind) {
  // Indexed by the enum's value, so the order must follow that of Kind.
  static const char *const names[] = {"get_async",        "get_from_share_async", "get_all_async",
                                      "setup_async",      "setup_provider_async", "release_async",
                                      "notify_rw_error",  "get (blocking)",       "get_from_share (blocking)",
                                      "get_all (blocking)", "release (blocking)"};
  return names[static_cast<int>(kind)];
}

const std::vector<std::string> &disk_ids() {
  static const std::vector<std::string> ids = {"soak-d0", "soak-d1", "soak-d2", "soak-d3", "no-such-disk"};
  return ids;
}

const std::vector<std::string> &share_ids() {
  static const std::vector<std::string> ids = {"soak-share-0", "soak-share-1", "no-such-share"};
  return ids;
}

void request_from_status_callback(Kind kind, Rng &rng) { make_request(kind, rng); }

void note_answered(GVariant *calls, const std::set<std::string> &unsure) {
  const double taken = now_s();
  std::lock_guard<std::mutex> lock(table_mutex);
  GVariantIter iter;
  g_variant_iter_init(&iter, calls);
  const gchar *method = nullptr;
  GVariant *params = nullptr;
  while (g_variant_iter_next(&iter, "(&sv)", &method, &params)) {
    glib::GPtr<GVariant> owned(params);
    if (unsure.count(method)) continue;
    const gchar *argument = nullptr;
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(s)")))
      g_variant_get(params, "(&s)", &argument);
    else if (g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)")))
      g_variant_get(params, "(&s&s&s)", nullptr, &argument, nullptr);
    else if (g_variant_is_of_type(params, G_VARIANT_TYPE("(sssb)")))
      g_variant_get(params, "(&s&s&sb)", nullptr, &argument, nullptr, nullptr);
    if (!argument) continue;
    auto it = by_call_key.find(std::string(method) + ":" + argument);
    if (it == by_call_key.end()) continue;
    auto request = table.find(it->second);
    if (request != table.end() && request->second.answered_at == 0) request->second.answered_at = taken;
  }
}

void RequestMix::release_bursts() {
  const int before = release_bursts_made.load();
  for (int i = 0; i < settings_.clients; ++i) release_burst_wanted[i] = true;
  // Each client makes its burst at its next action, a few ms away.
  const double deadline = now_s() + 2;
  while (release_bursts_made.load() - before < settings_.clients && now_s() < deadline) {
    heartbeat();
    g_usleep(5000);
  }
  for (int i = 0; i < settings_.clients; ++i) release_burst_wanted[i] = false;
}

void RequestMix::last_stop_begins() {
  std::vector<double> ran;
  for (int i = 0; i < settings_.clients; ++i) ran.push_back(poll_times[i].previous.load());
  std::lock_guard<std::mutex> lock(table_mutex);
  stop_snapshots[lifecycle().stops_completed()] = std::move(ran);
  while (stop_snapshots.size() > kSnapshotsKept) stop_snapshots.erase(stop_snapshots.begin());
}

void RequestMix::start(RequestSettings settings, guint64 seed) {
  calm_since = settings.calm_since;
  answer_margin = settings.answer_margin;
  process_tag = settings.process_tag;
  settings.clients = std::min(settings.clients, kMaxClients);
  settings_ = settings;
  for (int i = 0; i < settings_.clients; ++i) threads_.emplace_back(&RequestMix::client, this, i, seed + 101 * (i + 1));
  threads_.emplace_back(&RequestMix::canceller, this, seed + 7);
  threads_.emplace_back(&RequestMix::reporter, this, seed + 13);
}

void RequestMix::finish() {
  stopping_ = true;
  for (auto &thread : threads_) thread.join();
  threads_.clear();
  // What is left had no callback due: cancelled, or its start stopped.
  const int stops = lifecycle().stops_completed();
  std::lock_guard<std::mutex> lock(table_mutex);
  for (const auto &entry : table) {
    const Request &r = entry.second;
    if (r.owner == kEventThread) continue;
    if (!r.cancelled && r.generation < stops)
      settle_stopped(entry.first, r);
    else
      journal().count(kind_name(r.kind), r.cancelled ? "cancelled, no callback" : "no callback at the end");
  }
}

void RequestMix::check_event_thread_requests() {
  // A client's scan covers only the requests of its own index, so those made in status callbacks
  // have to be checked separately.
  std::vector<uint64_t> ids = ids_of(kEventThread);
  // The event bus's thread may block in a status callback's blocking call.
  scan(kEventThread, settings_.deadline + 30, &ids);
}

namespace {

struct Client {
  RequestMix *mix;
  int index;
  Rng rng;
  const RequestSettings *settings;
  const std::atomic<bool> *stopping;
  GMainLoop *loop;
  // on_scan() builds a fresh list from the table each time, so requests made by completion
  // callbacks are covered too.
  std::vector<uint64_t> ids;
  double stopped_at = -1;
};

void one_action(Client &c) {
  std::shared_lock<WriterFirstLock> lock(lifecycle().lock());
  if (!lifecycle().started()) return;
  if (release_burst_wanted[c.index].exchange(false)) {
    const int n = std::uniform_int_distribution<int>(80, 160)(c.rng);
    journal().log("client %d: a burst of %d releases before a last stop", c.index, n);
    journal().count("bursts", "of releases before a last stop");
    for (int i = 0; i < n; ++i) make_request(Kind::kRelease, c.rng);
    ++release_bursts_made;
    return;
  }
  if (chance(c.rng, 0.004)) {
    // A burst over a lane's share of the calls in flight.
    const int n = std::uniform_int_distribution<int>(80, 250)(c.rng);
    journal().log("client %d: a burst of %d requests", c.index, n);
    journal().count("bursts", "over the window");
    for (int i = 0; i < n; ++i) make_request(pick_kind(c.rng, false), c.rng);
    return;
  }
  if (chance(c.rng, 0.02)) {
    own_call();
    return;
  }
  // Half the clients make blocking calls too: the others keep requests
  // coming while the service hangs.
  make_request(pick_kind(c.rng, c.index % 2 == 0), c.rng);
}

gboolean on_action(gpointer data) {
  auto &c = *static_cast<Client *>(data);
  heartbeat();
  // After the stop no new actions begin, but the loop keeps running so that completions due can
  // still arrive.
  if (!c.stopping->load()) one_action(c);
  return G_SOURCE_CONTINUE;
}

// At low priority, so it runs only once every completion ready in the
// context has been dispatched.
gboolean on_scan(gpointer data) {
  auto &c = *static_cast<Client *>(data);
  heartbeat();
  std::vector<uint64_t> current = ids_of(c.index);
  scan(c.index, c.settings->deadline, &current);
  if (c.stopping->load()) {
    // Set by the first scan after the stop, so the limit on waiting counts from there and not from
    // the last request.
    if (c.stopped_at < 0) c.stopped_at = now_s();
    // Done once nothing is due any more; cancelled and stopped requests
    // are not waited for.
    bool due = false;
    {
      const int stops = lifecycle().stops_completed();
      std::lock_guard<std::mutex> lock(table_mutex);
      for (uint64_t id : current) {
        auto it = table.find(id);
        // Only a request that was not cancelled and whose start is still the current one can yet
        // have a callback due.
        if (it != table.end() && !it->second.cancelled && it->second.generation == stops) due = true;
      }
    }
    // The limit ends the loop even if a callback never comes; the 5 s beyond the deadline leave
    // time for a scan to report it first.
    if (!due || now_s() - c.stopped_at > c.settings->deadline + 5) g_main_loop_quit(c.loop);
  }
  return G_SOURCE_CONTINUE;
}

void attach(GMainContext *context, guint interval_ms, int priority, GSourceFunc function, gpointer data) {
  GSource *source = g_timeout_source_new(interval_ms);
  g_source_set_priority(source, priority);
  g_source_set_callback(source, function, data, nullptr);
  g_source_attach(source, context);
  // The context holds its own reference once the source is attached, so the local one can go.
  g_source_unref(source);
}

}  // namespace

void RequestMix::client(int index, guint64 seed) {
  t_client = index;
  enroll("client " + std::to_string(index));
  glib::GPtr<GMainContext> context(g_main_context_new());
  // Has to be in place before the loop runs: without it t_polled stays 0, and late dispatches
  // would look like early ones to complete().
  g_main_context_set_poll_func(context.get(), poll_and_mark);
  // GIO delivers asynchronous results to the thread's default context, so this is what brings a
  // client's completions back to its own thread.
  g_main_context_push_thread_default(context.get());
  glib::GPtr<GMainLoop> loop(g_main_loop_new(context.get(), FALSE));
  Client c{this, index, Rng(seed), &settings_, &stopping_, loop.get(), {}};
  t_rng = &c.rng;
  // 20 actions per second give an interval of 50 ms. The data points to a local of this function,
  // so both timers must be gone before it returns.
  attach(context.get(), static_cast<guint>(1000 / settings_.actions_per_second), G_PRIORITY_DEFAULT, on_action, &c);
  attach(context.get(), 1000, G_PRIORITY_LOW, on_scan, &c);
  g_main_loop_run(loop.get());
  // Drops the remaining sources (later cancels included) with the context.
  while (GSource *source = g_main_context_find_source_by_user_data(context.get(), &c)) g_source_destroy(source);
  // Dispatches what is ready without waiting, while c still exists: a completion may yet use its
  // generator through t_rng.
  while (g_main_context_iteration(context.get(), FALSE)) {
  }
  g_main_context_pop_thread_default(context.get());
  leave();
}

void RequestMix::canceller(guint64 seed) {
  enroll("canceller");
  Rng rng(seed);
  while (!stopping_) {
    heartbeat();
    std::vector<Cancellation> due;
    {
      std::lock_guard<std::mutex> lock(outside_mutex);
      const double now = now_s();
      for (auto it = outside.begin(); it != outside.end();) {
        if (it->due <= now) {
          due.push_back(std::move(*it));
          it = outside.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Done outside the mutex, because cancelling runs the cancellable's handlers in this thread,
    // and clients need the mutex to queue more.
    for (auto &cancel : due) {
      g_cancellable_cancel(cancel.cancellable.get());
      note_cancel(cancel.id, false);
    }
    // The canceller's pace: cancels are due at random moments.
    g_usleep(std::uniform_int_distribution<int>(200, 3000)(rng));
  }
  std::lock_guard<std::mutex> lock(outside_mutex);
  // Cancels not yet due are dropped without being carried out; their requests stay uncancelled,
  // and the clients wait for their callbacks.
  outside.clear();
  leave();
}

namespace {

// A thread that pushes a context of its own and never runs it.
void never_running(const std::atomic<bool> &stopping, Rng &rng, int reports, bool forever) {
  glib::GPtr<GMainContext> context(g_main_context_new());
  // Anything sent to this context would never be dispatched. Reports take no callback, so delivery
  // must work without its help.
  g_main_context_push_thread_default(context.get());
  // In the endless mode the number of reports is ignored and only the stop flag ends the loop.
  for (int i = 0; forever ? !stopping.load() : i < reports; ++i) {
    heartbeat();
    {
      // Held for one report at a time and released before the pause below, so a waiting start or
      // stop isn't delayed by it.
      std::shared_lock<WriterFirstLock> lock(lifecycle().lock());
      if (lifecycle().started()) report(rng);
    }
    if (forever) g_usleep(std::uniform_int_distribution<int>(5000, 60000)(rng));  // its pace
  }
  g_main_context_pop_thread_default(context.get());
}

}  // namespace

void RequestMix::reporter(guint64 seed) {
  enroll("reporter");
  Rng rng(seed);
  // Now and then a short-lived one too, whose context goes with it.
  std::thread passer([&] {
    enroll("short-lived reporters");
    Rng own(seed + 1);
    while (!stopping_) {
      // The short-lived one may wait for a start's or a stop's turn.
      heartbeat(WriterFirstLock::kWriterTurn);
      std::thread([&] { never_running(stopping_, own, 5, false); }).join();
      heartbeat();
      for (int i = 0; i < 50 && !stopping_; ++i) g_usleep(100000);  // one every 5 s
    }
    leave();
  });
  never_running(stopping_, rng, 0, true);
  passer.join();
  leave();
}

}  // namespace soak
