// SPDX-License-Identifier: LGPL-2.1-or-later
// storage-soak: runs the library for a set time through a seeded mix of
// requests, subscriptions, starts and stops, faults of the service and
// restarts of the stand-ins, on a private bus of its own, and checks the
// invariants of every request and subscription as it goes (see requests.hh,
// statuses.hh, delivery.hh, watchdog.hh, resources.hh). Ends with a summary
// table; exits 1 when an invariant broke.
#include "conductor.hh"
#include "delivery.hh"
#include "fatal.hh"
#include "journal.hh"
#include "lifecycle.hh"
#include "processes.hh"
#include "resources.hh"
#include "services.hh"
#include "shared_bus.hh"
#include "watchdog.hh"

#include <lib_storage_manager.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Options {
  gint seconds = 600;
  gchar *seed = nullptr;
  gchar *work = nullptr;
  gchar *taloqd = nullptr;
  gchar *simulator = nullptr;
  gchar *bus_config = nullptr;
  gchar *bus_program = nullptr;
  gint clients = 4;
  gdouble slack = 1;
  gdouble hang = 30;
  gdouble rss_growth = 8;
  gdouble fd_growth = 4;
  gdouble thread_growth = 2;
  gint processes = 2;
  gint client_process = 0;  // > 0: this is one of the other client processes

  // The option parser's strings go with the options, on every way out.
  Options() = default;
  Options(const Options &) = delete;
  Options &operator=(const Options &) = delete;
  ~Options() {
    for (gchar *text : {seed, work, taloqd, simulator, bus_config, bus_program}) g_free(text);
  }
};

// The disks differ on purpose in what they carry: d0 and d1 have a bound share, d2 and d3 have
// none, and d3 does not even say whether it is available. The watchers in statuses.cc name soak-d0
// and soak-share-0, so a change of those ids has to be made in both places.
const char kFixture[] = R"(# The soak's storages; the soak edits them and adds and removes them.
[soak-d0]
FriendlyName=Soak disk 0
DiskMountPoint=/media/soak-d0
DiskStatus=fixture
DiskType=1
DiskAvailable=true
DiskStorageDisk=true
DiskBoundShareId=soak-share-0

[soak-d1]
FriendlyName=Soak disk 1
DiskMountPoint=/media/soak-d1
DiskStatus=fixture
DiskType=3
DiskAvailable=true
DiskBoundShareId=soak-share-1

[soak-d2]
FriendlyName=Soak disk 2
DiskMountPoint=/media/soak-d2
DiskStatus=fixture
DiskType=2
DiskAvailable=true

[soak-d3]
FriendlyName=Soak disk 3
DiskMountPoint=/media/soak-d3
DiskStatus=fixture
DiskType=1
)";

void print_summary() {
  const auto counters = soak::journal().counters();
  std::printf("\n==== summary (seed %" G_GUINT64_FORMAT ", %.0f s) ====\n", soak::journal().seed(), soak::now_s());
  std::printf("%-28s %-44s %10s\n", "request kind", "outcome", "count");
  for (int k = 0; k < static_cast<int>(soak::Kind::kCount); ++k) {
    const char *name = soak::kind_name(static_cast<soak::Kind>(k));
    auto it = counters.find(name);
    if (it == counters.end()) {
      std::printf("%-28s %-44s %10d\n", name, "-", 0);
      continue;
    }
    for (const auto &outcome : it->second) std::printf("%-28s %-44s %10ld\n", name, outcome.first.c_str(), outcome.second);
  }
  std::printf("\n%-28s %-44s %10s\n", "what", "", "count");
  for (const auto &group : counters) {
    bool is_kind = false;
    for (int k = 0; k < static_cast<int>(soak::Kind::kCount); ++k)
      is_kind = is_kind || group.first == soak::kind_name(static_cast<soak::Kind>(k));
    if (is_kind) continue;
    for (const auto &entry : group.second)
      std::printf("%-28s %-44s %10ld\n", group.first.c_str(), entry.first.c_str(), entry.second);
  }
  static const char *const invariants[] = {"one-callback", "callback-context", "after-cancel", "after-stop",
                                           "bus-limits",   "status-after-end", "status-order", "status-lost",
                                           "delivery",     "no-hang",          "resources-flat", "stand-in-ended",
                                           "stop-refused", "results",       "liveness",       "idle-subscriber",
                                           "client-process", "bus-restart"};
  const auto breaches = soak::journal().breach_counts();
  std::printf("\n%-28s %10s\n", "invariant", "breaches");
  for (const char *name : invariants) {
    auto it = breaches.find(name);
    std::printf("%-28s %10ld\n", name, it == breaches.end() ? 0 : it->second);
  }
}

}  // namespace

guint64 soak_seed = 0;

// From the fatal-signal handler: the same evidence as a hang's, on stderr
// and in the journal.
void report_fatal(int signo) {
  soak::journal().log("soak: fatal signal %d", signo);
  std::fprintf(stderr, "soak: fatal signal %d; the log's end:\n%s", signo, soak::journal().excerpt(40).c_str());
  print_summary();
  std::printf("soak: FAILED (fatal signal %d, seed %" G_GUINT64_FORMAT ")\n", signo, soak_seed);
  std::fflush(stdout);
  std::fflush(stderr);
}

namespace {

// The library's documented recovery, as the application makes it once its
// shared connection closed: every start stopped, the connection let go and
// the new one taken (retried until the bus is back), and a new start.
void live_through_bus_restart(soak::RequestMix &requests, double seconds) {
  soak::journal().log("client process: the bus went away; the recovery begins");
  requests.last_stop_begins();
  while (soak::lifecycle().starts() > 0) soak::lifecycle().stop();
  if (!soak::shared_bus().recover(seconds)) {
    soak::journal().breach("bus-restart", "no open shared connection %.0f s after the bus went", seconds);
    return;
  }
  const bool started = soak::lifecycle().start(nullptr, false);
  soak::journal().log("client process: recovered; epoch %d of the shared connection; start %s",
                      soak::shared_bus().epoch(), started ? "TRUE" : "FALSE");
  soak::journal().count("bus restarts", "lived through");
}

// One of the other client processes: on the main soak's bus (inherited in
// DBUS_SYSTEM_BUS_ADDRESS), its own request mix and its own starts and
// stops, checked as the main soak checks its own; the main soak's
// conductor makes the faults and restarts.
int run_client_process(const Options &o, guint64 seed, double deadline, double slack) {
  std::printf("soak: client process %d, SOAK_SEED=%" G_GUINT64_FORMAT " for %d s\n", o.client_process, seed,
              o.seconds);
  std::fflush(stdout);
  soak::Rng rng(seed);
  soak::Watchdog watchdog;
  watchdog.start(o.hang, std::string(o.work) + "/stacks.txt", 5, [] {}, [&] {
    std::fprintf(stderr, "soak: hung; the log's end:\n%s", soak::journal().excerpt(40).c_str());
    print_summary();
    std::fflush(stdout);
    soak::journal().close();
    std::_Exit(3);
  });
  soak::enroll("client process lifecycle");
  if (!soak::shared_bus().hold()) soak::journal().breach("bus-restart", "no shared connection at the start");
  soak::lifecycle().start(nullptr, false);
  soak::RequestSettings settings;
  settings.clients = 2;
  settings.deadline = deadline;
  settings.answer_margin = 2 * slack;
  settings.process_tag = "p" + std::to_string(o.client_process) + "-";
  soak::RequestMix requests;
  requests.start(settings, seed + 5);
  const double end = soak::now_s() + o.seconds;
  while (soak::now_s() < end) {
    soak::heartbeat();
    // A last stop and a new start every few seconds, with requests on
    // their way; sooner when the bus went away.
    const double pause_end = soak::now_s() + std::uniform_real_distribution<double>(3, 12)(rng);  // its pace
    while (soak::now_s() < pause_end && !soak::shared_bus().closed()) g_usleep(100000);  // a glance at the bus
    if (soak::shared_bus().closed()) {
      live_through_bus_restart(requests, 60 * slack);
      continue;
    }
    if (soak::lifecycle().starts() > 0) {
      requests.last_stop_begins();
      soak::lifecycle().stop();
    }
    soak::lifecycle().start(nullptr, false);
  }
  soak::heartbeat(deadline + 10);
  requests.finish();
  if (soak::lifecycle().starts() > 0) soak::lifecycle().stop();
  soak::shared_bus().release();
  soak::leave();
  watchdog.stop();
  print_summary();
  const long breaches = soak::journal().breaches();
  std::printf("soak: client process %d %s (seed %" G_GUINT64_FORMAT ")\n", o.client_process,
              breaches ? "FAILED" : "passed", seed);
  soak::journal().close();
  std::fflush(stdout);
  return breaches ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  GOptionEntry entries[] = {
      {"seconds", 0, 0, G_OPTION_ARG_INT, &o.seconds, "How long to soak (default 600)", "S"},
      {"seed", 0, 0, G_OPTION_ARG_STRING, &o.seed, "The seed of the mix (default: from the clock)", "N"},
      {"work-dir", 0, 0, G_OPTION_ARG_FILENAME, &o.work, "Where logs, samples and the plot go (must exist)", "DIR"},
      {"taloqd", 0, 0, G_OPTION_ARG_FILENAME, &o.taloqd, "The event broker program", "PATH"},
      {"simulator", 0, 0, G_OPTION_ARG_FILENAME, &o.simulator, "The storage-sim program", "PATH"},
      {"bus-config", 0, 0, G_OPTION_ARG_FILENAME, &o.bus_config, "The private bus's configuration", "FILE"},
      {"bus-program", 0, 0, G_OPTION_ARG_FILENAME, &o.bus_program,
       "The bus program, with dbus-daemon's options (default dbus-daemon; broker-bus for dbus-broker)", "PATH"},
      {"clients", 0, 0, G_OPTION_ARG_INT, &o.clients, "Client threads (default 4)", "N"},
      {"slack", 0, 0, G_OPTION_ARG_DOUBLE, &o.slack, "Factor on the waits for events and callbacks (sanitizers)", "F"},
      {"hang-seconds", 0, 0, G_OPTION_ARG_DOUBLE, &o.hang, "No progress for this long is a hang (default 30)", "S"},
      {"rss-growth", 0, 0, G_OPTION_ARG_DOUBLE, &o.rss_growth, "Bound on RSS growth over the last quarter, MiB", "M"},
      {"fd-growth", 0, 0, G_OPTION_ARG_DOUBLE, &o.fd_growth, "Bound on the rise of the fds' floor (default 4)", "N"},
      {"thread-growth", 0, 0, G_OPTION_ARG_DOUBLE, &o.thread_growth, "Bound on the rise of the threads' floor (default 2)", "N"},
      {"processes", 0, 0, G_OPTION_ARG_INT, &o.processes, "Other client processes at once (default 2)", "N"},
      {"client-process", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_INT, &o.client_process, "Run as the N-th of them", "N"},
      {}};
  {
    glib::GPtr<GOptionContext> context(g_option_context_new("- chaos soak of libstorage_manager"));
    g_option_context_add_main_entries(context.get(), entries, nullptr);
    glib::Error error;
    if (!g_option_context_parse(context.get(), &argc, &argv, error)) {
      std::fprintf(stderr, "storage-soak: %s\n", error->message);
      return 2;
    }
  }
  if (!o.work || (!o.client_process && (!o.taloqd || !o.simulator || !o.bus_config)) || o.seconds < 1 ||
      o.clients < 1 || o.processes < 0) {
    std::fprintf(stderr, "storage-soak: --work-dir, --taloqd, --simulator and --bus-config are needed\n");
    return 2;
  }
  guint64 seed = static_cast<guint64>(g_get_real_time());
  if (o.seed) {
    glib::Error error;
    if (!g_ascii_string_to_unsigned(o.seed, 10, 0, G_MAXUINT64, &seed, error)) {
      std::fprintf(stderr, "storage-soak: --seed: %s\n", error->message);
      return 2;
    }
  }
  const std::string work = o.work;
  const double deadline = 65 * std::max(1.0, o.slack / 2 + 0.5);
  if (o.client_process > 0) {
    soak_seed = seed;
    soak::journal().open(work + "/soak.log", seed);
    soak::on_fatal_signal(report_fatal);
    return run_client_process(o, seed, deadline, o.slack);
  }
  std::printf("soak: SOAK_SEED=%" G_GUINT64_FORMAT " for %d s, %d clients; files in %s\n", seed, o.seconds,
              o.clients, work.c_str());
  std::fflush(stdout);
  soak_seed = seed;
  soak::journal().open(work + "/soak.log", seed);
  soak::on_fatal_signal(report_fatal);
  g_file_set_contents((work + "/soak.storages").c_str(), kFixture, -1, nullptr);

  soak::Services services(soak::Paths{work, o.taloqd, o.simulator, o.bus_config, o.bus_program ? o.bus_program : "dbus-daemon"});
  if (!services.start_all(work + "/soak.storages")) {
    std::fprintf(stderr, "storage-soak: the private bus or a stand-in did not start (see %s)\n", work.c_str());
    return 2;
  }
  // The application keeps GIO's shared connection, made in this thread
  // (the conductor's), with exit-on-close off, as the library's header
  // tells it to, so that it lives through the bus restarts.
  if (!soak::shared_bus().hold()) {
    std::fprintf(stderr, "storage-soak: no shared connection to the private bus\n");
    return 2;
  }
  taloq_consumer_t *consumer = event_consumer_new("soak application");
  soak::ClientProcesses processes;
  {
    const std::string slack = std::to_string(o.slack), seconds = std::to_string(o.seconds);
    processes.start(o.processes, {"--seconds", seconds, "--slack", slack}, work, seed);
  }

  soak::Resources resources;
  // The samples judged are those of the soak itself, not of its wind-down.
  std::atomic<bool> sampling{true};
  soak::Conductor *conductor_ptr = nullptr;
  std::atomic<bool> conductor_ready{false};
  soak::Watchdog watchdog;
  watchdog.start(o.hang, work + "/stacks.txt", 5, [&] {
    if (!sampling || !conductor_ready) return;
    resources.sample(conductor_ptr->disturbed(), soak::lifecycle().stops_completed(),
                     {{"storage-sim", services.simulator().running_pid(), soak::Conductor::kSimulatorQuietHalf},
                      {"taloqd", services.taloqd().running_pid(), soak::Conductor::kTaloqdQuietHalf}});
  }, [&] {
    std::fprintf(stderr, "soak: hung; the log's end:\n%s", soak::journal().excerpt(40).c_str());
    print_summary();
    std::fflush(stdout);
    soak::journal().close();
    soak::end_children();
    std::_Exit(3);
  });

  soak::RequestSettings request_settings;
  request_settings.clients = o.clients;
  request_settings.deadline = deadline;
  request_settings.answer_margin = 2 * o.slack;
  soak::RequestMix requests;
  soak::StatusMix statuses;
  soak::Conductor conductor(services, statuses, requests, consumer);
  conductor_ptr = &conductor;
  conductor_ready = true;
  // The library is started before the mix begins: the conductor's first step.
  statuses.start(seed + 3);
  request_settings.calm_since = [&conductor] { return conductor.calm_since(); };
  requests.start(request_settings, seed + 5);
  soak::ConductorSettings conductor_settings;
  conductor_settings.seconds = o.seconds;
  conductor_settings.sync_wait = 10 * o.slack;
  // Every 30 s in a long run; a two-minute run, every 10 s, so that it has
  // enough rests after a last stop to judge the soak's resources by.
  conductor_settings.last_stop_every = std::clamp(o.seconds / 12.0, 10.0, 30.0);
  conductor_settings.drain = request_settings.deadline + 10;
  conductor_settings.time_up = [&] { sampling = false; };
  conductor_settings.after_last_stop = [&](bool after_bus_restart) {
    resources.sample_at_rest(soak::lifecycle().stops_completed(), after_bus_restart);
  };
  conductor.run(conductor_settings, seed);
  // They end on their own, after their drain.
  processes.finish(request_settings.deadline + 60);

  watchdog.stop();
  event_consumer_free(conductor.application_consumer());
  soak::shared_bus().release();
  services.stop_all();

  print_summary();
  std::printf("\n");
  soak::ResourceBounds bounds;
  bounds.rss_mib = o.rss_growth;
  bounds.fds = o.fd_growth;
  bounds.threads = o.thread_growth;
  resources.judge(bounds, o.seconds);
  resources.write_csv(work + "/resources.csv");
  resources.write_svg(work + "/resources.svg");
  std::printf("soak: samples in %s/resources.csv, plot in %s/resources.svg, log in %s/soak.log\n", work.c_str(),
              work.c_str(), work.c_str());
  const long breaches = soak::journal().breaches();
  std::printf("soak: %s (seed %" G_GUINT64_FORMAT ")\n", breaches ? "FAILED" : "passed", seed);
  soak::journal().close();
  std::fflush(stdout);
  return breaches ? 1 : 0;
}
