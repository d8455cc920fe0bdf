// SPDX-License-Identifier: LGPL-2.1-or-later
// taloq: the time from Publish to the callback across processes, and a
// consumer's matching cost per event with few and with many subscriptions
// that cannot match it, whether those are spread over many disks or all on
// one other disk. Runs against the bus and taloqd that scripts/bench.sh
// starts.
#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "taloq.h"
#include "taloq_core.hh"

namespace {

using Clock = std::chrono::steady_clock;

// ---- Publish to callback ------------------------------------------------------

struct Arrival {
  // Guards arrived and at, which are set together in the callback; at means something only while
  // arrived is true.
  std::mutex mutex;
  std::condition_variable cond;
  bool arrived = false;
  Clock::time_point at;
};

// Reads the clock before taking the lock, so that waiting for the mutex does not count as latency.
// The callback owns the event and has to free it. The matching benchmarks pass this function with
// null data merely to fill the argument, since they call match and deliver nothing.
void on_arrival(taloq_event_t *event, gpointer data) {
  const Clock::time_point now = Clock::now();
  auto *arrival = static_cast<Arrival *>(data);
  {
    std::lock_guard<std::mutex> lock(arrival->mutex);
    arrival->arrived = true;
    arrival->at = now;
  }
  // Notifies after the lock is released, so that the woken thread does not run straight into a
  // held mutex.
  arrival->cond.notify_one();
  event_free(event);
}

// Subscribes to the status events of one disk, as the library does.
void subscribe_disk(taloq_consumer_t *consumer, const char *disk_id, gpointer data) {
  taloq_expression_t *expression = subscribe_expression_new();
  subscribe_expression_add_key_value(expression, "Category", "Storage");
  subscribe_expression_add_key_value(expression, "EventName", "StorageStatus");
  subscribe_expression_add_key_value(expression, "DiskID", disk_id);
  // The returned id is dropped: these subscriptions are not ended one by one but last until the
  // consumer is freed. The expression is needed for this call only and stays the caller's to free.
  event_consumer_subscribe(consumer, expression, on_arrival, data);
  subscribe_expression_free(expression);
}

// The argument: how many subscriptions the consumer holds for another disk.
void BM_PublishToCallback(benchmark::State &state) {
  taloq_consumer_t *consumer = event_consumer_new("bench");
  taloq_publisher_t *publisher = taloq_publisher_new(nullptr);
  if (consumer == nullptr || publisher == nullptr) {
    state.SkipWithError("can't reach the bus");
    event_consumer_free(consumer);
    taloq_publisher_free(publisher);
    return;
  }
  Arrival arrival;
  subscribe_disk(consumer, "usb-1", &arrival);
  Arrival unused;
  // Nothing here publishes an event for usb-2, so these subscriptions only add to what the
  // consumer has to hold and match against.
  for (int64_t i = 0; i < state.range(0); ++i) subscribe_disk(consumer, "usb-2", &unused);

  std::vector<double> latencies_us;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(arrival.mutex);
      // Cleared before publishing, so that the previous iteration's arrival cannot satisfy this
      // iteration's wait. The clock starts after the lock is released.
      arrival.arrived = false;
    }
    const Clock::time_point start = Clock::now();
    if (!taloq_publish_strings(publisher, nullptr, "Category", "Storage", "EventName",
                               "StorageStatus", "DiskID", "usb-1", nullptr)) {
      state.SkipWithError("publish failed");
      break;
    }
    std::unique_lock<std::mutex> lock(arrival.mutex);
    // The predicate is tested before sleeping, so an event that arrives between the publish and
    // this line is not missed.
    if (!arrival.cond.wait_for(lock, std::chrono::seconds(5), [&] { return arrival.arrived; })) {
      state.SkipWithError("event lost");
      break;
    }
    // Measures up to the callback, without the time this thread takes to wake. The benchmark's own
    // real time includes that wake-up, so the two figures differ. The lock is still held while at
    // is read.
    latencies_us.push_back(std::chrono::duration<double, std::micro>(arrival.at - start).count());
  }
  if (!latencies_us.empty()) {
    std::sort(latencies_us.begin(), latencies_us.end());
    // Both indexes round down: 250 samples give index 125 for the median and 247 for the 99th
    // percentile. The check for an empty vector keeps size() - 1 from wrapping around.
    state.counters["median_us"] = latencies_us[latencies_us.size() / 2];
    state.counters["p99_us"] = latencies_us[std::min(latencies_us.size() - 1,
                                                     latencies_us.size() * 99 / 100)];
  }
  // The subscriptions hold the addresses of arrival and unused, so the consumer is freed while
  // both still exist. The loop is left with break rather than return on an error so that this
  // cleanup still runs.
  event_consumer_free(consumer);
  taloq_publisher_free(publisher);
}
// The arguments, the minimum time and the use of real time all become part of the benchmark's
// name, which RatioReporter looks up literally. A change here needs the same change in Finalize.
BENCHMARK(BM_PublishToCallback)->Arg(100)->Arg(10000)->UseRealTime()->MinTime(2.0);

// ---- matching ---------------------------------------------------------------

// A status event as the storage service publishes it, for a disk that no
// subscription names.
taloq::EventData status_event() {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  const char *strings[][2] = {
      {"Category", "Storage"},        {"EventName", "StorageStatus"},
      {"DiskID", "usb-unwatched"},    {"DiskBoundShareId", "share-unwatched"},
      {"FriendlyName", "Stick"},      {"MountPoint", "/media/stick"},
      {"Status", "mounted"},          {"DiskAvailable", "yes"},
  };
  for (const auto &pair : strings) {
    g_variant_builder_add(&builder, "{sv}", pair[0], g_variant_new_string(pair[1]));
  }
  // With these nine the event carries 17 keys, of which the subscriptions below name at most four,
  // so the matcher also meets keys that no condition mentions.
  const char *numbers[] = {"DiskType", "Full", "ReadOnly", "Busy", "Encrypted", "Removable",
                           "Network", "Shared", "ReadWriteFailure"};
  for (const char *key : numbers) {
    g_variant_builder_add(&builder, "{sv}", key, g_variant_new_int32(0));
  }
  // The builder returns a floating reference; sinking it gives this function one of its own to
  // hold during decoding and drop afterwards.
  GVariant *dict = g_variant_ref_sink(g_variant_builder_end(&builder));
  taloq::EventData event;
  taloq::decode_event(dict, &event);
  g_variant_unref(dict);
  return event;
}

void BM_MatchNonMatching(benchmark::State &state) {
  const auto subscriptions = static_cast<int>(state.range(0));
  taloq::Matcher matcher;
  for (int i = 0; i < subscriptions; ++i) {
    // What the library subscribes: by disk id and by share id, half each.
    const std::string id = std::to_string(i);
    std::vector<taloq::Condition> conditions = {{"Category", "Storage"},
                                                {"EventName", "StorageStatus"}};
    // With 10 subscriptions, five name usb-0, usb-2 up to usb-8 and five name share-1, share-3 up
    // to share-9. Each agrees with the event on the first two conditions and fails only on the
    // third.
    if (i % 2 == 0) {
      conditions.push_back({"DiskID", "usb-" + id});
    } else {
      conditions.push_back({"DiskBoundShareId", "share-" + id});
    }
    matcher.add(static_cast<guint>(i + 1), std::move(conditions), on_arrival, nullptr);
  }
  const taloq::EventData event = status_event();
  std::vector<guint> ids;
  for (auto _ : state) {
    matcher.match(event, &ids);
    benchmark::DoNotOptimize(ids.data());
  }
  if (!ids.empty()) state.SkipWithError("a subscription matched");
}
BENCHMARK(BM_MatchNonMatching)->Arg(10)->Arg(10000);

// One subscription for the event's disk and the argument's count for one
// other disk, all with the conditions the library gives: Category,
// EventName, DiskID.
void BM_MatchBesideOtherDisk(benchmark::State &state) {
  taloq::Matcher matcher;
  const std::vector<taloq::Condition> other = {
      {"Category", "Storage"}, {"EventName", "StorageStatus"}, {"DiskID", "usb-other"}};
  guint id = 0;
  // The one subscription that matches gets id 1; the others follow from 2, so an argument of 100
  // makes 101 in all.
  matcher.add(++id, {{"Category", "Storage"}, {"EventName", "StorageStatus"},
                     {"DiskID", "usb-unwatched"}},
              on_arrival, nullptr);
  for (int64_t i = 0; i < state.range(0); ++i) matcher.add(++id, other, on_arrival, nullptr);
  const taloq::EventData event = status_event();
  std::vector<guint> ids;
  for (auto _ : state) {
    matcher.match(event, &ids);
    benchmark::DoNotOptimize(ids.data());
  }
  // Looks at the result of the last call. The vector is never cleared here, so the check relies on
  // match replacing its contents rather than appending to them.
  if (ids.size() != 1) state.SkipWithError("not exactly the one subscription matched");
}
BENCHMARK(BM_MatchBesideOtherDisk)->Arg(100)->Arg(10000);

// Subscribing and unsubscribing through a consumer, as the library does for
// each status subscription: the event bus's own share of that cost.
void BM_ConsumerSubscribeThenUnsubscribe(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  taloq_consumer_t *consumer = event_consumer_new("bench");
  if (consumer == nullptr) return state.SkipWithError("can't reach the bus");
  std::vector<std::string> disks;
  for (int i = 0; i < count; ++i) disks.push_back("disk-" + std::to_string(i));
  std::vector<guint> ids(count);
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      // Building and freeing the expression is inside the timed loop, so it is part of the cost
      // per item; only the disk names are prepared beforehand.
      taloq_expression_t *expression = subscribe_expression_new();
      subscribe_expression_add_key_value(expression, "Category", "Storage");
      subscribe_expression_add_key_value(expression, "EventName", "StorageStatus");
      subscribe_expression_add_key_value(expression, "DiskID", disks[i].c_str());
      ids[i] = event_consumer_subscribe(consumer, expression, on_arrival, nullptr);
      subscribe_expression_free(expression);
    }
    for (int i = 0; i < count; ++i) event_consumer_unsubscribe(consumer, ids[i], nullptr);
  }
  state.SetItemsProcessed(state.iterations() * count);
  event_consumer_free(consumer);
}
BENCHMARK(BM_ConsumerSubscribeThenUnsubscribe)->Arg(1000)->Arg(10000)->Arg(100000)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

// Prints, after the table, how much dearer an event gets with many
// subscriptions it does not match than with few.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps the time per iteration under the benchmark's full name before passing the runs on to the
  // console table. Aggregates and failed runs are left out, and a repeated name keeps its last
  // run.
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        cpu_times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
        real_times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    print_ratio("taloq matching cost, 10000 vs 10 subscriptions on other disks",
                cpu_times_, "BM_MatchNonMatching/10000", "BM_MatchNonMatching/10");
    print_ratio("taloq matching cost, 10000 vs 100 subscriptions on one other disk",
                cpu_times_, "BM_MatchBesideOtherDisk/10000", "BM_MatchBesideOtherDisk/100");
    // Compares real time, because the benchmark's thread mostly sleeps until the callback and its
    // CPU time would miss the delivery. These are mean iteration times, not the median_us counter.
    print_ratio("taloq publish to callback, 10000 vs 100 subscriptions on one other disk",
                real_times_, "BM_PublishToCallback/10000/min_time:2.000/real_time",
                "BM_PublishToCallback/100/min_time:2.000/real_time");
  }

 private:
  using Times = std::map<std::string, double>;
  static void print_ratio(const char *what, const Times &times, const char *many,
                          const char *few) {
    auto m = times.find(many);
    auto f = times.find(few);
    // Prints nothing when either benchmark was filtered out, failed or has another name, and never
    // divides by zero.
    if (m != times.end() && f != times.end() && f->second > 0) {
      std::printf("%s: %.2fx\n", what, m->second / f->second);
    }
  }

  Times cpu_times_;
  Times real_times_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // BENCHMARK_MAIN would use the default reporter, so main is written out to pass this one in.
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
