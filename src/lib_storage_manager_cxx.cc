// SPDX-License-Identifier: LGPL-2.1-or-later
// What the C++ layer (storage_manager.hpp) keeps for the whole process: its
// pending requests and its removed-old subscribers, each named by a key,
// the C callbacks that find them, and the queues that deliver in a main
// context, whose sources run this library's code. The header is compiled into every
// shared object that includes it, each with its own copy of any inline
// state when inline functions are hidden; kept here, the state exists once,
// and a callback the library or the event bus holds always points into
// this library, never into a shared object that may have been unloaded.
// The entries' code stays in the shared object that filed them: each
// entry carries its owner, and the owner ends its entries when it goes.
#include <storage_manager.hpp>

#include "lib_storage_manager_dbus_internal.h"
#include "sm_lock.hh"

#include <atomic>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// One filed object and what the C++ layer runs it with. Destroyed outside
// the table's lock: disconnecting a cancel handler waits for one running
// in another thread, which takes that lock.
class Entry {
 public:
  Entry(gpointer object, const storage_cxx_ops_t *ops, gconstpointer owner) noexcept
      : object_(object), ops_(ops), owner_(owner) {}
  ~Entry() {
    // Never reached inside the cancellable's own "cancelled" emission with
    // the handler set: the cancel handler clears handler_id first.
    if (handler_id != 0) g_cancellable_disconnect(cancellable, handler_id);
    if (cancellable != nullptr) g_object_unref(cancellable);
    ops_->destroy(object_);
  }
  Entry(const Entry &) = delete;
  Entry &operator=(const Entry &) = delete;

  void run(gpointer argument) const noexcept { ops_->run(object_, argument); }
  void end() const noexcept {
    if (ops_->end != nullptr) ops_->end(object_);
  }
  gconstpointer owner() const noexcept { return owner_; }

  // Requests only: the start of the bus side the request belongs to (0:
  // made while it was not started), and the cancellation.
  guint64 generation = 0;
  GCancellable *cancellable = nullptr;  // one reference, or NULL
  gulong handler_id = 0;                // of the cancel handler, or 0

 private:
  gpointer object_;
  const storage_cxx_ops_t *ops_;
  gconstpointer owner_;
};

using EntryPtr = std::shared_ptr<Entry>;

// Entries named by a key, never by a pointer: whoever takes an entry out (a
// completion, a cancellation, an ending, a sweep) ends it, and a callback
// that comes later with the same key finds nothing. Keys are never reused.
// Lock discipline: lock_ is the last of the library's locks, never held
// while the C++ layer's code runs or an entry is destroyed (sm_lock.hh).
// It is static, like the library's other locks, valid at any time.
class KeyedTable {
 public:
  explicit KeyedTable(sm::Mutex &lock) noexcept : lock_(lock) {}

  guintptr add(EntryPtr entry) {
    sm::Locked locked(lock_);
    const guintptr key = next_++;
    entries_.emplace(key, std::move(entry));
    return key;
  }

  // The entry, taken out; null when there is none.
  EntryPtr take(guintptr key) {
    sm::Locked locked(lock_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return nullptr;
    EntryPtr entry = std::move(found->second);
    entries_.erase(found);
    return entry;
  }

  // A share of the entry, which stays in; null when there is none.
  EntryPtr find(guintptr key) {
    sm::Locked locked(lock_);
    auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : found->second;
  }

  // Records the cancel handler if the entry is still there; false when a
  // cancellation already ended it.
  bool set_handler(guintptr key, gulong handler_id) {
    sm::Locked locked(lock_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return false;
    found->second->handler_id = handler_id;
    return true;
  }

  // Takes out every entry that `stale` holds for; the caller drops them.
  template <typename Stale>
  std::vector<EntryPtr> take_if(Stale &&stale) {
    std::vector<EntryPtr> taken;
    sm::Locked locked(lock_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (stale(*it->second)) {
        taken.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    return taken;
  }

 private:
  sm::Mutex &lock_;
  std::unordered_map<guintptr, EntryPtr> entries_ GUARDED_BY(lock_);
  guintptr next_ GUARDED_BY(lock_) = 1;
};

sm::Mutex calls_lock ACQUIRED_AFTER(sm::ns_lock){sm::Rank::kCxxTable};
sm::Mutex removed_old_lock ACQUIRED_AFTER(sm::ns_lock){sm::Rank::kCxxTable};
sm::Mutex queues_lock ACQUIRED_AFTER(sm::ns_lock){sm::Rank::kCxxTable};

// Never destroyed: a completion may still arrive while static objects are
// being destroyed at exit.
KeyedTable &calls() {
  static auto *table = new KeyedTable(calls_lock);
  return *table;
}

KeyedTable &removed_old() {
  static auto *table = new KeyedTable(removed_old_lock);
  return *table;
}

// The start of the last request filed: a new start since then means that
// what is left of earlier starts was dropped by their stops, and no
// completion will come for it.
std::atomic<guint64> &last_generation() {
  static std::atomic<guint64> generation{0};
  return generation;
}

void take_stale_calls() {
  const guint64 current = sm::started_generation();
  calls().take_if(
      [current](const Entry &entry) { return entry.generation == 0 || entry.generation != current; });
}

/* ---- delivery in a main context ---------------------------------------------- */

// Values handed from the event bus's thread to a main context, whose
// source calls the receiver with each, in the order they came. After end()
// returns no call runs or starts, except the one end() was called from,
// and the receiver is destroyed: at once, or once that call returns.
// Lock discipline: lock_ guards the values and the state of the running
// call; it is the last of the library's locks, never held while the
// receiver runs or is destroyed, so a call may make requests, subscribe,
// stop, and end any subscription. An end from another thread waits on
// idle_ for the running call.
class ContextQueue {
 public:
  ContextQueue(GMainContext *context, gpointer receiver, const storage_cxx_queue_ops_t *ops) noexcept
      : context_(g_main_context_ref(context)), receiver_(receiver), ops_(ops) {
    lock_.create();
    g_cond_init(&idle_);
  }
  ~ContextQueue() {
    g_cond_clear(&idle_);
    lock_.destroy();
    g_main_context_unref(context_);
  }
  ContextQueue(const ContextQueue &) = delete;
  ContextQueue &operator=(const ContextQueue &) = delete;

  // The source is set once, before the queue is handed out.
  void set_source(GSource *source) noexcept { source_ = source; }
  void set_key(guintptr key) noexcept { key_ = key; }
  guintptr key() const noexcept { return key_; }

  // From any thread; the value is the queue's from here on.
  void post(gpointer value) noexcept {
    {
      sm::Locked<sm::Handle<GMutex>> locked(lock_);
      if (!ended_) {
        queue_.push_back(value);
        if (queue_.size() == 1) g_source_set_ready_time(source_, 0);
        return;
      }
    }
    ops_->free_value(value);
  }

  // From any thread, once or more; waits for a call running in another one.
  void end() noexcept {
    std::deque<gpointer> dropped;
    bool destroy_now = false;
    {
      sm::Locked<sm::Handle<GMutex>> locked(lock_);
      if (ended_) return;
      ended_ = true;
      dropped.swap(queue_);
      if (caller_ == g_thread_self()) {
        destroy_after_call_ = true;  // ended from its own call
      } else {
        while (caller_ != nullptr) lock_.wait(&idle_);
        destroy_now = true;
      }
    }
    for (gpointer value : dropped) ops_->free_value(value);
    if (destroy_now) ops_->destroy(receiver_);
    g_source_destroy(source_);
  }

  void drain() noexcept {
    for (;;) {
      gpointer value = nullptr;
      {
        sm::Locked<sm::Handle<GMutex>> locked(lock_);
        if (ended_ || queue_.empty()) return;
        value = queue_.front();
        queue_.pop_front();
        caller_ = g_thread_self();
      }
      ops_->run(receiver_, value);
      bool destroy = false;
      {
        sm::Locked<sm::Handle<GMutex>> locked(lock_);
        caller_ = nullptr;
        destroy = destroy_after_call_;
        g_cond_broadcast(&idle_);
      }
      ops_->free_value(value);
      if (destroy) {
        ops_->destroy(receiver_);
        return;
      }
    }
  }

 private:
  GMainContext *context_;  // kept, so that the source's context outlives it
  GSource *source_ = nullptr;
  guintptr key_ = 0;
  gpointer receiver_;
  const storage_cxx_queue_ops_t *ops_;
  GMutex *mutex_ = nullptr;
  sm::Handle<GMutex> lock_{&mutex_, sm::Rank::kCxxQueue};
  GCond idle_;
  std::deque<gpointer> queue_ GUARDED_BY(lock_);
  bool ended_ GUARDED_BY(lock_) = false;
  GThread *caller_ GUARDED_BY(lock_) = nullptr;  // the thread running the receiver
  bool destroy_after_call_ GUARDED_BY(lock_) = false;
};

}  // namespace

// The handle the C++ layer holds: a source of the context, with its share
// of the queue, freed at finalize. A dispatch and each call on the handle
// hold a share of their own, and the atomic hands the share over to the
// thread running the context: both pass through GLib's locks and reference
// counts, which race detectors cannot see.
struct storage_cxx_queue {
  GSource source;
  std::atomic<std::shared_ptr<ContextQueue> *> queue;
};

namespace {

std::shared_ptr<ContextQueue> &share_of(GSource *source) noexcept {
  return *reinterpret_cast<storage_cxx_queue_t *>(source)->queue.load(std::memory_order_acquire);
}

// A share of the queue for as long as a caller uses it. Its release, not
// the source's reference (GLib's count, unseen by race detectors), is what
// then orders the caller's last use before the queue's end in the thread
// that finalizes the source.
std::shared_ptr<ContextQueue> queue_of(GSource *source) noexcept { return share_of(source); }

gboolean queue_dispatch(GSource *source, GSourceFunc, gpointer) noexcept {
  g_source_set_ready_time(source, -1);
  const std::shared_ptr<ContextQueue> running = share_of(source);
  running->drain();
  return G_SOURCE_CONTINUE;
}

void queue_finalize(GSource *source) noexcept { delete &share_of(source); }

GSourceFuncs queue_source_funcs = {nullptr, nullptr, queue_dispatch, queue_finalize, nullptr, nullptr};

// The table's share of a queue, so that its owner's going ends it: an
// entry whose object is the source, with one reference.
void end_queue_entry(gpointer source) noexcept { queue_of(static_cast<GSource *>(source))->end(); }
void unref_queue_entry(gpointer source) noexcept { g_source_unref(static_cast<GSource *>(source)); }
constexpr storage_cxx_ops_t queue_entry_ops = {nullptr, end_queue_entry, unref_queue_entry};

KeyedTable &queues() {
  static auto *table = new KeyedTable(queues_lock);
  return *table;
}

}  // namespace

namespace {

gpointer as_data(guintptr key) noexcept { return reinterpret_cast<gpointer>(key); }
guintptr as_key(gpointer data) noexcept { return reinterpret_cast<guintptr>(data); }

// The "cancelled" handler of a request made with a cancellable. It runs in
// the emission, so it must not disconnect itself: clearing handler_id
// leaves it connected, and a later emission finds nothing.
void on_call_cancelled(GCancellable *, gpointer data) noexcept {
  EntryPtr entry = calls().take(as_key(data));
  if (entry) entry->handler_id = 0;
}

void complete(gpointer data, const storage_cxx_outcome_t &outcome) noexcept {
  EntryPtr entry = calls().take(as_key(data));
  if (entry) entry->run(const_cast<storage_cxx_outcome_t *>(&outcome));
}

}  // namespace

extern "C" {

guintptr storage_cxx_call_add(gpointer call, const storage_cxx_ops_t *ops, GCancellable *cancellable,
                              gconstpointer owner) noexcept {
  auto entry = std::make_shared<Entry>(call, ops, owner);
  const guint64 generation = sm::started_generation();
  entry->generation = generation;
  if (cancellable != nullptr) entry->cancellable = G_CANCELLABLE(g_object_ref(cancellable));
  if (last_generation().exchange(generation) != generation) take_stale_calls();
  const guintptr key = calls().add(std::move(entry));
  if (cancellable != nullptr) {
    // Connected once filed, so a cancellation at any later moment finds the
    // call. 0: already cancelled, and the handler has ended it.
    const gulong handler_id =
        g_cancellable_connect(cancellable, G_CALLBACK(on_call_cancelled), as_data(key), nullptr);
    if (handler_id != 0 && !calls().set_handler(key, handler_id)) g_cancellable_disconnect(cancellable, handler_id);
  }
  return key;
}

void storage_cxx_call_withdraw(guintptr key) noexcept { calls().take(key); }

void storage_cxx_calls_drop_stale(void) noexcept {
  take_stale_calls();
  last_generation() = sm::started_generation();
}

void storage_cxx_get_done(gboolean success, storage_info_t *info, gpointer data, GError *error) noexcept {
  storage_cxx_outcome_t outcome{};
  outcome.success = success;
  outcome.info = info;
  outcome.error = error;
  complete(data, outcome);
}

void storage_cxx_get_all_done(gboolean success, storage_info_t **infos, gpointer data, GError *error) noexcept {
  storage_cxx_outcome_t outcome{};
  outcome.success = success;
  outcome.infos = infos;
  outcome.error = error;
  complete(data, outcome);
}

// Setup and release own their GError: it is freed whatever became of the
// call.
void storage_cxx_setup_done(gboolean success, const gchar *text, gpointer data, GError *error) noexcept {
  storage::detail::ErrorPtr owned(error);
  storage_cxx_outcome_t outcome{};
  outcome.success = success;
  outcome.text = text;
  outcome.error = error;
  complete(data, outcome);
}

void storage_cxx_release_done(gboolean success, gpointer data, GError *error) noexcept {
  storage::detail::ErrorPtr owned(error);
  storage_cxx_outcome_t outcome{};
  outcome.success = success;
  outcome.error = error;
  complete(data, outcome);
}

guintptr storage_cxx_removed_old_add(gpointer receiver, const storage_cxx_ops_t *ops,
                                     gconstpointer owner) noexcept {
  return removed_old().add(std::make_shared<Entry>(receiver, ops, owner));
}

void storage_cxx_removed_old_end(guintptr key) noexcept {
  EntryPtr entry = removed_old().take(key);
  if (entry) entry->end();
}

// The event bus hands the event over; a receiver that is found owns it.
// A running call holds a share of its entry, which an ending in another
// thread leaves to it to destroy.
void storage_cxx_removed_old_event(taloq_event_t *event, gpointer data) noexcept {
  EntryPtr entry = removed_old().find(as_key(data));
  if (entry) {
    entry->run(event);
  } else {
    event_free(event);
  }
}

storage_cxx_queue_t *storage_cxx_queue_new(GMainContext *context, gpointer receiver,
                                           const storage_cxx_queue_ops_t *ops, gconstpointer owner) noexcept {
  auto share = std::make_unique<std::shared_ptr<ContextQueue>>(
      std::make_shared<ContextQueue>(context, receiver, ops));
  ContextQueue *queue = share->get();
  GSource *source = g_source_new(&queue_source_funcs, sizeof(storage_cxx_queue_t));
  auto *handle = reinterpret_cast<storage_cxx_queue_t *>(source);
  auto *queue_field = new (&handle->queue) std::atomic<std::shared_ptr<ContextQueue> *>(nullptr);
  queue->set_source(source);
  queue_field->store(share.release(), std::memory_order_release);
  queue->set_key(queues().add(std::make_shared<Entry>(g_source_ref(source), &queue_entry_ops, owner)));
  g_source_set_name(source, "storage::Subscription");
  g_source_attach(source, context);
  return handle;
}

void storage_cxx_queue_post(storage_cxx_queue_t *queue, gpointer value) noexcept {
  queue_of(&queue->source)->post(value);
}

void storage_cxx_queue_end(storage_cxx_queue_t *queue) noexcept { queue_of(&queue->source)->end(); }

void storage_cxx_queue_free(storage_cxx_queue_t *queue) noexcept {
  const std::shared_ptr<ContextQueue> own = queue_of(&queue->source);
  own->end();
  queues().take(own->key());  // the table's share
  g_source_unref(&queue->source);
}

void storage_cxx_owner_gone(gconstpointer owner) noexcept {
  const auto owned = [owner](const Entry &entry) { return entry.owner() == owner; };
  // Removed-old subscribers first: those delivered in a context end their
  // queues themselves.
  for (KeyedTable *table : {&removed_old(), &queues()}) {
    std::vector<EntryPtr> ended = table->take_if(owned);
    for (const EntryPtr &entry : ended) entry->end();
  }
  calls().take_if(owned);
}

}  // extern "C"
