// SPDX-License-Identifier: LGPL-2.1-or-later
// The library's locks, and its one way of taking them.
//
// Every lock is an object that carries its rank, and a thread takes locks
// in rising rank only: the one total order of sm::Rank, which is also the
// one place that says what each lock guards (docs/architecture.md, "Locks",
// repeats it as a table, and scripts/check-docs.sh checks that the two
// agree). Two checks hold the code to it:
// - clang's thread-safety analysis (`make analyze`): each lock is declared
//   ACQUIRED_AFTER the one ranked below it, guarded fields say GUARDED_BY
//   and functions whose caller holds a lock say REQUIRES, so a take out of
//   order or an access without the lock fails the build;
// - at run time, in every build but Release (the CMake option
//   SM_LOCK_CHECKS, which defines SM_CHECK_LOCK_ORDER): each thread keeps
//   the locks it holds, a take out of order aborts naming both locks, and
//   sm::assert_held() aborts when the lock is not held. A recursive lock
//   may be taken again while it is the last one taken.
//
// GLib's GMutex and GRecMutex are futex-based, which ThreadSanitizer cannot
// see; in TSan builds (SM_TSAN) every lock and unlock is announced, so the
// race detector checks the library's lock discipline too.
#pragma once

#include <glib.h>

#include <cstdio>
#include <cstdlib>

#include "lib_storage_manager.h"
#include "sm_thread_annotations.hh"

#if defined(SM_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace sm {

// The total order, lowest first, and what each lock guards.
enum class Rank : int {
  kStart = 1,     // start_lock: the first start and the last stop, for their whole work
  kDispatch,      // dispatch_lock: a status dispatch pass and its number, the last stop's teardown, the event side's existence
  kEvent,         // event_mutex: all event-side state (EventState, its subscriber records, the consumer)
  kRegistry,      // registry_lock: the bus side's generation, the existence of dbus_mutex, the registry and the connection
  kDbus,          // dbus_mutex: the pending-call registry and the call id counter
  kWindow,        // window_lock: the window: every line, clock and call's state
  kNetworkShare,  // network-share lock: nothing the library reads
  kCxxTable,      // C++ table lock: a table of the C++ interface (its pending requests, its removed-old subscribers): its entries and next key
  kTestLow,       // two ranks for the tests of the check itself
  kTestHigh,
};

inline const char *rank_name(Rank rank) noexcept {
  switch (rank) {
    case Rank::kStart: return "start_lock";
    case Rank::kDispatch: return "dispatch_lock";
    case Rank::kEvent: return "event_mutex";
    case Rank::kRegistry: return "registry_lock";
    case Rank::kDbus: return "dbus_mutex";
    case Rank::kWindow: return "window_lock";
    case Rank::kNetworkShare: return "network-share lock";
    case Rank::kCxxTable: return "C++ table lock";
    case Rank::kTestLow: return "test low lock";
    case Rank::kTestHigh: return "test high lock";
  }
  return "unknown lock";
}

#if defined(SM_CHECK_LOCK_ORDER)
namespace lock_order {

// A lock is known by the address of its ranked object.
struct Held {
  const void *lock;
  Rank rank;
};
inline constexpr int kMaxHeld = 16;
inline thread_local Held held[kMaxHeld];
inline thread_local int depth = 0;

[[noreturn]] inline void fail(const char *what, Rank taking, Rank holding) noexcept {
  std::fprintf(stderr, "lib_storage_manager: lock order violated: %s %s while holding %s\n",
               what, rank_name(taking), rank_name(holding));
  std::abort();
}

[[noreturn]] inline void fail_not_held(const char *what, Rank rank) noexcept {
  std::fprintf(stderr, "lib_storage_manager: lock not held: %s %s\n", what, rank_name(rank));
  std::abort();
}

inline void will_take(const void *lock, Rank rank, bool recursive) noexcept {
  if (depth > 0) {
    const Held &last = held[depth - 1];
    const bool reentry = recursive && last.lock == lock;
    if (!reentry && static_cast<int>(rank) <= static_cast<int>(last.rank)) {
      fail("taking", rank, last.rank);
    }
  }
  if (depth == kMaxHeld) fail("too many locks held, taking", rank, held[depth - 1].rank);
  held[depth++] = Held{lock, rank};
}

inline bool holds(const void *lock) noexcept {
  for (int i = depth - 1; i >= 0; --i) {
    if (held[i].lock == lock) return true;
  }
  return false;
}

inline void released(const void *lock, Rank rank) noexcept {
  for (int i = depth - 1; i >= 0; --i) {
    if (held[i].lock != lock) continue;
    for (int j = i; j + 1 < depth; ++j) held[j] = held[j + 1];
    --depth;
    return;
  }
  fail_not_held("releasing", rank);
}

}  // namespace lock_order
#endif

#if defined(SM_TSAN)
// A recursive mutex is announced as write-reentrant, so nested locks by
// the owning thread are not reported as double locks.
constexpr unsigned kRecursive = __tsan_mutex_write_reentrant;
#endif

// What taking and releasing each kind of GLib lock is, with the checks and
// announcements; `ranked` is the object that carries the lock's rank.
inline void take(GMutex *mutex, const void *ranked, Rank rank) noexcept {
#if defined(SM_CHECK_LOCK_ORDER)
  lock_order::will_take(ranked, rank, false);
#else
  (void)ranked;
  (void)rank;
#endif
#if defined(SM_TSAN)
  __tsan_mutex_pre_lock(mutex, 0);
  g_mutex_lock(mutex);
  __tsan_mutex_post_lock(mutex, 0, 0);
#else
  g_mutex_lock(mutex);
#endif
}

inline void release(GMutex *mutex, const void *ranked, Rank rank) noexcept {
#if defined(SM_TSAN)
  __tsan_mutex_pre_unlock(mutex, 0);
  g_mutex_unlock(mutex);
  __tsan_mutex_post_unlock(mutex, 0);
#else
  g_mutex_unlock(mutex);
#endif
#if defined(SM_CHECK_LOCK_ORDER)
  lock_order::released(ranked, rank);
#else
  (void)ranked;
  (void)rank;
#endif
}

inline void take(GRecMutex *mutex, const void *ranked, Rank rank) noexcept {
#if defined(SM_CHECK_LOCK_ORDER)
  lock_order::will_take(ranked, rank, true);
#else
  (void)ranked;
  (void)rank;
#endif
#if defined(SM_TSAN)
  __tsan_mutex_pre_lock(mutex, kRecursive);
  g_rec_mutex_lock(mutex);
  __tsan_mutex_post_lock(mutex, kRecursive, 0);
#else
  g_rec_mutex_lock(mutex);
#endif
}

inline void release(GRecMutex *mutex, const void *ranked, Rank rank) noexcept {
#if defined(SM_TSAN)
  __tsan_mutex_pre_unlock(mutex, kRecursive);
  g_rec_mutex_unlock(mutex);
  __tsan_mutex_post_unlock(mutex, kRecursive);
#else
  g_rec_mutex_unlock(mutex);
#endif
#if defined(SM_CHECK_LOCK_ORDER)
  lock_order::released(ranked, rank);
#else
  (void)ranked;
  (void)rank;
#endif
}

// Heap locks: allocated with g_malloc and initialised, and cleared and
// freed (TSan is told the lock is gone before its memory is reused).
inline void init_lock(GMutex *mutex) noexcept { g_mutex_init(mutex); }
inline void init_lock(GRecMutex *mutex) noexcept { g_rec_mutex_init(mutex); }
inline void clear_lock(GMutex *mutex) noexcept { g_mutex_clear(mutex); }
inline void clear_lock(GRecMutex *mutex) noexcept { g_rec_mutex_clear(mutex); }

// A static lock with its rank. Valid before the first start and after the
// last stop: a static GMutex needs no initialisation.
class CAPABILITY("mutex") Mutex {
 public:
  constexpr explicit Mutex(Rank rank) noexcept : rank_(rank) {}
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;

  void lock() noexcept ACQUIRE() { take(&mutex_, this, rank_); }
  void unlock() noexcept RELEASE() { release(&mutex_, this, rank_); }
  Rank rank() const noexcept { return rank_; }

 private:
  GMutex mutex_{};
  const Rank rank_;
};

// A lock on the heap that the library exports as a pointer (`event_mutex`,
// `dbus_mutex`), with its rank: it exists from create() to destroy(), which
// set and clear the exported pointer.
template <typename GLock>
class CAPABILITY("mutex") Handle {
 public:
  constexpr Handle(GLock **where, Rank rank) noexcept : where_(where), rank_(rank) {}
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;

  void lock() noexcept ACQUIRE() { take(*where_, this, rank_); }
  void unlock() noexcept RELEASE() { release(*where_, this, rank_); }
  Rank rank() const noexcept { return rank_; }

  void create() noexcept {
    auto *lock = static_cast<GLock *>(g_malloc(sizeof(GLock)));
    init_lock(lock);
    *where_ = lock;
  }

  void destroy() noexcept {
    GLock *lock = *where_;
    *where_ = nullptr;
#if defined(SM_TSAN)
    __tsan_mutex_destroy(lock, 0);
#endif
    clear_lock(lock);
    g_free(lock);
  }

 private:
  GLock **const where_;
  const Rank rank_;
};

// Holds a lock for a scope.
template <typename Lock>
class SCOPED_CAPABILITY Locked {
 public:
  explicit Locked(Lock &lock) noexcept ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~Locked() RELEASE() { lock_.unlock(); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

 private:
  Lock &lock_;
};

// Aborts unless this thread holds `lock`, where the checks are built in;
// tells the analysis that it is held from here on.
template <typename Lock>
inline void assert_held(const Lock &lock) noexcept ASSERT_CAPABILITY(lock) {
#if defined(SM_CHECK_LOCK_ORDER)
  if (!lock_order::holds(&lock)) lock_order::fail_not_held("expected to hold", lock.rank());
#else
  (void)lock;
#endif
}

// The network-share module's lock, which no other module sees.
extern GMutex *ns_mutex;

// The library's locks, in the order of their ranks.
inline Mutex start_lock{Rank::kStart};
inline Mutex dispatch_lock ACQUIRED_AFTER(start_lock){Rank::kDispatch};
inline Handle<GMutex> event_lock ACQUIRED_AFTER(dispatch_lock){&event_mutex, Rank::kEvent};
inline Mutex registry_lock ACQUIRED_AFTER(event_lock){Rank::kRegistry};
inline Handle<GRecMutex> dbus_lock ACQUIRED_AFTER(registry_lock){&dbus_mutex, Rank::kDbus};
inline Mutex window_lock ACQUIRED_AFTER(dbus_lock){Rank::kWindow};
inline Handle<GMutex> ns_lock ACQUIRED_AFTER(window_lock){&ns_mutex, Rank::kNetworkShare};

}  // namespace sm

// The exported state that a lock guards, declared again with its lock, so
// that the analysis of every file of the library that reads it sees it.
extern "C" {
extern GHashTable *dbus_async_callback_info GUARDED_BY(sm::dbus_lock);
extern guint dbus_async_callback_id GUARDED_BY(sm::dbus_lock);
extern taloq_consumer_t *event_consumer GUARDED_BY(sm::event_lock);
}  // extern "C"

namespace sm {

// Data handed to another thread through GLib (a source attached to a
// context, a cancellable's handler): GLib's own locks order the handover,
// but TSan cannot see them, so the sender announces the release and the
// receiver the acquire.
inline void handing_over(const void *data) noexcept {
#if defined(SM_TSAN)
  __tsan_release(const_cast<void *>(data));
#else
  (void)data;
#endif
}

inline void taking_over(const void *data) noexcept {
#if defined(SM_TSAN)
  __tsan_acquire(const_cast<void *>(data));
#else
  (void)data;
#endif
}

}  // namespace sm
