// SPDX-License-Identifier: LGPL-2.1-or-later
// The library's one way of taking its own locks. GLib's GMutex and
// GRecMutex are futex-based, which ThreadSanitizer cannot see; in TSan
// builds (SM_TSAN) these wrappers announce every lock and unlock so the race
// detector checks the library's lock discipline too.
#pragma once

#include <glib.h>

#if defined(SM_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace sm {

#if defined(SM_TSAN)
// A recursive mutex is announced as write-reentrant, so nested locks by
// the owning thread are not reported as double locks.
constexpr unsigned kRecursive = __tsan_mutex_write_reentrant;
#endif

inline void lock(GMutex *mutex) noexcept {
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
}

inline void lock(GRecMutex *mutex) noexcept {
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
  explicit Locked(Mutex *mutex) noexcept : mutex_(mutex) { lock(mutex_); }
  ~Locked() { unlock(mutex_); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

 private:
  Mutex *mutex_;
};

}  // namespace sm
