// SPDX-License-Identifier: LGPL-2.1-or-later
// The window of non-blocking calls in flight: bursts stay under the bus's
// limit of replies awaited per connection (the system bus's default of 128
// holds on the test bus too), waiting requests go out in request order and
// complete in their requester's context, and cancellations and stops drop
// them unsent.
#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus_test.hh"
#include "glib_ptr.hh"
#include "lib_storage_manager.h"
#include "lib_storage_manager_dbus_internal.h"
#include "record_ptr.hh"
#include "syslog_capture.hh"
#include "test_env.hh"

namespace {

using glib::GPtr;
using glib::take;

constexpr guint kWindow = sm::kMaxCallsInFlight;

// What the callbacks of one test saw, in the order they ran.
struct Calls {
  std::mutex mutex;
  std::vector<int> order;  // the index each request was given
  int failures = 0;
  std::string first_error;
  std::map<int, GThread *> thread_of;

  void add(int index, gboolean success, const GError *error) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(index);
    thread_of[index] = g_thread_self();
    if (!success) {
      if (failures++ == 0) first_error = error ? error->message : "no error";
    }
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return order.size();
  }
};

// User data of one request: its index and where to record it.
struct Tag {
  Calls *calls;
  int index;
};

void on_get(gboolean success, storage_info_t *, gpointer data, GError *error) {
  auto *tag = static_cast<Tag *>(data);
  tag->calls->add(tag->index, success, error);
}
void on_get_all(gboolean success, storage_info_t **, gpointer data, GError *error) {
  auto *tag = static_cast<Tag *>(data);
  tag->calls->add(tag->index, success, error);
}
void on_setup(gboolean success, const gchar *, gpointer data, GError *error) {
  auto *tag = static_cast<Tag *>(data);
  tag->calls->add(tag->index, success, error);
  if (error) g_error_free(error);
}
void on_release(gboolean success, gpointer data, GError *error) {
  auto *tag = static_cast<Tag *>(data);
  tag->calls->add(tag->index, success, error);
  if (error) g_error_free(error);
}

void hold_replies(const char *method, bool hold) {
  test::sim_ok("HoldReplies", g_variant_new("(sb)", method, hold));
}

bool released(GPtr<GCancellable> cancellable) {
  gpointer watched = cancellable.get();
  g_object_add_weak_pointer(G_OBJECT(watched), &watched);
  cancellable.reset();
  return test::wait_until([&] { return watched == nullptr; }, 5000, g_main_context_default());
}

class WindowTest : public test::BusTest {
 protected:
  void SetUp() override {
    test::BusTest::SetUp();
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FATAL_MASK));
    ASSERT_TRUE(init_lib_storage_manager());
  }
  void TearDown() override {
    if (dbus_inited) {
      EXPECT_TRUE(uninit_lib_storage_manager());
    }
    test::BusTest::TearDown();
  }

  Tag *tag(int index) {
    tags_.push_back(std::make_unique<Tag>(Tag{&calls_, index}));
    return tags_.back().get();
  }

  // The calls the service has received so far, by method. A blocking
  // request goes out after everything sent before it on the connection,
  // so once it has returned the count is complete.
  std::map<std::string, int> &received() {
    EXPECT_NE(test::Array(storage_get_all(nullptr)), nullptr);
    for (const test::SimCall &call : test::sim_take_call_log()) ++received_[call.method];
    --received_["GetAllStoragesInfo"];  // this look itself
    return received_;
  }

  bool wait_calls(size_t n, int timeout_ms = 10000) {
    return test::wait_until([&] { return calls_.size() >= n; }, timeout_ms,
                            g_main_context_default());
  }

  // Every call the library sent has completed.
  bool wait_window_empty() {
    return test::wait_until([] { return sm::calls_in_flight() == 0; }, 10000,
                            g_main_context_default());
  }

  Calls calls_;
  std::vector<std::unique_ptr<Tag>> tags_;
  std::map<std::string, int> received_;
};

TEST_F(WindowTest, TheTestBusLimitsRepliesAwaitedPerConnection) {
  // What the window guards against: raw calls beyond the bus's limit fail
  // at once while the service holds its replies.
  GPtr<GDBusConnection> raw = take(g_dbus_connection_new_for_address_sync(
      test::bus_address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr));
  ASSERT_NE(raw, nullptr);
  hold_replies("GetStorageInfo", true);
  constexpr int kCalls = 200;
  struct Outcome {
    int done = 0;
    int limits_exceeded = 0;
  } outcome;
  for (int i = 0; i < kCalls; ++i) {
    g_dbus_connection_call(
        raw.get(), "com.vemo.Storage", "/com/vemo/Storage", "com.vemo.Storage", "GetStorageInfo",
        g_variant_new("(s)", "usb-1"), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
          auto *o = static_cast<Outcome *>(data);
          GError *error = nullptr;
          GPtr<GVariant> reply =
              take(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
          if (error != nullptr) {
            glib::GCharPtr name = take(g_dbus_error_get_remote_error(error));
            o->limits_exceeded +=
                g_strcmp0(name.get(), "org.freedesktop.DBus.Error.LimitsExceeded") == 0;
            g_error_free(error);
          }
          ++o->done;
        },
        &outcome);
  }
  EXPECT_TRUE(test::wait_until([&] { return outcome.limits_exceeded == kCalls - 128; }, 10000,
                               g_main_context_default()))
      << outcome.limits_exceeded << " calls refused";
  hold_replies("GetStorageInfo", false);
  EXPECT_TRUE(test::wait_until([&] { return outcome.done == kCalls; }, 10000,
                               g_main_context_default()));
  EXPECT_EQ(outcome.limits_exceeded, kCalls - 128);
}

TEST_F(WindowTest, ABurstOfEachKindSucceedsWhole) {
  constexpr int kBurst = 1000;
  struct Kind {
    const char *name;
    gboolean (*request)(Tag *);
  };
  const Kind kinds[] = {
      {"get", [](Tag *t) { return storage_get_async("usb-1", on_get, t); }},
      {"get all", [](Tag *t) { return storage_get_all_async(on_get_all, t); }},
      {"setup",
       [](Tag *t) { return storage_setup_async("usb-1", "app", "user", on_setup, nullptr, t); }},
      {"release",
       [](Tag *t) { return storage_release_async("usb-1", "app", "user", on_release, nullptr, t); }},
  };
  size_t expected = 0;
  for (const Kind &kind : kinds) {
    SCOPED_TRACE(kind.name);
    for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(kind.request(tag(i)));
    expected += kBurst;
    ASSERT_TRUE(wait_calls(expected, 60000));
    EXPECT_EQ(calls_.failures, 0) << calls_.first_error;
  }
  EXPECT_TRUE(wait_window_empty());
  EXPECT_TRUE(test::syslog_lines().empty());
}

TEST_F(WindowTest, RequestsBeyondTheWindowWaitAndGoOutInOrder) {
  hold_replies("GetStorageInfo", true);
  constexpr int kRequests = 3 * kWindow + 5;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(storage_get_async("usb-1", on_get, tag(i)));
    // A waiting request exists at once, under its own call id.
    EXPECT_EQ(dbus_async_callback_id, static_cast<guint>(i + 2));
    EXPECT_EQ(g_hash_table_size(dbus_async_callback_info), static_cast<guint>(i + 1));
  }
  EXPECT_EQ(received()["GetStorageInfo"], static_cast<int>(kWindow));
  EXPECT_EQ(sm::calls_in_flight(), kWindow);

  hold_replies("GetStorageInfo", false);
  ASSERT_TRUE(wait_calls(kRequests));
  EXPECT_EQ(calls_.failures, 0) << calls_.first_error;
  std::vector<int> in_order(kRequests);
  for (int i = 0; i < kRequests; ++i) in_order[i] = i;
  EXPECT_EQ(calls_.order, in_order);
  EXPECT_TRUE(wait_window_empty());
  EXPECT_EQ(received()["GetStorageInfo"], kRequests);
}

TEST_F(WindowTest, AWaitingRequestCompletesInItsRequestersContext) {
  hold_replies("GetStorageInfo", true);
  for (int i = 0; i < static_cast<int>(kWindow); ++i) {
    ASSERT_TRUE(storage_get_async("usb-1", on_get, tag(i)));
  }
  constexpr int kTheirs = 3;
  std::atomic<bool> issued{false};
  test::Notifier issued_notifier;
  std::atomic<bool> all_back{false};
  GThread *requester_thread = nullptr;
  std::vector<Tag *> their_tags;
  for (int i = 0; i < kTheirs; ++i) their_tags.push_back(tag(1000 + i));
  std::thread requester([&] {
    requester_thread = g_thread_self();
    GPtr<GMainContext> context = take(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    for (Tag *t : their_tags) storage_get_async("sata-1", on_get, t);
    issued = true;
    issued_notifier.notify();
    all_back = test::wait_until(
        [&] {
          std::lock_guard<std::mutex> lock(calls_.mutex);
          int back = 0;
          for (Tag *t : their_tags) back += calls_.thread_of.count(t->index);
          return back == kTheirs;
        },
        20000, context.get());
    g_main_context_pop_thread_default(context.get());
  });
  ASSERT_TRUE(issued_notifier.wait_until([&] { return issued.load(); }, 10000));
  EXPECT_EQ(received()["GetStorageInfo"], static_cast<int>(kWindow));
  // The first completions, in this thread, send the other thread's calls.
  hold_replies("GetStorageInfo", false);
  ASSERT_TRUE(wait_calls(kWindow));
  requester.join();
  ASSERT_TRUE(all_back);
  for (Tag *t : their_tags) EXPECT_EQ(calls_.thread_of[t->index], requester_thread);
  for (int i = 0; i < static_cast<int>(kWindow); ++i) {
    EXPECT_EQ(calls_.thread_of[i], g_thread_self());
  }
  EXPECT_EQ(calls_.failures, 0) << calls_.first_error;
  EXPECT_TRUE(wait_window_empty());
}

TEST_F(WindowTest, ACancelledWaitingRequestIsNeverSent) {
  hold_replies("GetStorageInfo", true);
  for (int i = 0; i < static_cast<int>(kWindow); ++i) {
    ASSERT_TRUE(storage_get_async("usb-1", on_get, tag(i)));
  }
  GPtr<GCancellable> cancelled_while_waiting = take(g_cancellable_new());
  GPtr<GCancellable> cancelled_before = take(g_cancellable_new());
  g_cancellable_cancel(cancelled_before.get());
  ASSERT_TRUE(storage_setup_async("usb-1", "a", "u", on_setup, cancelled_while_waiting.get(),
                                  tag(100)));
  ASSERT_TRUE(
      storage_release_async("usb-1", "a", "u", on_release, cancelled_before.get(), tag(101)));
  g_cancellable_cancel(cancelled_while_waiting.get());
  EXPECT_EQ(g_hash_table_size(dbus_async_callback_info), kWindow);

  hold_replies("GetStorageInfo", false);
  ASSERT_TRUE(wait_calls(kWindow));
  EXPECT_TRUE(wait_window_empty());
  const auto &sent = received();
  EXPECT_EQ(sent.count("SetupStorage"), 0u);
  EXPECT_EQ(sent.count("ReleaseStorage"), 0u);
  EXPECT_EQ(calls_.size(), kWindow);
  EXPECT_TRUE(test::syslog_lines().empty());
  EXPECT_TRUE(released(std::move(cancelled_while_waiting)));
  EXPECT_TRUE(released(std::move(cancelled_before)));
}

TEST_F(WindowTest, TheLastStopDropsWaitingRequestsWhileDroppedCallsKeepTheirSlots) {
  hold_replies("GetStorageInfo", true);
  for (int i = 0; i < static_cast<int>(kWindow); ++i) {
    ASSERT_TRUE(storage_get_async("usb-1", on_get, tag(i)));
  }
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(storage_setup_async("usb-1", "a", "u", on_setup, nullptr, tag(100 + i)));
  }
  ASSERT_TRUE(uninit_lib_storage_manager());
  ASSERT_TRUE(init_lib_storage_manager());

  // The dropped calls still await their replies on the bus.
  ASSERT_TRUE(storage_get_async("sata-1", on_get, tag(200)));
  EXPECT_EQ(sm::calls_in_flight(), kWindow);
  EXPECT_EQ(received()["GetStorageInfo"], static_cast<int>(kWindow));

  hold_replies("GetStorageInfo", false);
  ASSERT_TRUE(wait_calls(1));
  EXPECT_TRUE(wait_window_empty());
  EXPECT_EQ(calls_.order, std::vector<int>{200});
  EXPECT_EQ(calls_.failures, 0) << calls_.first_error;
  const auto &sent = received();
  EXPECT_EQ(sent.at("GetStorageInfo"), static_cast<int>(kWindow) + 1);
  EXPECT_EQ(sent.count("SetupStorage"), 0u);
  EXPECT_TRUE(test::syslog_lines().empty());
}

TEST_F(WindowTest, AThreadThatNeverRunsItsContextHoldsNoSlots) {
  // Fire-and-forget reports from a thread without a main loop fill the
  // window: their completions never run there, but their replies free the
  // bus's slots, and so the window's.
  GPtr<GMainContext> never_run = take(g_main_context_new());
  std::thread reporter([&] {
    g_main_context_push_thread_default(never_run.get());
    for (guint i = 0; i < kWindow; ++i) storage_notify_read_write_error("usb-1");
    g_main_context_pop_thread_default(never_run.get());
  });
  reporter.join();
  ASSERT_TRUE(storage_get_async("usb-1", on_get, tag(0)));
  ASSERT_TRUE(wait_calls(1));
  EXPECT_EQ(calls_.failures, 0) << calls_.first_error;
  // The reports' replies came in before this call's.
  EXPECT_EQ(sm::calls_in_flight(), 0u);
  EXPECT_EQ(received()["ReadWriteFailure"], static_cast<int>(kWindow));
  // Let the reports complete after all, so that nothing is left behind.
  EXPECT_TRUE(test::wait_until(
      [] { return g_hash_table_size(dbus_async_callback_info) == 0; }, 10000, never_run.get()));
  EXPECT_TRUE(test::syslog_lines().empty());
}

}  // namespace
