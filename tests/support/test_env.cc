#include "test_env.hh"

#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "glib_ptr.hh"

#ifndef SM_SOURCE_DIR
#error "SM_SOURCE_DIR must be defined"
#endif
#ifndef SM_STORAGE_SIM
#error "SM_STORAGE_SIM must be defined"
#endif

namespace test {
namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 5000;
constexpr char kStorageName[] = "com.vemo.Storage";
constexpr char kTaloqName[] = "com.vemo.Taloq";

using glib::GCharPtr;
using glib::GPtr;

struct Child {
  const char *name;
  GPid pid = 0;
  int status = 0;  // of the last exit, as waitpid reports it
};

struct State {
  std::string dir;
  std::string address;
  Child bus{"dbus-daemon"};
  Child sim{"storage-sim"};
  Child taloqd{"taloqd"};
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

std::string describe_exit(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "stopped";
}

// Reaps the child if it has exited.
bool alive(Child &child) {
  if (child.pid == 0) return false;
  int status = 0;
  const pid_t r = waitpid(child.pid, &status, WNOHANG);
  if (r == 0) return true;
  if (r == child.pid) child.status = status;
  g_spawn_close_pid(child.pid);
  child.pid = 0;
  return false;
}

// Runs in the child before exec: it dies with the test process, even when
// that one is killed by a CTest timeout.
void child_setup(gpointer parent) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != static_cast<pid_t>(GPOINTER_TO_INT(parent))) _exit(127);
}

// The stand-ins run with fatal criticals: a critical in one of them (a
// string that is not UTF-8 handed to GVariant, say) ends it, and the test
// that provoked it fails, instead of passing on a mangled reply.
GStrv stand_in_environment() {
  GStrv env = g_get_environ();
  const gchar *debug = g_environ_getenv(env, "G_DEBUG");
  GCharPtr value(debug != nullptr && *debug != '\0' ? g_strconcat(debug, ",fatal-criticals", nullptr)
                                                    : g_strdup("fatal-criticals"));
  return g_environ_setenv(env, "G_DEBUG", value.get(), TRUE);
}

void spawn(Child &child, const std::vector<std::string> &args, int *stdout_fd,
           bool stand_in = false) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  GStrv envp = stand_in ? stand_in_environment() : nullptr;
  glib::Error error;
  const bool spawned = g_spawn_async_with_pipes(nullptr, argv.data(), envp,
                                static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
                                child_setup, GINT_TO_POINTER(getpid()), &child.pid, nullptr, stdout_fd, nullptr,
                                error);
  g_strfreev(envp);
  if (!spawned) {
    fail(std::string("cannot start ") + child.name + ": " + error->message);
  }
}

void terminate(Child &child, int signal = SIGTERM) {
  if (!alive(child)) return;
  kill(child.pid, signal);
  if (!wait_until([&] { return !alive(child); }, kStopTimeoutMs)) {
    kill(child.pid, SIGKILL);
    int status = 0;
    waitpid(child.pid, &status, 0);
    child.pid = 0;
    ADD_FAILURE() << child.name << " ignored SIGTERM and was killed";
  }
}

bool name_has_owner(const char *name) {
  GDBusConnection *c = state().control;
  if (!c) return false;
  GPtr<GVariant> reply(g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                   G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kStopTimeoutMs,
                                                   nullptr, nullptr));
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

// Spawns a service and waits until it owns its name; fails early if it dies.
void start_service(Child &child, const char *bus_name, const std::vector<std::string> &args) {
  start_bus();
  if (name_has_owner(bus_name)) fail(std::string(bus_name) + " is already owned on the test bus");
  spawn(child, args, nullptr, /*stand_in=*/true);
  bool died = false;
  const bool up = wait_until(
      [&] {
        if (!alive(child)) return died = true;
        return name_has_owner(bus_name);
      },
      kStartTimeoutMs);
  if (died) fail(std::string(child.name) + " " + describe_exit(child.status) + " before owning " + bus_name);
  if (!up) {
    terminate(child);
    fail(std::string(child.name) + " did not own " + bus_name + " in time");
  }
}

void stop_service(Child &child, const char *bus_name, int signal = SIGTERM) {
  if (!alive(child)) return;
  terminate(child, signal);
  // The bus drops the name when it sees the connection close, which may be
  // after the process is reaped.
  if (state().control && !wait_until([&] { return !name_has_owner(bus_name); }, kStopTimeoutMs))
    ADD_FAILURE() << bus_name << " still has an owner after " << child.name << " exited";
}

// Reads one line from fd, waiting at most until the deadline (monotonic us).
std::string read_line(int fd, gint64 deadline) {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    const gint64 left_ms = (deadline - g_get_monotonic_time()) / 1000;
    if (left_ms <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left_ms));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EOF: the daemon is gone
    line.append(buf, static_cast<size_t>(n));
  }
  const size_t end = line.find('\n');
  return end == std::string::npos ? std::string() : line.substr(0, end);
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
  GError *error = nullptr;
  GCharPtr dir(g_dir_make_tmp("storage-manager-test-XXXXXX", &error));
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

void start_bus() {
  State &s = state();
  if (s.address.empty()) fail("test::init_environment() was not called");
  if (bus_running() && s.control) return;
  if (bus_running()) terminate(s.bus);  // up without a control connection: start afresh

  const gint64 deadline = g_get_monotonic_time() + gint64(kStartTimeoutMs) * 1000;
  int out = -1;
  spawn(s.bus,
        {"dbus-daemon", "--nofork", "--config-file=" + data_path("test-system-bus.conf"), "--address=" + s.address,
         "--print-address=1"},
        &out);
  const std::string printed = read_line(out, deadline);
  close(out);
  if (printed.empty()) {
    const bool was_alive = alive(s.bus);
    terminate(s.bus);
    fail(was_alive ? "dbus-daemon did not print its address in time"
                   : "dbus-daemon " + describe_exit(s.bus.status) + " at start");
  }

  std::string last_error;
  const bool connected = wait_until(
      [&] {
        GError *error = nullptr;
        s.control = g_dbus_connection_new_for_address_sync(
            s.address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (error) {
          last_error = error->message;
          g_error_free(error);
        }
        return s.control != nullptr;
      },
      static_cast<int>(std::max<gint64>(0, (deadline - g_get_monotonic_time()) / 1000)));
  if (!connected) {
    terminate(s.bus);
    fail("cannot connect to the test bus: " + last_error);
  }
}

void stop_bus() {
  State &s = state();
  stop_taloqd();
  stop_simulator();
  close_control();
  terminate(s.bus);
}

void start_simulator(const std::string &fixture) {
  State &s = state();
  if (simulator_running()) {
    if (fixture == s.sim_fixture) return;
    stop_simulator();
  }
  s.sim_fixture = fixture;
  start_service(s.sim, kStorageName, {SM_STORAGE_SIM, "--fixture", fixture});
}

void stop_simulator(int signal) { stop_service(state().sim, kStorageName, signal); }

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
  terminate(s.taloqd);
  terminate(s.sim);
  close_control();
  terminate(s.bus);
  if (!s.dir.empty() && !s.shut_down) {
    g_remove((s.dir + "/system_bus_socket").c_str());
    g_rmdir(s.dir.c_str());
  }
  s.shut_down = true;
}

GDBusConnection *control_connection() {
  start_bus();
  return state().control;
}

GVariant *sim_call(const char *method, GVariant *params, GError **error) {
  return g_dbus_connection_call_sync(control_connection(), kStorageName, "/com/vemo/StorageSim",
                                     "com.vemo.StorageSim", method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                     kStartTimeoutMs, nullptr, error);
}

void sim_reset() {
  glib::Error error;
  GPtr<GVariant> reply(sim_call("Reset", nullptr, error));
  EXPECT_EQ(error.get(), nullptr) << "Reset failed: " << error->message;
}

std::vector<SimCall> sim_take_call_log() {
  std::vector<SimCall> calls;
  glib::Error error;
  GPtr<GVariant> reply(sim_call("TakeCallLog", nullptr, error));
  EXPECT_EQ(error.get(), nullptr) << "TakeCallLog failed: " << error->message;
  if (!reply) return calls;
  GVariantIter *iter = nullptr;
  g_variant_get(reply.get(), "(a(sv))", &iter);
  const char *method;
  GVariant *raw;
  while (g_variant_iter_next(iter, "(&sv)", &method, &raw)) {
    GPtr<GVariant> params(raw);
    // An empty "av" stands for a call without parameters.
    const bool none = g_variant_is_of_type(raw, G_VARIANT_TYPE("av")) && g_variant_n_children(raw) == 0;
    calls.push_back({method, none ? "()" : GCharPtr(g_variant_print(raw, FALSE)).get()});
  }
  g_variant_iter_free(iter);
  return calls;
}

GVariant *service_call(const char *method, GVariant *params, GError **error) {
  return g_dbus_connection_call_sync(control_connection(), kStorageName, "/com/vemo/Storage", "com.vemo.Storage",
                                     method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, kStartTimeoutMs, nullptr,
                                     error);
}

bool wait_until(const std::function<bool()> &pred, int timeout_ms, GMainContext *context) {
  constexpr int kRecheckMs = 2;
  const gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000;
  if (pred()) return true;

  if (context) {
    // The tick only wakes the iteration so that the deadline and conditions
    // set by other threads are seen.
    GSource *tick = g_timeout_source_new(kRecheckMs);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, context);
    bool done = false;
    while (!(done = pred()) && g_get_monotonic_time() < deadline) g_main_context_iteration(context, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
    return done;
  }

  GMutex mutex;
  GCond cond;
  g_mutex_init(&mutex);
  g_cond_init(&cond);
  bool done = false;
  while (!(done = pred()) && g_get_monotonic_time() < deadline) {
    g_mutex_lock(&mutex);
    g_cond_wait_until(&cond, &mutex, std::min(deadline, g_get_monotonic_time() + kRecheckMs * 1000));
    g_mutex_unlock(&mutex);
  }
  g_cond_clear(&cond);
  g_mutex_clear(&mutex);
  return done;
}

}  // namespace test
