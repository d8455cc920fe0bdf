// SPDX-License-Identifier: LGPL-2.1-or-later
// Status subscriptions at scale: the cost of dispatching one event with 10
// and with 100,000 subscriptions on other disks, and of subscribing and
// unsubscribing 10,000 and 100,000. Runs against the bus and taloqd that
// scripts/bench.sh starts.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "broker_owner.hh"
#include "glib_ptr.hh"
#include "lib_storage_manager.h"
#include "taloq_internal.h"

namespace {

using glib::GPtr;
using glib::take;

// Counts the events of the watched disk that reached its subscriber.
struct Counter {
  std::mutex mutex;
  std::condition_variable changed;
  long heard = 0;

  // The data pointer is dereferenced at once, and only the watched disk's subscription passes a
  // Counter. The others, and those of BM_SubscribeThenUnsubscribe, pass null, so they must name
  // disks for which no event comes.
  static void callback(storage_info_t *, gpointer data) {
    auto *counter = static_cast<Counter *>(data);
    std::lock_guard<std::mutex> lock(counter->mutex);
    ++counter->heard;
    counter->changed.notify_all();
  }
  // The target is a running total, because heard is never reset. The predicate is tested before
  // sleeping, so events that arrived before the call count; false means 30 seconds passed without
  // reaching the total.
  bool wait_for(long target) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return heard >= target; });
  }
};

using bench::broker_owner;

GVariant *status_event(const char *disk_id, bool full) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  const char *pairs[][2] = {{"Category", "Storage"},  {"EventName", "StorageStatus"},
                            {"DiskID", disk_id},      {"DiskFull", full ? "yes" : "no"},
                            {"DiskAvailable", "yes"}, {"DiskStatus", "mounted"}};
  for (auto &pair : pairs) {
    g_variant_builder_add(&builder, "{sv}", pair[0], g_variant_new_string(pair[1]));
  }
  return g_variant_new("(a{sv})", &builder);
}

// A status event with every key that the storage service sends, in its
// order.
GVariant *full_status_event(const char *disk_id, bool full) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  const char *pairs[][2] = {
      {"Category", "Storage"},       {"EventName", "StorageStatus"},  {"DiskID", disk_id},
      {"FriendlyName", "Stick"},     {"DiskMountPoint", "/media/stick"}, {"DiskStatus", "mounted"},
      {"DiskDisruption", "no"},      {"DiskAvailable", "yes"},       {"DiskRemoved", "no"},
      {"DiskLocked", "no"},          {"DiskFull", full ? "yes" : "no"}, {"DiskReadOnly", "no"},
      {"DiskStorageDisk", "yes"},    {"DiskRecipientDisk", "no"},    {"DiskReadWriteFailure", "no"},
      {"DiskBoundShareId", "share-1"}};
  for (auto &pair : pairs) {
    g_variant_builder_add(&builder, "{sv}", pair[0], g_variant_new_string(pair[1]));
    if (std::string(pair[0]) == "DiskStatus") g_variant_builder_add(&builder, "{sv}", "DiskType", g_variant_new_int32(1));
  }
  return g_variant_new("(a{sv})", &builder);
}

// Events injected into the library's consumer as if the broker had sent
// them, so that the figure is the consumer's and the library's work.
void BM_DispatchWithOtherSubscriptions(benchmark::State &state) {
  const int others = static_cast<int>(state.range(0));
  const std::string owner = broker_owner();
  if (owner.empty()) return state.SkipWithError("taloqd is not running");
  if (!init_lib_storage_manager()) return state.SkipWithError("library did not start");
  Counter counter;
  std::vector<guint> ids;
  ids.push_back(storage_subscribe("watched", STORAGE_EVENT_ANY, Counter::callback, &counter,
                                  nullptr));
  for (int i = 0; i < others; ++i) {
    const std::string disk = "other-" + std::to_string(i);
    ids.push_back(storage_subscribe(disk.c_str(), STORAGE_EVENT_FULL, Counter::callback, nullptr,
                                    nullptr));
  }
  // One iteration is a batch of 256 events and a single wait, which spreads the cost of waking
  // this thread over the batch. The time shown is therefore per batch, while the item rate is per
  // event.
  constexpr int kBatch = 256;
  long sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      // DiskFull goes no, yes, no and so on. The batch size is even, so a batch ends with yes and
      // the next starts with no: two successive events never carry the same status.
      taloq_consumer_inject_event(event_consumer, owner.c_str(), status_event("watched", i % 2));
    }
    sent += kBatch;
    // The total over all batches so far: 256 after the first iteration, 512 after the second.
    if (!counter.wait_for(sent)) return state.SkipWithError("events did not arrive");
  }
  state.SetItemsProcessed(sent);
  for (guint id : ids) storage_unsubscribe(id, nullptr);
  uninit_lib_storage_manager();
}
BENCHMARK(BM_DispatchWithOtherSubscriptions)->Arg(10)->Arg(100000)->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// 10,000 subscriptions on one disk: each event runs 10,000 dispatch passes
// (one per subscription), each of which reads the event's fields. The
// events (with every key the service sends) alternate DiskFull, so each
// wakes every subscriber once. "per_pass"
// is the time of one pass; indexed:0 is the baseline, events as they were
// handed out before: a copy of the event per pass, scanned at each lookup
// (taloq_consumer_set_plain_events); indexed:1 is today's shared, indexed
// event.
void BM_PassWithSubscriptionsOnOneDisk(benchmark::State &state) {
  constexpr int kSubscriptions = 10000;
  const bool indexed = state.range(0) != 0;
  const std::string owner = broker_owner();
  if (owner.empty()) return state.SkipWithError("taloqd is not running");
  if (!init_lib_storage_manager()) return state.SkipWithError("library did not start");
  taloq_consumer_set_plain_events(!indexed);
  Counter counter;
  std::vector<guint> ids;
  for (int i = 0; i < kSubscriptions; ++i) {
    ids.push_back(storage_subscribe("watched", STORAGE_EVENT_FULL, Counter::callback, &counter,
                                    nullptr));
  }
  long events = 0;
  for (auto _ : state) {
    taloq_consumer_inject_event(event_consumer, owner.c_str(), full_status_event("watched", events % 2));
    ++events;
    if (!counter.wait_for(events * kSubscriptions)) return state.SkipWithError("events did not arrive");
  }
  state.counters["per_pass"] = benchmark::Counter(static_cast<double>(events) * kSubscriptions,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  for (guint id : ids) storage_unsubscribe(id, nullptr);
  taloq_consumer_set_plain_events(FALSE);
  uninit_lib_storage_manager();
}
BENCHMARK(BM_PassWithSubscriptionsOnOneDisk)->ArgName("indexed")->Arg(0)->Arg(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_SubscribeThenUnsubscribe(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  if (!init_lib_storage_manager()) return state.SkipWithError("library did not start");
  std::vector<guint> ids(count);
  std::vector<std::string> disks;
  // The names are built before the loop to keep string formatting out of the timing.
  for (int i = 0; i < count; ++i) disks.push_back("disk-" + std::to_string(i));
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      // The event ids cycle through 0 to 8: subscription 8 asks for 8, subscription 9 for 0 again.
      ids[i] = storage_subscribe(disks[i].c_str(), static_cast<storage_event_id_t>(i % 9),
                                 Counter::callback, nullptr, nullptr);
    }
    for (int i = 0; i < count; ++i) storage_unsubscribe(ids[i], nullptr);
  }
  // One item is a subscribe together with its unsubscribe.
  state.SetItemsProcessed(state.iterations() * count);
  uninit_lib_storage_manager();
}
BENCHMARK(BM_SubscribeThenUnsubscribe)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
