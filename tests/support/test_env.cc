// SPDX-License-Identifier: LGPL-2.1-or-later
#include "gerror_matcher.hh"
#include "test_env.hh"

#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "glib_ptr.hh"
#include "launch.hh"
#include "storage_service_names.h"
#include "waits.hh"

#ifndef SM_SOURCE_DIR
#error "SM_SOURCE_DIR must be defined"
#endif
#ifndef SM_STORAGE_SIM
#error "SM_STORAGE_SIM must be defined"
#endif
#ifndef SM_BROKER_BUS
#error "SM_BROKER_BUS must be defined"
#endif

namespace test {
namespace {

constexpr int kStartTimeoutMs = 10000;
// A sanitized child sleeps or reports at exit (ThreadSanitizer sleeps a
// second), and on two loaded cores it was once seen past 5 s.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kStopTimeoutMs = 15000;
#else
constexpr int kStopTimeoutMs = 5000;
#endif
// valgrind's own start and its leak check at exit take seconds.
constexpr int kValgrindStopTimeoutMs = 30000;
// What valgrind exits with when it found an error (scripts/memcheck.sh).
constexpr int kValgrindErrorStatus = 97;
constexpr char kTaloqName[] = "com.vemo.Taloq";

using glib::GCharPtr;
using glib::GPtr;

struct Child {
  const char *name;
  GPtr<GSubprocess> process;  // until the next start; tells how it ended
  bool under_valgrind = false;
};

struct State {
  std::string dir;
  std::string address;
  Child bus{"the bus", {}};
  Child sim{"storage-sim", {}};
  Child taloqd{"taloqd", {}};
  std::string sim_fixture;
  GDBusConnection *control = nullptr;
  bool shut_down = false;
};

// Never destroyed: used from atexit.
State &state() {
  static State *s = new State;
  return *s;
}

[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what); }

std::string describe_exit(GSubprocess *process) {
  if (g_subprocess_get_if_exited(process))
    return "exited with status " + std::to_string(g_subprocess_get_exit_status(process));
  if (g_subprocess_get_if_signaled(process))
    return "was killed by signal " + std::to_string(g_subprocess_get_term_sig(process));
  return "stopped";
}

// GIO reaps the child as soon as it ends, and then forgets its identifier.
bool alive(const Child &child) { return child.process && g_subprocess_get_identifier(child.process.get()) != nullptr; }

// The valgrind command line of SM_STANDIN_VALGRIND, or nothing.
std::vector<std::string> valgrind_prefix() {
  const char *command = g_getenv("SM_STANDIN_VALGRIND");
  if (command == nullptr || *command == '\0') return {};
  gchar **words = nullptr;
  glib::Error error;
  if (!g_shell_parse_argv(command, nullptr, &words, error)) fail(std::string("SM_STANDIN_VALGRIND: ") + error->message);
  std::vector<std::string> prefix(words, words + g_strv_length(words));
  g_strfreev(words);
  return prefix;
}

void spawn(Child &child, const std::vector<std::string> &args, GSubprocessFlags flags, bool stand_in = false) {
  std::vector<std::string> command = stand_in ? valgrind_prefix() : std::vector<std::string>{};
  child.under_valgrind = !command.empty();
  command.insert(command.end(), args.begin(), args.end());
  std::vector<const char *> argv;
  for (const std::string &a : command) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  GPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(flags));
  testbed::prepare_launcher(launcher.get());
  glib::Error error;
  child.process.reset(g_subprocess_launcher_spawnv(launcher.get(), argv.data(), error));
  if (!child.process) fail(std::string("cannot start ") + child.name + ": " + error->message);
}

// A stand-in under valgrind that ends on its own (SIGTERM or at exit)
// reports what valgrind found through its exit status; the report itself
// is on the test's stderr.
void check_valgrind_verdict(const Child &child) {
  GSubprocess *process = child.process.get();
  if (child.under_valgrind && g_subprocess_get_if_exited(process) &&
      g_subprocess_get_exit_status(process) == kValgrindErrorStatus) {
    ADD_FAILURE() << "valgrind found errors in " << child.name << " (its report is in the test's output)";
  }
}

// Signals every child first and then waits for each: a sanitized or
// valgrind-run child takes a while to exit (ThreadSanitizer sleeps a second
// at exit, valgrind checks for leaks), and the waits then overlap.
void terminate_all(std::initializer_list<Child *> children, int signal = SIGTERM) {
  std::vector<Child *> signalled;
  for (Child *child : children) {
    if (!alive(*child)) continue;
    g_subprocess_send_signal(child->process.get(), signal);
    signalled.push_back(child);
  }
  for (Child *child : signalled) {
    if (!testbed::wait_for_exit(child->process.get(),
                                child->under_valgrind ? kValgrindStopTimeoutMs : kStopTimeoutMs)) {
      g_subprocess_force_exit(child->process.get());
      g_subprocess_wait(child->process.get(), nullptr, nullptr);
      ADD_FAILURE() << child->name << " ignored signal " << signal << " and was killed";
      continue;
    }
    check_valgrind_verdict(*child);
  }
}

void terminate(Child &child, int signal = SIGTERM) { terminate_all({&child}, signal); }

// One question to the bus, not a poll: whether the name has an owner now.
bool name_has_owner(const char *name) {
  return state().control != nullptr && testbed::name_has_owner(state().control, name, kStopTimeoutMs);
}

enum class Watched { kOwned, kGone, kDied, kTimedOut };

// Watches `name` on the control connection until it is owned (or has no
// owner), or `child` ends first, or the timeout passes.
Watched watch_name(const char *name, bool owned, Child *child, int timeout_ms) {
  GSubprocess *process = child != nullptr ? child->process.get() : nullptr;
  switch (testbed::wait_for_name(state().control, name, owned, timeout_ms, process)) {
    case testbed::NameWait::kReached: return owned ? Watched::kOwned : Watched::kGone;
    case testbed::NameWait::kProcessEnded: return owned ? Watched::kDied : Watched::kTimedOut;
    case testbed::NameWait::kTimedOut: break;
  }
  return Watched::kTimedOut;
}

// Spawns a service and waits until it owns its name; fails early if it dies.
void start_service(Child &child, const char *bus_name, const std::vector<std::string> &args) {
  start_bus();
  if (name_has_owner(bus_name)) fail(std::string(bus_name) + " is already owned on the test bus");
  spawn(child, args, G_SUBPROCESS_FLAGS_NONE, /*stand_in=*/true);
  switch (watch_name(bus_name, true, &child, kStartTimeoutMs)) {
    case Watched::kOwned: return;
    case Watched::kDied:
      fail(std::string(child.name) + " " + describe_exit(child.process.get()) + " before owning " + bus_name);
    default:
      terminate(child);
      fail(std::string(child.name) + " did not own " + bus_name + " in time");
  }
}

void stop_service(Child &child, const char *bus_name, int signal = SIGTERM) {
  if (!alive(child)) return;
  terminate(child, signal);
  // The bus drops the name when it sees the connection close, which may be
  // after the process is reaped.
  if (state().control && watch_name(bus_name, false, nullptr, kStopTimeoutMs) != Watched::kGone)
    ADD_FAILURE() << bus_name << " still has an owner after " << child.name << " exited";
}

// The first line the bus daemon prints (its address), or "" if it ends, or
// the timeout passes, first.
std::string read_first_line(Child &child, int timeout_ms) {
  std::string line;
  bool ended = false;
  testbed::read_first_line(g_subprocess_get_stdout_pipe(child.process.get()), timeout_ms, &line, &ended);
  return line;
}

void close_control() {
  State &s = state();
  if (!s.control) return;
  g_dbus_connection_close_sync(s.control, nullptr, nullptr);
  g_object_unref(s.control);
  s.control = nullptr;
}

void stop_all_at_exit() { stop_all(); }

}  // namespace

void init_environment() {
  State &s = state();
  if (!s.dir.empty()) return;
  glib::Error error;
  GCharPtr dir(g_dir_make_tmp("storage-manager-test-XXXXXX", error));
  if (!dir) {
    std::fprintf(stderr, "cannot make a temporary directory: %s\n", error->message);
    std::abort();
  }
  s.dir = dir.get();
  s.address = "unix:path=" + s.dir + "/system_bus_socket";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", s.address.c_str(), 1);
  std::atexit(stop_all_at_exit);
}

const std::string &bus_address() { return state().address; }

std::string data_path(const std::string &name) { return std::string(SM_SOURCE_DIR) + "/data/" + name; }

bool bus_running() { return alive(state().bus); }

Bus bus_kind() {
  static const Bus kind = [] {
    const char *text = g_getenv("STORAGE_TEST_BUS");
    if (text == nullptr || *text == '\0' || std::strcmp(text, "daemon") == 0) return Bus::kDaemon;
    if (std::strcmp(text, "broker") == 0) return Bus::kBroker;
    std::fprintf(stderr, "STORAGE_TEST_BUS must be \"daemon\" or \"broker\", not \"%s\"\n", text);
    std::abort();
  }();
  return kind;
}

const char *bus_program(Bus bus) { return bus == Bus::kBroker ? "dbus-broker" : "dbus-daemon"; }

const std::string &bus_unavailable() {
  static const std::string why = [] {
    if (bus_kind() != Bus::kBroker) return std::string();
    const char *argv[] = {SM_BROKER_BUS, "--check", nullptr};
    gchar *err = nullptr;
    gint status = 0;
    glib::Error error;
    if (!g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                      nullptr, &err, &status, error))
      return std::string("cannot run broker-bus: ") + error->message;
    GCharPtr text(err);
    if (g_spawn_check_wait_status(status, nullptr)) return std::string();
    return "skipped on dbus-broker: " + std::string(g_strstrip(text.get()));
  }();
  return why;
}

std::string only_on(Bus bus, const std::string &behaviour) {
  if (bus_kind() == bus) return "";
  return std::string("checks ") + bus_program(bus) + "'s own behaviour (" + behaviour + "); this run is on " +
         bus_program(bus_kind());
}

void start_bus() { start_bus(data_path("test-system-bus.conf")); }

void start_bus(const std::string &config) {
  State &s = state();
  if (s.address.empty()) fail("test::init_environment() was not called");
  if (bus_running() && s.control) return;
  if (bus_running()) terminate(s.bus);  // up without a control connection: start afresh
  if (!bus_unavailable().empty()) fail(bus_unavailable());

  // broker-bus takes dbus-daemon's options.
  const Bus bus = bus_kind();
  s.bus.name = bus_program(bus);
  spawn(s.bus,
        {bus == Bus::kBroker ? SM_BROKER_BUS : "dbus-daemon", "--nofork", "--config-file=" + config,
         "--address=" + s.address, "--print-address=1"},
        G_SUBPROCESS_FLAGS_STDOUT_PIPE);
  // The daemon prints its address once it listens: one connection attempt
  // then suffices.
  const std::string printed = read_first_line(s.bus, kStartTimeoutMs);
  if (printed.empty()) {
    const bool was_alive = alive(s.bus);
    terminate(s.bus);
    fail(was_alive ? std::string(s.bus.name) + " did not print its address in time"
                   : std::string(s.bus.name) + " " + describe_exit(s.bus.process.get()) + " at start");
  }
  glib::Error error;
  s.control = g_dbus_connection_new_for_address_sync(
      s.address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
  if (!s.control) {
    terminate(s.bus);
    fail(std::string("cannot connect to the test bus: ") + error->message);
  }
}

void stop_bus() {
  State &s = state();
  stop_taloqd();
  stop_simulator();
  close_control();
  terminate(s.bus);
}

void kill_bus() {
  close_control();
  terminate(state().bus);
}

void start_simulator(const std::string &fixture) {
  State &s = state();
  if (simulator_running()) {
    if (fixture == s.sim_fixture) return;
    stop_simulator();
  }
  s.sim_fixture = fixture;
  start_service(s.sim, STORAGE_SERVICE_BUS_NAME, {SM_STORAGE_SIM, "--fixture", fixture});
}

void stop_simulator(int signal) { stop_service(state().sim, STORAGE_SERVICE_BUS_NAME, signal); }

bool simulator_running() { return alive(state().sim); }

bool have_taloqd() {
#ifdef SM_HAVE_TALOQD
  return true;
#else
  return false;
#endif
}

void start_taloqd() {
#ifdef SM_HAVE_TALOQD
  if (taloqd_running()) return;
  start_service(state().taloqd, kTaloqName, {SM_TALOQD});
#endif
}

void stop_taloqd() { stop_service(state().taloqd, kTaloqName); }

bool taloqd_running() { return alive(state().taloqd); }

void stop_all() {
  State &s = state();
  // A library under test may still hold the GLib singleton connection; when
  // the bus goes, GIO raises SIGTERM in this process. We are finishing anyway.
  std::signal(SIGTERM, SIG_IGN);
  terminate_all({&s.taloqd, &s.sim});
  close_control();
  terminate(s.bus);
  if (!s.dir.empty() && !s.shut_down) {
    g_remove((s.dir + "/system_bus_socket").c_str());
    g_rmdir(s.dir.c_str());
  }
  s.shut_down = true;
}

int stress_rounds(int default_rounds) {
  const char *text = g_getenv("SM_STRESS_ROUNDS");
  if (text == nullptr || *text == '\0') return default_rounds;
  guint64 rounds = 0;
  if (!g_ascii_string_to_unsigned(text, 10, 1, G_MAXINT, &rounds, nullptr)) {
    std::fprintf(stderr, "SM_STRESS_ROUNDS must be a positive number, not \"%s\"\n", text);
    std::abort();
  }
  return static_cast<int>(rounds);
}

bool standins_under_valgrind() { return !valgrind_prefix().empty(); }

GDBusConnection *control_connection() {
  start_bus();
  return state().control;
}

GVariant *sim_call(const char *method, GVariant *params, GError **error) {
  return g_dbus_connection_call_sync(control_connection(), STORAGE_SERVICE_BUS_NAME, "/com/vemo/StorageSim",
                                     "com.vemo.StorageSim", method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                     kStartTimeoutMs, nullptr, error);
}

void sim_ok(const char *method, GVariant *params) {
  glib::Error error;
  GPtr<GVariant> reply(sim_call(method, params, error));
  EXPECT_EQ(error.get(), nullptr) << method << " failed: " << test::describe_error(error);
}

void sim_reset() { sim_ok("Reset"); }

void sim_fail_next(const char *method) {
  sim_ok("FailNext", g_variant_new("(sss)", method, "com.vemo.Storage.Error.Busy", "try later"));
}

std::vector<SimCall> sim_take_call_log(unsigned *dropped) {
  std::vector<SimCall> calls;
  if (dropped) *dropped = 0;
  // The simulator answers a page at a time; `more` asks for the next.
  for (gboolean more = TRUE; more;) {
    glib::Error error;
    GPtr<GVariant> reply(sim_call("TakeCallLogPage", nullptr, error));
    EXPECT_EQ(error.get(), nullptr) << "TakeCallLogPage failed: " << test::describe_error(error);
    if (!reply) return calls;
    GVariantIter *iter = nullptr;
    guint32 page_dropped = 0;
    g_variant_get(reply.get(), "(a(sv)ub)", &iter, &page_dropped, &more);
    if (dropped) *dropped += page_dropped;
    const char *method;
    GVariant *raw;
    while (g_variant_iter_next(iter, "(&sv)", &method, &raw)) {
      GPtr<GVariant> params(raw);
      // An empty "av" stands for a call without parameters.
      const bool none = g_variant_is_of_type(raw, G_VARIANT_TYPE("av")) && g_variant_n_children(raw) == 0;
      calls.push_back({method, none ? "()" : GCharPtr(g_variant_print(raw, FALSE)).get()});
    }
    g_variant_iter_free(iter);
  }
  return calls;
}

GVariant *service_call(const char *method, GVariant *params, GError **error) {
  return g_dbus_connection_call_sync(control_connection(), STORAGE_SERVICE_BUS_NAME, STORAGE_SERVICE_OBJECT_PATH,
                                     STORAGE_SERVICE_INTERFACE, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                     kStartTimeoutMs, nullptr, error);
}

bool wait_until(const std::function<bool()> &pred, int timeout_ms, GMainContext *context) {
  return testbed::wait_until(context, timeout_ms, pred);
}

bool poll_until(const std::function<bool()> &pred, int timeout_ms, int every_ms) {
  GPtr<GSource> tick(g_timeout_source_new(static_cast<guint>(every_ms)));
  g_source_set_callback(
      tick.get(), [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick.get(), g_main_context_default());
  const bool met = wait_until(pred, timeout_ms, g_main_context_default());
  g_source_destroy(tick.get());
  return met;
}

bool wait_for_name_owner(const char *name, bool owned, int timeout_ms) {
  start_bus();
  const Watched wanted = owned ? Watched::kOwned : Watched::kGone;
  return watch_name(name, owned, nullptr, timeout_ms) == wanted;
}

// Under the lock: a waiter that wakes may end the notifier's life as soon
// as it has the lock back.
void Notifier::notify() {
  std::lock_guard<std::mutex> lock(mutex_);
  cond_.notify_all();
}

bool Notifier::wait_until(const std::function<bool()> &pred, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), pred);
}

}  // namespace test
