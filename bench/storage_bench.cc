// SPDX-License-Identifier: LGPL-2.1-or-later
// Benchmarks of the storage service client, each against its baseline in
// the same run: decoding, blocking queries, and non-blocking queries with a
// window of calls in flight. Runs against the bus and simulator that
// scripts/bench.sh starts (DBUS_SYSTEM_BUS_ADDRESS).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "glib_ptr.hh"
#include "lib_storage_manager.h"
#include "lib_storage_manager_dbus.h"

namespace {

using glib::GPtr;
using glib::take;

GVariant *record_variant(int i) {
  const std::string id = "disk-" + std::to_string(i);
  const std::string mount = "/media/" + id;
  return g_variant_new("(ssssibbbbbbbbbbbb)", id.c_str(), "Bench Disk", mount.c_str(),
                       "mounted", 1, FALSE, TRUE, FALSE, FALSE, i % 2, FALSE, FALSE, TRUE,
                       FALSE, FALSE, FALSE, FALSE);
}

GVariant *all_reply(int count) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ssssibbbbbbbbbbbb)"));
  for (int i = 0; i < count; ++i) g_variant_builder_add_value(&builder, record_variant(i));
  return g_variant_ref_sink(g_variant_new("(a(ssssibbbbbbbbbbbb))", &builder));
}

// Decoding a "GetAllStoragesInfo" reply: time per record should not grow
// with the number of records.
void BM_DecodeAllStorages(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  GPtr<GVariant> reply = take(all_reply(count));
  for (auto _ : state) {
    storage_info_t **records = storage_info_array_from_variant(reply.get());
    benchmark::DoNotOptimize(records);
    storage_info_dispose_array(records);
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetComplexityN(count);
}
BENCHMARK(BM_DecodeAllStorages)->RangeMultiplier(10)->Range(100, 10000)->Complexity(benchmark::oN);

class Started {
 public:
  Started() { ok_ = init_lib_storage_manager(); }
  ~Started() {
    if (ok_) uninit_lib_storage_manager();
  }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

// Baseline of the blocking query: the same call made with GIO directly.
void BM_RawCallSync(benchmark::State &state) {
  GPtr<GDBusConnection> bus = take(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  if (!bus) return state.SkipWithError("no bus");
  for (auto _ : state) {
    GPtr<GVariant> reply = take(g_dbus_connection_call_sync(
        bus.get(), "com.vemo.Storage", "/com/vemo/Storage", "com.vemo.Storage",
        "GetStorageInfo", g_variant_new("(s)", "usb-1"), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr));
    if (!reply) return state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_RawCallSync)->UseRealTime();

void BM_StorageGet(benchmark::State &state) {
  Started started;
  if (!started.ok()) return state.SkipWithError("library did not start");
  for (auto _ : state) {
    storage_info_t *info = storage_get("usb-1", nullptr);
    if (info == nullptr) return state.SkipWithError("storage_get failed");
    storage_info_dispose(info);
  }
}
BENCHMARK(BM_StorageGet)->UseRealTime();

constexpr int kWindow = 64;
constexpr int kCallsPerIteration = 1024;

// Keeps kWindow calls in flight until kCallsPerIteration have completed.
struct Window {
  int issued = 0;
  int completed = 0;
  std::function<void()> issue;
};

void raw_done(GObject *source, GAsyncResult *result, gpointer data) {
  auto *window = static_cast<Window *>(data);
  GPtr<GVariant> reply =
      take(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
  ++window->completed;
  if (window->issued < kCallsPerIteration) window->issue();
}

void library_done(gboolean, storage_info_t *, gpointer data, GError *) {
  auto *window = static_cast<Window *>(data);
  ++window->completed;
  if (window->issued < kCallsPerIteration) window->issue();
}

void run_window(Window &window) {
  window.issued = window.completed = 0;
  for (int i = 0; i < kWindow; ++i) window.issue();
  while (window.completed < kCallsPerIteration) g_main_context_iteration(nullptr, TRUE);
}

void BM_RawCallAsyncWindow(benchmark::State &state) {
  GPtr<GDBusConnection> bus = take(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  if (!bus) return state.SkipWithError("no bus");
  Window window;
  window.issue = [&] {
    ++window.issued;
    g_dbus_connection_call(bus.get(), "com.vemo.Storage", "/com/vemo/Storage",
                           "com.vemo.Storage", "GetStorageInfo", g_variant_new("(s)", "usb-1"),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, raw_done, &window);
  };
  for (auto _ : state) run_window(window);
  state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
}
BENCHMARK(BM_RawCallAsyncWindow)->UseRealTime();

void raw_proxy_done(GObject *source, GAsyncResult *result, gpointer data) {
  auto *window = static_cast<Window *>(data);
  GPtr<GVariant> reply = take(g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, nullptr));
  ++window->completed;
  if (window->issued < kCallsPerIteration) window->issue();
}

// The same through a GDBusProxy, as the library calls: what the proxy
// itself costs.
void BM_RawProxyCallAsyncWindow(benchmark::State &state) {
  GPtr<GDBusConnection> bus = take(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  if (!bus) return state.SkipWithError("no bus");
  GPtr<GDBusProxy> proxy = take(g_dbus_proxy_new_sync(
      bus.get(), G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START_AT_CONSTRUCTION, nullptr,
      "com.vemo.Storage", "/com/vemo/Storage", "com.vemo.Storage", nullptr, nullptr));
  if (!proxy) return state.SkipWithError("no proxy");
  Window window;
  window.issue = [&] {
    ++window.issued;
    g_dbus_proxy_call(proxy.get(), "GetStorageInfo", g_variant_new("(s)", "usb-1"),
                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, raw_proxy_done, &window);
  };
  for (auto _ : state) run_window(window);
  state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
}
BENCHMARK(BM_RawProxyCallAsyncWindow)->UseRealTime();

void BM_StorageGetAsyncWindow(benchmark::State &state) {
  Started started;
  if (!started.ok()) return state.SkipWithError("library did not start");
  Window window;
  window.issue = [&] {
    ++window.issued;
    storage_get_async("usb-1", library_done, &window);
  };
  for (auto _ : state) run_window(window);
  state.SetItemsProcessed(state.iterations() * kCallsPerIteration);
}
BENCHMARK(BM_StorageGetAsyncWindow)->UseRealTime();

// ---------------------------------------------------------------------------
// A burst: kBurst requests issued at once, timed from the first request to
// the last callback. The baseline is raw g_dbus_connection_call kept by hand
// to a window of kWindow calls, each reply decoded as the library decodes
// it; the library must reach at least 0.9 of its throughput, with no
// failures (the bus allows 128 replies awaited per connection).
// ---------------------------------------------------------------------------

constexpr int kBurst = 10000;

struct Burst {
  int issued = 0;
  int completed = 0;
  int failures = 0;
  GDBusConnection *bus = nullptr;
  bool windowed = false;
  int count = kBurst;
};

void raw_burst_done(GObject *source, GAsyncResult *result, gpointer data);

void raw_burst_issue(Burst &burst) {
  ++burst.issued;
  g_dbus_connection_call(burst.bus, "com.vemo.Storage", "/com/vemo/Storage", "com.vemo.Storage",
                         "GetStorageInfo", g_variant_new("(s)", "usb-1"), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, raw_burst_done, &burst);
}

void raw_burst_done(GObject *source, GAsyncResult *result, gpointer data) {
  auto *burst = static_cast<Burst *>(data);
  GPtr<GVariant> reply =
      take(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
  if (reply && g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(ssssibbbbbbbbbbbb)"))) {
    storage_info_dispose(storage_info_from_variant(reply.get()));
  } else {
    ++burst->failures;
  }
  ++burst->completed;
  if (burst->windowed && burst->issued < burst->count) raw_burst_issue(*burst);
}

// Runs this thread's thread-default context until `completed` reaches
// `count`: completions are dispatched there.
void iterate_until(const int &completed, int count) {
  GPtr<GMainContext> context = take(g_main_context_ref_thread_default());
  while (completed < count) g_main_context_iteration(context.get(), TRUE);
}

void finish_burst(benchmark::State &state, int total_failures) {
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.counters["failures"] =
      benchmark::Counter(total_failures, benchmark::Counter::kAvgIterations);
}

// Runs one raw burst of `count` calls in this thread's context, kept to
// `window` in flight or unthrottled (0), and returns its failures.
int run_raw_burst(GDBusConnection *bus, int window, int count = kBurst) {
  Burst burst{0, 0, 0, bus, window > 0, count};
  const int first = window > 0 ? window : count;
  for (int i = 0; i < first; ++i) raw_burst_issue(burst);
  iterate_until(burst.completed, count);
  return burst.failures;
}

void library_burst_done(gboolean success, storage_info_t *, gpointer data, GError *) {
  auto *burst = static_cast<Burst *>(data);
  if (!success) ++burst->failures;
  ++burst->completed;
}

int run_library_burst(int count) {
  Burst burst;
  for (int i = 0; i < count; ++i) storage_get_async("usb-1", library_burst_done, &burst);
  iterate_until(burst.completed, count);
  return burst.failures;
}

// What happens without a window: most calls fail with LimitsExceeded.
void BM_RawBurstUnthrottled(benchmark::State &state) {
  GPtr<GDBusConnection> bus = take(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  if (!bus) return state.SkipWithError("no bus");
  int failures = 0;
  for (auto _ : state) failures += run_raw_burst(bus.get(), 0);
  finish_burst(state, failures);
}
BENCHMARK(BM_RawBurstUnthrottled)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Runs `work` in each of `threads` threads at once, each in a main context
// of its own, and returns the sum of what they returned.
int in_threads(int threads, const std::function<int()> &work) {
  std::vector<std::thread> running;
  std::atomic<int> sum{0};
  for (int i = 0; i < threads; ++i) {
    running.emplace_back([&] {
      GPtr<GMainContext> context = take(g_main_context_new());
      g_main_context_push_thread_default(context.get());
      sum += work();
      g_main_context_pop_thread_default(context.get());
    });
  }
  for (std::thread &thread : running) thread.join();
  return sum;
}

// The library's burst of kBurst requests from `threads` threads at once (a
// share each; one thread means this one), each after a baseline burst of
// raw calls kept by hand to a window of kWindow in total (timed apart):
// `vs_raw_window` is the library's throughput over the baseline's, both
// measured side by side.
void burst_against_raw_window(benchmark::State &state, int threads) {
  Started started;
  if (!started.ok()) return state.SkipWithError("library did not start");
  GPtr<GDBusConnection> bus = take(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  const auto raw = [&] { return run_raw_burst(bus.get(), kWindow / threads, kBurst / threads); };
  const auto library = [&] { return run_library_burst(kBurst / threads); };
  int failures = 0;
  int raw_failures = 0;
  gint64 raw_us = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const gint64 start = g_get_monotonic_time();
    raw_failures += threads == 1 ? raw() : in_threads(threads, raw);
    raw_us += g_get_monotonic_time() - start;
    state.ResumeTiming();
    failures += threads == 1 ? library() : in_threads(threads, library);
  }
  finish_burst(state, failures);
  state.counters["raw_failures"] =
      benchmark::Counter(raw_failures, benchmark::Counter::kAvgIterations);
  // Both ran the same number of bursts: the ratio of their times, inverted.
  state.counters["vs_raw_window"] = benchmark::Counter(
      static_cast<double>(raw_us) / 1e6, benchmark::Counter::kIsRate);
}

void BM_StorageGetAsyncBurst(benchmark::State &state) { burst_against_raw_window(state, 1); }
BENCHMARK(BM_StorageGetAsyncBurst)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The same burst from four threads at once, a quarter each.
void BM_StorageGetAsyncBurstFourThreads(benchmark::State &state) {
  burst_against_raw_window(state, 4);
}
BENCHMARK(BM_StorageGetAsyncBurstFourThreads)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// ---------------------------------------------------------------------------
// A side call beside the burst: one thread makes blocking GetStorageInfo
// calls one after the other while the burst runs, and each call's time is
// kept. Today's behaviour is the baseline: raw calls kept to 64 in flight
// by hand, with the side call made by GIO directly, beside them (the
// window once counted no blocking call). The knee row sets raw bursts kept
// to other depths beside the same side calls: where throughput stops
// growing and the side call only waits longer.
// ---------------------------------------------------------------------------

// Blocking side calls in a thread of their own until stopped; their
// times in microseconds.
class SideCalls {
 public:
  explicit SideCalls(std::function<bool()> call)
      : call_(std::move(call)), thread_([this] { run(); }) {}
  ~SideCalls() { stop(); }

  std::vector<gint64> stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    return times_;
  }

 private:
  void run() {
    while (!stop_) {
      const gint64 start = g_get_monotonic_time();
      if (!call_()) ++failures;
      times_.push_back(g_get_monotonic_time() - start);
    }
  }

  std::function<bool()> call_;
  std::atomic<bool> stop_{false};
  std::vector<gint64> times_;
  std::thread thread_;

 public:
  int failures = 0;
};

double percentile(std::vector<gint64> times, double fraction) {
  if (times.empty()) return 0;
  std::sort(times.begin(), times.end());
  const size_t at = std::min(times.size() - 1, static_cast<size_t>(fraction * times.size()));
  return static_cast<double>(times[at]);
}

bool raw_side_call(GDBusConnection *bus) {
  GPtr<GVariant> reply = take(g_dbus_connection_call_sync(
      bus, "com.vemo.Storage", "/com/vemo/Storage", "com.vemo.Storage", "GetStorageInfo",
      g_variant_new("(s)", "usb-1"), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  return static_cast<bool>(reply);
}

bool library_side_call() {
  storage_info_t *info = storage_get("usb-1", nullptr);
  storage_info_dispose(info);
  return info != nullptr;
}

// Side calls beside a burst that `burst` runs in this thread; returns the
// burst's time and stores the side calls' times.
gint64 burst_beside_side_calls(const std::function<int()> &burst,
                               const std::function<bool()> &side, std::vector<gint64> *times,
                               int *failures) {
  SideCalls calls(side);
  const gint64 start = g_get_monotonic_time();
  *failures += burst();
  const gint64 took = g_get_monotonic_time() - start;
  std::vector<gint64> these = calls.stop();
  *failures += calls.failures;
  times->insert(times->end(), these.begin(), these.end());
  return took;
}

void report_side_calls(benchmark::State &state, const char *prefix,
                       const std::vector<gint64> &times) {
  state.counters[std::string(prefix) + "p50_us"] = percentile(times, 0.5);
  state.counters[std::string(prefix) + "p99_us"] = percentile(times, 0.99);
}

// The library's burst with the library's blocking side calls, against
// today's: `vs_raw64` is the burst's throughput over the raw one's, and
// `p99_vs_raw64` the side call's p99 over the raw one's (target: at most
// 0.6).
void BM_SideCallDuringBurst(benchmark::State &state) {
  Started started;
  if (!started.ok()) return state.SkipWithError("library did not start");
  GPtr<GDBusConnection> bus = take(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  std::vector<gint64> raw_times, library_times;
  gint64 raw_us = 0, library_us = 0;
  int failures = 0;
  for (auto _ : state) {
    raw_us += burst_beside_side_calls([&] { return run_raw_burst(bus.get(), kWindow); },
                                      [&] { return raw_side_call(bus.get()); }, &raw_times,
                                      &failures);
    library_us += burst_beside_side_calls([] { return run_library_burst(kBurst); },
                                          library_side_call, &library_times, &failures);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  report_side_calls(state, "side_", library_times);
  report_side_calls(state, "raw64_side_", raw_times);
  state.counters["side_calls"] = static_cast<double>(library_times.size());
  state.counters["failures"] = failures;
  state.counters["vs_raw64"] = static_cast<double>(raw_us) / static_cast<double>(library_us);
  state.counters["p99_vs_raw64"] =
      percentile(library_times, 0.99) / std::max(1.0, percentile(raw_times, 0.99));
}
BENCHMARK(BM_SideCallDuringBurst)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Raw bursts kept by hand to the argument's depth, beside raw side calls:
// `vs_raw64` is the throughput over a burst kept to 64 in the same run.
void BM_RawBurstKnee(benchmark::State &state) {
  GPtr<GDBusConnection> bus = take(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  if (!bus) return state.SkipWithError("no bus");
  const int depth = static_cast<int>(state.range(0));
  std::vector<gint64> times, raw64_times;
  gint64 us = 0, raw64_us = 0;
  int failures = 0;
  const auto side = [&] { return raw_side_call(bus.get()); };
  for (auto _ : state) {
    raw64_us += burst_beside_side_calls([&] { return run_raw_burst(bus.get(), kWindow); }, side,
                                        &raw64_times, &failures);
    us += burst_beside_side_calls([&] { return run_raw_burst(bus.get(), depth); }, side, &times,
                                  &failures);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  report_side_calls(state, "side_", times);
  state.counters["failures"] = failures;
  state.counters["vs_raw64"] = static_cast<double>(raw64_us) / static_cast<double>(us);
  state.counters["p99_vs_raw64"] =
      percentile(times, 0.99) / std::max(1.0, percentile(raw64_times, 0.99));
}
BENCHMARK(BM_RawBurstKnee)
    ->Arg(8)
    ->Arg(16)
    ->Arg(24)
    ->Arg(32)
    ->Arg(48)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// One request at a time, alternating with the same raw call and decoding:
// `vs_raw` is the raw call's time over the library's.
void BM_StorageGetAsyncSingle(benchmark::State &state) {
  Started started;
  if (!started.ok()) return state.SkipWithError("library did not start");
  GPtr<GDBusConnection> bus = take(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  gint64 raw_us = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const gint64 start = g_get_monotonic_time();
    Burst raw{0, 0, 0, bus.get(), false, 1};
    raw_burst_issue(raw);
    while (raw.completed < 1) g_main_context_iteration(nullptr, TRUE);
    raw_us += g_get_monotonic_time() - start;
    state.ResumeTiming();
    run_library_burst(1);
  }
  state.counters["vs_raw"] = benchmark::Counter(
      static_cast<double>(raw_us) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StorageGetAsyncSingle)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
