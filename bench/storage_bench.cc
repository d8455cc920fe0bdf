// Benchmarks of the storage service client, each against its baseline in
// the same run: decoding, blocking queries, and non-blocking queries with a
// window of calls in flight. Runs against the bus and simulator that
// scripts/bench.sh starts (DBUS_SYSTEM_BUS_ADDRESS).
#include <benchmark/benchmark.h>

#include <functional>
#include <string>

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

}  // namespace

BENCHMARK_MAIN();
