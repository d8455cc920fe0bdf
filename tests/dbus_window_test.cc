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

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "case_name.hh"
#include "context_thread.hh"
#include "gerror_matcher.hh"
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

// One method's calls of one kind: a lane, which has its share of the budget.
constexpr guint kWindow = sm::kLaneShare;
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
    bool sent = false;  // checked here, not in the context's thread
    thread.run([&] { sent = storage_get_async("usb-1", on_get, request(9999)); });
    ASSERT_TRUE(sent);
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
  int accepted = 0;  // checked once the thread is joined
  std::thread reporter([&accepted] {
    GPtr<GMainContext> never_run = take(g_main_context_new());
    g_main_context_push_thread_default(never_run.get());
    while (accepted < kReports && storage_notify_read_write_error("usb-1")) ++accepted;
    g_main_context_pop_thread_default(never_run.get());
  });
  reporter.join();
  ASSERT_EQ(accepted, kReports);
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
  int accepted = 0;  // pairs of requests; checked once the thread is joined
  std::thread requester([&] {
    GPtr<GMainContext> private_context = take(g_main_context_new());
    g_main_context_push_thread_default(private_context.get());
    while (accepted < kEach &&
           storage_release_async("usb-1", "app", "user", on_release, nullptr, t.request(accepted)) &&
           storage_notify_read_write_error("usb-1")) {
      ++accepted;
    }
    g_main_context_pop_thread_default(private_context.get());
  });
  requester.join();
  ASSERT_EQ(accepted, kEach);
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
  EXPECT_NE(info, nullptr) << test::describe_error(error);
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
    int accepted = 0;  // checked here, not in the context's thread
    requester.run([&] {
      while (accepted < kWave && storage_get_async("usb-1", on_get, t.request(wave * kWave + accepted))) {
        ++accepted;
      }
    });
    ASSERT_EQ(accepted, kWave);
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
  EXPECT_NE(id, nullptr) << test::describe_error(error);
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
// One budget for every call: what the service holds and who waits for it,
// each followed by the same checks. Neither the library's calls nor the
// application's own meet the bus's limit, the methods the service does not
// hold are answered at once, and every callback runs once.
// ---------------------------------------------------------------------------

// The service's methods, and whether a blocking request calls it too.
struct Method {
  const char *name;
  bool blocking;
};
const Method kMethods[] = {
    {"GetStorageInfo", true},   {"GetStorageInfoShareId", true}, {"GetAllStoragesInfo", true},
    {"SetupStorage", false},    {"ReleaseStorage", true},        {"ReadWriteFailure", false},
};

void on_get_all(gboolean, storage_info_t **, gpointer data, GError *error) {
  auto *request = static_cast<Request *>(data);
  request->ledger->record(request->index, error);
}

// Makes the non-blocking request of `method`. The failure report has no
// callback: only the service's call log sees it.
void request_of(const char *method, Request *request) {
  const std::string name = method;
  bool accepted = false;
  if (name == "GetStorageInfo") {
    accepted = storage_get_async("usb-1", on_get, request);
  } else if (name == "GetStorageInfoShareId") {
    accepted = storage_get_from_share_async("share-1", on_get, request);
  } else if (name == "GetAllStoragesInfo") {
    accepted = storage_get_all_async(on_get_all, request);
  } else if (name == "SetupStorage") {
    accepted = storage_setup_async("usb-1", "app", "user", on_setup, nullptr, request);
  } else if (name == "ReleaseStorage") {
    accepted = storage_release_async("usb-1", "app", "user", on_release, nullptr, request);
  } else {
    accepted = storage_notify_read_write_error("usb-1");
  }
  ASSERT_TRUE(accepted) << method;
}

// Makes the blocking request of `method` and records its outcome.
void blocking_request_of(const char *method, Request *request) {
  const std::string name = method;
  glib::Error error;
  if (name == "GetStorageInfo") {
    test::Record info(storage_get("usb-1", error));
  } else if (name == "GetStorageInfoShareId") {
    test::Record info(storage_get_from_share("share-1", error));
  } else if (name == "GetAllStoragesInfo") {
    storage_info_dispose_array(storage_get_all(error));
  } else {
    storage_release("usb-1", "app", "user", error);
  }
  request->ledger->record(request->index, error.get());
}

class BudgetTest : public WindowTest {
 public:
  void TearDown() override {
    // The blocking requests that are still held return once the service
    // answers them.
    test::sim_reset();
    for (std::thread &thread : blocking_) thread.join();
    WindowTest::TearDown();
  }

  // `count` non-blocking requests of `method`, made in the requester's
  // context, which runs their callbacks.
  void load(const char *method, int count) {
    requester_.run([&] {
      for (int i = 0; i < count; ++i) request_of(method, next_request(method));
    });
  }

  // `count` threads, each blocked in one blocking request of `method`.
  void load_blocking(const char *method, int count) {
    for (int i = 0; i < count; ++i) {
      Request *r = next_request(method);
      blocking_.emplace_back([method, r] { blocking_request_of(method, r); });
    }
  }

  Request *next_request(const char *method) {
    if (g_strcmp0(method, "ReadWriteFailure") == 0) {
      ++reports_;
      return nullptr;
    }
    return request(next_index_++);
  }

  // Each method not held answers a non-blocking and a blocking request at
  // once, long before any timeout.
  void expect_others_answered(const std::vector<std::string> &held) {
    for (const Method &method : kMethods) {
      if (std::find(held.begin(), held.end(), method.name) != held.end()) continue;
      const int before = received(method.name);
      std::vector<int> indices;
      const int first = next_index_;
      load(method.name, 1);
      if (method.blocking) load_blocking(method.name, 1);
      for (int i = first; i < next_index_; ++i) indices.push_back(i);
      EXPECT_TRUE(wait_received(method.name, before + 1, 5000)) << method.name;
      EXPECT_TRUE(ledger_.notifier.wait_until(
          [&] {
            for (int index : indices) {
              if (ledger_.ran(index) != 1) return false;
            }
            return true;
          },
          5000))
          << method.name << " not answered while others are held";
    }
  }

  // The application's own calls on the shared connection, as many at once
  // as its headroom: each is answered, none meets the bus's limit.
  void expect_application_calls_answered() {
    GPtr<GDBusConnection> shared = take(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
    ASSERT_NE(shared, nullptr);
    struct Outcome {
      int done = 0;
      int failed = 0;
      std::string first_error;
    } outcome;
    GPtr<GMainContext> context = take(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    for (guint i = 0; i < sm::kApplicationHeadroom; ++i) {
      // Answered by GDBus in the service's process, whatever it holds.
      g_dbus_connection_call(
          shared.get(), "com.vemo.Storage", "/com/vemo/Storage", "org.freedesktop.DBus.Peer",
          "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
          [](GObject *source, GAsyncResult *result, gpointer data) {
            auto *o = static_cast<Outcome *>(data);
            glib::Error error;
            GPtr<GVariant> reply =
                take(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error));
            if (!reply) {
              if (o->failed++ == 0) o->first_error = error->message;
            }
            ++o->done;
          },
          &outcome);
    }
    EXPECT_TRUE(test::wait_until(
        [&] { return outcome.done == static_cast<int>(sm::kApplicationHeadroom); }, 15000,
        context.get()));
    g_main_context_pop_thread_default(context.get());
    EXPECT_EQ(outcome.failed, 0) << outcome.first_error;
  }

  // Releases what the service holds, and waits until every request made
  // has been answered once.
  void release_and_expect_each_answered_once(const std::vector<std::string> &held) {
    const int reports_before = received("ReadWriteFailure");
    (void)reports_before;
    for (const std::string &method : held) hold_replies(method.c_str(), false);
    const size_t requests = static_cast<size_t>(next_index_);
    EXPECT_TRUE(ledger_.notifier.wait_until([&] { return ledger_.requests_back() == requests; },
                                            30000))
        << ledger_.requests_back() << " of " << requests << " answered";
    for (std::thread &thread : blocking_) thread.join();
    blocking_.clear();
    EXPECT_TRUE(wait_received("ReadWriteFailure", reports_));
    EXPECT_TRUE(wait_window_empty());
  }

  ContextThread requester_;
  std::vector<std::thread> blocking_;
  int next_index_ = 0;
  int reports_ = 0;  // failure reports made
};

struct BudgetCase {
  const char *name;
  std::vector<std::string> held;  // the methods whose replies the service holds
  void (*load)(BudgetTest &test);  // what waits meanwhile
  // What the case checks besides the common checks, before the service
  // answers; may be NULL.
  void (*more)(BudgetTest &test);
};
void PrintTo(const BudgetCase &c, std::ostream *out) { *out << c.name; }

class BudgetCaseTest : public BudgetTest, public ::testing::WithParamInterface<BudgetCase> {};

// Many of each method's calls and blocking threads of each blocking
// method: each lane still has its reserve on the wire.
void load_every_method(BudgetTest &t) {
  for (const Method &method : kMethods) {
    t.load(method.name, 60);
    if (method.blocking) t.load_blocking(method.name, 4);
  }
  for (const Method &method : kMethods) {
    EXPECT_TRUE(t.wait_received(method.name, static_cast<int>(sm::kLaneReserve)))
        << method.name << " has no call on the wire";
  }
  EXPECT_TRUE(WindowTest::poll_until([] { return sm::calls_in_flight() == sm::kBudget; }, 5000))
      << sm::calls_in_flight() << " in flight";
}

// 100 of the held method's calls, and some blocking threads where the
// method has a blocking request: the method gets its share and no more.
template <int kIndex>
void load_one_method(BudgetTest &t) {
  const Method &method = kMethods[kIndex];
  t.load(method.name, 100);
  if (method.blocking) t.load_blocking(method.name, 8);
  const guint lanes = method.blocking ? 2 : 1;
  EXPECT_TRUE(WindowTest::poll_until(
      [&] { return sm::calls_in_flight(method.name) == kWindow + (lanes - 1) * 8; }, 5000))
      << sm::calls_in_flight(method.name) << " of " << method.name << " in flight";
  EXPECT_EQ(sm::calls_waiting(method.name), 100 - kWindow);
}

// 80 threads blocked in storage_get beside 64 storage_get_async.
void load_blocking_threads_and_non_blocking(BudgetTest &t) {
  t.load_blocking("GetStorageInfo", 80);
  t.load("GetStorageInfo", 64);
  EXPECT_TRUE(t.wait_received("GetStorageInfo", static_cast<int>(2 * kWindow)));
  EXPECT_TRUE(WindowTest::poll_until(
      [] { return sm::calls_waiting("GetStorageInfo") == 80 + 64 - 2 * kWindow; }, 5000));
}

// The service holds one method past the calls' timeout: they time out
// and keep their slots, and the log says so once.
void load_calls_timed_out(BudgetTest &t) {
  sm::set_call_timeout_for_tests(800);
  t.load("GetStorageInfo", 100);
  EXPECT_TRUE(t.ledger_.notifier.wait_until([&] { return t.ledger_.requests_back() == 100; },
                                            10000));
  {
    std::lock_guard<std::mutex> lock(t.ledger_.mutex);
    for (const auto &entry : t.ledger_.errors) EXPECT_EQ(entry.second, "Timeout was reached");
  }
  EXPECT_EQ(sm::calls_in_flight("GetStorageInfo"), kWindow);
  sm::set_call_timeout_for_tests(sm::kCallTimeoutMs);
}

int log_lines_with(const std::string &text) {
  int count = 0;
  for (const test::LogLine &line : test::syslog_lines()) {
    count += line.message.find(text) != std::string::npos;
  }
  return count;
}

// The timed-out calls are named once; the service leaving the bus frees
// their slots, which is named once too.
void service_leaves_the_bus(BudgetTest &t) {
  const std::string holding = "sm_window : " + std::to_string(kWindow) +
                              " calls of GetStorageInfo timed out and still hold their slots";
  EXPECT_EQ(log_lines_with(holding), 1);
  // On a slow machine the calls time out over several turns of the clock:
  // each count that changed is named once, none twice.
  std::vector<std::string> named;
  for (const test::LogLine &line : test::syslog_lines()) {
    if (line.message.find("timed out and still hold their slots") != std::string::npos)
      named.push_back(line.message.substr(0, line.message.find(", since")));
  }
  EXPECT_EQ(std::set<std::string>(named.begin(), named.end()).size(), named.size())
      << ::testing::PrintToString(named);
  test::stop_simulator();
  test::start_simulator();
  EXPECT_TRUE(t.wait_window_empty());
  const std::string freed = "sm_window : no call of GetStorageInfo that timed out holds a slot";
  EXPECT_TRUE(test::poll_until([&] { return log_lines_with(freed) == 1; }, 5000));
}

TEST_P(BudgetCaseTest, NoLimitIsMetAndTheOtherMethodsAreAnswered) {
  const BudgetCase &c = GetParam();
  for (const std::string &method : c.held) hold_replies(method.c_str(), true);
  c.load(*this);
  if (HasFatalFailure()) return;
  EXPECT_LE(sm::calls_in_flight(), sm::kBudget);
  expect_application_calls_answered();
  expect_others_answered(c.held);
  if (c.more != nullptr) c.more(*this);
  release_and_expect_each_answered_once(c.held);
  expect_a_later_request_completes();
  EXPECT_LE(ledger_.most_runs(), 1);
  EXPECT_EQ(ledger_.limits_exceeded, 0);
  EXPECT_EQ(log_lines_with("LimitsExceeded"), 0);
}

std::vector<std::string> every_method() {
  std::vector<std::string> names;
  for (const Method &method : kMethods) names.push_back(method.name);
  return names;
}

const BudgetCase kBudgetCases[] = {
    {"every method held", every_method(), load_every_method, nullptr},
    {"GetStorageInfo held", {"GetStorageInfo"}, load_one_method<0>, nullptr},
    {"GetStorageInfoShareId held", {"GetStorageInfoShareId"}, load_one_method<1>, nullptr},
    {"GetAllStoragesInfo held", {"GetAllStoragesInfo"}, load_one_method<2>, nullptr},
    {"SetupStorage held", {"SetupStorage"}, load_one_method<3>, nullptr},
    {"ReleaseStorage held", {"ReleaseStorage"}, load_one_method<4>, nullptr},
    {"ReadWriteFailure held", {"ReadWriteFailure"}, load_one_method<5>, nullptr},
    {"blocking threads and non-blocking calls", {"GetStorageInfo"},
     load_blocking_threads_and_non_blocking, nullptr},
    {"calls timed out holding slots", {"GetStorageInfo"}, load_calls_timed_out,
     service_leaves_the_bus},
};
INSTANTIATE_TEST_SUITE_P(, BudgetCaseTest, ::testing::ValuesIn(kBudgetCases), test::CaseName());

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
  hold_replies("SetupStorage", true);
  for (guint i = 0; i < kWindow; ++i) {
    ASSERT_TRUE(storage_setup_async("usb-1", "a", "u", on_setup, nullptr, request(i)));
  }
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
  hold_replies("SetupStorage", false);
  EXPECT_TRUE(wait_window_empty());
  EXPECT_EQ(received("SetupStorage"), static_cast<int>(kWindow));
  EXPECT_EQ(received("ReleaseStorage"), 0);
  EXPECT_EQ(ledger_.ran(100) + ledger_.ran(101), 0);
}

// ---------------------------------------------------------------------------
// One deadline per request, and what a request keeps of its caller's.
// ---------------------------------------------------------------------------

TEST_F(WindowTest, AWaitingCallTimesOutAtItsRequestsDeadlineNotOneAfterItsSend) {
  // The lane is full of calls the service holds; they time out first, and
  // are answered then, which lets the waiting call out long after its
  // request. Its reply is delayed past any deadline.
  constexpr gint64 kFillerTimeoutMs = 2000;
  constexpr gint64 kTimeoutMs = 3000;
  hold_replies("GetStorageInfo", true);
  ContextThread requester;
  sm::set_call_timeout_for_tests(kFillerTimeoutMs);
  requester.run([&] {
    for (guint i = 0; i < kWindow; ++i) ASSERT_TRUE(storage_get_async("usb-1", on_get, request(i)));
  });
  ASSERT_TRUE(wait_received("GetStorageInfo", kWindow));
  delay_next("GetStorageInfo", kTimeoutMs);
  sm::set_call_timeout_for_tests(kTimeoutMs);
  const gint64 requested = g_get_monotonic_time();
  requester.run([&] { ASSERT_TRUE(storage_get_async("usb-1", on_get, request(kWindow))); });
  ASSERT_TRUE(ledger_.notifier.wait_until(
      [&] { return ledger_.requests_back() == static_cast<size_t>(kWindow); }, 20000));
  hold_replies("GetStorageInfo", false);
  // Sent only now, at least kFillerTimeoutMs after its request.
  const gint64 sent_after_ms = (g_get_monotonic_time() - requested) / 1000;
  ASSERT_TRUE(wait_received("GetStorageInfo", kWindow + 1));
  ASSERT_TRUE(ledger_.notifier.wait_until([&] { return ledger_.ran(kWindow) == 1; }, 20000));
  const gint64 took_ms = (g_get_monotonic_time() - requested) / 1000;
  {
    std::lock_guard<std::mutex> lock(ledger_.mutex);
    EXPECT_EQ(ledger_.errors[kWindow], "Timeout was reached");
  }
  // Its deadline, not one counted from its send.
  EXPECT_LT(took_ms, kTimeoutMs + sent_after_ms / 2) << "sent after " << sent_after_ms << " ms";
  // Its slot stays taken until the delayed reply comes.
  EXPECT_TRUE(wait_window_empty());
}

TEST_F(WindowTest, TheCallersCancellableIsLetGoOfOnceCancelledOrAfterTheLastStop) {
  // The service holds the replies throughout: only the cancellation, or
  // the stop, can let go of the cancellable.
  hold_replies("SetupStorage", true);
  hold_replies("ReleaseStorage", true);
  GCancellable *cancelled = g_cancellable_new();
  GCancellable *stopped = g_cancellable_new();
  g_object_add_weak_pointer(G_OBJECT(cancelled), reinterpret_cast<gpointer *>(&cancelled));
  g_object_add_weak_pointer(G_OBJECT(stopped), reinterpret_cast<gpointer *>(&stopped));
  ASSERT_TRUE(storage_setup_async("usb-1", "a", "u", on_setup, cancelled, request(0)));
  ASSERT_TRUE(storage_release_async("usb-1", "a", "u", on_release, stopped, request(1)));
  ASSERT_TRUE(wait_received("SetupStorage", 1));
  ASSERT_TRUE(wait_received("ReleaseStorage", 1));

  g_cancellable_cancel(cancelled);
  g_object_unref(cancelled);
  EXPECT_EQ(cancelled, nullptr) << "a cancelled request keeps its cancellable";

  ASSERT_TRUE(uninit_lib_storage_manager());
  g_object_unref(stopped);
  EXPECT_EQ(stopped, nullptr) << "a request dropped by the last stop keeps its cancellable";
  ASSERT_TRUE(init_lib_storage_manager());
  hold_replies("SetupStorage", false);
  hold_replies("ReleaseStorage", false);
  EXPECT_TRUE(wait_window_empty());
  EXPECT_EQ(ledger_.ran(0) + ledger_.ran(1), 0);
}

}  // namespace
