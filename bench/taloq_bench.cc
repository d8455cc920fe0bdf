// taloq: the time from Publish to the callback across processes, and a
// consumer's matching cost per event with few and with many subscriptions
// that cannot match it. Starts its own private bus and taloqd.
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "taloq.h"
#include "taloq_core.hh"

namespace {

using Clock = std::chrono::steady_clock;

// ---- a private bus with taloqd on it ---------------------------------------

struct Children {
  std::string dir;
  GPid bus = 0;
  GPid broker = 0;
  bool ready = false;

  ~Children() {
    for (GPid pid : {broker, bus}) {
      if (pid == 0) continue;
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
      g_spawn_close_pid(pid);
    }
    if (!dir.empty()) g_rmdir(dir.c_str());
  }
};

std::string read_line(int fd, gint64 deadline) {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    const gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
    if (left_ms <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left_ms)) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

bool broker_up() {
  GError *error = nullptr;
  gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  GDBusConnection *c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  g_clear_error(&error);
  if (c == nullptr) return false;
  GVariant *reply = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", TALOQ_BUS_NAME), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
      nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return owned;
}

// Runs before any GLib thread exists, so setting the environment is safe.
void start_children(Children *children) {
  gchar *dir = g_dir_make_tmp("taloq-bench-XXXXXX", nullptr);
  if (dir == nullptr) return;
  children->dir = dir;
  g_free(dir);
  const std::string config = std::string("--config-file=") + TALOQ_BUS_CONFIG;
  const std::string listen = "--address=unix:dir=" + children->dir;
  const gchar *bus_argv[] = {"dbus-daemon", config.c_str(), listen.c_str(), "--nofork",
                             "--print-address=1", nullptr};
  int out = -1;
  if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar **>(bus_argv), nullptr,
                                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH |
                                                         G_SPAWN_DO_NOT_REAP_CHILD |
                                                         G_SPAWN_STDERR_TO_DEV_NULL),
                                nullptr, nullptr, &children->bus, nullptr, &out, nullptr, nullptr)) {
    return;
  }
  const std::string address = read_line(out, g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND);
  close(out);
  if (address.empty()) return;
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);

  const gchar *broker_argv[] = {TALOQD_PATH, nullptr};
  if (!g_spawn_async(nullptr, const_cast<gchar **>(broker_argv), nullptr,
                     G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &children->broker, nullptr)) {
    return;
  }
  const gint64 deadline = g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND;
  while (!broker_up()) {
    if (g_get_monotonic_time() > deadline) return;
    pollfd none{-1, 0, 0};
    poll(&none, 0, 5);  // retry pace while the broker starts
  }
  children->ready = true;
}

Children *g_children = nullptr;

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
  if (g_children == nullptr || !g_children->ready) {
    state.SkipWithError("no private bus with taloqd");
    return;
  }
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
  Children children;
  start_children(&children);
  g_children = &children;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  g_children = nullptr;
  return 0;
}
