// SPDX-License-Identifier: LGPL-2.1-or-later
/**
 * @file storage_manager.hpp
 * @brief The C++17 interface of libstorage_manager: values, exceptions,
 * scoped subscriptions, and nothing to free.
 *
 * A header-only layer over lib_storage_manager.h, in namespace `storage`.
 * It adds no symbol to the library: everything here is inline and calls
 * the C interface. Its machinery (namespace `storage::detail`) is in
 * storage_manager_detail.hpp, which this header includes: not an interface
 * of its own.
 *
 * Conventions, stated once:
 *
 * - **Starting.** Keep a storage::Library alive around every other call.
 *   It starts the library on construction and stops it on destruction;
 *   starts are counted, so several Library objects (and C components that
 *   call init_lib_storage_manager()) may coexist.
 *
 * - **Values.** Records come back as storage::Info values and lists as
 *   `std::vector<storage::Info>`. A NULL string of a C record becomes "".
 *   Nothing is ever freed by the caller, for any kind of request.
 *
 * - **Errors.** Blocking calls throw storage::Error, which carries the
 *   GError's domain, code and message and, for an error the storage service
 *   sent, the D-Bus error name. Non-blocking calls hand their callable a
 *   storage::Result holding either the value or the storage::Error; they
 *   throw storage::Error only when the request cannot be made at all (the
 *   library is not started, or a string argument is not UTF-8 or holds a
 *   NUL byte), and then nothing is sent and the callable is destroyed
 *   uncalled. Strings must be UTF-8.
 *
 * - **Callables** are copied or moved into the layer and owned by it. The
 *   callable of a non-blocking request is called at most once and
 *   destroyed right after that call; a cancelled one is destroyed by the
 *   cancellation, uncalled; one dropped by the library's last stop is
 *   destroyed by the storage::Library destructor that made that stop (or,
 *   when the last stop came through the C interface, by the next
 *   storage::Library or request). A subscription's callable lives until its
 *   storage::Subscription ends, and until its running call returns.
 *
 * - **Exceptions never cross into C.** A callable must not throw: an
 *   exception that leaves one calls std::terminate(). The callable's caller
 *   is the event bus or a main loop, which has no one to hand the error to;
 *   going on would hide a broken program. Every entry point from C is
 *   `noexcept`, so the core dump still shows where the exception was
 *   thrown.
 *
 * - **Threads.**
 *   - Blocking calls run in the calling thread, from any thread at once.
 *   - The callable of a non-blocking request runs in the thread-default
 *     main context of the thread that made the request (as it was at the
 *     request), which must iterate it, with no library lock held. It may
 *     make new requests, blocking or not, and cancel cancellables.
 *   - A status subscription's callable runs, by default, in the event
 *     bus's dispatch thread, one at a time, with the library's event lock
 *     held. It may make requests and end subscriptions, its own included
 *     (by Subscription::reset() or by destroying the object); it must not
 *     subscribe or stop the library: a subscribe from there throws.
 *   - A removed-old subscription's callable runs, by default, in the event
 *     bus's dispatch thread with no library lock held and may call
 *     anything.
 *   - Either kind of subscription can deliver in a main context instead
 *     (storage::in_context()): its callable then runs there, in the order
 *     the events came, never after its Subscription ended, with no library
 *     lock held, and may call anything. A GUI program subscribes with its
 *     main loop's context and marshals nothing by hand.
 *   - One storage::Subscription or Result object must not be used from two
 *     threads at once; distinct objects may. A Cancellable may be cancelled
 *     from any thread.
 */
#ifndef STORAGE_MANAGER_HPP
#define STORAGE_MANAGER_HPP

#include <lib_storage_manager.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

/** The C++ interface of libstorage_manager. */
namespace storage {

/* ------------------------------------------------------------------------ */
/** @name Errors
 * @{ */

/**
 * A failure: the GError of the C interface, as a C++ exception.
 *
 * `what()` is the GError's message, unchanged (for an error of the storage
 * service, GIO's "GDBus.Error:NAME: text" form).
 */
class Error : public std::runtime_error {
 public:
  /** An error of this domain and code, with this message. */
  Error(GQuark domain, int code, const std::string &message, std::string remote_name = {})
      : std::runtime_error(message), domain_(domain), code_(code),
        remote_name_(std::move(remote_name)) {}

  /** The same error as `error`, which stays the caller's. */
  static Error from_gerror(const GError *error) {
    if (error == nullptr) {
      return Error(STORAGE_LIBRARY_ERROR, STORAGE_LIBRARY_ERROR_FAILED,
                   "The call failed without saying why");
    }
    std::string remote;
    if (g_dbus_error_is_remote_error(error)) {
      gchar *name = g_dbus_error_get_remote_error(error);
      if (name != nullptr) remote = name;
      g_free(name);
    }
    return Error(error->domain, error->code, error->message, std::move(remote));
  }

  /** The GError domain: #STORAGE_LIBRARY_ERROR for the library's own errors,
   * GIO's domains for bus errors, `TALOQ_ERROR` for the event bus's. */
  GQuark domain() const noexcept { return domain_; }
  /** The GError code within domain(). */
  int code() const noexcept { return code_; }
  /** The D-Bus error name that the storage service replied with, or "" when
   * the error did not come from the service. */
  const std::string &remote_name() const noexcept { return remote_name_; }
  /** TRUE for an error of this domain and code, as g_error_matches(). */
  bool matches(GQuark domain, int code) const noexcept {
    return domain_ == domain && code_ == code;
  }

 private:
  GQuark domain_;
  int code_;
  std::string remote_name_;
};

/** @} */

/* ------------------------------------------------------------------------ */
/** @name Values
 * @{ */

/**
 * One storage: the value of a `storage_info_t`.
 *
 * A NULL string of the C record becomes "", so a record whose string is
 * NULL and one whose string is empty give equal values. A boolean of the C
 * record is true for any non-zero value.
 */
struct Info {
  std::string disk_id;             /**< identifies the storage */
  std::string friendly_name;       /**< display name */
  std::string mount_point;         /**< where it is mounted */
  std::string status;              /**< the service's status text */
  int disk_type = 0;               /**< the service's code for the kind of storage */
  bool disruption = false;         /**< its operation is disrupted */
  bool available = false;          /**< it can be used */
  bool removed = false;            /**< it was removed */
  bool locked = false;             /**< it is locked */
  bool full = false;               /**< it has no space left */
  bool read_only = false;          /**< it can only be read */
  bool exiting = false;            /**< it is going away */
  bool storage_disk = false;       /**< it is a storage disk */
  bool recipient_disk = false;     /**< it is a recipient disk */
  bool read_write_failure = false; /**< a read or write on it failed */

  /** The value of a C record, which stays the caller's. */
  static Info from(const storage_info_t &record) {
    Info info;
    info.disk_id = text(record.disk_id);
    info.friendly_name = text(record.friendly_name);
    info.mount_point = text(record.mount_point);
    info.status = text(record.status);
    info.disk_type = record.disk_type;
    info.disruption = record.disruption != FALSE;
    info.available = record.available != FALSE;
    info.removed = record.removed != FALSE;
    info.locked = record.locked != FALSE;
    info.full = record.full != FALSE;
    info.read_only = record.read_only != FALSE;
    info.exiting = record.exiting != FALSE;
    info.storage_disk = record.storage_disk != FALSE;
    info.recipient_disk = record.recipient_disk != FALSE;
    info.read_write_failure = record.read_write_failure != FALSE;
    return info;
  }

  /** Field by field. */
  friend bool operator==(const Info &a, const Info &b) {
    return a.disk_id == b.disk_id && a.friendly_name == b.friendly_name &&
           a.mount_point == b.mount_point && a.status == b.status &&
           a.disk_type == b.disk_type && a.disruption == b.disruption &&
           a.available == b.available && a.removed == b.removed && a.locked == b.locked &&
           a.full == b.full && a.read_only == b.read_only && a.exiting == b.exiting &&
           a.storage_disk == b.storage_disk && a.recipient_disk == b.recipient_disk &&
           a.read_write_failure == b.read_write_failure;
  }
  /** Not operator==. */
  friend bool operator!=(const Info &a, const Info &b) { return !(a == b); }

 private:
  static std::string text(const gchar *s) { return s != nullptr ? std::string(s) : std::string(); }
};

/** The kinds of status change (the values of `storage_event_id_t`). */
enum class Event : int {
  any = STORAGE_EVENT_ANY,                               /**< every event */
  disruption = STORAGE_EVENT_DISRUPTION,                 /**< `disruption` changed */
  available = STORAGE_EVENT_AVAILABLE,                   /**< `available` changed */
  full = STORAGE_EVENT_FULL,                             /**< `full` changed */
  locked = STORAGE_EVENT_LOCKED,                         /**< `locked` changed */
  removed = STORAGE_EVENT_REMOVED,                       /**< `removed` changed */
  exiting = STORAGE_EVENT_EXITING,                       /**< `exiting` changed */
  read_only = STORAGE_EVENT_READ_ONLY,                   /**< `read_only` changed */
  read_write_failure = STORAGE_EVENT_READ_WRITE_FAILURE, /**< `read_write_failure` changed */
};

/** The two removed-old events (the values of
 * `storage_remove_old_event_id_t`). */
enum class RemoveOld : int {
  remove_old = STORAGE_REMOVE_OLD,       /**< "DiskRemoveOld" */
  remove_oldest = STORAGE_REMOVE_OLDEST, /**< "DiskRemoveOldest" */
};

/**
 * The outcome of a non-blocking request: its value, or the Error.
 * @tparam T the value's type (`void` for a release).
 */
template <typename T>
class Result {
 public:
  /** A success. */
  Result(T value) : outcome_(std::in_place_index<0>, std::move(value)) {}
  /** A failure. */
  Result(Error error) : outcome_(std::in_place_index<1>, std::move(error)) {}

  /** True for a success. */
  bool ok() const noexcept { return outcome_.index() == 0; }
  /** ok(). */
  explicit operator bool() const noexcept { return ok(); }

  /** The value; throws the Error on a failure. */
  const T &value() const & {
    if (!ok()) throw std::get<1>(outcome_);
    return std::get<0>(outcome_);
  }
  /** The value; throws the Error on a failure. */
  T &value() & {
    if (!ok()) throw std::get<1>(outcome_);
    return std::get<0>(outcome_);
  }
  /** The value, moved out; throws the Error on a failure. */
  T &&value() && {
    if (!ok()) throw std::get<1>(outcome_);
    return std::get<0>(std::move(outcome_));
  }
  /** The Error; throws std::logic_error on a success. */
  const Error &error() const {
    if (ok()) throw std::logic_error("storage::Result::error() of a success");
    return std::get<1>(outcome_);
  }

 private:
  std::variant<T, Error> outcome_;
};

/** The outcome of a request that has no value: success, or the Error. */
template <>
class Result<void> {
 public:
  /** A success. */
  Result() noexcept = default;
  /** A failure. */
  Result(Error error) : error_(std::move(error)) {}

  /** True for a success. */
  bool ok() const noexcept { return !error_.has_value(); }
  /** ok(). */
  explicit operator bool() const noexcept { return ok(); }
  /** Returns on a success; throws the Error on a failure. */
  void value() const {
    if (error_) throw *error_;
  }
  /** The Error; throws std::logic_error on a success. */
  const Error &error() const {
    if (ok()) throw std::logic_error("storage::Result::error() of a success");
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

/**
 * A removed-old event ("DiskRemoveOld" or "DiskRemoveOldest"), as the
 * event bus delivered it. Copies share the one event, which is freed with
 * the last of them: a copy may be kept after the callable returns, and read
 * from any thread.
 */
class RemovedOldEvent {
 public:
  /** Adopts `event`, which the event bus handed to a callback. */
  explicit RemovedOldEvent(taloq_event_t *event) : event_(event, event_free) {}

  /** Which of the two events this is, by its "EventName". */
  RemoveOld kind() const {
    const gchar *name = event_get_value(event_.get(), "EventName");
    return g_strcmp0(name, "DiskRemoveOldest") == 0 ? RemoveOld::remove_oldest
                                                     : RemoveOld::remove_old;
  }
  /** The text of a key's value (the decimal text of an integer value), or
   * nothing when the event has no such key. */
  std::optional<std::string> value(const std::string &key) const {
    const gchar *text = event_get_value(event_.get(), key.c_str());
    if (text == nullptr) return std::nullopt;
    return std::string(text);
  }
  /** A key's integer value (or decimal string value), or nothing. */
  std::optional<std::int32_t> int_value(const std::string &key) const {
    gint32 number = 0;
    if (!event_get_typed_value(event_.get(), key.c_str(), &number)) return std::nullopt;
    return number;
  }
  /** The event itself, for the event bus's own functions; valid while this
   * object or a copy lives. Never free it. */
  taloq_event_t *get() const noexcept { return event_.get(); }

 private:
  std::shared_ptr<taloq_event_t> event_;
};

/** @} */

}  // namespace storage

// The machinery of the calls below: argument checks, the tables that the C
// side names requests and subscriptions by, and the trampolines it calls.
#include <storage_manager_detail.hpp>

namespace storage {

/* ------------------------------------------------------------------------ */
/** @name Starting and stopping
 * @{ */

/**
 * One start of the library, for the object's lifetime: RAII over
 * init_lib_storage_manager() and uninit_lib_storage_manager().
 *
 * Not copyable and not movable. Thread-safe as the C functions are; must
 * not be made or destroyed in a status subscription's callable.
 */
class Library {
 public:
  /** Starts the library with an event-bus consumer of its own.
   * @throws Error (#STORAGE_LIBRARY_ERROR) when the first start fails; the
   *   cause is logged, and nothing stays started. */
  Library() { started(init_lib_storage_manager()); }

  /** Starts the library; a first start uses the application's consumer, as
   * init_lib_storage_manager_event_consumer().
   * @param consumer stays the application's, which keeps it alive until the
   *   library's last stop.
   * @throws Error as Library(), and for a NULL consumer. */
  explicit Library(taloq_consumer_t *consumer) {
    started(init_lib_storage_manager_event_consumer(consumer));
  }

  /** Undoes the start. If it was the last one, the callables of requests
   * still pending, which the stop dropped, are destroyed here, uncalled. */
  ~Library() {
    uninit_lib_storage_manager();
    if (!dbus_inited) storage_cxx_calls_drop_stale();
  }

  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;

 private:
  static void started(gboolean ok) {
    if (!ok) detail::throw_library_error("The library could not be started (the cause is logged)");
    // Calls of an earlier start, stopped through the C interface.
    storage_cxx_calls_drop_stale();
  }
};

/** @} */

/* ------------------------------------------------------------------------ */
/** @name Blocking requests
 * Each blocks the calling thread until the service replies (GIO's default
 * D-Bus timeout applies) and needs no main loop.
 * @throws Error the service's D-Bus error, GIO's error, or a
 *   #STORAGE_LIBRARY_ERROR (a reply of the wrong type, a string that is not
 *   UTF-8 or holds a NUL byte, a library that is not started).
 * @{ */

/** The storage with this disk id. */
inline Info get(const std::string &disk_id) {
  GError *error = nullptr;
  detail::RecordPtr record(storage_get(detail::checked("storage::get", disk_id), &error));
  if (!record) detail::throw_failure("storage::get", error);
  return Info::from(*record);
}

/** The storage bound to this share id. */
inline Info get_from_share(const std::string &share_id) {
  GError *error = nullptr;
  detail::RecordPtr record(
      storage_get_from_share(detail::checked("storage::get_from_share", share_id), &error));
  if (!record) detail::throw_failure("storage::get_from_share", error);
  return Info::from(*record);
}

/** Every storage, in the service's order; empty when there are none. */
inline std::vector<Info> get_all() {
  GError *error = nullptr;
  detail::ArrayPtr records(storage_get_all(&error));
  if (!records) detail::throw_failure("storage::get_all", error);
  return detail::take_values(std::move(records));
}

/** Releases a storage; returns once the service replied. */
inline void release(const std::string &disk_id, const std::string &app_id,
                    const std::string &user_id) {
  GError *error = nullptr;
  const char *call = "storage::release";
  if (!storage_release(detail::checked(call, disk_id), detail::checked(call, app_id),
                       detail::checked(call, user_id), &error)) {
    detail::throw_failure(call, error);
  }
}

/** @} */

/* ------------------------------------------------------------------------ */
/** @name Non-blocking requests
 * Each returns at once; its callable is later called exactly once with a
 * Result, in the thread-default main context of the calling thread, unless
 * the request is cancelled or the library's last stop drops it (the
 * callable is then destroyed uncalled). The callable is moved or copied
 * into the layer; it takes `storage::Result<T>` (by value or const
 * reference).
 * @throws Error (#STORAGE_LIBRARY_ERROR) when the request cannot be made:
 *   the library is not started, or a string is not UTF-8 or holds a NUL
 *   byte. Nothing is sent then, and the callable is destroyed uncalled.
 * @{ */

/**
 * A cancellation for setup and release requests: a GCancellable, shared
 * by the copies of this object.
 *
 * Cancelling forgets every request made with it that has not completed:
 * its callable is destroyed at once, in the cancelling thread, and never
 * called. A callable whose call has begun is not stopped. Cancelling from
 * inside a callable is allowed, its own request's included.
 */
class Cancellable {
 public:
  /** A new GCancellable. */
  Cancellable() : cancellable_(g_cancellable_new()) {}
  /** Shares the caller's GCancellable (not NULL), taking a reference of its
   * own: cancelling it with g_cancellable_cancel() works as cancel(). */
  explicit Cancellable(GCancellable *cancellable)
      : cancellable_(G_CANCELLABLE(g_object_ref(cancellable))) {}
  ~Cancellable() { g_object_unref(cancellable_); }
  /** Another handle of the same GCancellable. */
  Cancellable(const Cancellable &other) : cancellable_(G_CANCELLABLE(g_object_ref(other.cancellable_))) {}
  /** Shares `other`'s GCancellable. */
  Cancellable &operator=(const Cancellable &other) {
    GCancellable *old = std::exchange(cancellable_, G_CANCELLABLE(g_object_ref(other.cancellable_)));
    g_object_unref(old);
    return *this;
  }

  /** Cancels every request made with it that has not completed. */
  void cancel() const noexcept { g_cancellable_cancel(cancellable_); }
  /** Whether it was cancelled. */
  bool is_cancelled() const noexcept { return g_cancellable_is_cancelled(cancellable_) != FALSE; }
  /** The GCancellable; valid while this object lives. */
  GCancellable *get() const noexcept { return cancellable_; }

 private:
  GCancellable *cancellable_;
};

/** storage::get(), without blocking: the callable receives Result<Info>. */
template <typename F>
void get_async(const std::string &disk_id, F &&callable) {
  const char *c_disk_id = detail::checked_request("storage::get_async", disk_id);
  detail::request<Info>("storage::get_async", std::forward<F>(callable), nullptr,
                        [&](gpointer data) {
                          return storage_get_async(c_disk_id, storage_cxx_get_done, data);
                        });
}

/** storage::get_from_share(), without blocking: Result<Info>. */
template <typename F>
void get_from_share_async(const std::string &share_id, F &&callable) {
  const char *c_share_id = detail::checked_request("storage::get_from_share_async", share_id);
  detail::request<Info>("storage::get_from_share_async", std::forward<F>(callable), nullptr,
                        [&](gpointer data) {
                          return storage_get_from_share_async(c_share_id, storage_cxx_get_done,
                                                              data);
                        });
}

/** storage::get_all(), without blocking: Result<std::vector<Info>>. */
template <typename F>
void get_all_async(F &&callable) {
  detail::request<std::vector<Info>>(
      "storage::get_all_async", std::forward<F>(callable), nullptr,
      [](gpointer data) { return storage_get_all_async(storage_cxx_get_all_done, data); });
}

/** Sets a storage up for the caller as a user: Result<std::string>, the
 * service's answer. `cancellable`, when given, can cancel the request. */
template <typename F>
void setup_async(const std::string &disk_id, const std::string &app_id,
                 const std::string &user_id, F &&callable,
                 const std::optional<Cancellable> &cancellable = std::nullopt) {
  const char *call = "storage::setup_async";
  const char *d = detail::checked_request(call, disk_id), *a = detail::checked_request(call, app_id),
             *u = detail::checked_request(call, user_id);
  GCancellable *c = cancellable ? cancellable->get() : nullptr;
  detail::request<std::string>(call, std::forward<F>(callable), c, [&](gpointer data) {
    return storage_setup_async(d, a, u, storage_cxx_setup_done, c, data);
  });
}

/** As setup_async(), as a provider of the storage. */
template <typename F>
void setup_provider_async(const std::string &disk_id, const std::string &app_id,
                          const std::string &user_id, F &&callable,
                          const std::optional<Cancellable> &cancellable = std::nullopt) {
  const char *call = "storage::setup_provider_async";
  const char *d = detail::checked_request(call, disk_id), *a = detail::checked_request(call, app_id),
             *u = detail::checked_request(call, user_id);
  GCancellable *c = cancellable ? cancellable->get() : nullptr;
  detail::request<std::string>(call, std::forward<F>(callable), c, [&](gpointer data) {
    return storage_setup_provider_async(d, a, u, storage_cxx_setup_done, c, data);
  });
}

/** storage::release(), without blocking: Result<void>, a success for any
 * reply of the service. `cancellable`, when given, can cancel the
 * request. */
template <typename F>
void release_async(const std::string &disk_id, const std::string &app_id,
                   const std::string &user_id, F &&callable,
                   const std::optional<Cancellable> &cancellable = std::nullopt) {
  const char *call = "storage::release_async";
  const char *d = detail::checked_request(call, disk_id), *a = detail::checked_request(call, app_id),
             *u = detail::checked_request(call, user_id);
  GCancellable *c = cancellable ? cancellable->get() : nullptr;
  detail::request<void>(call, std::forward<F>(callable), c, [&](gpointer data) {
    return storage_release_async(d, a, u, storage_cxx_release_done, c, data);
  });
}

/** Reports a read/write failure of a storage to the service. There is no
 * callable: a failure to deliver the report is only logged. */
inline void notify_read_write_error(const std::string &disk_id) {
  const char *call = "storage::notify_read_write_error";
  const char *d = detail::checked_request(call, disk_id);
  detail::check_started(call);
  if (!storage_notify_read_write_error(d)) {
    detail::throw_library_error(std::string(call) + " was refused (the reason is logged)");
  }
}

/** @} */

/* ------------------------------------------------------------------------ */
/** @name Subscriptions
 * @{ */

/**
 * Where a subscription's callable runs: in the event bus's dispatch thread
 * (the default, a default-constructed Delivery), or in a main context
 * (in_context()). Holds a reference to the context.
 */
class Delivery {
 public:
  /** In the event bus's dispatch thread, as each event is handled. */
  Delivery() noexcept = default;
  ~Delivery() {
    if (context_ != nullptr) g_main_context_unref(context_);
  }
  /** The same delivery; shares the context. */
  Delivery(const Delivery &other) noexcept
      : context_(other.context_ != nullptr ? g_main_context_ref(other.context_) : nullptr) {}
  /** Takes `other`'s place. */
  Delivery &operator=(Delivery other) noexcept {
    std::swap(context_, other.context_);
    return *this;
  }

  /** The main context, or NULL for the dispatch thread. Valid while this
   * object lives. */
  GMainContext *context() const noexcept { return context_; }

 private:
  friend Delivery in_context(GMainContext *context);
  explicit Delivery(GMainContext *context) noexcept : context_(g_main_context_ref(context)) {}

  GMainContext *context_ = nullptr;
};

/**
 * Delivery in `context` (NULL: the global default main context), for
 * programs whose state lives in a main loop, a GUI's for one.
 *
 * The subscription's callable then runs in that context, which some thread
 * must iterate, with no library lock held: it may call anything, subscribe
 * and stop the library included. Its calls come in the order the events
 * came. Once the Subscription ended, the callable is never called again,
 * even for events already on their way: ending it from another thread
 * waits for a call running in the context, so it must not be done while
 * holding what that call waits for (from a status callable run in the
 * dispatch thread, which holds the library's event lock, only when the
 * context's callable makes no subscription and ends none); ending it from
 * inside its own call is allowed. The subscription keeps the context alive
 * until it ends.
 */
inline Delivery in_context(GMainContext *context) {
  return Delivery(context != nullptr ? context : g_main_context_default());
}

class Subscription;
template <typename F>
Subscription subscribe(const std::string &disk_id, Event kind, F &&callable,
                       const Delivery &delivery = Delivery());
template <typename F>
Subscription subscribe_share(const std::string &share_id, Event kind, F &&callable,
                             const Delivery &delivery = Delivery());
template <typename F>
Subscription subscribe_removed_old(RemoveOld kind, F &&callable, const Delivery &delivery = Delivery());

/**
 * A status or removed-old subscription, ended when the object is
 * destroyed or reset(). Move-only.
 *
 * Ending it from inside its own callable is allowed: the callable is not
 * called again, and is destroyed once that call returns. A Subscription
 * that outlives the library's last stop only destroys its callable when it
 * ends (the stop already removed a status subscription; it leaves a
 * removed-old one on an application's consumer, which then finds no
 * callable).
 */
class Subscription {
 public:
  /** Holds no subscription. */
  Subscription() noexcept = default;
  /** Ends the subscription, as reset(). */
  ~Subscription() { reset(); }

  /** Takes `other`'s subscription; `other` then holds none. */
  Subscription(Subscription &&other) noexcept
      : removed_old_(other.removed_old_), id_(std::exchange(other.id_, 0)),
        subscriber_(std::move(other.subscriber_)), generation_(std::move(other.generation_)) {}
  /** Ends this subscription, then takes `other`'s. */
  Subscription &operator=(Subscription &&other) noexcept {
    if (this != &other) {
      reset();
      removed_old_ = other.removed_old_;
      id_ = std::exchange(other.id_, 0);
      subscriber_ = std::move(other.subscriber_);
      generation_ = std::move(other.generation_);
    }
    return *this;
  }
  Subscription(const Subscription &) = delete;
  Subscription &operator=(const Subscription &) = delete;

  /** Ends the subscription; does nothing if it holds none. When the event
   * bus cannot remove it, the error is logged by the library and the
   * callable is destroyed all the same. */
  void reset() noexcept {
    if (!subscriber_) return;
    const guint id = std::exchange(id_, 0);
    // A stop since the subscription: its id may name someone else's now.
    if (generation_ && generation_->current()) {
      if (removed_old_) {
        storage_unsubscribe_to_removed_old(id, nullptr);
      } else {
        storage_unsubscribe(id, nullptr);
      }
    }
    generation_.reset();
    subscriber_.reset();  // the callable goes with its running call
  }

  /** True while it holds a subscription. */
  explicit operator bool() const noexcept { return static_cast<bool>(subscriber_); }
  /** The event bus's subscription id; 0 when it holds none. */
  guint id() const noexcept { return id_; }

 private:
  template <typename F>
  friend Subscription subscribe(const std::string &, Event, F &&, const Delivery &);
  template <typename F>
  friend Subscription subscribe_share(const std::string &, Event, F &&, const Delivery &);
  template <typename F>
  friend Subscription subscribe_removed_old(RemoveOld, F &&, const Delivery &);

  template <typename F>
  static detail::StatusSubscriber *status_subscriber(F &&callable, const Delivery &delivery) {
    using Callable = std::decay_t<F>;
    static_assert(std::is_invocable_v<Callable &, const Info &>,
                  "the callable must accept a const storage::Info &");
    if (delivery.context() != nullptr) {
      return new detail::StatusInContext<Callable>(delivery.context(), Callable(std::forward<F>(callable)));
    }
    return new detail::StatusNow<Callable>(Callable(std::forward<F>(callable)));
  }

  template <typename F>
  static detail::RemovedOldSubscriber *removed_old_subscriber(F &&callable, const Delivery &delivery) {
    using Callable = std::decay_t<F>;
    static_assert(std::is_invocable_v<Callable &, const RemovedOldEvent &>,
                  "the callable must accept a const storage::RemovedOldEvent &");
    std::unique_ptr<detail::RemovedOldReceiver> receiver;
    if (delivery.context() != nullptr) {
      receiver = std::make_unique<detail::RemovedOldInContext<Callable>>(
          delivery.context(), Callable(std::forward<F>(callable)));
    } else {
      receiver = std::make_unique<detail::RemovedOldNow<Callable>>(Callable(std::forward<F>(callable)));
    }
    try {
      // The allocation comes before the argument is taken: should it throw,
      // the receiver is still here.
      return new detail::RemovedOldSubscriber(std::move(receiver));
    } catch (...) {
      receiver->end();  // a context's source holds its queue until then
      throw;
    }
  }

  // `subscribe` makes the C subscription with the user data it is given.
  template <typename Subscribe>
  static Subscription make(bool removed_old, detail::SubscriberPtr subscriber, gpointer data,
                           Subscribe &&subscribe) {
    Subscription subscription;
    subscription.generation_ = std::make_unique<detail::Generation>();  // before: it may throw
    GError *error = nullptr;
    const guint id = subscribe(data, &error);
    if (id == 0) {
      subscriber.reset();
      detail::throw_gerror(error);
    }
    subscription.removed_old_ = removed_old;
    subscription.id_ = id;
    subscription.subscriber_ = std::move(subscriber);
    return subscription;
  }

  bool removed_old_ = false;
  guint id_ = 0;
  detail::SubscriberPtr subscriber_;
  std::unique_ptr<detail::Generation> generation_;
};

/**
 * Subscribes to one kind of change of the storage with this disk id ("" for
 * every storage). The callable takes `const storage::Info &`, the storage's
 * new state; a copy of it may be kept. It runs where `delivery` says: by
 * default in the event bus's dispatch thread, with the library's event
 * lock held (see the threads convention); with in_context(), in a main
 * context.
 * @throws Error the library's or the event bus's (also when called from a
 *   status subscription's callable run in the dispatch thread).
 */
template <typename F>
Subscription subscribe(const std::string &disk_id, Event kind, F &&callable,
                       const Delivery &delivery) {
  const char *id = detail::checked("storage::subscribe", disk_id);
  const storage_event_id_t c_kind = detail::checked("storage::subscribe", kind);
  detail::StatusSubscriber *subscriber = Subscription::status_subscriber(std::forward<F>(callable), delivery);
  return Subscription::make(false, detail::SubscriberPtr(subscriber), subscriber,
                            [&](gpointer data, GError **error) {
                              return storage_subscribe(id, c_kind, subscriber->callback(), data, error);
                            });
}

/** As subscribe(), for the storage bound to this share id. */
template <typename F>
Subscription subscribe_share(const std::string &share_id, Event kind, F &&callable,
                             const Delivery &delivery) {
  const char *id = detail::checked("storage::subscribe_share", share_id);
  const storage_event_id_t c_kind = detail::checked("storage::subscribe_share", kind);
  detail::StatusSubscriber *subscriber = Subscription::status_subscriber(std::forward<F>(callable), delivery);
  return Subscription::make(false, detail::SubscriberPtr(subscriber), subscriber,
                            [&](gpointer data, GError **error) {
                              return storage_subscribe_share_id(id, c_kind, subscriber->callback(), data,
                                                                error);
                            });
}

/**
 * Subscribes to "DiskRemoveOld" or "DiskRemoveOldest". The callable takes
 * `const storage::RemovedOldEvent &`; a copy of it may be kept. It runs
 * where `delivery` says: by default in the event bus's dispatch thread,
 * with no library lock held; with in_context(), in a main context.
 * @throws Error the library's.
 */
template <typename F>
Subscription subscribe_removed_old(RemoveOld kind, F &&callable, const Delivery &delivery) {
  const storage_remove_old_event_id_t c_kind = detail::checked("storage::subscribe_removed_old", kind);
  detail::RemovedOldSubscriber *subscriber =
      Subscription::removed_old_subscriber(std::forward<F>(callable), delivery);
  return Subscription::make(true, detail::SubscriberPtr(subscriber), detail::as_data(subscriber->key()),
                            [&](gpointer data, GError **error) {
                              return storage_subscribe_to_removed_old(c_kind, storage_cxx_removed_old_event,
                                                                      data, error);
                            });
}

/** @} */

}  // namespace storage

#endif /* STORAGE_MANAGER_HPP */
