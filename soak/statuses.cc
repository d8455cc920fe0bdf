// SPDX-License-Identifier: LGPL-2.1-or-later
#include "statuses.hh"

#include "glib_ptr.hh"
#include "journal.hh"
#include "lifecycle.hh"
#include "watchdog.hh"

#include <lib_storage_manager.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

namespace soak {

namespace {

// Selects the library call: kDisk and kShare subscribe by disk id or share id and share one
// unsubscribe call, while kRemovedOld has a subscribe and unsubscribe pair of its own and may sit
// on the application's consumer.
enum class Scope { kDisk, kShare, kRemovedOld };

// One of the three long-lived subscriptions whose events are checked for loss and order. Its entry
// outlives library stops: after_last_stop() only marks it unsubscribed, and after_first_start()
// empties it and subscribes it again.
struct Watcher {
  std::string name;
  std::string disk;   // by disk; "" hears every disk
  std::string share;  // by share, when set
  // A number from next_seq(), taken once the subscribe has returned; 0 means not subscribed, and
  // then the watcher owes nothing.
  uint64_t subscribed = 0;
  // The highest order heard so far, -1 before the first.
  long last_order = -1;
  // Event keys heard but not yet settled by verify().
  std::set<long> received;
  // Event keys that verify() has settled, as heard or as lost, so that none is counted or reported
  // twice.
  std::set<long> checked;
};

// A live subscription of any scope. As long as its entry is in the map a callback for it is
// legitimate; once the entry is gone, a callback is a breach.
struct Subscriber {
  Scope scope = Scope::kDisk;
  std::string target;
  int kind = 0;
  guint id = 0;
  bool active = true;  // until its end is in progress or done
  // False for one made while the lifecycle used the application's own consumer; a removed-old
  // subscription of that sort is kept through a last stop and then unsubscribed by hand.
  bool library_consumer = true;
  int calls = 0;
  int end_after = 0;  // ends itself from its callback after so many calls
  // When set, about one in four of its callbacks makes a request.
  bool requests = false;
  // Index into watchers, or -1. The churn thread never ends a subscriber that has one.
  int watcher = -1;
  bool probe = false;
};

// A status change, filed under its event key. It counts as owed to a watcher only when it was both
// answered by the simulator and found in the event log.
struct Change {
  long order = 0;  // the order the conductor sent it in
  std::string disk, share;
  // Comes from the same next_seq() counter as Watcher::subscribed and gate, which is what makes
  // the three comparable.
  uint64_t sent = 0;
  bool answered = false;
  bool accepted = false;
};

std::mutex mutex;  // everything below; never held across a library call
// Keyed by a number of our own and not by the subscription id, because the callback needs its key
// before the subscribe call has returned an id.
std::map<uint64_t, Subscriber> subscribers;
// Counts up and never reuses a key, so a late callback of an ended subscriber finds no entry and
// cannot be taken for a newer one.
uint64_t next_key = 1;
std::vector<Watcher> watchers;
std::map<long, Change> changes;
// The next_seq() number at which the gate opened; only changes sent after it are owed.
uint64_t gate = 0;  // 0: closed
bool heard = false;

// One generator per event bus thread, freed when the thread ends.
thread_local std::unique_ptr<Rng> t_event_rng;

Watcher watcher(const char *name, const char *disk, const char *share) {
  Watcher w;
  w.name = name;
  w.disk = disk;
  w.share = share;
  return w;
}

Subscriber subscriber(Scope scope, const std::string &target, int kind) {
  Subscriber s;
  s.scope = scope;
  s.target = target;
  s.kind = kind;
  return s;
}

// The key itself travels as the user data pointer, so there is nothing to allocate or free, and a
// late callback cannot touch freed memory through it.
uint64_t key_of(gpointer data) { return static_cast<uint64_t>(GPOINTER_TO_SIZE(data)); }

// The event key of a record: its status "m<n>", and whether it is removed.
long event_key(const storage_info_t *info) {
  // Statuses without a marker, such as the fixture's own, give -1 and are left out of the checks.
  if (!info || !info->status || info->status[0] != 'm') return -1;
  // "m7" gives 14, and 15 when the storage is removed. absorb_event_log() builds the same key from
  // the event log; the two formulas have to stay alike.
  return 2 * std::atol(info->status + 1) + (info->removed ? 1 : 0);
}

// A share decides alone when set; an empty disk matches everything. A change of soak-d0 bound to
// soak-share-0 concerns all three watchers, one of soak-d2 without a share only the last.
bool in_scope(const Watcher &w, const Change &c) {
  if (!w.share.empty()) return c.share == w.share;
  return w.disk.empty() || c.disk == w.disk;
}

// Subscribers of disks that never change, made at each first start and
// left to the last stop: thousands live at once, as in an application with
// many views, and none may ever be called.
constexpr int kIdleSubscribers = 2000;

void on_idle(storage_info_t *info, gpointer) {
  journal().breach("idle-subscriber", "a subscriber of a disk that never changes was called (disk %s)",
                   info && info->disk_id ? info->disk_id : "(null)");
}

// What an application's status callback may do besides requests: block for
// a while, or make a counted start and a stop that is not the last. The
// pair holds the lifecycle lock shared, tried only, so that no last stop of
// the soak's runs in between and makes this stop the last.
void callback_extras(Rng &rng) {
  const int roll = std::uniform_int_distribution<int>(0, 999)(rng);
  if (roll < 5) {
    journal().count("status callbacks", "blocked for a while");
    g_usleep(std::uniform_int_distribution<int>(50000, 300000)(rng));  // the application's own work
    return;
  }
  if (roll >= 25) return;
  std::shared_lock<WriterFirstLock> lock(lifecycle().lock(), std::try_to_lock);
  if (!lock.owns_lock() || !lifecycle().started()) return;
  if (!init_lib_storage_manager()) {
    journal().breach("stop-refused", "a counted start from a status callback was refused");
    return;
  }
  if (!uninit_lib_storage_manager())
    journal().breach("stop-refused", "a stop from a status callback, not the last, was refused");
  journal().count("status callbacks", "made a counted start and stop");
}

// Ends a subscriber (from a callback or the churn thread): whoever marks it
// first unsubscribes it.
void end_subscriber(uint64_t key, bool from_callback) {
  guint id = 0;
  Scope scope;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = subscribers.find(key);
    // A callback and the churn thread may both want to end the same subscriber; the one that comes
    // second finds it inactive or gone and does nothing.
    if (it == subscribers.end() || !it->second.active) return;
    it->second.active = false;
    id = it->second.id;
    scope = it->second.scope;
  }
  glib::Error error;
  // Called without the mutex: an unsubscribe waits for a running pass of callbacks, and those
  // callbacks need the mutex themselves.
  const gboolean ok = scope == Scope::kRemovedOld ? storage_unsubscribe_to_removed_old(id, error)
                                                   : storage_unsubscribe(id, error);
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Erased only now, since callbacks are allowed until the unsubscribe has returned. From here
    // on one is reported as status-after-end.
    subscribers.erase(key);
  }
  journal().count("unsubscribes", std::string(scope == Scope::kRemovedOld ? "removed-old" : "status") +
                                      (from_callback ? ", from its own callback" : "") + (ok ? "" : ", failed"));
  if (!ok) journal().log("statuses: unsubscribe of %u failed: %s", id, error ? error->message : "no error");
}

void on_status(storage_info_t *info, gpointer data) {
  const uint64_t key = key_of(data);
  if (!t_event_rng) t_event_rng = std::make_unique<Rng>(journal().seed() ^ reinterpret_cast<uintptr_t>(&t_event_rng));
  Rng &rng = *t_event_rng;
  bool end_now = false, request = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = subscribers.find(key);
    if (it == subscribers.end()) {
      journal().breach("status-after-end", "status callback of subscriber #%" G_GUINT64_FORMAT
                       " after its unsubscribe or the last stop had returned (disk %s)",
                       key, info && info->disk_id ? info->disk_id : "(null)");
      return;
    }
    Subscriber &s = it->second;
    ++s.calls;
    if (s.probe) heard = true;
    if (s.watcher >= 0) {
      Watcher &w = watchers[s.watcher];
      const long k = event_key(info);
      auto change = changes.find(k);
      if (k >= 0 && change != changes.end()) {
        const long order = change->second.order;
        if (order < w.last_order)
          journal().breach("status-order", "watcher %s heard change #%ld (%s) after change #%ld", w.name.c_str(),
                           order, info->status, w.last_order);
        w.last_order = std::max(w.last_order, order);
        if (!w.checked.count(k)) w.received.insert(k);
      }
    }
    end_now = s.active && s.end_after > 0 && s.calls >= s.end_after;
    request = s.requests && std::uniform_int_distribution<int>(0, 3)(rng) == 0;
  }
  journal().count("status callbacks", "called");
  if (request) {
    static const Kind kinds[] = {Kind::kGet, Kind::kGetBlocking, Kind::kSetup, Kind::kReport};
    Kind kind = kinds[std::uniform_int_distribution<int>(0, 3)(rng)];
    // A blocking call here holds up every subscribe and unsubscribe for up
    // to the default timeout: one such call in 30 s at most, so that a
    // wait for a pass stays within the watchdog's allowance.
    if (kind == Kind::kGetBlocking) {
      static std::atomic<double> last_blocking{-100};
      double last = last_blocking.load();
      const double now = now_s();
      if (now - last < 30 || !last_blocking.compare_exchange_strong(last, now)) kind = Kind::kGet;
    }
    journal().count("status callbacks", "made a request");
    request_from_status_callback(kind, rng);
  }
  callback_extras(rng);
  if (end_now) end_subscriber(key, true);
}

void on_removed_old(taloq_event_t *event, gpointer data) {
  // Nothing in the event is needed, so it is freed first and the breach path needs no cleanup of
  // its own.
  event_free(event);
  const uint64_t key = key_of(data);
  std::lock_guard<std::mutex> lock(mutex);
  if (subscribers.find(key) == subscribers.end())
    journal().breach("status-after-end", "removed-old callback of subscriber #%" G_GUINT64_FORMAT
                     " after its unsubscribe or the last stop had returned", key);
  else
    journal().count("removed-old callbacks", "called");
}

// Files the subscriber before subscribing: an event may come before the
// subscribe returns.
uint64_t subscribe(Subscriber s) {
  uint64_t key;
  {
    std::lock_guard<std::mutex> lock(mutex);
    key = next_key++;
    // Both callers hold the lifecycle's shared lock, so the answer still fits when the subscribe
    // call is made below.
    s.library_consumer = !lifecycle().own_consumer();
    subscribers.emplace(key, s);
  }
  glib::Error error;
  gpointer data = GSIZE_TO_POINTER(key);
  guint id;
  if (s.scope == Scope::kRemovedOld)
    id = storage_subscribe_to_removed_old(static_cast<storage_remove_old_event_id_t>(s.kind), on_removed_old, data,
                                          error);
  else
    id = (s.scope == Scope::kDisk ? storage_subscribe : storage_subscribe_share_id)(
        s.target.c_str(), static_cast<storage_event_id_t>(s.kind), on_status, data, error);
  const char *what = s.scope == Scope::kRemovedOld ? "removed-old" : s.scope == Scope::kDisk ? "by disk" : "by share";
  journal().count("subscribes", std::string(what) + (id ? "" : ", failed"));
  std::lock_guard<std::mutex> lock(mutex);
  auto it = subscribers.find(key);
  if (id == 0) {
    journal().log("statuses: subscribe %s '%s' kind %d failed: %s", what, s.target.c_str(), s.kind,
                  error ? error->message : "no error");
    // A failed subscription will have no callbacks, so its entry goes; 0 is never a valid key.
    if (it != subscribers.end()) subscribers.erase(it);
    return 0;
  }
  if (it != subscribers.end()) it->second.id = id;
  // Taken after the subscribe returned: a change sent while it was under way may be heard but is
  // not demanded.
  if (s.watcher >= 0) watchers[s.watcher].subscribed = next_seq();
  return key;
}

}  // namespace

// Fills the watchers before the churn thread exists, which is why no lock is taken here. Nothing
// is subscribed yet; that is done by after_first_start().
void StatusMix::start(guint64 seed) {
  watchers = {watcher("disk soak-d0", "soak-d0", ""), watcher("share soak-share-0", "", "soak-share-0"),
              watcher("every disk", "", "")};
  thread_ = std::thread(&StatusMix::churn, this, seed);
}

// The churn looks at the flag once per round, so the join may last for a library call and a pause.
void StatusMix::finish() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void StatusMix::after_first_start() {
  std::shared_lock<WriterFirstLock> lock(lifecycle().lock());
  if (!lifecycle().started()) return;
  for (int i = 0; i < static_cast<int>(watchers.size()); ++i) {
    Subscriber s = subscriber(watchers[i].share.empty() ? Scope::kDisk : Scope::kShare,
                              watchers[i].share.empty() ? watchers[i].disk : watchers[i].share, STORAGE_EVENT_ANY);
    s.watcher = i;
    {
      std::lock_guard<std::mutex> guard(mutex);
      watchers[i].last_order = -1;
      watchers[i].received.clear();
      watchers[i].checked.clear();
    }
    subscribe(s);
  }
  Subscriber probe = subscriber(Scope::kDisk, "soak-probe", STORAGE_EVENT_ANY);
  probe.probe = true;
  subscribe(probe);
  const double began = now_s();
  int made = 0;
  for (int i = 0; i < kIdleSubscribers; ++i) {
    heartbeat();
    const std::string disk = "soak-idle-" + std::to_string(i);
    if (storage_subscribe(disk.c_str(), STORAGE_EVENT_ANY, on_idle, nullptr, nullptr) != 0) ++made;
  }
  journal().log("statuses: %d idle subscribers made in %.3f s", made, now_s() - began);
  if (made < kIdleSubscribers) journal().count("subscribes", "idle, failed");
}

// Called after the library's last stop. Entries that ended with the library go at once, so any
// later callback of theirs is a breach. Those on the application's consumer go only after they are
// unsubscribed from it, and that happens outside the mutex.
void StatusMix::after_last_stop(taloq_consumer_t *application_consumer) {
  std::vector<guint> kept_ids;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = subscribers.begin(); it != subscribers.end();) {
      // Removed-old subscriptions on the application's consumer live on.
      if (it->second.scope == Scope::kRemovedOld && !it->second.library_consumer) {
        kept_ids.push_back(it->second.id);
        ++it;
      } else {
        it = subscribers.erase(it);
      }
    }
    // With the gate closed and subscribed at 0 nothing is owed any more, so whatever is to be
    // judged has to be verified before this call.
    gate = 0;
    for (Watcher &w : watchers) {
      w.subscribed = 0;
      w.received.clear();
    }
  }
  for (guint id : kept_ids) event_consumer_unsubscribe(application_consumer, id, nullptr);
  std::lock_guard<std::mutex> lock(mutex);
  for (auto it = subscribers.begin(); it != subscribers.end();)
    it = it->second.scope == Scope::kRemovedOld ? subscribers.erase(it) : ++it;
}

// Forgets the last probe as well, so that probe_heard() speaks only of probes heard since.
void StatusMix::close_gate() {
  std::lock_guard<std::mutex> lock(mutex);
  gate = 0;
  heard = false;
}

bool StatusMix::gate_open() const {
  std::lock_guard<std::mutex> lock(mutex);
  return gate != 0;
}

bool StatusMix::probe_heard() const {
  std::lock_guard<std::mutex> lock(mutex);
  return heard;
}

// With the gate opened at 120 and a watcher subscribed at 100, a change sent at 110 is not owed
// and one sent at 121 is.
void StatusMix::open_gate() {
  std::lock_guard<std::mutex> lock(mutex);
  gate = next_seq();
}

// Has to come before the change goes out: the callback, the answer and the event log only look up
// keys that are already filed.
void StatusMix::change_sent(long key, long order, const std::string &disk, const std::string &share) {
  std::lock_guard<std::mutex> lock(mutex);
  Change &c = changes[key];
  c.order = order;
  c.disk = disk;
  c.share = share;
  c.sent = next_seq();
  c.answered = false;
}

void StatusMix::change_answered(long key) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = changes.find(key);
  if (it != changes.end()) it->second.answered = true;
}

void StatusMix::absorb_event_log(GVariant *events) {
  std::lock_guard<std::mutex> lock(mutex);
  GVariantIter iter;
  g_variant_iter_init(&iter, events);
  const gchar *name = nullptr;
  GVariant *event = nullptr;
  // The name is borrowed from the container, while the dictionary is a new reference, released at
  // the end of each round.
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &name, &event)) {
    const gchar *status = nullptr, *removed = nullptr;
    if (g_str_equal(name, "StorageStatus") && g_variant_lookup(event, "DiskStatus", "&s", &status) &&
        status[0] == 'm') {
      // Stays null when the event has no such entry, which counts as no removal. "m12" with "yes"
      // gives key 25.
      g_variant_lookup(event, "DiskRemoved", "&s", &removed);
      const long key = 2 * std::atol(status + 1) + (removed && g_ascii_strcasecmp(removed, "yes") == 0 ? 1 : 0);
      auto it = changes.find(key);
      if (it != changes.end()) it->second.accepted = true;
    }
    g_variant_unref(event);
  }
}

// Settles what each watcher owes in two steps: it waits for changes that may still be on their
// way, then sorts the owed ones into heard, lost and still awaited. Awaited ones stay unsettled
// for the next call unless this one is final.
void StatusMix::verify(double seconds, const char *why, bool final) {
  const double deadline = now_s() + seconds;
  // What each watcher owes: accepted, answered changes sent after it
  // subscribed and after the gate opened, not yet checked.
  auto owed_now = [&](size_t i) {
    // Reads the shared state without locking; both uses below hold the mutex.
    std::vector<long> owed;
    const Watcher &w = watchers[i];
    if (gate == 0 || w.subscribed == 0) return owed;
    for (const auto &entry : changes) {
      const Change &c = entry.second;
      if (c.accepted && c.answered && c.sent > std::max(w.subscribed, gate) && in_scope(w, c) &&
          !w.checked.count(entry.first))
        owed.push_back(entry.first);
    }
    return owed;
  };
  // Changes come in order, so one the watcher missed while it heard a later
  // one is lost; the tail may still be on its way behind a slow callback,
  // and is waited for here, and judged only at the end.
  for (;;) {
    // Only a missing change later than the last one heard is worth waiting for. One that has been
    // overtaken is lost already, and waiting would not bring it.
    bool tail = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (size_t i = 0; i < watchers.size() && !tail; ++i)
        for (long k : owed_now(i))
          if (!watchers[i].received.count(k) && changes[k].order > watchers[i].last_order) tail = true;
    }
    if (!tail || now_s() > deadline) break;
    // Keeps the calling thread from being taken for hung during a long wait.
    heartbeat();
    g_usleep(20000);  // the events are on their way; polled with a deadline
  }
  // What is owed is worked out afresh, as events may have come since the loop let go of the lock.
  std::lock_guard<std::mutex> lock(mutex);
  for (size_t i = 0; i < watchers.size(); ++i) {
    Watcher &w = watchers[i];
    std::string lost;
    int n_lost = 0, n_heard = 0, n_tail = 0;
    for (long k : owed_now(i)) {
      const bool heard_it = w.received.count(k) > 0;
      // With last_order at 9, a missing change of order 8 is lost, while one of order 10 may still
      // come.
      const bool behind = changes[k].order < w.last_order;
      if (!heard_it && !behind && !final) {
        ++n_tail;
        continue;
      }
      if (heard_it) {
        ++n_heard;
      } else if (++n_lost <= 8) {
        lost += " m" + std::to_string(k / 2) + (k % 2 ? "(removal)" : "");
      }
      // Moves the key from received to checked, whether it was heard or lost, so that the next
      // call passes it over.
      w.received.erase(k);
      w.checked.insert(k);
    }
    journal().count("status changes", "heard by a watcher", n_heard);
    if (n_lost)
      journal().breach("status-lost", "watcher %s did not hear %d changes (%s) %s; markers:%s%s", w.name.c_str(),
                       n_lost, why, final ? "by the end" : "though it heard later ones", lost.c_str(),
                       n_lost > 8 ? " ..." : "");
    if (n_tail) journal().log("statuses: watcher %s still waits for %d changes (%s)", w.name.c_str(), n_tail, why);
  }
  // Old changes are of no more use: a watcher subscribes after them.
  if (changes.size() > 4000) changes.erase(changes.begin(), std::next(changes.begin(), changes.size() - 2000));
  // Bounds the memory of a long soak; the lowest keys go first and 2000 stay.
  for (Watcher &w : watchers)
    if (w.checked.size() > 4000) w.checked.erase(w.checked.begin(), std::next(w.checked.begin(), w.checked.size() - 2000));
}

void StatusMix::churn(guint64 seed) {
  enroll("subscriptions");
  Rng rng(seed);
  while (!stopping_) {
    // A subscribe or unsubscribe waits for a running pass, which may wait
    // for one blocking call of a status callback.
    heartbeat(30);
    {
      // Held over the subscribe or unsubscribe, so that it does not run across a start or stop of
      // the library. It is released before the pause, which is when a waiting writer can get in.
      std::shared_lock<WriterFirstLock> lock(lifecycle().lock());
      if (lifecycle().started()) {
        size_t count;
        std::vector<uint64_t> ends;
        {
          // Let go before the calls below, which lock the same mutex themselves.
          std::lock_guard<std::mutex> guard(mutex);
          count = subscribers.size();
          for (const auto &entry : subscribers)
            if (entry.second.watcher < 0 && !entry.second.probe && entry.second.active) ends.push_back(entry.first);
        }
        // Below 24 subscribers, watchers and probe included, two rounds in three add one; at 24 a
        // round can only end one.
        if (count < 24 && std::uniform_int_distribution<int>(0, 2)(rng) != 0) {
          Subscriber s = subscriber(Scope::kDisk, "", 0);
          // Rolls 0 to 4 subscribe by disk, 5 to 7 by share, 8 and 9 to removed-old.
          const int roll = std::uniform_int_distribution<int>(0, 9)(rng);
          if (roll < 5) {
            s.scope = Scope::kDisk;
            const auto &ids = disk_ids();
            // One in five takes the empty target, which hears every disk.
            s.target = std::uniform_int_distribution<int>(0, 4)(rng) == 0 ? "" : ids[rng() % ids.size()];
          } else if (roll < 8) {
            s.scope = Scope::kShare;
            const auto &ids = share_ids();
            s.target = std::uniform_int_distribution<int>(0, 4)(rng) == 0 ? "" : ids[rng() % ids.size()];
          } else {
            s.scope = Scope::kRemovedOld;
          }
          s.kind = s.scope == Scope::kRemovedOld ? std::uniform_int_distribution<int>(0, 1)(rng)
                                                 : std::uniform_int_distribution<int>(0, 8)(rng);
          if (s.scope != Scope::kRemovedOld) {
            if (std::uniform_int_distribution<int>(0, 4)(rng) == 0)
              s.end_after = std::uniform_int_distribution<int>(1, 5)(rng);
            s.requests = std::uniform_int_distribution<int>(0, 3)(rng) == 0;
          }
          subscribe(s);
        } else if (!ends.empty()) {
          // The one picked may have ended itself since the list was made; end_subscriber() then
          // returns without doing anything.
          end_subscriber(ends[rng() % ends.size()], false);
        }
      }
    }
    g_usleep(std::uniform_int_distribution<int>(20000, 150000)(rng));  // the churn's pace
  }
  // Without this the watchdog would wait for further heartbeats and report the finished thread as
  // hung.
  leave();
}

}  // namespace soak
