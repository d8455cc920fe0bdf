// SPDX-License-Identifier: LGPL-2.1-or-later
// The system bus is not there when the library connects; later it is.
// A test executable of its own: its bus starts only inside the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <string>

#include "gerror_matcher.hh"
#include "glib_ptr.hh"
#include "lib_storage_manager.h"
#include "record_ptr.hh"
#include "syslog_capture.hh"
#include "test_env.hh"

namespace {

using ::testing::StartsWith;

TEST(UnreachableBus, InitFailsLogsOnceAndReleasesEverything) {
  ASSERT_FALSE(test::bus_running());
  test::syslog_clear();

  EXPECT_FALSE(init_dbus());
  EXPECT_FALSE(dbus_inited);
  EXPECT_EQ(dbus_connection, nullptr);
  EXPECT_EQ(dbus_proxy, nullptr);
  EXPECT_EQ(dbus_mutex, nullptr);
  EXPECT_EQ(dbus_async_callback_info, nullptr);

  const auto lines = test::syslog_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, LOG_ERR);
  const std::string prefix = "lib_storage_manager_dbus_internal : Failed to set up dbus: ";
  EXPECT_THAT(lines[0].message, StartsWith(prefix));
  EXPECT_GT(lines[0].message.size(), prefix.size());
  EXPECT_EQ(storage_get("usb-1", nullptr), nullptr);

  // Once the bus is back, the next attempt starts from the beginning.
  test::start_bus();
  EXPECT_TRUE(init_dbus());
  EXPECT_TRUE(dbus_inited);
  EXPECT_EQ(dbus_async_callback_id, 1u);
  EXPECT_TRUE(uninit_dbus());
  test::stop_bus();
}

}  // namespace

namespace {

TEST(UnreachableBus, FailedStartLeavesNothingStartedAndNextStartWorks) {
  ASSERT_FALSE(test::bus_running());
  test::syslog_clear();
  EXPECT_FALSE(init_lib_storage_manager());
  EXPECT_FALSE(dbus_inited);
  EXPECT_FALSE(event_inited);
  EXPECT_EQ(event_consumer, nullptr);
  EXPECT_FALSE(event_consumer_created);
  EXPECT_EQ(event_mutex, nullptr);
  // Only the bus failure is logged: no consumer was ever made.
  ASSERT_EQ(test::syslog_lines().size(), 1u);
  EXPECT_EQ(test::syslog_lines()[0].priority, LOG_ERR);
  // The count is back at 0: a stop has nothing to undo.
  EXPECT_FALSE(uninit_lib_storage_manager());

  test::start_bus();
  test::start_taloqd();
  EXPECT_TRUE(init_lib_storage_manager());
  EXPECT_TRUE(event_inited);
  EXPECT_TRUE(event_consumer_created);
  EXPECT_TRUE(uninit_lib_storage_manager());
  test::stop_taloqd();
  test::stop_bus();
}

}  // namespace

namespace {

// The bus goes away and a new one comes up on the same address while the
// library runs, as when dbus-daemon is restarted. GIO keeps handing out
// its shared connection, closed, as long as anyone in the process holds
// it: the library's calls fail with "The connection is closed", a new
// start fails cleanly while the application holds the old connection, and
// works again once it has let go.
TEST(UnreachableBus, ABusThatWentAwayFailsAStartCleanlyUntilItsConnectionIsLetGo) {
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FATAL_MASK));
  test::start_simulator();
  test::start_taloqd();
  ASSERT_TRUE(init_lib_storage_manager());
  // The application's own hold on the shared connection; it has told GIO
  // not to end the process when that connection closes.
  glib::GPtr<GDBusConnection> held =
      glib::take(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  ASSERT_TRUE(held);
  g_dbus_connection_set_exit_on_close(held.get(), FALSE);

  test::stop_bus();
  ASSERT_TRUE(test::poll_until([&] { return g_dbus_connection_is_closed(held.get()); }, 5000));
  test::start_simulator();
  test::start_taloqd();

  glib::Error error;
  EXPECT_EQ(test::Record(storage_get("usb-1", error)), nullptr);
  EXPECT_THAT(error, test::GErrorIs(G_IO_ERROR, G_IO_ERROR_CLOSED));
  EXPECT_TRUE(uninit_lib_storage_manager());

  test::syslog_clear();
  EXPECT_FALSE(init_lib_storage_manager());
  ASSERT_EQ(test::syslog_lines().size(), 1u);
  EXPECT_EQ(test::syslog_lines()[0].priority, LOG_ERR);
  EXPECT_EQ(test::syslog_lines()[0].message,
            "lib_storage_manager_dbus_internal : Failed to set up dbus: The connection is closed");

  // GIO holds the connection too until it has told of its closing, in the
  // context the connection was made in: this thread's.
  held.reset();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  ASSERT_TRUE(init_lib_storage_manager());
  error.reset();
  EXPECT_NE(test::Record(storage_get("usb-1", error)), nullptr) << test::describe_error(error);
  EXPECT_TRUE(uninit_lib_storage_manager());
  test::stop_bus();
}

}  // namespace
