// SPDX-License-Identifier: LGPL-2.1-or-later
// Completions and cancellations in flight while the library stops: threads
// with contexts of their own complete their requests, and cancel some,
// while another thread stops and starts the library again and again. The
// requests themselves never overlap a start or a stop, as the library
// demands; what GIO dispatches, and when, is not the application's to
// choose. Run under ASan and TSan as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bus_test.hh"
#include "glib_ptr.hh"
#include "lib_storage_manager.h"
#include "test_env.hh"

namespace {

using glib::GPtr;
using glib::take;

constexpr int kWorkers = 3;
const int kRounds = test::stress_rounds(2000);
constexpr int kOverrun = 30;  // extra requests per thread in some rounds

// One requesting thread's share of a round.
struct Worker {
  GPtr<GMainContext> context = take(g_main_context_new());  // woken when a round starts
  std::atomic<int> issued_round{0};  // the last round whose requests are out
  std::atomic<int> callbacks{0};
  std::atomic<int> refused{0};
};

void count_get(gboolean, storage_info_t *, gpointer data, GError *) {
  static_cast<Worker *>(data)->callbacks++;
}
void count_setup(gboolean, const gchar *, gpointer data, GError *error) {
  if (error != nullptr) g_error_free(error);
  static_cast<Worker *>(data)->callbacks++;
}
void count_release(gboolean, gpointer data, GError *error) {
  if (error != nullptr) g_error_free(error);
  static_cast<Worker *>(data)->callbacks++;
}

// Iterates `context` until a call made now on `bus` has come back: every
// completion queued before it has been dispatched, so nothing is left
// behind in the context when the thread ends.
void drain(GDBusConnection *bus, GMainContext *context) {
  bool back = false;
  g_dbus_connection_call(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject *source, GAsyncResult *result, gpointer data) {
        GPtr<GVariant> reply =
            take(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
        *static_cast<bool *>(data) = true;
      },
      &back);
  test::wait_until([&] { return back; }, 10000, context);
  while (g_main_context_iteration(context, FALSE)) {
  }
}

void wake(Worker (&workers)[kWorkers]) {
  for (Worker &w : workers) g_main_context_wakeup(w.context.get());
}

class DbusStressTest : public test::BusTest {};

TEST_F(DbusStressTest, CompletionsAndCancellationsDuringStops) {
  // Kept for the whole test, so that every start finds GIO's shared
  // connection alive and rounds stay quick.
  GPtr<GDBusConnection> bus = take(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  ASSERT_NE(bus, nullptr);
  // The same for the event bus: one consumer of the test's own.
  taloq_consumer_t *consumer = event_consumer_new("dbus stress test");
  ASSERT_NE(consumer, nullptr);
  std::atomic<int> started_round{0};
  std::atomic<bool> finished{false};
  std::atomic<int> start_failures{0};
  Worker workers[kWorkers];
  // The workers tell the stopping thread that their requests are out.
  test::Notifier issued_notifier;

  std::vector<std::thread> threads;
  for (Worker &worker : workers) {
    threads.emplace_back([&, w = &worker] {
      GMainContext *context = w->context.get();
      g_main_context_push_thread_default(context);
      // Reset and cancelled again every round: its handlers of earlier
      // starts stay connected and run while the library stops.
      GPtr<GCancellable> reused = take(g_cancellable_new());
      int round = 0;
      while (true) {
        test::wait_until([&] { return finished || started_round > round; }, 60000,
                         context);
        if (finished) break;
        round = started_round;
        g_cancellable_reset(reused.get());
        GPtr<GCancellable> fresh = take(g_cancellable_new());
        const bool issued =
            storage_get_async("usb-1", count_get, w) &&
            storage_setup_async("usb-1", "app", "user", count_setup, fresh.get(), w) &&
            storage_release_async("usb-1", "app", "user", count_release, reused.get(), w) &&
            storage_get_all_async(
                [](gboolean, storage_info_t **, gpointer data, GError *) {
                  static_cast<Worker *>(data)->callbacks++;
                },
                w);
        // Every tenth round the three threads together overrun the window
        // of calls in flight, so that waiting calls, and calls handed to
        // their context, meet the stop too.
        for (int i = 0; round % 10 == 0 && i < kOverrun; ++i) {
          if (!storage_get_async("sata-1", count_get, w)) w->refused++;
        }
        if (!issued) w->refused++;
        w->issued_round = round;
        issued_notifier.notify();
        // From here on the stop may come at any moment: complete what has
        // come back, and cancel, while it runs.
        g_main_context_iteration(context, FALSE);
        if (round % 2) g_cancellable_cancel(fresh.get());
        g_cancellable_cancel(reused.get());
        g_main_context_iteration(context, FALSE);
      }
      drain(bus.get(), context);
      g_main_context_pop_thread_default(context);
    });
  }

  for (int round = 1; round <= kRounds; ++round) {
    if (!init_lib_storage_manager_event_consumer(consumer)) {
      ++start_failures;
      break;
    }
    started_round = round;
    wake(workers);
    const bool all_issued = issued_notifier.wait_until([&] {
      for (const Worker &w : workers) {
        if (w.issued_round < round) return false;
      }
      return true;
    }, 60000);
    EXPECT_TRUE(all_issued) << "round " << round;
    EXPECT_TRUE(uninit_lib_storage_manager());
    if (!all_issued) break;
  }
  finished = true;
  wake(workers);
  for (auto &thread : threads) thread.join();
  event_consumer_free(consumer);

  EXPECT_EQ(start_failures.load(), 0);
  int callbacks = 0;
  for (const Worker &w : workers) {
    EXPECT_EQ(w.refused.load(), 0);
    callbacks += w.callbacks;
  }
  // Some requests complete before their stop; the test is about the rest.
  EXPECT_GT(callbacks, 0);
  EXPECT_FALSE(dbus_inited);
  EXPECT_EQ(dbus_mutex, nullptr);
}

}  // namespace
