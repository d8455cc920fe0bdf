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
#include <utility>
#include <vector>


/* ---- the library's side --------------------------------------------------------- */

// The library keeps the C++ layer's process-wide state (lib_storage_manager_cxx.cc).
// These names are this header's, not an interface: they change with it.
/** @cond INTERNAL */
extern "C" {

// How the library runs, ends and destroys an object that the C++ layer
// filed: `run` with a request's outcome or a removed-old event (which it
// then owns); `end` (may be NULL) when a subscriber is ended; `destroy`
// once nothing runs it any more.
typedef struct storage_cxx_ops {
  void (*run)(gpointer object, gpointer argument);
  void (*end)(gpointer object);
  void (*destroy)(gpointer object);
} storage_cxx_ops_t;

// What a request's completion brought: by kind, the record, the records,
// the text; the error is borrowed.
typedef struct storage_cxx_outcome {
  gboolean success;
  storage_info_t *info;
  storage_info_t **infos;
  const gchar *text;
  GError *error;
} storage_cxx_outcome_t;

// Files a pending request of the current start, with its cancellation;
// the key is the C request's user data. A call of an earlier start, left
// by its stop, is destroyed.
STORAGE_MANAGER_EXPORT guintptr storage_cxx_call_add(gpointer call, const storage_cxx_ops_t *ops,
                                                     GCancellable *cancellable,
                                                     gconstpointer owner) STORAGE_MANAGER_NOEXCEPT;
// Takes a refused request out and destroys it.
STORAGE_MANAGER_EXPORT void storage_cxx_call_withdraw(guintptr key) STORAGE_MANAGER_NOEXCEPT;
// Destroys, uncalled, every pending request of a start that has ended.
STORAGE_MANAGER_EXPORT void storage_cxx_calls_drop_stale(void) STORAGE_MANAGER_NOEXCEPT;
// The C completions to make requests with.
STORAGE_MANAGER_EXPORT void storage_cxx_get_done(gboolean success, storage_info_t *info, gpointer data,
                                                 GError *error) STORAGE_MANAGER_NOEXCEPT;
STORAGE_MANAGER_EXPORT void storage_cxx_get_all_done(gboolean success, storage_info_t **infos, gpointer data,
                                                     GError *error) STORAGE_MANAGER_NOEXCEPT;
STORAGE_MANAGER_EXPORT void storage_cxx_setup_done(gboolean success, const gchar *text, gpointer data,
                                                   GError *error) STORAGE_MANAGER_NOEXCEPT;
STORAGE_MANAGER_EXPORT void storage_cxx_release_done(gboolean success, gpointer data,
                                                     GError *error) STORAGE_MANAGER_NOEXCEPT;

// Files a removed-old receiver; the key is the event-bus subscription's
// user data.
STORAGE_MANAGER_EXPORT guintptr storage_cxx_removed_old_add(gpointer receiver, const storage_cxx_ops_t *ops,
                                                            gconstpointer owner) STORAGE_MANAGER_NOEXCEPT;
// Takes the receiver out and ends it; it is destroyed once no call of it runs.
STORAGE_MANAGER_EXPORT void storage_cxx_removed_old_end(guintptr key) STORAGE_MANAGER_NOEXCEPT;
// The event-bus callback to subscribe with.
STORAGE_MANAGER_EXPORT void storage_cxx_removed_old_event(taloq_event_t *event,
                                                          gpointer data) STORAGE_MANAGER_NOEXCEPT;

// Ends and destroys what `owner` filed: called when a shared object that
// included this header goes.
STORAGE_MANAGER_EXPORT void storage_cxx_owner_gone(gconstpointer owner) STORAGE_MANAGER_NOEXCEPT;

}  // extern "C"
/** @endcond */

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

/* ---- what the library keeps for the C++ layer -------------------------------- */

// The C++ layer's pending requests and removed-old subscribers are filed in
// the C library, once per process, whichever shared object included this
// header; its callbacks find them there by key. Each entry names the
// shared object that filed it, whose code runs it: the owner below.

// One shared object's entries, ended when it is unloaded (or at exit), so
// that nothing filed by it is left to run. Hidden, so that each shared
// object has its own, whatever visibility it is built with.
class OwnEntries {
 public:
  OwnEntries() = default;
  ~OwnEntries() { storage_cxx_owner_gone(this); }
  OwnEntries(const OwnEntries &) = delete;
  OwnEntries &operator=(const OwnEntries &) = delete;
};

__attribute__((visibility("hidden"))) inline const void *own_entries() noexcept {
  static OwnEntries owner;
  return &owner;
}

inline gpointer as_data(guintptr key) noexcept { return reinterpret_cast<gpointer>(key); }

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

// What a request's callable is handed, from the C completion.
template <typename T>
Result<T> result_of(const storage_cxx_outcome_t &outcome);

template <>
inline Result<Info> result_of<Info>(const storage_cxx_outcome_t &outcome) {
  if (outcome.success && outcome.info != nullptr) return Info::from(*outcome.info);
  return Error::from_gerror(outcome.error);
}

template <>
inline Result<std::vector<Info>> result_of<std::vector<Info>>(const storage_cxx_outcome_t &outcome) {
  if (outcome.success && outcome.infos != nullptr) return values_of(outcome.infos);
  return Error::from_gerror(outcome.error);
}

template <>
inline Result<std::string> result_of<std::string>(const storage_cxx_outcome_t &outcome) {
  if (outcome.success && outcome.text != nullptr) return std::string(outcome.text);
  return Error::from_gerror(outcome.error);
}

template <>
inline Result<void> result_of<void>(const storage_cxx_outcome_t &outcome) {
  if (outcome.success) return Result<void>();
  return Error::from_gerror(outcome.error);
}

// One non-blocking request in flight, filed in the library. A completion,
// a cancellation, the sweep after a stop and its shared object's unloading
// each take it out, so exactly one of them ends it; only a completion
// calls the callable.
template <typename T, typename F>
class PendingCallable final {
 public:
  explicit PendingCallable(F &&callable) : callable_(std::move(callable)) {}

 private:
  // noexcept: an exception from the callable ends the process here.
  static void run(gpointer self, gpointer outcome) noexcept {
    auto *call = static_cast<PendingCallable *>(self);
    call->callable_(result_of<T>(*static_cast<const storage_cxx_outcome_t *>(outcome)));
  }
  static void destroy(gpointer self) noexcept { delete static_cast<PendingCallable *>(self); }

  F callable_;

 public:
  static constexpr storage_cxx_ops_t ops = {run, nullptr, destroy};
};

// Makes a non-blocking request: files the callable with its cancellation,
// then lets `issue` call the C function with the key as user data. Not
// inlined: inlined into a caller's default std::optional<Cancellable>, GCC
// 12 takes its empty state for an uninitialized one (-Wmaybe-uninitialized
// in optimized sanitizer builds).
template <typename T, typename F, typename Issue>
G_GNUC_NO_INLINE void request(const char *call, F &&callable, GCancellable *cancellable, Issue &&issue) {
  using Callable = std::decay_t<F>;
  using Pending = PendingCallable<T, Callable>;
  static_assert(std::is_invocable_v<Callable &, Result<T>>,
                "the callable must accept a storage::Result of the request's value");
  check_started(call);
  auto pending = std::make_unique<Pending>(Callable(std::forward<F>(callable)));
  const guintptr key = storage_cxx_call_add(pending.release(), &Pending::ops, cancellable, own_entries());
  if (!issue(as_data(key))) {
    storage_cxx_call_withdraw(key);
    throw_library_error(std::string(call) + " was refused (the reason is logged)");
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

// Removed-old subscribers are filed in the library by key: it leaves their
// event-bus subscriptions in place at its last stop, and events may still
// come for them after their Subscription ended. A running call holds a
// share of the entry, which ending one while a call runs in another thread
// waits for only when delivered in a context.
class RemovedOldReceiver {
 public:
  virtual ~RemovedOldReceiver() = default;
  virtual void receive(const RemovedOldEvent &event) noexcept = 0;
  virtual void end() noexcept {}

 private:
  // The event is handed over: the receiver owns it.
  static void run(gpointer self, gpointer event) noexcept {
    const RemovedOldEvent owned(static_cast<taloq_event_t *>(event));
    static_cast<RemovedOldReceiver *>(self)->receive(owned);
  }
  static void end_of(gpointer self) noexcept { static_cast<RemovedOldReceiver *>(self)->end(); }
  static void destroy(gpointer self) noexcept { delete static_cast<RemovedOldReceiver *>(self); }

 public:
  static constexpr storage_cxx_ops_t ops = {run, end_of, destroy};
};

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

// A Subscription's hold on a removed-old subscriber: its key. The library
// owns the receiver from here on.
class RemovedOldSubscriber final : public Subscriber {
 public:
  explicit RemovedOldSubscriber(std::unique_ptr<RemovedOldReceiver> receiver) noexcept
      : key_(storage_cxx_removed_old_add(receiver.release(), &RemovedOldReceiver::ops, own_entries())) {}
  guintptr key() const noexcept { return key_; }
  void ended() noexcept override {
    storage_cxx_removed_old_end(key_);
    delete this;
  }

 private:
  guintptr key_;
};

}  // namespace detail
}  // namespace storage

#endif /* STORAGE_MANAGER_DETAIL_HPP */
