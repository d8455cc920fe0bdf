// SPDX-License-Identifier: LGPL-2.1-or-later
// Clang's thread-safety annotations, which `make analyze` checks
// (-Wthread-safety): a field names the lock that guards it, a function the
// locks its caller must hold, and the lock types and their guard say what
// they take and release. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define SM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SM_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define CAPABILITY(x) SM_THREAD_ANNOTATION(capability(x))
// A type that holds a lock for its lifetime.
#define SCOPED_CAPABILITY SM_THREAD_ANNOTATION(scoped_lockable)
// A field or variable read or written only with the lock held.
#define GUARDED_BY(x) SM_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose pointee is read or written only with the lock held.
#define PT_GUARDED_BY(x) SM_THREAD_ANNOTATION(pt_guarded_by(x))
// A lock taken only after these, never while holding it
// (-Wthread-safety-beta checks it).
#define ACQUIRED_AFTER(...) SM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// A function whose caller holds these locks.
#define REQUIRES(...) SM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes, or releases, these locks.
#define ACQUIRE(...) SM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) SM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that takes these locks itself, so its caller must not hold them.
#define EXCLUDES(...) SM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that checks that the lock is held, and returns only if it is.
#define ASSERT_CAPABILITY(x) SM_THREAD_ANNOTATION(assert_capability(x))
// A function the analysis leaves out; its comment says why it is sound.
#define NO_THREAD_SAFETY_ANALYSIS SM_THREAD_ANNOTATION(no_thread_safety_analysis)
