// SPDX-License-Identifier: LGPL-2.1-or-later
// The C++ interface against the C one it wraps, in the same run: one
// blocking query, and a list of 10,000 storages. Runs against the bus and
// simulator that scripts/bench.sh starts (DBUS_SYSTEM_BUS_ADDRESS); prints
// the ratio of each C++ call to its C baseline at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <storage_manager.hpp>
#include <string>
#include <vector>

namespace {

constexpr int kManyStorages = 10000;

GVariant *sim_call(GDBusConnection *bus, const char *method, GVariant *params) {
  return g_dbus_connection_call_sync(bus, "com.vemo.Storage", "/com/vemo/StorageSim",
                                     "com.vemo.StorageSim", method, params, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
}

// Gives the simulator kManyStorages storages besides its fixture's three for
// the run, and takes them away again.
class ManyStorages {
 public:
  ManyStorages() : bus_(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr)) {
    if (bus_ == nullptr) return;
    for (int i = 0; i < kManyStorages; ++i) {
      const std::string id = "bench-" + std::to_string(i);
      const std::string mount = "/media/" + id;
      GVariantBuilder storage;
      g_variant_builder_init(&storage, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&storage, "{sv}", "DiskID", g_variant_new_string(id.c_str()));
      g_variant_builder_add(&storage, "{sv}", "FriendlyName", g_variant_new_string("Bench Disk"));
      g_variant_builder_add(&storage, "{sv}", "DiskMountPoint", g_variant_new_string(mount.c_str()));
      g_variant_builder_add(&storage, "{sv}", "DiskStatus", g_variant_new_string("mounted"));
      GVariant *reply = sim_call(bus_, "AddStorage", g_variant_new("(a{sv})", &storage));
      if (reply == nullptr) return;
      g_variant_unref(reply);
    }
    ok_ = true;
  }
  ~ManyStorages() {
    if (bus_ == nullptr) return;
    if (GVariant *reply = sim_call(bus_, "Reset", nullptr)) g_variant_unref(reply);
    g_object_unref(bus_);
  }
  bool ok() const { return ok_; }

 private:
  GDBusConnection *bus_;
  bool ok_ = false;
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

void BM_C_GetAll10k(benchmark::State &state) {
  for (auto _ : state) {
    storage_info_t **all = storage_get_all(nullptr);
    if (all == nullptr) return state.SkipWithError("storage_get_all failed");
    benchmark::DoNotOptimize(all[0]);
    storage_info_dispose_array(all);
  }
}

void BM_Cxx_GetAll10k(benchmark::State &state) {
  for (auto _ : state) {
    std::vector<storage::Info> all = storage::get_all();
    if (all.size() < kManyStorages) return state.SkipWithError("storage::get_all was short");
    benchmark::DoNotOptimize(all.data());
  }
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
  auto median = [](std::vector<double> &v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  return median(cxx_times) / median(c_times);
}

void print_ratios() {
  const double get = paired_ratio(
      2001, [] { storage_info_dispose(storage_get("usb-1", nullptr)); },
      [] { benchmark::DoNotOptimize(storage::get("usb-1")); });
  std::printf("ratio storage::get / storage_get = %.3f (median of 2001 calls each, in turn)\n", get);
  const double all = paired_ratio(
      31, [] { storage_info_dispose_array(storage_get_all(nullptr)); },
      [] { benchmark::DoNotOptimize(storage::get_all()); });
  std::printf("ratio storage::get_all / storage_get_all of %d records = %.3f (median of 31 calls each, in turn)\n",
              kManyStorages + 3, all);
}

}  // namespace

// Baseline and C++ side by side, each pair in one run against the same
// service state.
BENCHMARK(BM_C_Get)->UseRealTime();
BENCHMARK(BM_Cxx_Get)->UseRealTime();
BENCHMARK(BM_C_GetAll10k)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cxx_GetAll10k)->UseRealTime()->Unit(benchmark::kMillisecond);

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
