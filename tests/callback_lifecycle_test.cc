// SPDX-License-Identifier: LGPL-2.1-or-later
// Starts, stops and requests made from a status subscriber's callback, and
// the last stop of another thread arriving while such a callback runs: the
// stop waits for the callback's pass, the callback's calls work (or are
// refused with a warning), and nothing crashes or hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "case_name.hh"
#include "glib_ptr.hh"
#include "lib_storage_manager.h"
#include "library_test.hh"
#include "record_ptr.hh"
#include "sm_window.hh"
#include "test_env.hh"

namespace {

using glib::GPtr;
using glib::take;

// Ends the test program, with a message, if the test does not end in time:
// a hang shows up as its own failure rather than as the run's timeout.
class Watchdog {
 public:
  explicit Watchdog(int seconds)
      : thread_([this, seconds] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_cond_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: no end after %d s; aborting\n", seconds);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cond_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cond_;
  bool done_ = false;
  std::thread thread_;
};

// Makes the simulator publish a status event for usb-1, different each time.
void change_usb1() {
  static int changes = 0;
  const std::string name = "change " + std::to_string(++changes);
  test::sim_ok("ChangeStorage",
               g_variant_new_parsed("('usb-1', {'FriendlyName': <%s>})", name.c_str()));
}

// ---------------------------------------------------------------------------
// Starts and stops from a callback count as anywhere else; only the last
// stop is refused there.
// ---------------------------------------------------------------------------

struct CountCase {
  const char *name;
  int starts_before;    // the start count when the callback runs
  bool start_first;     // the callback starts once before it stops
  gboolean stop_result;  // what the callback's stop returns
  int stops_left;       // stops that then bring the count to 0
};
void PrintTo(const CountCase &c, std::ostream *out) { *out << c.name; }

class CallbackCountTest : public test::BusTest, public ::testing::WithParamInterface<CountCase> {
 protected:
  void TearDown() override {
    while (dbus_inited) uninit_lib_storage_manager();
  }
};

TEST_P(CallbackCountTest, StartsAndStopsPairUp) {
  const CountCase &c = GetParam();
  for (int i = 0; i < c.starts_before; ++i) ASSERT_TRUE(init_lib_storage_manager());
  struct Seen {
    const CountCase *c;
    std::atomic<bool> done{false};
    gboolean start_result = FALSE, stop_result = FALSE;
    test::Notifier notifier;
  } seen;
  seen.c = &c;
  const guint id = storage_subscribe(
      "usb-1", STORAGE_EVENT_ANY,
      [](storage_info_t *, gpointer data) {
        auto *s = static_cast<Seen *>(data);
        if (s->done) return;
        if (s->c->start_first) s->start_result = init_lib_storage_manager();
        s->stop_result = uninit_lib_storage_manager();
        s->done = true;
        s->notifier.notify();
      },
      &seen, nullptr);
  ASSERT_NE(id, 0u);
  change_usb1();
  ASSERT_TRUE(seen.notifier.wait_until([&] { return seen.done.load(); }, 10000));
  if (c.start_first) {
    EXPECT_TRUE(seen.start_result);
  }
  EXPECT_EQ(seen.stop_result, c.stop_result);
  ASSERT_TRUE(storage_unsubscribe(id, nullptr));
  for (int i = 0; i < c.stops_left; ++i) {
    EXPECT_TRUE(dbus_inited) << "stopped after " << i << " of " << c.stops_left << " stops";
    EXPECT_TRUE(uninit_lib_storage_manager());
  }
  EXPECT_FALSE(dbus_inited);
  EXPECT_FALSE(event_inited);
}

const CountCase kCountCases[] = {
    {"count 1, stop: refused, the last stop", 1, false, FALSE, 1},
    {"count 1, start then stop", 1, true, TRUE, 1},
    {"count 2, stop", 2, false, TRUE, 1},
    {"count 2, start then stop", 2, true, TRUE, 2},
};
INSTANTIATE_TEST_SUITE_P(, CallbackCountTest, ::testing::ValuesIn(kCountCases),
                         test::CaseName());

// ---------------------------------------------------------------------------
// The last stop while a callback makes requests, one kind at a time, the
// stop arriving at several moments of the callback's run.
// ---------------------------------------------------------------------------

struct RaceCase {
  const char *name;
  // One request from the callback; false when the library refused it.
  bool (*request)(GCancellable *cancellable);
};
void PrintTo(const RaceCase &c, std::ostream *out) { *out << c.name; }

void ignore_get(gboolean, storage_info_t *, gpointer, GError *) {}
void ignore_setup(gboolean, const gchar *, gpointer, GError *error) { g_clear_error(&error); }

const RaceCase kRaceCases[] = {
    {"blocking get",
     [](GCancellable *) {
       glib::Error error;
       test::Record info(storage_get("usb-1", error));
       return info != nullptr;
     }},
    {"non-blocking get",
     [](GCancellable *) { return storage_get_async("usb-1", ignore_get, nullptr) == TRUE; }},
    {"setup with a cancellable",
     [](GCancellable *cancellable) {
       return storage_setup_async("usb-1", "app", "user", ignore_setup, cancellable, nullptr) ==
              TRUE;
     }},
    {"report", [](GCancellable *) { return storage_notify_read_write_error("usb-1") == TRUE; }},
};

class StopRaceTest : public test::BusTest, public ::testing::WithParamInterface<RaceCase> {
 protected:
  void TearDown() override {
    while (dbus_inited) uninit_lib_storage_manager();
  }
};

TEST_P(StopRaceTest, TheLastStopWaitsForTheCallbacksRequests) {
  constexpr int kRequests = 40;
  // The stop comes before the pass begins, right at the callback's first
  // request, and in the middle of its run.
  const int kMoments[] = {-1, 0, kRequests / 2};
  Watchdog watchdog(100);
  struct Run {
    const RaceCase *c;
    int moment;
    std::atomic<int> made{0}, refused{0};
    std::atomic<bool> running{false};
    GPtr<GCancellable> cancellable = take(g_cancellable_new());
    test::Notifier notifier;
  };
  for (int moment : kMoments) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("stop at request " + std::to_string(moment) + ", round " +
                   std::to_string(round));
      Run run;
      run.c = &GetParam();
      run.moment = moment;
      ASSERT_TRUE(init_lib_storage_manager());
      ASSERT_NE(storage_subscribe(
                    "usb-1", STORAGE_EVENT_ANY,
                    [](storage_info_t *, gpointer data) {
                      auto *r = static_cast<Run *>(data);
                      if (r->running.exchange(true)) return;
                      for (int i = 0; i < kRequests; ++i) {
                        if (i == r->moment) r->notifier.notify();
                        ++(r->c->request(r->cancellable.get()) ? r->made : r->refused);
                      }
                      r->notifier.notify();
                    },
                    &run, nullptr),
                0u);
      change_usb1();
      if (moment >= 0) {
        ASSERT_TRUE(run.notifier.wait_until([&] { return run.made + run.refused > moment; },
                                            10000));
      }
      // The subscription is still in place: the stop removes it.
      EXPECT_TRUE(uninit_lib_storage_manager());
      g_cancellable_cancel(run.cancellable.get());
      // A pass that had begun ran to its end before the stop returned.
      EXPECT_TRUE(run.made + run.refused == 0 || run.made + run.refused == kRequests);
      EXPECT_EQ(run.refused, 0);
    }
  }
  // Whatever the callbacks sent goes out and comes back.
  EXPECT_TRUE(test::poll_until(
      [] { return sm::calls_in_flight() == 0 && sm::calls_waiting() == 0; }, 20000));
}

INSTANTIATE_TEST_SUITE_P(, StopRaceTest, ::testing::ValuesIn(kRaceCases), test::CaseName());

}  // namespace
