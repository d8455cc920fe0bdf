// SPDX-License-Identifier: LGPL-2.1-or-later
// The C++ interface against the C one it wraps, in the same run: one
// blocking query, a list of 100,000 storages, and status events that reach
// 1,000 subscribers of one disk. Runs against the bus, simulator and taloqd
// that scripts/bench.sh starts (DBUS_SYSTEM_BUS_ADDRESS), through the
// shipped libstorage_manager.so.1 as an application links it, and publishes
// its events through taloqd; prints the ratio of each C++ side to its C
// baseline at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <storage_manager.hpp>
#include <string>
#include <vector>

#include "glib_ptr.hh"
#include "taloq.h"

namespace {

using glib::GPtr;
using glib::take;

constexpr int kManyStorages = 100000;
constexpr int kSubscribers = 1000;

GVariant *sim_call(GDBusConnection *bus, const char *method, GVariant *params) {
  return g_dbus_connection_call_sync(bus, "com.vemo.Storage", "/com/vemo/StorageSim",
                                     "com.vemo.StorageSim", method, params, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
}

GVariant *new_storage(const std::string &id) {
  const std::string mount = "/media/" + id;
  GVariantBuilder storage;
  g_variant_builder_init(&storage, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&storage, "{sv}", "DiskID", g_variant_new_string(id.c_str()));
  g_variant_builder_add(&storage, "{sv}", "FriendlyName", g_variant_new_string("Bench Disk"));
  g_variant_builder_add(&storage, "{sv}", "DiskMountPoint", g_variant_new_string(mount.c_str()));
  g_variant_builder_add(&storage, "{sv}", "DiskStatus", g_variant_new_string("mounted"));
  return g_variant_new("(a{sv})", &storage);
}

// Gives the simulator kManyStorages storages besides its fixture's three for
// the run, and takes them away again. The additions are sent without
// waiting for each reply, a window of them at a time.
class ManyStorages {
 public:
  ManyStorages() : bus_(take(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr))) {
    if (!bus_) return;
    GMainContext *context = g_main_context_new();
    g_main_context_push_thread_default(context);
    constexpr int kWindow = 32;
    int sent = 0, answered = 0;
    bool failed = false;
    struct Tally {
      int *answered;
      bool *failed;
    } tally{&answered, &failed};
    while (answered < kManyStorages && !failed) {
      while (sent < kManyStorages && sent - answered < kWindow) {
        g_dbus_connection_call(
            bus_.get(), "com.vemo.Storage", "/com/vemo/StorageSim", "com.vemo.StorageSim",
            "AddStorage", new_storage("bench-" + std::to_string(sent++)), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            [](GObject *source, GAsyncResult *result, gpointer data) {
              auto *t = static_cast<Tally *>(data);
              GError *error = nullptr;
              GPtr<GVariant> reply = take(g_dbus_connection_call_finish(
                  G_DBUS_CONNECTION(source), result, &error));
              if (!reply) {
                if (!*t->failed) std::fprintf(stderr, "cxx_bench: AddStorage: %s\n", error->message);
                g_error_free(error);
                *t->failed = true;
              }
              ++*t->answered;
            },
            &tally);
      }
      g_main_context_iteration(context, TRUE);
    }
    while (answered < sent) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    ok_ = !failed;
  }
  ~ManyStorages() {
    if (bus_) take(sim_call(bus_.get(), "Reset", nullptr));
  }
  bool ok() const { return ok_; }

 private:
  GPtr<GDBusConnection> bus_;
  bool ok_ = false;
};

using Publisher = std::unique_ptr<taloq_publisher_t, decltype(&taloq_publisher_free)>;

Publisher new_publisher() { return Publisher(taloq_publisher_new(nullptr), taloq_publisher_free); }

GVariant *status_event(const char *disk_id, bool full) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  const char *pairs[][2] = {{"Category", "Storage"},
                            {"EventName", "StorageStatus"},
                            {"DiskID", disk_id},
                            {"FriendlyName", "Bench Disk With A Long Name"},
                            {"DiskMountPoint", "/media/bench-disk-mount-point"},
                            {"DiskFull", full ? "yes" : "no"},
                            {"DiskAvailable", "yes"},
                            {"DiskStatus", "mounted"}};
  for (auto &pair : pairs) {
    g_variant_builder_add(&builder, "{sv}", pair[0], g_variant_new_string(pair[1]));
  }
  return g_variant_builder_end(&builder);
}

// Counts the calls that reached the subscribers of one side, and wakes the
// waiter at the count it waits for. The C callback and the C++ callable do
// the same work: one atomic increment and one comparison, and, for a
// subscriber that hands its value over, a lock taken and a field copied.
struct Arrivals {
  std::atomic<long> heard{0};
  std::atomic<long> target{-1};
  std::mutex mutex;
  std::condition_variable reached;
  bool hand_over = false;
  std::mutex handed_mutex;
  int handed = 0;

  void arrive(int disk_type) {
    if (hand_over) {
      std::lock_guard<std::mutex> lock(handed_mutex);
      handed = disk_type;
    }
    if (heard.fetch_add(1, std::memory_order_relaxed) + 1 == target.load(std::memory_order_relaxed)) {
      std::lock_guard<std::mutex> lock(mutex);
      reached.notify_all();
    }
  }
  static void c_callback(storage_info_t *info, gpointer data) {
    static_cast<Arrivals *>(data)->arrive(info->disk_type);
  }
  bool wait_for(long count) {
    std::unique_lock<std::mutex> lock(mutex);
    target = count;
    return reached.wait_for(lock, std::chrono::seconds(60), [&] { return heard >= count; });
  }
};

// kSubscribers status subscriptions of every change of one disk, through
// one interface, and the events that reach them. Each subscription is an
// event-bus subscription of its own, so one event is handled once per
// subscription, and each handling calls all kSubscribers: an event makes
// kSubscribers * kSubscribers calls on either side.
class Audience {
 public:
  Audience(const char *disk, bool cxx, bool hand_over = false) : disk_(disk) {
    arrivals_.hand_over = hand_over;
    for (int i = 0; i < kSubscribers; ++i) {
      if (cxx) {
        cxx_.push_back(storage::subscribe(disk, storage::Event::any, [this](const storage::Info &info) {
          arrivals_.arrive(info.disk_type);
        }));
      } else {
        c_.push_back(storage_subscribe(disk, STORAGE_EVENT_ANY, Arrivals::c_callback, &arrivals_,
                                       nullptr));
      }
    }
  }
  ~Audience() {
    for (guint id : c_) storage_unsubscribe(id, nullptr);
  }
  bool ok() const {
    return std::count(c_.begin(), c_.end(), 0u) == 0 && cxx_.size() + c_.size() == kSubscribers;
  }
  // Publishes one event and waits until every call it makes has returned.
  bool one_event(taloq_publisher_t *publisher) {
    full_ = !full_;
    if (!taloq_publish(publisher, status_event(disk_, full_), nullptr)) return false;
    sent_ += static_cast<long>(kSubscribers) * kSubscribers;
    return arrivals_.wait_for(sent_);
  }

 private:
  const char *disk_;
  Arrivals arrivals_;
  std::vector<guint> c_;
  std::vector<storage::Subscription> cxx_;
  bool full_ = false;
  long sent_ = 0;
};

void BM_C_Get(benchmark::State &state) {
  for (auto _ : state) {
    storage_info_t *info = storage_get("usb-1", nullptr);
    if (info == nullptr) return state.SkipWithError("storage_get failed");
    benchmark::DoNotOptimize(info->disk_id);
    storage_info_dispose(info);
  }
}

void BM_Cxx_Get(benchmark::State &state) {
  for (auto _ : state) {
    storage::Info info = storage::get("usb-1");
    benchmark::DoNotOptimize(info.disk_id.data());
  }
}

void BM_C_GetAll100k(benchmark::State &state) {
  for (auto _ : state) {
    storage_info_t **all = storage_get_all(nullptr);
    if (all == nullptr) return state.SkipWithError("storage_get_all failed");
    benchmark::DoNotOptimize(all[0]);
    storage_info_dispose_array(all);
  }
}

void BM_Cxx_GetAll100k(benchmark::State &state) {
  for (auto _ : state) {
    std::vector<storage::Info> all = storage::get_all();
    if (all.size() < kManyStorages) return state.SkipWithError("storage::get_all was short");
    benchmark::DoNotOptimize(all.data());
  }
}

void dispatch_benchmark(benchmark::State &state, bool cxx) {
  const Publisher publisher = new_publisher();
  if (!publisher) return state.SkipWithError("no publisher");
  Audience audience(cxx ? "bench-cxx" : "bench-c", cxx);
  if (!audience.ok()) return state.SkipWithError("subscribing failed");
  for (auto _ : state) {
    if (!audience.one_event(publisher.get())) return state.SkipWithError("the calls did not all arrive");
  }
}

void BM_C_EventTo1000Subscribers(benchmark::State &state) { dispatch_benchmark(state, false); }
void BM_Cxx_EventTo1000Subscribers(benchmark::State &state) { dispatch_benchmark(state, true); }

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// The ratio of the C++ side's time to the C side's, from calls made in
// turn, C then C++, `rounds` times: the D-Bus round trip varies with the
// machine's load far more than the two sides differ, and alternating call
// by call gives both the same load. Medians, so that a stalled call does
// not count.
template <typename C, typename Cxx>
double paired_ratio(int rounds, C c_call, Cxx cxx_call) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> c_times, cxx_times;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    c_call();
    const auto t1 = Clock::now();
    cxx_call();
    const auto t2 = Clock::now();
    c_times.push_back(std::chrono::duration<double>(t1 - t0).count());
    cxx_times.push_back(std::chrono::duration<double>(t2 - t1).count());
  }
  return median(cxx_times) / median(c_times);
}

void print_ratios() {
  const double get = paired_ratio(
      2001, [] { storage_info_dispose(storage_get("usb-1", nullptr)); },
      [] { benchmark::DoNotOptimize(storage::get("usb-1")); });
  std::printf("ratio storage::get / storage_get = %.3f (median of 2001 calls each, in turn)\n", get);
  const double all = paired_ratio(
      11, [] { storage_info_dispose_array(storage_get_all(nullptr)); },
      [] { benchmark::DoNotOptimize(storage::get_all()); });
  std::printf("ratio storage::get_all / storage_get_all of %d records = %.3f (median of 11 calls each, in turn)\n",
              kManyStorages + 3, all);

  const Publisher publisher = new_publisher();
  for (const bool hand_over : {false, true}) {
    Audience c_side("bench-c", false, hand_over), cxx_side("bench-cxx", true, hand_over);
    const char *what = hand_over ? "that each take a lock" : "that only count";
    if (!publisher || !c_side.ok() || !cxx_side.ok()) {
      std::printf("ratio of one event to subscribers %s: not measured (no publisher, or subscribing failed)\n", what);
      continue;
    }
    const double event = paired_ratio(
        31, [&] { c_side.one_event(publisher.get()); }, [&] { cxx_side.one_event(publisher.get()); });
    std::printf("ratio of one event to %d C++ / C subscribers of one disk %s = %.3f (median of 31 events each, in turn)\n",
                kSubscribers, what, event);
  }
}

}  // namespace

// Baseline and C++ side by side, each pair in one run against the same
// service state.
BENCHMARK(BM_C_Get)->UseRealTime();
BENCHMARK(BM_Cxx_Get)->UseRealTime();
BENCHMARK(BM_C_GetAll100k)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cxx_GetAll100k)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_C_EventTo1000Subscribers)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cxx_EventTo1000Subscribers)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  ManyStorages many;
  if (!many.ok()) {
    std::fputs("cxx_bench: could not add the storages to the simulator\n", stderr);
    return 1;
  }
  int status = 0;
  try {
    storage::Library library;
    benchmark::RunSpecifiedBenchmarks();
    print_ratios();
  } catch (const storage::Error &error) {
    std::fprintf(stderr, "cxx_bench: %s\n", error.what());
    status = 1;
  }
  benchmark::Shutdown();
  return status;
}
