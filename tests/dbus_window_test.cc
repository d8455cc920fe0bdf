// SPDX-License-Identifier: LGPL-2.1-or-later
// The window of non-blocking calls in flight, tried as applications use
// it: threads that never run their contexts, contexts that end, starts and
// stops with replies still out, status callbacks that make requests,
// cancellations, and a service that hangs past the timeout. Whatever comes,
// every request that was accepted reaches the service or completes once,
// neither the library's calls nor the application's own ever meet the
// bus's limit (LimitsExceeded), and the window is whole again afterwards.
#include <dirent.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "case_name.hh"
#include "context_thread.hh"
#include "glib_ptr.hh"
#include "lib_storage_manager.h"
#include "lib_storage_manager_dbus_internal.h"
#include "library_test.hh"
#include "record_ptr.hh"
#include "sm_window.hh"
#include "syslog_capture.hh"
#include "test_env.hh"

namespace {

using glib::GPtr;
using glib::take;

constexpr guint kWindow = sm::kMaxCallsInFlight;
constexpr char kLimitsExceeded[] = "org.freedesktop.DBus.Error.LimitsExceeded";

void hold_replies(const char *method, bool hold) {
  test::sim_ok("HoldReplies", g_variant_new("(sb)", method, hold));
}

void delay_next(const char *method, guint milliseconds) {
  test::sim_ok("DelayNext", g_variant_new("(su)", method, milliseconds));
}

int open_fds() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

bool is_limits_exceeded(const GError *error) {
  if (error == nullptr || !g_dbus_error_is_remote_error(error)) return false;
  glib::GCharPtr name = take(g_dbus_error_get_remote_error(error));
  return g_strcmp0(name.get(), kLimitsExceeded) == 0;
}

// What the callbacks of one test saw: how often each request's callback
// ran, and the failures among them.
struct Ledger {
  std::mutex mutex;
  std::map<int, int> runs;  // request index -> callbacks
  std::map<int, std::string> errors;
  int limits_exceeded = 0;
  test::Notifier notifier;

  void record(int index, const GError *error) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++runs[index];
      if (error != nullptr) errors[index] = error->message;
      limits_exceeded += is_limits_exceeded(error);
    }
    notifier.notify();
  }
  int ran(int index) {
    std::lock_guard<std::mutex> lock(mutex);
    return runs.count(index) ? runs[index] : 0;
  }
  size_t requests_back() {
    std::lock_guard<std::mutex> lock(mutex);
    return runs.size();
  }
  int most_runs() {
    std::lock_guard<std::mutex> lock(mutex);
    int most = 0;
    for (const auto &entry : runs) most = std::max(most, entry.second);
    return most;
  }
};

// User data of one request.
struct Request {
  Ledger *ledger;
  int index;
};

void on_get(gboolean, storage_info_t *, gpointer data, GError *error) {
  auto *request = static_cast<Request *>(data);
  request->ledger->record(request->index, error);
}
void on_setup(gboolean, const gchar *, gpointer data, GError *error) {
  auto *request = static_cast<Request *>(data);
  request->ledger->record(request->index, error);
  if (error) g_error_free(error);
}
void on_release(gboolean, gpointer data, GError *error) {
  auto *request = static_cast<Request *>(data);
  request->ledger->record(request->index, error);
  if (error) g_error_free(error);
}

using test::ContextThread;

class WindowTest : public test::LibraryTest {
 public:
  void TearDown() override {
    sm::set_call_timeout_for_tests(sm::kCallTimeoutMs);
    test::sim_reset();
    test::LibraryTest::TearDown();
  }

  Request *request(int index) {
    requests_.push_back(std::make_unique<Request>(Request{&ledger_, index}));
    return requests_.back().get();
  }

  // The calls of `method` the service has received so far. The log is
  // read over the tests' own connection, so it says nothing of the order
  // of the library's calls.
  int received(const char *method) {
    for (const test::SimCall &call : test::sim_take_call_log()) ++received_[call.method];
    return received_[method];
  }

  // Waits, looking every 20 ms, until the service has received `count`
  // calls of `method`.
  bool wait_received(const char *method, int count, int timeout_ms = 20000) {
    return poll_until([&] { return received(method) >= count; }, timeout_ms);
  }

  // Waits until the window holds and queues nothing.
  bool wait_window_empty(int timeout_ms = 20000) {
    return poll_until([] { return sm::calls_in_flight() == 0 && sm::calls_waiting() == 0; },
                      timeout_ms);
  }

  static bool poll_until(const std::function<bool()> &condition, int timeout_ms) {
    return test::poll_until(condition, timeout_ms);
  }

  // What holds after every case: a request from a thread that runs its
  // context completes, and succeeds.
  void expect_a_later_request_completes() {
    ContextThread thread;
    thread.run([&] { ASSERT_TRUE(storage_get_async("usb-1", on_get, request(9999))); });
    ASSERT_TRUE(ledger_.notifier.wait_until([&] { return ledger_.ran(9999) == 1; }, 20000));
    std::lock_guard<std::mutex> lock(ledger_.mutex);
    EXPECT_EQ(ledger_.errors.count(9999), 0u) << ledger_.errors[9999];
  }

  Ledger ledger_;
  std::vector<std::unique_ptr<Request>> requests_;
  std::map<std::string, int> received_;
};

// ---------------------------------------------------------------------------
// One table: what users do to the window, each followed by the same checks.
// ---------------------------------------------------------------------------

struct Case {
  const char *name;
  void (*run)(WindowTest &test);
};
void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

class WindowCaseTest : public WindowTest, public ::testing::WithParamInterface<Case> {
 public:
  using WindowTest::ledger_;
  using WindowTest::received;
  using WindowTest::request;
  using WindowTest::wait_received;
  using WindowTest::wait_window_empty;
};

// Reports from a thread that never runs its context, more than the window
// holds, while the service holds their replies for a while.
void reports_from_a_thread_without_a_main_loop(WindowTest &base) {
  auto &t = static_cast<WindowCaseTest &>(base);
  constexpr int kReports = 300;
  hold_replies("ReadWriteFailure", true);
  std::thread reporter([] {
    GPtr<GMainContext> never_run = take(g_main_context_new());
    g_main_context_push_thread_default(never_run.get());
    for (int i = 0; i < kReports; ++i) ASSERT_TRUE(storage_notify_read_write_error("usb-1"));
    g_main_context_pop_thread_default(never_run.get());
  });
  reporter.join();
  ASSERT_TRUE(t.wait_received("ReadWriteFailure", kWindow));
  hold_replies("ReadWriteFailure", false);
  EXPECT_TRUE(t.wait_received("ReadWriteFailure", kReports));
  EXPECT_TRUE(t.wait_window_empty());
  EXPECT_EQ(t.received("ReadWriteFailure"), kReports);
}

// A thread makes requests in a private context that nobody ever runs, then
// drops the context and ends: its releases and reports still reach the
// service, and the context (and its eventfd) goes once they are done.
void requests_from_a_context_that_ends_unrun(WindowTest &base) {
  auto &t = static_cast<WindowCaseTest &>(base);
  constexpr int kEach = 100;
  const int fds_before = open_fds();
  hold_replies("ReleaseStorage", true);
  std::thread requester([&] {
    GPtr<GMainContext> private_context = take(g_main_context_new());
    g_main_context_push_thread_default(private_context.get());
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(storage_release_async("usb-1", "app", "user", on_release, nullptr,
                                        t.request(i)));
      ASSERT_TRUE(storage_notify_read_write_error("usb-1"));
    }
    g_main_context_pop_thread_default(private_context.get());
  });
  requester.join();
  hold_replies("ReleaseStorage", false);
  EXPECT_TRUE(t.wait_received("ReleaseStorage", kEach));
  EXPECT_TRUE(t.wait_received("ReadWriteFailure", kEach));
  EXPECT_TRUE(t.wait_window_empty());
  // Nobody ran the context, so no callback ran. The context goes with the
  // last outcome, in GIO's worker thread.
  EXPECT_EQ(t.ledger_.requests_back(), 0u);
  EXPECT_TRUE(WindowTest::poll_until([&] { return open_fds() == fds_before; }, 5000))
      << open_fds() << " fds open, " << fds_before << " before";
}

// More rounds of start, report, stop than the window holds, each reply
// arriving while the library is stopped.
void start_report_stop_rounds_with_replies_while_stopped(WindowTest &base) {
  auto &t = static_cast<WindowCaseTest &>(base);
  constexpr int kRounds = kWindow + 6;
  for (int round = 0; round < kRounds; ++round) {
    delay_next("ReadWriteFailure", 20);
    ASSERT_TRUE(storage_notify_read_write_error("usb-1"));
    ASSERT_TRUE(uninit_lib_storage_manager());
    ASSERT_TRUE(t.wait_window_empty());
    ASSERT_TRUE(init_lib_storage_manager());
  }
  EXPECT_TRUE(t.wait_received("ReadWriteFailure", kRounds));
}

// A status subscriber's callback makes a request, whose completion belongs
// to the event bus's dispatch thread; the reply comes while the library is
// stopped, and that thread's context is gone with the stop. Nothing of
// either stays behind.
void status_callback_requests_answered_while_stopped(WindowTest &base) {
  auto &t = static_cast<WindowCaseTest &>(base);
  constexpr int kRounds = kWindow + 6;
  std::atomic<int> requested{0};
  test::Notifier notifier;
  struct Context {
    WindowCaseTest *test;
    std::atomic<int> *requested;
    test::Notifier *notifier;
  } context{&t, &requested, &notifier};
  const int fds_before = open_fds();
  for (int round = 0; round < kRounds; ++round) {
    delay_next("GetStorageInfo", 30);
    const guint id = storage_subscribe(
        "usb-1", STORAGE_EVENT_ANY,
        [](storage_info_t *, gpointer data) {
          // Events of earlier changes may come too: each makes its request.
          auto *c = static_cast<Context *>(data);
          const int index = c->requested->fetch_add(1);
          storage_get_async("usb-1", on_get, c->test->request(10000 + index));
          c->notifier->notify();
        },
        &context, nullptr);
    ASSERT_NE(id, 0u);
    test::sim_ok("ChangeStorage",
                 g_variant_new_parsed("('usb-1', {'FriendlyName': <%s>})",
                                      round % 2 ? "odd" : "even"));
    ASSERT_TRUE(notifier.wait_until([&] { return requested.load() > round; }, 10000));
    ASSERT_TRUE(storage_unsubscribe(id, nullptr));
    ASSERT_TRUE(uninit_lib_storage_manager());
    ASSERT_TRUE(t.wait_window_empty());
    ASSERT_TRUE(init_lib_storage_manager());
  }
  EXPECT_TRUE(t.wait_received("GetStorageInfo", kRounds));
  // Their callbacks were forgotten by the stops.
  EXPECT_EQ(t.ledger_.requests_back(), 0u);
  EXPECT_TRUE(WindowTest::poll_until([&] { return open_fds() <= fds_before; }, 5000))
      << open_fds() << " fds open, " << fds_before << " before";
}

// Setups cancelled right after they are made while the service holds their
// replies: the ones that waited are never sent, and the ones on the wire
// keep their slots until the service answers, so that neither a blocking
// nor a non-blocking get meets the bus's limit.
void cancelled_setups_while_the_service_holds_replies(WindowTest &base) {
  auto &t = static_cast<WindowCaseTest &>(base);
  constexpr int kSetups = 200;
  hold_replies("SetupStorage", true);
  std::vector<GPtr<GCancellable>> cancellables;
  for (int i = 0; i < kSetups; ++i) {
    cancellables.push_back(take(g_cancellable_new()));
    ASSERT_TRUE(storage_setup_async("usb-1", "app", "user", on_setup, cancellables.back().get(),
                                    t.request(i)));
    g_cancellable_cancel(cancellables.back().get());
  }
  ASSERT_TRUE(t.wait_received("SetupStorage", kWindow));
  EXPECT_EQ(sm::calls_in_flight(), kWindow);

  glib::Error error;
  test::Record info(storage_get("usb-1", error));
  EXPECT_NE(info, nullptr) << (error ? error->message : "");
  ASSERT_TRUE(storage_get_async("usb-1", on_get, t.request(500)));
  hold_replies("SetupStorage", false);
  ASSERT_TRUE(test::wait_until([&] { return t.ledger_.ran(500) == 1; }, 20000,
                               g_main_context_default()));
  EXPECT_TRUE(t.wait_window_empty());
  for (int i = 0; i < kSetups; ++i) EXPECT_EQ(t.ledger_.ran(i), 0) << "setup " << i;
  EXPECT_EQ(t.received("SetupStorage"), static_cast<int>(kWindow));
  // Each cancelled call is named once, sent or not.
  int no_caller = 0;
  for (const test::LogLine &line : test::syslog_lines()) {
    no_caller +=
        line.message.find("No caller found for dbus_async_callback id") != std::string::npos;
  }
  EXPECT_EQ(no_caller, kSetups);
}

// Releases to a slow service, more than the window holds, then the last
// stop: every one of them still reaches the service, with no callback.
void a_release_burst_then_the_last_stop(WindowTest &base) {
  auto &t = static_cast<WindowCaseTest &>(base);
  constexpr int kReleases = 100;
  hold_replies("ReleaseStorage", true);
  for (int i = 0; i < kReleases; ++i) {
    ASSERT_TRUE(
        storage_release_async("usb-1", "app", "user", on_release, nullptr, t.request(i)));
  }
  ASSERT_TRUE(uninit_lib_storage_manager());
  hold_replies("ReleaseStorage", false);
  EXPECT_TRUE(t.wait_received("ReleaseStorage", kReleases));
  EXPECT_TRUE(t.wait_window_empty());
  EXPECT_EQ(t.received("ReleaseStorage"), kReleases);
  EXPECT_EQ(t.ledger_.requests_back(), 0u);
  ASSERT_TRUE(init_lib_storage_manager());
}

// The service hangs past one timeout, and a second wave of requests past a
// second: every request completes once with the timed-out error, the calls
// that timed out on the wire keep their slots (the bus still counts them),
// and the application's own call on the shared connection still goes
// through.
void a_service_held_past_two_timeouts(WindowTest &base) {
  auto &t = static_cast<WindowCaseTest &>(base);
  constexpr int kWave = 150;
  sm::set_call_timeout_for_tests(800);
  hold_replies("GetStorageInfo", true);
  ContextThread requester;
  for (int wave = 0; wave < 2; ++wave) {
    requester.run([&] {
      for (int i = 0; i < kWave; ++i) {
        ASSERT_TRUE(storage_get_async("usb-1", on_get, t.request(wave * kWave + i)));
      }
    });
    ASSERT_TRUE(t.ledger_.notifier.wait_until(
        [&] { return t.ledger_.requests_back() == static_cast<size_t>((wave + 1) * kWave); },
        20000));
    EXPECT_EQ(sm::calls_in_flight(), kWindow);
  }
  GPtr<GDBusConnection> shared = take(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  glib::Error error;
  GPtr<GVariant> id = take(g_dbus_connection_call_sync(
      shared.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error));
  EXPECT_NE(id, nullptr) << error->message;
  {
    std::lock_guard<std::mutex> lock(t.ledger_.mutex);
    EXPECT_EQ(t.ledger_.errors.size(), static_cast<size_t>(2 * kWave));
    for (const auto &entry : t.ledger_.errors) {
      EXPECT_EQ(entry.second, "Timeout was reached") << "request " << entry.first;
    }
  }
  EXPECT_EQ(t.received("GetStorageInfo"), static_cast<int>(kWindow));
  sm::set_call_timeout_for_tests(sm::kCallTimeoutMs);
  hold_replies("GetStorageInfo", false);
  EXPECT_TRUE(t.wait_window_empty());
}

TEST_P(WindowCaseTest, NothingIsLostClogsOrMeetsTheBusLimit) {
  GetParam().run(*this);
  if (HasFatalFailure()) return;
  expect_a_later_request_completes();
  EXPECT_LE(ledger_.most_runs(), 1);
  EXPECT_EQ(ledger_.limits_exceeded, 0);
  for (const test::LogLine &line : test::syslog_lines()) {
    EXPECT_EQ(line.message.find("LimitsExceeded"), std::string::npos) << line.message;
  }
}

const Case kCases[] = {
    {"reports from a thread without a main loop", reports_from_a_thread_without_a_main_loop},
    {"requests from a context that ends unrun", requests_from_a_context_that_ends_unrun},
    {"start report stop rounds with replies while stopped",
     start_report_stop_rounds_with_replies_while_stopped},
    {"status callback requests answered while stopped",
     status_callback_requests_answered_while_stopped},
    {"cancelled setups while the service holds replies",
     cancelled_setups_while_the_service_holds_replies},
    {"a release burst then the last stop", a_release_burst_then_the_last_stop},
    {"a service held past two timeouts", a_service_held_past_two_timeouts},
};
INSTANTIATE_TEST_SUITE_P(, WindowCaseTest, ::testing::ValuesIn(kCases), test::CaseName());

// ---------------------------------------------------------------------------
// How the window orders and places what waits.
// ---------------------------------------------------------------------------

TEST_F(WindowTest, TheTestBusLimitsRepliesAwaitedPerConnection) {
  // What the window guards against: raw calls beyond the bus's limit fail
  // at once while the service holds their replies. dbus-broker has no such
  // count: it limits what each user may hold in it.
  if (auto why = test::only_on(test::Bus::kDaemon, "128 replies awaited per connection"); !why.empty())
    GTEST_SKIP() << why;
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
          glib::Error error;
          GPtr<GVariant> reply =
              take(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error));
          o->limits_exceeded += is_limits_exceeded(error.get());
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
}

TEST_F(WindowTest, RequestsBeyondTheWindowWaitAndGoOutInOrder) {
  hold_replies("GetStorageInfo", true);
  constexpr int kRequests = 3 * kWindow + 5;
  std::vector<int> order;
  static std::vector<int> *seen;
  seen = &order;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(storage_get_async(
        "usb-1",
        [](gboolean success, storage_info_t *, gpointer data, GError *) {
          EXPECT_TRUE(success);
          seen->push_back(GPOINTER_TO_INT(data));
        },
        GINT_TO_POINTER(i)));
  }
  ASSERT_TRUE(wait_received("GetStorageInfo", kWindow));
  EXPECT_EQ(sm::calls_in_flight(), kWindow);
  EXPECT_EQ(sm::calls_waiting(), kRequests - kWindow);
  hold_replies("GetStorageInfo", false);
  ASSERT_TRUE(test::wait_until([&] { return order.size() == kRequests; }, 20000,
                               g_main_context_default()));
  std::vector<int> in_order(kRequests);
  for (int i = 0; i < kRequests; ++i) in_order[i] = i;
  EXPECT_EQ(order, in_order);
  EXPECT_EQ(received("GetStorageInfo"), kRequests);
}

TEST_F(WindowTest, AWaitingRequestGoesOutAtOnceAndCompletesInItsRequestersContext) {
  // The window is full of this thread's calls; another thread's requests
  // wait, and go out as this thread's replies come, sent from GIO's worker
  // thread: the requester's thread is blocked meanwhile and runs nothing.
  hold_replies("GetStorageInfo", true);
  for (guint i = 0; i < kWindow; ++i) ASSERT_TRUE(storage_get_async("usb-1", on_get, request(i)));
  ASSERT_TRUE(wait_received("GetStorageInfo", kWindow));
  constexpr int kTheirs = 3;
  GThread *requester_thread = nullptr;
  std::map<int, GThread *> thread_of;
  std::mutex mutex;
  std::atomic<bool> issued{false}, may_run{false};
  test::Notifier notifier;
  struct Where {
    std::map<int, GThread *> *thread_of;
    std::mutex *mutex;
  } where{&thread_of, &mutex};
  std::thread requester([&] {
    requester_thread = g_thread_self();
    GPtr<GMainContext> context = take(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    for (int i = 0; i < kTheirs; ++i) {
      storage_get_async(
          "sata-1",
          [](gboolean, storage_info_t *, gpointer data, GError *) {
            auto *w = static_cast<Where *>(data);
            std::lock_guard<std::mutex> lock(*w->mutex);
            (*w->thread_of)[static_cast<int>(w->thread_of->size())] = g_thread_self();
          },
          &where);
    }
    issued = true;
    notifier.notify();
    notifier.wait_until([&] { return may_run.load(); }, 20000);
    test::wait_until(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return thread_of.size() == kTheirs;
        },
        20000, context.get());
    g_main_context_pop_thread_default(context.get());
  });
  ASSERT_TRUE(notifier.wait_until([&] { return issued.load(); }));
  EXPECT_EQ(sm::calls_waiting(), static_cast<guint>(kTheirs));
  hold_replies("GetStorageInfo", false);
  // Sent while their requester runs nothing.
  EXPECT_TRUE(wait_received("GetStorageInfo", kWindow + kTheirs));
  may_run = true;
  notifier.notify();
  requester.join();
  ASSERT_EQ(thread_of.size(), static_cast<size_t>(kTheirs));
  for (const auto &entry : thread_of) EXPECT_EQ(entry.second, requester_thread);
  EXPECT_TRUE(wait_window_empty());
}

TEST_F(WindowTest, ACancelledWaitingRequestIsNeverSentAndNamedOnce) {
  hold_replies("GetStorageInfo", true);
  for (guint i = 0; i < kWindow; ++i) ASSERT_TRUE(storage_get_async("usb-1", on_get, request(i)));
  GPtr<GCancellable> cancelled_while_waiting = take(g_cancellable_new());
  GPtr<GCancellable> cancelled_before = take(g_cancellable_new());
  g_cancellable_cancel(cancelled_before.get());
  const guint waiting_id = dbus_async_callback_id;
  ASSERT_TRUE(storage_setup_async("usb-1", "a", "u", on_setup, cancelled_while_waiting.get(),
                                  request(100)));
  const guint before_id = dbus_async_callback_id;
  ASSERT_TRUE(storage_release_async("usb-1", "a", "u", on_release, cancelled_before.get(),
                                    request(101)));
  g_cancellable_cancel(cancelled_while_waiting.get());
  for (guint id : {waiting_id, before_id}) {
    const std::string line =
        "lib_storage_manager_dbus : No caller found for dbus_async_callback id " +
        std::to_string(id);
    EXPECT_TRUE(test::wait_until([&] { return test::syslog_count(LOG_WARNING, line) == 1; },
                                 5000, g_main_context_default()))
        << line;
  }
  hold_replies("GetStorageInfo", false);
  EXPECT_TRUE(wait_window_empty());
  EXPECT_EQ(received("SetupStorage"), 0);
  EXPECT_EQ(received("ReleaseStorage"), 0);
  EXPECT_EQ(ledger_.ran(100) + ledger_.ran(101), 0);
}

}  // namespace
