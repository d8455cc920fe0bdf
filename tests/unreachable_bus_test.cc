// SPDX-License-Identifier: LGPL-2.1-or-later
// The system bus is not there when the library connects; later it is.
// A test executable of its own: its bus starts only inside the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <memory>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "context_thread.hh"
#include "gerror_matcher.hh"
#include "glib_ptr.hh"
#include "lib_storage_manager.h"
#include "record_ptr.hh"
#include "sm_window.hh"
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

namespace {

// The header's steps for living through a bus restart, followed as an
// application follows them. GIO makes a new shared connection, with
// exit-on-close on again, whenever the last reference to the old one goes,
// and a last stop drops the library's: only the application's own
// reference keeps its setting across the library's stops.
glib::GPtr<GDBusConnection> take_shared() {
  glib::GPtr<GDBusConnection> bus = glib::take(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  if (bus) g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  return bus;
}

void run_default_context() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// The documented recovery once the bus is back: the stand-ins again, the
// last stop, the closed connection let go and its context run, a new
// shared connection taken and kept, the first start; a request is then
// answered on the new bus, through the connection taken.
bool recover(glib::GPtr<GDBusConnection> &held) {
  test::start_simulator();
  test::start_taloqd();
  EXPECT_TRUE(uninit_lib_storage_manager());
  held.reset();
  run_default_context();
  held = take_shared();
  if (!held) return false;
  EXPECT_FALSE(g_dbus_connection_is_closed(held.get()));
  if (!init_lib_storage_manager()) return false;
  EXPECT_EQ(dbus_connection, held.get());
  glib::Error error;
  EXPECT_NE(test::Record(storage_get("usb-1", error)), nullptr) << test::describe_error(error);
  EXPECT_TRUE(uninit_lib_storage_manager());
  held.reset();
  return true;
}

TEST(UnreachableBus, TheDocumentedStepsLiveThroughABusRestartAfterLastStops) {
  test::start_simulator();
  test::start_taloqd();
  glib::GPtr<GDBusConnection> held = take_shared();
  ASSERT_TRUE(held);
  ASSERT_TRUE(init_lib_storage_manager());
  ASSERT_TRUE(uninit_lib_storage_manager());
  ASSERT_TRUE(init_lib_storage_manager());
  EXPECT_EQ(dbus_connection, held.get());
  EXPECT_FALSE(g_dbus_connection_get_exit_on_close(dbus_connection));

  test::stop_bus();
  ASSERT_TRUE(test::poll_until([&] { return g_dbus_connection_is_closed(held.get()); }, 5000));
  // GIO tells of the closing here, where the connection was made: with
  // exit-on-close on, the test process would end now.
  run_default_context();
  glib::Error error;
  EXPECT_EQ(test::Record(storage_get("usb-1", error)), nullptr);
  EXPECT_THAT(error, test::GErrorIs(G_IO_ERROR, G_IO_ERROR_CLOSED));

  ASSERT_TRUE(recover(held));
  run_default_context();
  test::stop_bus();
}

// The same steps while the outcomes of calls that were on the wire wait in
// the context of a requester that never runs it: what waits there holds
// nothing of the closed connection, so GIO can make a new one.
TEST(UnreachableBus, OutcomesWaitingInAContextThatNeverRunsHoldNoClosedConnection) {
  test::start_simulator();
  test::start_taloqd();
  glib::GPtr<GDBusConnection> held = take_shared();
  ASSERT_TRUE(held);
  ASSERT_TRUE(init_lib_storage_manager());
  test::sim_ok("HoldReplies", g_variant_new("(sb)", "ReadWriteFailure", TRUE));
  test::sim_ok("HoldReplies", g_variant_new("(sb)", "GetStorageInfo", TRUE));
  glib::GPtr<GMainContext> never_run = glib::take(g_main_context_new());
  std::thread([&] {
    g_main_context_push_thread_default(never_run.get());
    EXPECT_TRUE(storage_notify_read_write_error("usb-1"));
    EXPECT_TRUE(storage_get_async("usb-1", [](gboolean, storage_info_t *, gpointer, GError *) {}, nullptr));
    g_main_context_pop_thread_default(never_run.get());
  }).join();
  ASSERT_TRUE(test::poll_until([] { return sm::calls_in_flight("ReadWriteFailure") == 1; }, 5000));
  ASSERT_TRUE(test::poll_until([] { return sm::calls_in_flight("GetStorageInfo") == 1; }, 5000));

  test::stop_bus();
  ASSERT_TRUE(test::poll_until([&] { return g_dbus_connection_is_closed(held.get()); }, 5000));
  ASSERT_TRUE(test::poll_until([] { return sm::calls_in_flight("ReadWriteFailure") == 0; }, 5000));
  ASSERT_TRUE(test::poll_until([] { return sm::calls_in_flight("GetStorageInfo") == 0; }, 5000));
  ASSERT_TRUE(recover(held));
  never_run.reset();
  run_default_context();
  test::stop_bus();
}

}  // namespace

namespace {

// What the callbacks and blocking calls of one requester saw, from its
// thread. The closed-bus test's requesters share one notifier.
struct Outcomes {
  std::mutex mutex;
  int runs = 0;
  std::vector<std::string> errors;  // one per outcome, "" for success
  int outside_requester = 0;
  std::thread::id requester;
  test::Notifier *notifier = nullptr;

  void note(const GError *error) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++runs;
      const bool closed = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED);
      errors.push_back(closed ? error->message : error != nullptr ? "other" : "");
      outside_requester += std::this_thread::get_id() != requester;
    }
    notifier->notify();
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex);
    return runs;
  }
  static void on_record(gboolean, storage_info_t *, gpointer data, GError *error) noexcept {
    static_cast<Outcomes *>(data)->note(error);
  }
};

constexpr char kClosedReport[] =
    "lib_storage_manager_dbus : Failed to send read/write failure notification: "
    "'The connection is closed'";

// Threads that run their own contexts, and make more requests together
// than a method's share of the window, so that some wait for a slot.
constexpr int kRequesters = 2;
constexpr int kRequestsEach = static_cast<int>(sm::kLaneShare) / 2 + 8;
// Threads that never run a context, each blocked in one call.
constexpr int kBlockers = 4;

// The connection was made in a context that is never run, so GIO never
// emits its "closed" there. When the bus goes away, every call on the
// wire and every call waiting for a slot fails with GIO's closed error in
// its requester's thread, long before the calls' timeout: the callbacks
// in the threads that made the requests, the blocking calls in theirs;
// and so does a failure report. A report made on the closed connection
// completes later, never inside the call.
TEST(UnreachableBus, ABusThatGoesAwayFailsEveryCallAtOnceThoughTheConnectionsContextNeverRuns) {
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FATAL_MASK));
  test::start_simulator();
  test::start_taloqd();
  glib::GPtr<GMainContext> never_run = glib::take(g_main_context_new());
  g_main_context_push_thread_default(never_run.get());
  glib::GPtr<GDBusConnection> held =
      glib::take(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  ASSERT_TRUE(held);
  g_dbus_connection_set_exit_on_close(held.get(), FALSE);
  ASSERT_TRUE(init_lib_storage_manager());
  g_main_context_pop_thread_default(never_run.get());

  test::sim_ok("HoldReplies", g_variant_new("(sb)", "GetStorageInfo", TRUE));
  test::sim_ok("HoldReplies", g_variant_new("(sb)", "ReadWriteFailure", TRUE));
  test::Notifier notifier;
  Outcomes requested[kRequesters];
  std::vector<std::unique_ptr<test::ContextThread>> requesters;
  for (Outcomes &outcomes : requested) {
    requesters.push_back(std::make_unique<test::ContextThread>());
    outcomes.requester = requesters.back()->id();
    outcomes.notifier = &notifier;
    int accepted = 0;  // checked here, not in the context's thread
    requesters.back()->run([&] {
      while (accepted < kRequestsEach && storage_get_async("usb-1", Outcomes::on_record, &outcomes)) ++accepted;
    });
    ASSERT_EQ(accepted, kRequestsEach);
  }
  bool reported = false;
  requesters[0]->run([&] { reported = storage_notify_read_write_error("usb-1"); });
  ASSERT_TRUE(reported);
  Outcomes blocked[kBlockers];
  std::vector<std::thread> blockers;
  std::atomic<int> records_got{0};  // checked once the blockers are joined
  for (Outcomes &outcomes : blocked) {
    outcomes.notifier = &notifier;
    blockers.emplace_back([&outcomes, &records_got] {
      outcomes.requester = std::this_thread::get_id();
      glib::Error error;
      records_got += test::Record(storage_get("usb-1", error)) != nullptr;
      outcomes.note(error.get());
    });
  }
  const guint expected_on_wire = sm::kLaneShare + kBlockers;
  ASSERT_TRUE(test::poll_until(
      [&] { return sm::calls_in_flight("GetStorageInfo") == expected_on_wire; }, 10000))
      << sm::calls_in_flight("GetStorageInfo");
  ASSERT_GT(sm::calls_waiting("GetStorageInfo"), 0u);
  test::syslog_clear();

  test::kill_bus();
  // Well before the calls' own timeout (sm::kCallTimeoutMs).
  const auto all_done = [&] {
    for (Outcomes &outcomes : requested) {
      if (outcomes.count() != kRequestsEach) return false;
    }
    for (Outcomes &outcomes : blocked) {
      if (outcomes.count() != 1) return false;
    }
    return true;
  };
  const bool done = notifier.wait_until(all_done, 5000);
  for (std::thread &blocker : blockers) blocker.join();
  EXPECT_EQ(records_got, 0);
  ASSERT_TRUE(done);
  for (Outcomes &outcomes : requested) {
    EXPECT_EQ(outcomes.errors, std::vector<std::string>(kRequestsEach, "The connection is closed"));
    EXPECT_EQ(outcomes.outside_requester, 0);
  }
  for (Outcomes &outcomes : blocked) {
    EXPECT_EQ(outcomes.errors, std::vector<std::string>{"The connection is closed"});
  }
  EXPECT_TRUE(test::syslog_wait_for(LOG_WARNING, kClosedReport));

  test::syslog_clear();
  std::size_t reports_inside = 0;
  requesters[0]->run([&] {
    reported = storage_notify_read_write_error("usb-1");
    reports_inside = test::syslog_count(LOG_WARNING, kClosedReport);
  });
  ASSERT_TRUE(reported);
  EXPECT_EQ(reports_inside, 0u) << "completed inside the call";
  EXPECT_TRUE(test::syslog_wait_for(LOG_WARNING, kClosedReport));
  EXPECT_TRUE(uninit_lib_storage_manager());
  held.reset();
  while (g_main_context_iteration(never_run.get(), FALSE)) {
  }
}

}  // namespace
