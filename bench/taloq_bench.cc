// SPDX-License-Identifier: LGPL-2.1-or-later
// taloq: the time from Publish to the callback across processes, and a
// consumer's matching cost per event with few and with many subscriptions
// that cannot match it. Runs against the bus and taloqd that
// scripts/bench.sh starts.
#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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
  std::mutex mutex;
  std::condition_variable cond;
  bool arrived = false;
  Clock::time_point at;
};

void on_arrival(taloq_event_t *event, gpointer data) {
  const Clock::time_point now = Clock::now();
  auto *arrival = static_cast<Arrival *>(data);
  {
    std::lock_guard<std::mutex> lock(arrival->mutex);
    arrival->arrived = true;
    arrival->at = now;
  }
  arrival->cond.notify_one();
  event_free(event);
}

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
  taloq_expression_t *expression = subscribe_expression_new();
  subscribe_expression_add_key_value(expression, "Category", "Storage");
  subscribe_expression_add_key_value(expression, "EventName", "StorageStatus");
  event_consumer_subscribe(consumer, expression, on_arrival, &arrival);
  subscribe_expression_free(expression);

  std::vector<double> latencies_us;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(arrival.mutex);
      arrival.arrived = false;
    }
    const Clock::time_point start = Clock::now();
    if (!taloq_publish_strings(publisher, nullptr, "Category", "Storage", "EventName",
                               "StorageStatus", "DiskID", "usb-1", nullptr)) {
      state.SkipWithError("publish failed");
      break;
    }
    std::unique_lock<std::mutex> lock(arrival.mutex);
    if (!arrival.cond.wait_for(lock, std::chrono::seconds(5), [&] { return arrival.arrived; })) {
      state.SkipWithError("event lost");
      break;
    }
    latencies_us.push_back(std::chrono::duration<double, std::micro>(arrival.at - start).count());
  }
  if (!latencies_us.empty()) {
    std::sort(latencies_us.begin(), latencies_us.end());
    state.counters["median_us"] = latencies_us[latencies_us.size() / 2];
    state.counters["p99_us"] = latencies_us[std::min(latencies_us.size() - 1,
                                                     latencies_us.size() * 99 / 100)];
  }
  event_consumer_free(consumer);
  taloq_publisher_free(publisher);
}
BENCHMARK(BM_PublishToCallback)->UseRealTime()->MinTime(2.0);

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
  const char *numbers[] = {"DiskType", "Full", "ReadOnly", "Busy", "Encrypted", "Removable",
                           "Network", "Shared", "ReadWriteFailure"};
  for (const char *key : numbers) {
    g_variant_builder_add(&builder, "{sv}", key, g_variant_new_int32(0));
  }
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

// Prints, after the table, how much dearer matching is with 10,000
// subscriptions than with 10.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto few = times_.find("BM_MatchNonMatching/10");
    auto many = times_.find("BM_MatchNonMatching/10000");
    if (few != times_.end() && many != times_.end() && few->second > 0) {
      std::printf("taloq matching cost, 10000 vs 10 non-matching subscriptions: %.2fx\n",
                  many->second / few->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
