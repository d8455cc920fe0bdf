// SPDX-License-Identifier: LGPL-2.1-or-later
// The lock checks of every build but Release: locks taken in rising rank
// pass, a recursive lock may be taken again, an inversion aborts naming
// both locks, and sm::assert_held() aborts for a lock the thread does not
// hold.
#include <gtest/gtest.h>

#include "sm_lock.hh"

namespace {

sm::Mutex low{sm::Rank::kTestLow};
sm::Mutex high{sm::Rank::kTestHigh};
GRecMutex *recursive_mutex = nullptr;
sm::Handle<GRecMutex> recursive{&recursive_mutex, sm::Rank::kTestHigh};

// A recursive lock taken again: clang 14's analysis knows no reentrant
// locks, and would call it a double lock.
void take_recursive_twice() NO_THREAD_SAFETY_ANALYSIS {
  sm::Locked first(low);
  sm::Locked second(recursive);
  sm::Locked again(recursive);
}

TEST(LockOrderTest, RisingRanksAndRecursiveReentryPass) {
  {
    sm::Locked first(low);
    sm::Locked second(high);
    sm::assert_held(low);
    sm::assert_held(high);
  }
  recursive.create();
  take_recursive_twice();
  recursive.destroy();
}

TEST(LockOrderTest, AnInversionAbortsNamingBothLocks) {
#if !defined(SM_CHECK_LOCK_ORDER)
  GTEST_SKIP() << "the lock checks are off (SM_LOCK_CHECKS)";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        sm::Locked taken(high);
        sm::Locked inverted(low);
      },
      "lock order violated: taking test low lock while holding test high lock");
#endif
}

TEST(LockOrderTest, AssertHeldAbortsForALockNotHeld) {
#if !defined(SM_CHECK_LOCK_ORDER)
  GTEST_SKIP() << "the lock checks are off (SM_LOCK_CHECKS)";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(sm::assert_held(low), "lock not held: expected to hold test low lock");
  // Held before and released since: no longer held.
  { sm::Locked taken(low); }
  EXPECT_DEATH(sm::assert_held(low), "lock not held: expected to hold test low lock");
#endif
}

}  // namespace
