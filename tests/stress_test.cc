// SPDX-License-Identifier: LGPL-2.1-or-later
// Events in flight while the library starts and stops: a publisher never
// pauses while other threads start the library, subscribe, unsubscribe and
// stop it again. Run under ASan and TSan as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bus_test.hh"
#include "lib_storage_manager.h"
#include "test_env.hh"

namespace {

class StressTest : public test::BusTest {
 protected:
  void SetUp() override {
    test::BusTest::SetUp();
    if (!test::have_taloqd()) GTEST_SKIP() << "built without taloqd";
  }
};

// The events the subscribers heard, from the event bus's threads.
struct Heard {
  std::atomic<int> count{0};
  test::Notifier notifier;
};

void count_event(storage_info_t *info, gpointer data) {
  if (info->disk_id == nullptr) return;
  auto *heard = static_cast<Heard *>(data);
  heard->count.fetch_add(1);
  heard->notifier.notify();
}

TEST_F(StressTest, EventsDuringStartsAndStops) {
  constexpr int kWorkers = 3;
  const int kRounds = test::stress_rounds(1000);
  std::atomic<bool> done{false};
  Heard heard;
  std::atomic<int> failures{0};

  std::thread publisher([&] {
    GError *error = nullptr;
    taloq_publisher_t *publisher = taloq_publisher_new(&error);
    if (publisher == nullptr) {
      g_error_free(error);
      ++failures;
      return;
    }
    for (int i = 0; !done; ++i) {
      const char *full = i % 2 ? "yes" : "no";
      if (!taloq_publish_strings(publisher, nullptr, "Category", "Storage", "EventName",
                                 "StorageStatus", "DiskID", i % 3 ? "usb-1" : "sata-1",
                                 "DiskFull", full, "DiskRemoved", i % 7 ? "no" : "yes", NULL)) {
        ++failures;
      }
    }
    taloq_publisher_free(publisher);
  });

  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        if (!init_lib_storage_manager()) {
          ++failures;
          continue;
        }
        const guint all = storage_subscribe("", STORAGE_EVENT_ANY, count_event, &heard, nullptr);
        const guint full =
            storage_subscribe(w % 2 ? "usb-1" : "sata-1", STORAGE_EVENT_FULL, count_event, &heard,
                              nullptr);
        if (all == 0 || full == 0) ++failures;
        // Odd rounds stop only once an event is on its way to the library,
        // so that stops meet dispatch passes in flight.
        if (round % 2) {
          const int before = heard.count.load();
          heard.notifier.wait_until([&] { return heard.count.load() > before; }, 200);
        }
        // Leave one subscription for the last stop to remove, now and then.
        if (round % 2 == 0) storage_unsubscribe(all, nullptr);
        if (!uninit_lib_storage_manager()) ++failures;
      }
    });
  }
  for (auto &worker : workers) worker.join();
  done = true;
  publisher.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(heard.count.load(), 0);
  EXPECT_FALSE(event_inited);
  EXPECT_FALSE(dbus_inited);
}

}  // namespace
