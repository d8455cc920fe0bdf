// SPDX-License-Identifier: LGPL-2.1-or-later
// The test support itself: the syslog capture, and the waits that the other
// tests build on.
#include <gtest/gtest.h>
#include <syslog.h>

#include "syslog_capture.hh"
#include "test_env.hh"

namespace {

TEST(SyslogCapture, RecordsEveryEntryPoint) {
  test::syslog_clear();
  syslog(LOG_WARNING, "mod : %d storages", 3);
  syslog(LOG_USER | LOG_ERR, "mod : %s", "failed");
  test::syslog_clear();  // clearing drops earlier lines
  syslog(LOG_WARNING, "mod : %d storages", 3);
  syslog(LOG_USER | LOG_ERR, "mod : %s", "failed");
  EXPECT_EQ(test::syslog_count(LOG_WARNING, "mod : 3 storages"), 1u);
  EXPECT_EQ(test::syslog_count(LOG_ERR, "mod : failed"), 1u);
  EXPECT_EQ(test::syslog_count(LOG_WARNING, "mod : failed"), 0u);
  ASSERT_EQ(test::syslog_lines().size(), 2u);
  EXPECT_EQ(test::syslog_lines()[0].message, "mod : 3 storages");
}

TEST(SyslogCapture, WaitsForALineFromAnotherThread) {
  test::syslog_clear();
  GThread *thread = g_thread_new(
      "logger",
      [](gpointer) -> gpointer {
        syslog(LOG_WARNING, "from %s", "thread");
        return nullptr;
      },
      nullptr);
  EXPECT_TRUE(test::syslog_wait_for(LOG_WARNING, "from thread"));
  g_thread_join(thread);
  EXPECT_FALSE(test::syslog_wait_for(LOG_WARNING, "never logged", 50));
}

}  // namespace
