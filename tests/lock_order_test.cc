// SPDX-License-Identifier: LGPL-2.1-or-later
// The lock-order check of debug builds: locks taken in rising rank pass,
// a recursive lock may be taken again, and an inversion aborts naming both
// locks.
#include <gtest/gtest.h>

#include "sm_lock.hh"

namespace {

GMutex low;
GMutex high;
GRecMutex recursive;

TEST(LockOrderTest, RisingRanksAndRecursiveReentryPass) {
  {
    sm::Locked<GMutex> first(&low, sm::Rank::kTestLow);
    sm::Locked<GMutex> second(&high, sm::Rank::kTestHigh);
  }
  sm::Locked<GMutex> first(&low, sm::Rank::kTestLow);
  sm::Locked<GRecMutex> second(&recursive, sm::Rank::kTestHigh);
  sm::Locked<GRecMutex> again(&recursive, sm::Rank::kTestHigh);
}

TEST(LockOrderTest, AnInversionAbortsNamingBothLocks) {
#if !defined(SM_CHECK_LOCK_ORDER)
  GTEST_SKIP() << "the order is checked in debug builds only";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        sm::Locked<GMutex> taken(&high, sm::Rank::kTestHigh);
        sm::Locked<GMutex> inverted(&low, sm::Rank::kTestLow);
      },
      "lock order violated: taking test low lock while holding test high lock");
#endif
}

}  // namespace
