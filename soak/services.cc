// SPDX-License-Identifier: LGPL-2.1-or-later
#include "services.hh"

#include "fatal.hh"
#include "journal.hh"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace soak {

// The services die on a critical rather than answer with a mangled reply,
// as in the sandbox.
glib::GPtr<GSubprocessLauncher> launcher_logging_to(const std::string &log) {
  glib::GPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDIN_INHERIT));
  const char *debug = g_getenv("G_DEBUG");
  // Adds to what the caller's environment already asks for: "gc-friendly" becomes
  // "gc-friendly,fatal-criticals", and an unset variable becomes "fatal-criticals" alone.
  glib::GCharPtr value(g_strdup_printf("%s%sfatal-criticals", debug ? debug : "", debug ? "," : ""));
  g_subprocess_launcher_setenv(launcher.get(), "G_DEBUG", value.get(), TRUE);
  // Appending matters because a restarted service uses the same log name, and its predecessor's
  // output must survive. Close-on-exec keeps the descriptor out of unrelated children.
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    // The launcher owns the descriptor from here on, so it must not be closed in this function.
    g_subprocess_launcher_take_stdout_fd(launcher.get(), fd);
    g_subprocess_launcher_set_flags(launcher.get(), G_SUBPROCESS_FLAGS_STDERR_MERGE);
  }
  return launcher;
}

namespace {

// An error or the 2 s timeout reads as "not owned", so the polling in start() simply tries again.
bool name_has_owner(GDBusConnection *control, const std::string &name) {
  glib::GPtr<GVariant> reply(g_dbus_connection_call_sync(
      control, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

}  // namespace

// Gives 0 both when nothing was started and when the child has already been reaped, because
// GSubprocess then has no identifier left.
int Service::pid() const {
  const char *id = process_ ? g_subprocess_get_identifier(process_.get()) : nullptr;
  return id ? std::atoi(id) : 0;
}

bool Service::start(const Paths &paths, const char *const *argv, GDBusConnection *control) {
  auto launcher = launcher_logging_to(paths.work + "/" + name_ + ".log");
  glib::Error error;
  process_.reset(g_subprocess_launcher_spawnv(launcher.get(), argv, error));
  frozen_ = false;
  if (!process_) {
    journal().log("%s: cannot start: %s", name_.c_str(), error->message);
    return false;
  }
  known_pid_ = pid();
  running_pid_ = known_pid_;
  note_child(known_pid_);
  const double deadline = now_s() + 15;
  while (now_s() < deadline) {
    if (g_subprocess_get_identifier(process_.get()) == nullptr) break;  // it ended
    if (name_has_owner(control, bus_name_)) {
      journal().log("%s: started, pid %d", name_.c_str(), pid());
      return true;
    }
    // Polled: the owner appears within milliseconds, and the soak's own
    // connection runs no main loop to watch it with.
    g_usleep(20000);
  }
  journal().log("%s: did not own %s within 15 s", name_.c_str(), bus_name_.c_str());
  return false;
}

void Service::signal(int signo) {
  const int id = pid();
  if (id <= 0) return;
  if (signo == SIGSTOP) frozen_ = true;
  if (signo == SIGCONT) frozen_ = false;
  if (frozen_ && (signo == SIGTERM)) {
    kill(id, SIGCONT);  // a frozen process would never see the TERM
    frozen_ = false;
  }
  kill(id, signo);
  if (signo != SIGTERM && signo != SIGKILL) return;
  frozen_ = false;
  glib::GPtr<GCancellable> cancellable(g_cancellable_new());
  std::thread killer([&] {
    // Only the wait below ends this thread early.
    for (int i = 0; i < 100 && !g_cancellable_is_cancelled(cancellable.get()); ++i) g_usleep(100000);
    if (!g_cancellable_is_cancelled(cancellable.get())) {
      journal().log("%s: still running 10 s after signal %d; killing it", name_.c_str(), signo);
      kill(id, SIGKILL);
    }
  });
  g_subprocess_wait(process_.get(), nullptr, nullptr);
  g_cancellable_cancel(cancellable.get());
  killer.join();
  forget_child(id);
  journal().log("%s: pid %d ended (%s %d)", name_.c_str(), id,
                g_subprocess_get_if_signaled(process_.get()) ? "signal" : "status",
                g_subprocess_get_if_signaled(process_.get()) ? g_subprocess_get_term_sig(process_.get())
                                                              : g_subprocess_get_exit_status(process_.get()));
  running_pid_ = 0;
  process_.reset();
}

bool Service::ended_by_itself(std::string *how) {
  if (!process_ || g_subprocess_get_identifier(process_.get()) != nullptr) return false;
  const int pid = known_pid_;
  // The identifier goes once the child has been reaped; GSubprocess reaps
  // through GLib's worker, so the status is known now.
  g_subprocess_wait(process_.get(), nullptr, nullptr);
  forget_child(pid);
  *how = g_subprocess_get_if_signaled(process_.get())
             ? "signal " + std::to_string(g_subprocess_get_term_sig(process_.get()))
             : "status " + std::to_string(g_subprocess_get_exit_status(process_.get()));
  running_pid_ = 0;
  process_.reset();
  return true;
}

void Service::await_end(double seconds) {
  if (!process_) return;
  const int id = known_pid_;
  const double deadline = now_s() + seconds;
  // Polled, as the start is: the soak's thread runs no main context.
  while (g_subprocess_get_identifier(process_.get()) != nullptr && now_s() < deadline) g_usleep(20000);
  std::string how;
  if (ended_by_itself(&how)) {
    journal().log("%s: pid %d ended with its bus (%s)", name_.c_str(), id, how.c_str());
    return;
  }
  journal().log("%s: pid %d still runs %.0f s after its bus went; ending it", name_.c_str(), id, seconds);
  signal(SIGTERM);
}

// Harmless after an explicit stop_all(), as each step there checks that its process or connection
// still exists.
Services::~Services() { stop_all(); }

int Services::bus_pid() const {
  const char *id = bus_ ? g_subprocess_get_identifier(bus_.get()) : nullptr;
  return id ? std::atoi(id) : 0;
}

void Services::stop_bus() {
  if (control_) g_dbus_connection_close_sync(control_.get(), nullptr, nullptr);
  control_.reset();
  if (!bus_) return;
  const char *id = g_subprocess_get_identifier(bus_.get());
  if (id) forget_child(std::atoi(id));
  g_subprocess_send_signal(bus_.get(), SIGTERM);
  g_subprocess_wait(bus_.get(), nullptr, nullptr);
  bus_.reset();
}

bool Services::restart_bus() {
  stop_bus();
  for (Service *service : {&taloqd_, &simulator_}) service->await_end(10);
  return start_bus() && restart(taloqd_) && restart(simulator_);
}

bool Services::start_bus() {
  const std::string address = "unix:path=" + paths_.work + "/system_bus_socket";
  glib::GPtr<GSubprocessLauncher> launcher(
      g_subprocess_launcher_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE)));
  g_subprocess_launcher_set_stderr_file_path(launcher.get(), (paths_.work + "/bus.log").c_str());
  const std::string config = "--config-file=" + paths_.bus_config;
  const std::string where = "--address=" + address;
  const char *argv[] = {paths_.bus_program.c_str(), "--nofork", config.c_str(), where.c_str(), "--print-address=1", nullptr};
  glib::Error error;
  bus_.reset(g_subprocess_launcher_spawnv(launcher.get(), argv, error));
  if (!bus_) {
    std::fprintf(stderr, "soak: cannot start %s: %s\n", paths_.bus_program.c_str(), error->message);
    return false;
  }
  // The daemon prints its address once it accepts connections; the pipe
  // ends at once if it exits first.
  glib::GPtr<GDataInputStream> out(g_data_input_stream_new(g_subprocess_get_stdout_pipe(bus_.get())));
  glib::GCharPtr line(g_data_input_stream_read_line(out.get(), nullptr, nullptr, nullptr));
  if (!line) {
    std::fprintf(stderr, "soak: the private bus did not start (see %s/bus.log)\n", paths_.work.c_str());
    return false;
  }
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
  control_.reset(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error));
  if (!control_) {
    std::fprintf(stderr, "soak: cannot connect to the private bus: %s\n", error->message);
    return false;
  }
  note_child(std::atoi(g_subprocess_get_identifier(bus_.get())));
  journal().log("bus: %s, pid %s", address.c_str(), g_subprocess_get_identifier(bus_.get()));
  return true;
}

// The order is needed, as restart() uses the control connection that start_bus() opens. The first
// failure skips the rest but leaves what already runs to stop_all(). The fixture is kept so that a
// later restart of the simulator loads the same one.
bool Services::start_all(const std::string &fixture) {
  fixture_ = fixture;
  return start_bus() && restart(taloqd_) && restart(simulator_);
}

// The service is told apart by its address, so anything other than taloqd_ gets the simulator's
// command line. The old process is expected to have ended already, because start() replaces the
// handle without stopping it.
bool Services::restart(Service &service) {
  if (&service == &taloqd_) {
    const char *argv[] = {paths_.taloqd.c_str(), nullptr};
    return service.start(paths_, argv, control_.get());
  }
  const char *argv[] = {paths_.simulator.c_str(), "--fixture", fixture_.c_str(), nullptr};
  return service.start(paths_, argv, control_.get());
}

void Services::stop_all() {
  simulator_.signal(SIGTERM);
  taloqd_.signal(SIGTERM);
  stop_bus();
}

// Blocks for up to timeout_ms and needs the connection from start_bus(). Floating params are
// consumed. The caller owns the returned variant; on failure it is null and error is set. No reply
// type is demanded, so the caller must know the shape before unpacking.
GVariant *Services::sim_call(const char *method, GVariant *params, int timeout_ms, GError **error) {
  return g_dbus_connection_call_sync(control_.get(), "com.vemo.Storage", "/com/vemo/StorageSim",
                                     "com.vemo.StorageSim", method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                     timeout_ms, nullptr, error);
}

}  // namespace soak
