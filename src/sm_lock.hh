// SPDX-License-Identifier: LGPL-2.1-or-later
// The library's one way of taking its own locks.
//
// Every lock has a rank, and a thread takes locks in increasing rank only:
// the one total order of docs/architecture.md ("Locks"). Debug builds
// check it at every lock taken: each thread keeps the ranks it holds, and
// an out-of-order take aborts naming both locks, so every test run checks
// the order. A recursive lock may be taken again while it is the last one
// taken.
//
// GLib's GMutex and GRecMutex are futex-based, which ThreadSanitizer cannot
// see; in TSan builds (SM_TSAN) these wrappers announce every lock and
// unlock so the race detector checks the library's lock discipline too.
#pragma once

#include <glib.h>

#include <cstdio>
#include <cstdlib>

#if defined(SM_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

#if !defined(NDEBUG)
#define SM_CHECK_LOCK_ORDER 1
#endif

// Names the lock that guards a field, as the field's documentation; the
// lock's own comment says who may read the field without it.
#define GUARDED_BY(lock)

namespace sm {

// The total order, lowest first.
enum class Rank : int {
  kStart = 1,     // start_lock: every start and stop
  kDispatch,      // dispatch_lock: a status dispatch pass against the last stop
  kEvent,         // event_mutex: the event-side state
  kRegistry,      // registry_lock: the bus side's generation and registry
  kDbus,          // dbus_mutex: the pending-call registry
  kWindow,        // window_lock: the window of calls in flight
  kNetworkShare,  // the network-share lock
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
    case Rank::kTestLow: return "test low lock";
    case Rank::kTestHigh: return "test high lock";
  }
  return "unknown lock";
}

#if defined(SM_CHECK_LOCK_ORDER)
namespace lock_order {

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

inline void released(const void *lock) noexcept {
  for (int i = depth - 1; i >= 0; --i) {
    if (held[i].lock != lock) continue;
    for (int j = i; j + 1 < depth; ++j) held[j] = held[j + 1];
    --depth;
    return;
  }
}

}  // namespace lock_order
#endif

#if defined(SM_TSAN)
// A recursive mutex is announced as write-reentrant, so nested locks by
// the owning thread are not reported as double locks.
constexpr unsigned kRecursive = __tsan_mutex_write_reentrant;
#endif

inline void lock(GMutex *mutex, Rank rank) noexcept {
#if defined(SM_CHECK_LOCK_ORDER)
  lock_order::will_take(mutex, rank, false);
#else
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

inline void unlock(GMutex *mutex) noexcept {
#if defined(SM_TSAN)
  __tsan_mutex_pre_unlock(mutex, 0);
  g_mutex_unlock(mutex);
  __tsan_mutex_post_unlock(mutex, 0);
#else
  g_mutex_unlock(mutex);
#endif
#if defined(SM_CHECK_LOCK_ORDER)
  lock_order::released(mutex);
#endif
}

inline void lock(GRecMutex *mutex, Rank rank) noexcept {
#if defined(SM_CHECK_LOCK_ORDER)
  lock_order::will_take(mutex, rank, true);
#else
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

inline void unlock(GRecMutex *mutex) noexcept {
#if defined(SM_TSAN)
  __tsan_mutex_pre_unlock(mutex, kRecursive);
  g_rec_mutex_unlock(mutex);
  __tsan_mutex_post_unlock(mutex, kRecursive);
#else
  g_rec_mutex_unlock(mutex);
#endif
#if defined(SM_CHECK_LOCK_ORDER)
  lock_order::released(mutex);
#endif
}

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

// The library's heap locks: allocated with g_malloc and initialised, and
// cleared and freed (TSan is told the lock is gone before its memory is
// reused).
inline GMutex *new_mutex() noexcept {
  auto *mutex = static_cast<GMutex *>(g_malloc(sizeof(GMutex)));
  g_mutex_init(mutex);
  return mutex;
}

inline GRecMutex *new_rec_mutex() noexcept {
  auto *mutex = static_cast<GRecMutex *>(g_malloc(sizeof(GRecMutex)));
  g_rec_mutex_init(mutex);
  return mutex;
}

inline void free_mutex(GMutex *mutex) noexcept {
#if defined(SM_TSAN)
  __tsan_mutex_destroy(mutex, 0);
#endif
  g_mutex_clear(mutex);
  g_free(mutex);
}

inline void free_mutex(GRecMutex *mutex) noexcept {
#if defined(SM_TSAN)
  __tsan_mutex_destroy(mutex, 0);
#endif
  g_rec_mutex_clear(mutex);
  g_free(mutex);
}

// Holds a lock for a scope.
template <typename Mutex>
class Locked {
 public:
  Locked(Mutex *mutex, Rank rank) noexcept : mutex_(mutex) { lock(mutex_, rank); }
  ~Locked() { unlock(mutex_); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

 private:
  Mutex *mutex_;
};

}  // namespace sm
