// SPDX-License-Identifier: LGPL-2.1-or-later
// The test support itself: the syslog capture, and the waits that the other
// tests build on.
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <thread>

#include "bus_test.hh"
#include "case_name.hh"
#include "gerror_matcher.hh"
#include "glib_ptr.hh"
#include "syslog_capture.hh"
#include "test_env.hh"

namespace {

using test::operator<<;  // cases print as their names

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

// A wait whose event never comes ends at its deadline with false, and one
// whose event comes ends with it.
TEST(Waits, WaitUntilEndsAtTheEventOrTheDeadline) {
  glib::GPtr<GMainContext> context(g_main_context_new());
  EXPECT_FALSE(test::wait_until([] { return false; }, 50, context.get()));

  bool fired = false;
  glib::GPtr<GSource> event(g_timeout_source_new(10));
  g_source_set_callback(
      event.get(),
      [](gpointer data) -> gboolean {
        *static_cast<bool *>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &fired, nullptr);
  g_source_attach(event.get(), context.get());
  EXPECT_TRUE(test::wait_until([&] { return fired; }, 5000, context.get()));
}

TEST(Waits, NotifierWakesOnNotifyFromAnotherThreadAndTimesOut) {
  test::Notifier notifier;
  std::atomic<bool> set{false};
  std::thread setter([&] {
    set = true;
    notifier.notify();
  });
  EXPECT_TRUE(notifier.wait_until([&] { return set.load(); }));
  setter.join();
  EXPECT_FALSE(notifier.wait_until([] { return false; }, 50));
}

// What GErrorIs accepts and what it says of what it refuses: NULL is
// refused, never read.
TEST(GErrorIs, MatchesDomainCodeAndMessageAndExplainsEveryRefusal) {
  using ::testing::HasSubstr;
  glib::Error error;
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CLOSED, "the line closed");
  struct Case {
    const char *what;
    const GError *error;
    ::testing::Matcher<const GError *> matcher;
    bool matches;
    const char *explained;
  } cases[] = {
      {"match", error.get(), test::GErrorIs(G_IO_ERROR, G_IO_ERROR_CLOSED), true, "g-io-error-quark 18"},
      {"message", error.get(), test::GErrorIs(G_IO_ERROR, G_IO_ERROR_CLOSED, HasSubstr("closed")), true, ""},
      {"no error", nullptr, test::GErrorIs(G_IO_ERROR, G_IO_ERROR_CLOSED), false, "which is no GError"},
      {"domain", error.get(), test::GErrorIs(G_DBUS_ERROR, G_IO_ERROR_CLOSED), false, "the line closed"},
      {"code", error.get(), test::GErrorIs(G_IO_ERROR, G_IO_ERROR_FAILED), false, "g-io-error-quark 18"},
      {"other message", error.get(), test::GErrorIs(G_IO_ERROR, G_IO_ERROR_CLOSED, "open"), false,
       "the line closed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::StringMatchResultListener listener;
    EXPECT_EQ(c.matcher.MatchAndExplain(c.error, &listener), c.matches);
    EXPECT_THAT(listener.str(), HasSubstr(c.explained));
  }
  EXPECT_THAT(error, test::GErrorIs(G_IO_ERROR, G_IO_ERROR_CLOSED, "the line closed"));  // a glib::Error
  EXPECT_EQ(test::describe_error(nullptr), "no GError");
  EXPECT_EQ(test::describe_error(error), "g-io-error-quark 18: the line closed");
}

// The rounds of a stress test, from SM_STRESS_ROUNDS.
struct RoundsCase {
  const char *name;
  const char *setting;  // nullptr: unset
  int rounds;           // 0: the setting is refused
};

const RoundsCase kRoundsCases[] = {
    {"unset", nullptr, 1000},      {"empty", "", 1000},        {"twenty", "20", 20},
    {"one", "1", 1},               {"zero", "0", 0},           {"negative", "-3", 0},
    {"not a number", "many", 0},   {"trailing text", "20x", 0}, {"too large", "99999999999", 0},
};

class StressRoundsTest : public ::testing::TestWithParam<RoundsCase> {
 protected:
  void SetUp() override {
    if (GetParam().setting != nullptr) {
      g_setenv("SM_STRESS_ROUNDS", GetParam().setting, TRUE);
    } else {
      g_unsetenv("SM_STRESS_ROUNDS");
    }
  }
  void TearDown() override { g_unsetenv("SM_STRESS_ROUNDS"); }
};

TEST_P(StressRoundsTest, ComeFromTheSettingOrTheDefault) {
  const RoundsCase &c = GetParam();
  if (c.rounds > 0) {
    EXPECT_EQ(test::stress_rounds(1000), c.rounds);
  } else {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(test::stress_rounds(1000), "SM_STRESS_ROUNDS must be a positive number");
  }
}

INSTANTIATE_TEST_SUITE_P(, StressRoundsTest, ::testing::ValuesIn(kRoundsCases), test::CaseName());

// A stand-in whose valgrind found errors fails the test that stops it. The
// valgrind here is a shell that runs the stand-in and, when told to stop,
// stops it and exits as valgrind does after an error.
TEST(StandInsUnderValgrind, ErrorsFoundFailTheStop) {
  test::stop_simulator();
  g_setenv("SM_STANDIN_VALGRIND",
           "sh -c 'stop() { kill -TERM $child; wait $child; exit 97; }; trap stop TERM; "
           "\"$@\" & child=$!; wait $child' valgrind",
           TRUE);
  ASSERT_TRUE(test::standins_under_valgrind());
  ASSERT_NO_THROW(test::start_simulator());
  EXPECT_NONFATAL_FAILURE(test::stop_simulator(), "valgrind found errors in storage-sim");
  g_unsetenv("SM_STANDIN_VALGRIND");
  EXPECT_FALSE(test::standins_under_valgrind());
}

class NameWatchTest : public test::BusTest {};

// The owner of a name is seen appearing and going through the watch.
TEST_F(NameWatchTest, WaitForNameOwnerFollowsTheName) {
  constexpr char kName[] = "com.vemo.StorageSim.TestName";
  EXPECT_TRUE(test::wait_for_name_owner(kName, false, 1000));
  glib::Error error;
  glib::GPtr<GDBusConnection> owner(g_dbus_connection_new_for_address_sync(
      test::bus_address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error));
  ASSERT_TRUE(owner) << test::describe_error(error);
  glib::GPtr<GVariant> reply(g_dbus_connection_call_sync(
      owner.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kName, 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error));
  ASSERT_TRUE(reply) << test::describe_error(error);
  EXPECT_TRUE(test::wait_for_name_owner(kName, true));
  g_dbus_connection_close_sync(owner.get(), nullptr, nullptr);
  EXPECT_TRUE(test::wait_for_name_owner(kName, false));
}

}  // namespace
