// SPDX-License-Identifier: LGPL-2.1-or-later
// The machinery behind storage_manager.hpp, which includes this file after
// its values: argument checks, owners of C records, the keyed tables that
// the C side names requests and removed-old subscriptions by, and the
// trampolines that the C interface calls. Nothing here is an interface of
// its own: include storage_manager.hpp.
#ifndef STORAGE_MANAGER_DETAIL_HPP
#define STORAGE_MANAGER_DETAIL_HPP

#ifndef STORAGE_MANAGER_HPP
#error "storage_manager_detail.hpp is part of storage_manager.hpp: include that instead"
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace storage {
namespace detail {

/* ---- errors and arguments ------------------------------------------------ */

// Owns one GError.
struct GErrorFree {
  void operator()(GError *error) const noexcept { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

[[noreturn]] inline void throw_gerror(GError *error) {
  ErrorPtr owned(error);
  throw Error::from_gerror(owned.get());
}

[[noreturn]] inline void throw_library_error(const std::string &message) {
  throw Error(STORAGE_LIBRARY_ERROR, STORAGE_LIBRARY_ERROR_FAILED, message);
}

// The C interface takes NUL-terminated strings: one with a NUL inside would
// be cut short on the wire, so it is refused instead. Other checks are the
// C interface's, which reports them as errors.
inline const char *checked(const char *call, const std::string &text) {
  if (text.find('\0') != std::string::npos) {
    throw_library_error(std::string(call) + ": a string argument holds a NUL byte");
  }
  return text.c_str();
}

// The non-blocking requests of the C interface refuse a string that is not
// UTF-8 with a log line only; here the caller gets an exception.
inline const char *checked_request(const char *call, const std::string &text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    throw_library_error(std::string(call) + ": a string argument is not UTF-8");
  }
  return checked(call, text);
}

// Kinds are checked here: a value outside the C enumeration cannot be
// converted to it.
inline storage_event_id_t checked(const char *call, Event kind) {
  const int value = static_cast<int>(kind);
  if (value < STORAGE_EVENT_ANY || value > STORAGE_EVENT_READ_WRITE_FAILURE) {
    throw_library_error(std::string(call) + ": invalid storage::Event (" + std::to_string(value) + ")");
  }
  return static_cast<storage_event_id_t>(value);
}

inline storage_remove_old_event_id_t checked(const char *call, RemoveOld kind) {
  const int value = static_cast<int>(kind);
  if (value < STORAGE_REMOVE_OLD || value > STORAGE_REMOVE_OLDEST) {
    throw_library_error(std::string(call) + ": invalid storage::RemoveOld (" + std::to_string(value) + ")");
  }
  return static_cast<storage_remove_old_event_id_t>(value);
}

inline void check_started(const char *call) {
  if (!dbus_inited) throw_library_error(std::string(call) + " called while the library is not started");
}

// A failed blocking call: its GError, or none when the library is not
// started (the C interface then sets no error).
[[noreturn]] inline void throw_failure(const char *call, GError *error) {
  if (error == nullptr) throw_library_error(std::string(call) + " called while the library is not started");
  throw_gerror(error);
}

/* ---- C records ------------------------------------------------------------ */

struct RecordFree {
  void operator()(storage_info_t *record) const noexcept { storage_info_dispose(record); }
};
// A record that a blocking call returned, owned from the moment it arrives.
using RecordPtr = std::unique_ptr<storage_info_t, RecordFree>;

struct ArrayFree {
  void operator()(storage_info_t **array) const noexcept { storage_info_dispose_array(array); }
};
// A record array that a blocking call returned; frees the records before
// its first NULL slot, then the array.
using ArrayPtr = std::unique_ptr<storage_info_t *, ArrayFree>;

inline std::size_t count_of(storage_info_t *const *records) noexcept {
  std::size_t count = 0;
  while (records[count] != nullptr) ++count;
  return count;
}

// The values of a borrowed array, in its order.
inline std::vector<Info> values_of(storage_info_t *const *records) {
  const std::size_t count = count_of(records);
  std::vector<Info> all;
  all.reserve(count);
  for (std::size_t i = 0; i < count; ++i) all.push_back(Info::from(*records[i]));
  return all;
}

// The values of an owned array. Each record is freed once converted, last
// first, while it is still in the cache: the slot then turns NULL, so the
// array stays a well-formed one that frees exactly the records not yet
// converted, should a conversion throw.
inline std::vector<Info> take_values(ArrayPtr records) {
  std::size_t count = count_of(records.get());
  std::vector<Info> all(count);
  while (count > 0) {
    --count;
    all[count] = Info::from(*records.get()[count]);
    storage_info_dispose(std::exchange(records.get()[count], nullptr));
  }
  return all;
}

/* ---- keyed tables ----------------------------------------------------------- */

inline gpointer as_data(std::uintptr_t key) noexcept { return reinterpret_cast<gpointer>(key); }
inline std::uintptr_t as_key(gpointer data) noexcept { return reinterpret_cast<std::uintptr_t>(data); }

// Entries that the C side names by a key, never by a pointer: whoever
// takes an entry out (a completion, a cancellation, an ending) ends it, and
// a callback that comes later with the same key finds nothing. Keys are
// never reused. `Ptr` is a unique_ptr or a shared_ptr.
// Lock discipline: mutex_ guards entries_ and next_, and is never held
// while C or a callable is called or an entry destroyed: destroying one may
// wait for a cancel handler in another thread, which takes mutex_.
template <typename Ptr>
class KeyedTable {
 public:
  std::uintptr_t add(Ptr entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uintptr_t key = next_++;
    entries_.emplace(key, std::move(entry));
    return key;
  }

  // The entry, taken out; null when there is none.
  Ptr take(std::uintptr_t key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return nullptr;
    Ptr entry = std::move(found->second);
    entries_.erase(found);
    return entry;
  }

  // A share of the entry, which stays in; null when there is none.
  Ptr find(std::uintptr_t key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : found->second;
  }

  // Calls `change` with the entry under the lock; false when there is none.
  template <typename Change>
  bool change(std::uintptr_t key, Change &&change) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return false;
    change(*found->second);
    return true;
  }

  // Takes out every entry that `stale` holds for; the caller destroys them.
  template <typename Stale>
  std::vector<Ptr> take_if(Stale &&stale) {
    std::vector<Ptr> taken;
    std::lock_guard<std::mutex> lock(mutex_);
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
  std::mutex mutex_;
  std::unordered_map<std::uintptr_t, Ptr> entries_;
  std::uintptr_t next_ = 1;
};

/* ---- non-blocking requests ---------------------------------------------------- */

// Which start of the library a call or subscription belongs to. The C
// registry of pending calls is made by every first start and destroyed by
// the last stop; holding a reference keeps its address from being reused,
// so comparing it with the current one tells a call of an earlier start
// exactly. Only the table's memory is kept: its contents are the C side's.
class Generation {
 public:
  Generation() noexcept : table_(dbus_async_callback_info) {
    if (table_ != nullptr) g_hash_table_ref(table_);
  }
  ~Generation() {
    if (table_ != nullptr) g_hash_table_unref(table_);
  }
  Generation(const Generation &) = delete;
  Generation &operator=(const Generation &) = delete;

  bool current() const noexcept { return table_ != nullptr && table_ == dbus_async_callback_info; }
  const void *id() const noexcept { return table_; }

 private:
  GHashTable *table_;
};

// One non-blocking request in flight, owned by the call table. A
// completion, a cancellation and the sweep after a stop each take it out,
// so exactly one of them ends it.
class PendingCall {
 public:
  PendingCall() = default;
  virtual ~PendingCall() {
    // Never reached inside the cancellable's own "cancelled" emission with
    // the handler set: the cancel handler clears handler_id first.
    if (handler_id != 0) g_cancellable_disconnect(cancellable, handler_id);
    if (cancellable != nullptr) g_object_unref(cancellable);
  }
  PendingCall(const PendingCall &) = delete;
  PendingCall &operator=(const PendingCall &) = delete;

  Generation generation;
  GCancellable *cancellable = nullptr;  // one reference, or NULL
  gulong handler_id = 0;                // of the cancel handler, or 0
};

template <typename T>
class PendingOf : public PendingCall {
 public:
  virtual void deliver(Result<T> &&result) noexcept = 0;
};

template <typename T, typename F>
class PendingCallable final : public PendingOf<T> {
 public:
  explicit PendingCallable(F &&callable) : callable_(std::move(callable)) {}
  // noexcept: an exception from the callable ends the process here.
  void deliver(Result<T> &&result) noexcept override { callable_(std::move(result)); }

 private:
  F callable_;
};

// The pending calls, and the sweep of those that a stop dropped.
class CallTable {
 public:
  std::uintptr_t add(std::unique_ptr<PendingCall> call) {
    // A new start since the last request: what is left of earlier starts
    // was dropped by their stops, and no completion will come for it.
    const void *generation = call->generation.id();
    if (last_generation_.exchange(generation) != generation) take_stale();
    return calls_.add(std::move(call));
  }

  std::unique_ptr<PendingCall> take(std::uintptr_t key) { return calls_.take(key); }

  // Records the cancel handler if the call is still there; false when a
  // cancellation already ended it.
  bool set_handler(std::uintptr_t key, gulong handler_id) {
    return calls_.change(key, [handler_id](PendingCall &call) { call.handler_id = handler_id; });
  }

  // Destroys every call of a start that has ended.
  void drop_stale() {
    take_stale();
    last_generation_ = dbus_async_callback_info;
  }

 private:
  void take_stale() {
    calls_.take_if([](const PendingCall &call) { return !call.generation.current(); });
  }

  KeyedTable<std::unique_ptr<PendingCall>> calls_;
  std::atomic<const void *> last_generation_{nullptr};
};

// One table per program, never destroyed: a completion may still arrive
// while static objects are being destroyed at exit.
inline CallTable &call_table() {
  static CallTable *table = new CallTable;
  return *table;
}

// The "cancelled" handler of a request made with a cancellable. It runs in
// the emission, so it must not disconnect itself: clearing handler_id
// leaves it connected, and a later emission finds nothing.
inline void on_call_cancelled(GCancellable *, gpointer data) noexcept {
  std::unique_ptr<PendingCall> call = call_table().take(as_key(data));
  if (call) call->handler_id = 0;
}

// Takes the call out; nullptr if a cancellation or a stop ended it first.
template <typename T>
std::unique_ptr<PendingOf<T>> take_call(gpointer data) noexcept {
  std::unique_ptr<PendingCall> call = call_table().take(as_key(data));
  return std::unique_ptr<PendingOf<T>>(static_cast<PendingOf<T> *>(call.release()));
}

// Makes a non-blocking request: files the callable, connects the
// cancellation, then lets `issue` call the C function with the key as user
// data.
template <typename T, typename F, typename Issue>
void request(const char *call, F &&callable, GCancellable *cancellable, Issue &&issue) {
  using Callable = std::decay_t<F>;
  static_assert(std::is_invocable_v<Callable &, Result<T>>,
                "the callable must accept a storage::Result of the request's value");
  check_started(call);
  auto pending = std::make_unique<PendingCallable<T, Callable>>(Callable(std::forward<F>(callable)));
  if (cancellable != nullptr) pending->cancellable = G_CANCELLABLE(g_object_ref(cancellable));
  const std::uintptr_t key = call_table().add(std::move(pending));
  if (cancellable != nullptr) {
    // Connected before the request, so a cancellation at any later moment
    // finds the call. 0: already cancelled, and the handler has ended it.
    const gulong handler_id =
        g_cancellable_connect(cancellable, G_CALLBACK(on_call_cancelled), as_data(key), nullptr);
    if (handler_id != 0 && !call_table().set_handler(key, handler_id)) {
      g_cancellable_disconnect(cancellable, handler_id);
    }
  }
  if (!issue(as_data(key))) {
    call_table().take(key);
    throw_library_error(std::string(call) + " was refused (the reason is logged)");
  }
}

// The C completion callbacks. The query kinds borrow their GError; setup
// and release own theirs, so those free it whatever becomes of the call.
inline void on_get_done(gboolean success, storage_info_t *info, gpointer data,
                        GError *error) noexcept {
  std::unique_ptr<PendingOf<Info>> call = take_call<Info>(data);
  if (!call) return;
  if (success && info != nullptr) {
    call->deliver(Info::from(*info));
  } else {
    call->deliver(Error::from_gerror(error));
  }
}

inline void on_get_all_done(gboolean success, storage_info_t **infos, gpointer data,
                            GError *error) noexcept {
  std::unique_ptr<PendingOf<std::vector<Info>>> call = take_call<std::vector<Info>>(data);
  if (!call) return;
  if (success && infos != nullptr) {
    call->deliver(values_of(infos));
  } else {
    call->deliver(Error::from_gerror(error));
  }
}

inline void on_setup_done(gboolean success, const gchar *text, gpointer data,
                          GError *error) noexcept {
  ErrorPtr owned(error);
  std::unique_ptr<PendingOf<std::string>> call = take_call<std::string>(data);
  if (!call) return;
  if (success && text != nullptr) {
    call->deliver(std::string(text));
  } else {
    call->deliver(Error::from_gerror(owned.get()));
  }
}

inline void on_release_done(gboolean success, gpointer data, GError *error) noexcept {
  ErrorPtr owned(error);
  std::unique_ptr<PendingOf<void>> call = take_call<void>(data);
  if (!call) return;
  if (success) {
    call->deliver(Result<void>());
  } else {
    call->deliver(Error::from_gerror(owned.get()));
  }
}

/* ---- delivery in a main context ---------------------------------------------- */

// A source that calls its queue's drain() once woken by a ready time of 0.
class Drainable {
 public:
  virtual ~Drainable() = default;
  virtual void drain() noexcept = 0;
};

// The source's share of its queue, freed at finalize. Atomic, so that the
// thread running the context sees the queue as it was made: the hand-over
// goes through GLib's context lock, which race detectors cannot see.
struct WakeSource {
  GSource source;
  std::atomic<std::shared_ptr<Drainable> *> queue;
};

inline std::shared_ptr<Drainable> *queue_of(GSource *source) noexcept {
  return reinterpret_cast<WakeSource *>(source)->queue.load(std::memory_order_acquire);
}

inline gboolean wake_dispatch(GSource *source, GSourceFunc, gpointer) noexcept {
  g_source_set_ready_time(source, -1);
  (*queue_of(source))->drain();
  return G_SOURCE_CONTINUE;
}

inline void wake_finalize(GSource *source) noexcept { delete queue_of(source); }

inline GSourceFuncs wake_source_funcs = {nullptr, nullptr, wake_dispatch, wake_finalize, nullptr, nullptr};

// What a queued value hands the callable.
inline const Info &argument(const std::shared_ptr<const Info> &value) noexcept { return *value; }
inline const RemovedOldEvent &argument(const RemovedOldEvent &value) noexcept { return value; }

// Values handed from the event bus's thread to a main context, whose
// source calls the callable with each, in the order they came. After end()
// returns no call runs or starts, except the one end() was called from.
// Lock discipline: call_mutex_ (recursive, so that a callable may end its
// own queue) is held around each call and guards ended_; queue_mutex_ is
// taken inside it, guards queue_ and closed_, and is never held while a
// callable runs. The source holds a share of the queue until it is
// finalized: a running drain keeps the callable alive.
template <typename Value, typename F>
class ContextQueue final : public Drainable {
 public:
  static std::shared_ptr<ContextQueue> attach(GMainContext *context, F &&callable) {
    std::shared_ptr<ContextQueue> queue(new ContextQueue(context, std::move(callable)));
    auto share = std::make_unique<std::shared_ptr<Drainable>>(queue);
    GSource *source = g_source_new(&wake_source_funcs, sizeof(WakeSource));
    auto *queue_field = new (&reinterpret_cast<WakeSource *>(source)->queue)
        std::atomic<std::shared_ptr<Drainable> *>(nullptr);
    queue_field->store(share.release(), std::memory_order_release);
    g_source_set_name(source, "storage::Subscription");
    {
      std::lock_guard<std::mutex> lock(queue->queue_mutex_);  // post() reads it under the lock
      queue->source_ = source;
    }
    g_source_attach(source, context);
    return queue;
  }
  ~ContextQueue() override { g_main_context_unref(context_); }
  ContextQueue(const ContextQueue &) = delete;
  ContextQueue &operator=(const ContextQueue &) = delete;

  // From any thread.
  void post(Value value) noexcept {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (closed_) return;
    queue_.push_back(std::move(value));
    if (queue_.size() == 1) g_source_set_ready_time(source_, 0);
  }

  // From any thread; waits for a call running in another one.
  void end() noexcept {
    std::deque<Value> dropped;
    {
      std::lock_guard<std::recursive_mutex> call(call_mutex_);
      ended_ = true;
      std::lock_guard<std::mutex> lock(queue_mutex_);
      closed_ = true;
      dropped.swap(queue_);
    }
    GSource *source = std::exchange(source_, nullptr);
    g_source_destroy(source);
    g_source_unref(source);  // its finalize drops the source's share
  }

  void drain() noexcept override {
    for (;;) {
      std::lock_guard<std::recursive_mutex> call(call_mutex_);
      if (ended_) return;
      std::optional<Value> value;
      {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (queue_.empty()) return;
        value.emplace(std::move(queue_.front()));
        queue_.pop_front();
      }
      // noexcept: an exception from the callable ends the process here.
      callable_(argument(*value));
    }
  }

 private:
  ContextQueue(GMainContext *context, F &&callable)
      : callable_(std::move(callable)), context_(g_main_context_ref(context)) {}

  F callable_;
  GMainContext *context_;     // kept, so that the source's context outlives it
  GSource *source_ = nullptr;  // one reference until end()
  std::recursive_mutex call_mutex_;
  bool ended_ = false;
  std::mutex queue_mutex_;
  std::deque<Value> queue_;
  bool closed_ = false;
};

/* ---- subscriptions ------------------------------------------------------------- */

// What a Subscription holds; ended() is called once, when the event bus
// calls no more for it (or never will), and may destroy the object.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void ended() noexcept = 0;
};

struct EndSubscriber {
  void operator()(Subscriber *subscriber) const noexcept { subscriber->ended(); }
};
using SubscriberPtr = std::unique_ptr<Subscriber, EndSubscriber>;

// Every status subscriber of one dispatch pass is handed the same record,
// so the value built for the first serves the others; the library names
// the pass, since a later pass may hand its record at the address of a
// freed one. Only the dispatch thread uses it, and passes never nest (a
// pass holds the library's event lock, which is not recursive), so a value
// handed out stays valid for the whole call.
class PassValue {
 public:
  const std::shared_ptr<const Info> &of(const storage_info_t &record) {
    const guint64 pass = storage_dispatch_pass();
    if (pass == 0 || pass != pass_) build(record, pass);
    return value_;
  }

 private:
  // Out of line: the first subscriber of a pass pays for it, the others
  // only compare.
  G_GNUC_NO_INLINE void build(const storage_info_t &record, guint64 pass) {
    value_ = std::make_shared<const Info>(Info::from(record));
    pass_ = pass;
  }

  guint64 pass_ = 0;
  std::shared_ptr<const Info> value_;
};

inline PassValue &pass_value() {
  static thread_local PassValue value;
  return value;
}

// A status subscriber: its address is the C side's user data. The C
// library calls it only in a dispatch pass, under its event lock, and an
// unsubscribe takes that lock too: once storage_unsubscribe() returned in
// another thread no call is running or will start. One made in the pass
// (by a callable) only withdraws the subscriber from the rest of the pass.
class StatusSubscriber : public Subscriber {
 public:
  // The C callback to subscribe with: it calls this subscriber's type
  // directly, as each call of a pass is worth a few nanoseconds.
  virtual storage_subscribe_callback_t callback() const noexcept = 0;
};

template <typename S>
void on_status(storage_info_t *info, gpointer data) noexcept {
  if (info != nullptr) static_cast<S *>(static_cast<StatusSubscriber *>(data))->receive(*info);
}

// The status subscriber whose callable runs in this thread, if any.
inline const StatusSubscriber *&running_subscriber() noexcept {
  static thread_local const StatusSubscriber *running = nullptr;
  return running;
}

// Calls the callable in the dispatch thread. Ended from its own call, it
// is destroyed once that call returns; ended from anywhere else, at once:
// once storage_unsubscribe() returned no call of it runs, and after a last
// stop none does. The running call is marked in the thread, not in the
// object, which each call of a pass would otherwise write.
template <typename F>
class StatusNow final : public StatusSubscriber {
 public:
  explicit StatusNow(F &&callable) : callable_(std::move(callable)) {}
  storage_subscribe_callback_t callback() const noexcept override { return on_status<StatusNow>; }
  void receive(const storage_info_t &record) noexcept {
    const StatusSubscriber *&running = running_subscriber();
    running = this;
    // noexcept: an exception from the callable ends the process here.
    callable_(*pass_value().of(record));
    running = nullptr;
    if (orphaned_) delete this;
  }
  void ended() noexcept override {
    if (running_subscriber() == this) {
      orphaned_ = true;
    } else {
      delete this;
    }
  }

 private:
  F callable_;
  bool orphaned_ = false;
};

// Hands each value to a ContextQueue.
template <typename F>
class StatusInContext final : public StatusSubscriber {
 public:
  StatusInContext(GMainContext *context, F &&callable)
      : queue_(Queue::attach(context, std::move(callable))) {}
  storage_subscribe_callback_t callback() const noexcept override { return on_status<StatusInContext>; }
  void receive(const storage_info_t &record) noexcept { queue_->post(pass_value().of(record)); }
  void ended() noexcept override {
    queue_->end();
    delete this;
  }

 private:
  using Queue = ContextQueue<std::shared_ptr<const Info>, F>;
  std::shared_ptr<Queue> queue_;
};

// Removed-old subscribers are named by a key: the library leaves their
// event-bus subscriptions in place at its last stop, and events may still
// come for them after their Subscription ended. A running call holds a
// share of the subscriber, which ending one while a call runs in another
// thread waits for only when delivered in a context.
class RemovedOldReceiver {
 public:
  virtual ~RemovedOldReceiver() = default;
  virtual void receive(const RemovedOldEvent &event) noexcept = 0;
  virtual void end() noexcept {}
};

inline KeyedTable<std::shared_ptr<RemovedOldReceiver>> &removed_old_table() {
  static auto *table = new KeyedTable<std::shared_ptr<RemovedOldReceiver>>;
  return *table;
}

inline void on_removed_old(taloq_event_t *event, gpointer data) noexcept {
  RemovedOldEvent owned(event);  // the callback owns the event
  std::shared_ptr<RemovedOldReceiver> receiver = removed_old_table().find(as_key(data));
  if (receiver) receiver->receive(owned);
}

template <typename F>
class RemovedOldNow final : public RemovedOldReceiver {
 public:
  explicit RemovedOldNow(F &&callable) : callable_(std::move(callable)) {}
  // noexcept: an exception from the callable ends the process here.
  void receive(const RemovedOldEvent &event) noexcept override { callable_(event); }

 private:
  F callable_;
};

template <typename F>
class RemovedOldInContext final : public RemovedOldReceiver {
 public:
  RemovedOldInContext(GMainContext *context, F &&callable)
      : queue_(Queue::attach(context, std::move(callable))) {}
  void receive(const RemovedOldEvent &event) noexcept override { queue_->post(event); }
  void end() noexcept override { queue_->end(); }

 private:
  using Queue = ContextQueue<RemovedOldEvent, F>;
  std::shared_ptr<Queue> queue_;
};

// A Subscription's hold on a removed-old subscriber: its key.
class RemovedOldSubscriber final : public Subscriber {
 public:
  explicit RemovedOldSubscriber(std::shared_ptr<RemovedOldReceiver> receiver)
      : key_(removed_old_table().add(std::move(receiver))) {}
  std::uintptr_t key() const noexcept { return key_; }
  void ended() noexcept override {
    std::shared_ptr<RemovedOldReceiver> receiver = removed_old_table().take(key_);
    if (receiver) receiver->end();
    delete this;
  }

 private:
  std::uintptr_t key_;
};

}  // namespace detail
}  // namespace storage

#endif /* STORAGE_MANAGER_DETAIL_HPP */
