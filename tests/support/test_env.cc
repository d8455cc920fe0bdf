// SPDX-License-Identifier: LGPL-2.1-or-later
#include "test_env.hh"

#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "glib_ptr.hh"
#include "storage_service_names.h"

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
  Child bus{"dbus-daemon", {}};
  Child sim{"storage-sim", {}};
  Child taloqd{"taloqd", {}};
  std::string sim_fixture;
  std::vector<std::string> sim_options;
  GDBusConnection *control = nullptr;
  bool shut_down = false;
};

// Never destroyed: used from atexit.
State &state() {
  static State *s = new State;
  return *s;
}

[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what); }

// A private main context, thread-default while it lives: what the waits
// below start (name watches, process waits, reads) reports there.
class ScopedContext {
 public:
  ScopedContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_.get()); }
  ~ScopedContext() {
    // Sources that others queued here (a watch's last callbacks) run first.
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context_.get());
  }
  ScopedContext(const ScopedContext &) = delete;
  ScopedContext &operator=(const ScopedContext &) = delete;
  GMainContext *get() const { return context_.get(); }

 private:
  GPtr<GMainContext> context_;
};

std::string describe_exit(GSubprocess *process) {
  if (g_subprocess_get_if_exited(process))
    return "exited with status " + std::to_string(g_subprocess_get_exit_status(process));
  if (g_subprocess_get_if_signaled(process))
    return "was killed by signal " + std::to_string(g_subprocess_get_term_sig(process));
  return "stopped";
}

// GIO reaps the child as soon as it ends, and then forgets its identifier.
bool alive(const Child &child) { return child.process && g_subprocess_get_identifier(child.process.get()) != nullptr; }

// The async wait on a child: `done` once GIO has reaped it (or the wait was
// cancelled).
struct ExitWait {
  bool done = false;
  GPtr<GCancellable> cancellable{g_cancellable_new()};

  void start(GSubprocess *process) {
    g_subprocess_wait_async(
        process, cancellable.get(),
        [](GObject *, GAsyncResult *, gpointer data) { static_cast<ExitWait *>(data)->done = true; }, this);
  }
  // Called before it goes: the callback must have run.
  void finish(GMainContext *context) {
    g_cancellable_cancel(cancellable.get());
    while (!done) g_main_context_iteration(context, TRUE);
  }
};

// Waits until the child has ended; false when the timeout came first.
bool wait_exit(Child &child, int timeout_ms) {
  if (!alive(child)) return true;
  ScopedContext context;
  ExitWait exit;
  exit.start(child.process.get());
  const bool ended = wait_until([&] { return exit.done; }, timeout_ms, context.get());
  exit.finish(context.get());
  return ended;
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
void make_criticals_fatal(GSubprocessLauncher *launcher) {
  const gchar *debug = g_getenv("G_DEBUG");
  GCharPtr value(debug != nullptr && *debug != '\0' ? g_strconcat(debug, ",fatal-criticals", nullptr)
                                                    : g_strdup("fatal-criticals"));
  g_subprocess_launcher_setenv(launcher, "G_DEBUG", value.get(), TRUE);
}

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
  if (stand_in) make_criticals_fatal(launcher.get());
  g_subprocess_launcher_set_child_setup(launcher.get(), child_setup, GINT_TO_POINTER(getpid()), nullptr);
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

void terminate(Child &child, int signal = SIGTERM) {
  if (!alive(child)) return;
  g_subprocess_send_signal(child.process.get(), signal);
  if (!wait_exit(child, child.under_valgrind ? kValgrindStopTimeoutMs : kStopTimeoutMs)) {
    g_subprocess_force_exit(child.process.get());
    g_subprocess_wait(child.process.get(), nullptr, nullptr);
    ADD_FAILURE() << child.name << " ignored signal " << signal << " and was killed";
    return;
  }
  check_valgrind_verdict(child);
}

// One question to the bus, not a poll: whether the name has an owner now.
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

enum class Watched { kOwned, kGone, kDied, kTimedOut };

// Watches `name` on the control connection until it is owned (or has no
// owner), or `child` ends first, or the timeout passes.
Watched watch_name(const char *name, bool owned, Child *child, int timeout_ms) {
  struct Watch {
    int seen = -1;  // 1 owned, 0 not, -1 not yet known
    bool destroyed = false;
  } watch;
  ScopedContext context;
  const guint id = g_bus_watch_name_on_connection(
      state().control, name, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection *, const gchar *, const gchar *, gpointer data) { static_cast<Watch *>(data)->seen = 1; },
      [](GDBusConnection *, const gchar *, gpointer data) { static_cast<Watch *>(data)->seen = 0; }, &watch,
      [](gpointer data) { static_cast<Watch *>(data)->destroyed = true; });
  ExitWait exit;
  if (child && alive(*child)) exit.start(child->process.get());
  const int wanted = owned ? 1 : 0;
  wait_until([&] { return watch.seen == wanted || (child && !alive(*child)); }, timeout_ms, context.get());
  const Watched outcome = watch.seen == wanted                          ? (owned ? Watched::kOwned : Watched::kGone)
                          : child && !alive(*child) && owned ? Watched::kDied
                                                                        : Watched::kTimedOut;
  g_bus_unwatch_name(id);
  while (!watch.destroyed) g_main_context_iteration(context.get(), TRUE);
  if (child && child->process) exit.finish(context.get());
  return outcome;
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
  struct Read {
    bool done = false;
    GCharPtr line;
  } read;
  ScopedContext context;
  GPtr<GCancellable> cancellable(g_cancellable_new());
  GPtr<GDataInputStream> stream(g_data_input_stream_new(g_subprocess_get_stdout_pipe(child.process.get())));
  g_data_input_stream_read_line_async(
      stream.get(), G_PRIORITY_DEFAULT, cancellable.get(),
      [](GObject *source, GAsyncResult *result, gpointer data) {
        auto *r = static_cast<Read *>(data);
        r->line.reset(g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, nullptr, nullptr));
        r->done = true;
      },
      &read);
  wait_until([&] { return read.done; }, timeout_ms, context.get());
  g_cancellable_cancel(cancellable.get());
  while (!read.done) g_main_context_iteration(context.get(), TRUE);
  return read.line ? read.line.get() : "";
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

void start_bus() {
  State &s = state();
  if (s.address.empty()) fail("test::init_environment() was not called");
  if (bus_running() && s.control) return;
  if (bus_running()) terminate(s.bus);  // up without a control connection: start afresh

  spawn(s.bus,
        {"dbus-daemon", "--nofork", "--config-file=" + data_path("test-system-bus.conf"), "--address=" + s.address,
         "--print-address=1"},
        G_SUBPROCESS_FLAGS_STDOUT_PIPE);
  // The daemon prints its address once it listens: one connection attempt
  // then suffices.
  const std::string printed = read_first_line(s.bus, kStartTimeoutMs);
  if (printed.empty()) {
    const bool was_alive = alive(s.bus);
    terminate(s.bus);
    fail(was_alive ? "dbus-daemon did not print its address in time"
                   : "dbus-daemon " + describe_exit(s.bus.process.get()) + " at start");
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

void start_simulator(const std::string &fixture, const std::vector<std::string> &options) {
  State &s = state();
  if (simulator_running()) {
    if (fixture == s.sim_fixture && options == s.sim_options) return;
    stop_simulator();
  }
  s.sim_fixture = fixture;
  s.sim_options = options;
  std::vector<std::string> args{SM_STORAGE_SIM, "--fixture", fixture};
  args.insert(args.end(), options.begin(), options.end());
  start_service(s.sim, STORAGE_SERVICE_BUS_NAME, args);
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
  EXPECT_EQ(error.get(), nullptr) << method << " failed: " << error->message;
}

void sim_reset() { sim_ok("Reset"); }

void sim_fail_next(const char *method) {
  sim_ok("FailNext", g_variant_new("(sss)", method, "com.vemo.Storage.Error.Busy", "try later"));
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
  return g_dbus_connection_call_sync(control_connection(), STORAGE_SERVICE_BUS_NAME, STORAGE_SERVICE_OBJECT_PATH,
                                     STORAGE_SERVICE_INTERFACE, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                     kStartTimeoutMs, nullptr, error);
}

bool wait_until(const std::function<bool()> &pred, int timeout_ms, GMainContext *context) {
  if (pred()) return true;
  // The deadline is a source of its own: the iteration sleeps until an
  // event or the deadline, never on a timer of its own.
  bool timed_out = false;
  GPtr<GSource> deadline(g_timeout_source_new(static_cast<guint>(std::max(timeout_ms, 0))));
  g_source_set_callback(
      deadline.get(),
      [](gpointer data) -> gboolean {
        *static_cast<bool *>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out, nullptr);
  g_source_attach(deadline.get(), context);
  bool done = false;
  while (!(done = pred()) && !timed_out) g_main_context_iteration(context, TRUE);
  g_source_destroy(deadline.get());
  return done;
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
