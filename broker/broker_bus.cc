// SPDX-License-Identifier: LGPL-2.1-or-later
// broker-bus: a private bus on dbus-broker, started the way dbus-daemon is
// (--config-file, --address=unix:path=..., --print-address[=FD]), so that
// whatever starts a test bus can start either one.
//
// dbus-broker-launch takes its listening socket by socket activation and
// logs to the journal's socket, /run/systemd/journal/socket, which it
// cannot do without: in a mount namespace of its own (which needs root) a
// tmpfs covers /run/systemd, and a datagram socket there takes its log and
// copies each message to our stderr. Nothing of the machine's /run is
// touched.
//
// `broker-bus --check` says whether a broker can run here: status 0, or 77
// (the "skipped" status of CTest and automake) with the reason on stderr.
#include <errno.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "glib_ptr.hh"

namespace {

constexpr int kUnavailable = 77;
constexpr char kLauncher[] = "dbus-broker-launch";
constexpr char kJournalDir[] = "/run/systemd";
constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

using glib::GCharPtr;
using glib::GPtr;

struct Options {
  gchar *config = nullptr;
  gchar *address = nullptr;
  gint print_fd = -1;
  gboolean check = FALSE;
  gboolean nofork = FALSE;
};

// dbus-daemon's --print-address takes an optional descriptor (stdout
// without one).
gboolean parse_print_address(const gchar *, const gchar *value, gpointer data, GError **error) {
  auto *options = static_cast<Options *>(data);
  if (value == nullptr) {
    options->print_fd = 1;
    return TRUE;
  }
  guint64 fd = 0;
  if (!g_ascii_string_to_unsigned(value, 10, 0, G_MAXINT, &fd, error)) return FALSE;
  options->print_fd = static_cast<gint>(fd);
  return TRUE;
}

bool parse(int argc, char **argv, Options *options) {
  const GOptionEntry entries[] = {
      {"config-file", 0, 0, G_OPTION_ARG_FILENAME, &options->config, "The bus configuration", "PATH"},
      {"address", 0, 0, G_OPTION_ARG_STRING, &options->address, "Where to listen: unix:path=PATH", "ADDRESS"},
      {"print-address", 0, G_OPTION_FLAG_OPTIONAL_ARG, G_OPTION_ARG_CALLBACK,
       reinterpret_cast<gpointer>(parse_print_address), "Print the address once the bus answers", "FD"},
      {"nofork", 0, 0, G_OPTION_ARG_NONE, &options->nofork, "Accepted for dbus-daemon's sake; never forks", nullptr},
      {"check", 0, 0, G_OPTION_ARG_NONE, &options->check, "Only say whether dbus-broker can run here", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  GPtr<GOptionContext> context(g_option_context_new("- a private bus on dbus-broker"));
  GOptionGroup *group = g_option_group_new(nullptr, nullptr, nullptr, options, nullptr);
  g_option_group_add_entries(group, entries);
  g_option_context_set_main_group(context.get(), group);
  glib::Error error;
  if (!g_option_context_parse(context.get(), &argc, &argv, error)) {
    std::fprintf(stderr, "broker-bus: %s\n", error->message);
    return false;
  }
  if (options->check) return true;
  if (options->config == nullptr || options->address == nullptr) {
    std::fprintf(stderr, "broker-bus: --config-file and --address are required\n");
    return false;
  }
  if (!g_str_has_prefix(options->address, "unix:path=") || std::strchr(options->address, ',') != nullptr) {
    std::fprintf(stderr, "broker-bus: the address must be unix:path=PATH, not \"%s\"\n", options->address);
    return false;
  }
  return true;
}

[[noreturn]] void unavailable(const std::string &why) {
  std::fprintf(stderr, "broker-bus: dbus-broker cannot run here: %s\n", why.c_str());
  std::exit(kUnavailable);
}

// A mount namespace of our own with a tmpfs on /run/systemd. Before any
// thread exists: unshare(CLONE_NEWNS) refuses a process whose threads share
// its file system view.
void enter_private_run() {
  if (unshare(CLONE_NEWNS) != 0)
    unavailable(std::string("no mount namespace of its own (it needs root): ") + g_strerror(errno));
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    unavailable(std::string("cannot make the mounts private: ") + g_strerror(errno));
  if (g_mkdir_with_parents(kJournalDir, 0755) != 0 ||
      mount("tmpfs", kJournalDir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    unavailable(std::string("cannot mount a tmpfs on ") + kJournalDir + ": " + g_strerror(errno));
}

void check_launcher() {
  GCharPtr launcher(g_find_program_in_path(kLauncher));
  if (!launcher) unavailable(std::string(kLauncher) + " not found in PATH (install the package dbus-broker)");
}

int bound_socket(int type, const char *path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) {
    std::fprintf(stderr, "broker-bus: socket path too long: %s\n", path);
    return -1;
  }
  std::strcpy(address.sun_path, path);
  const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "broker-bus: cannot bind %s: %s\n", path, g_strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

int journal_socket() {
  if (g_mkdir_with_parents("/run/systemd/journal", 0755) != 0) return -1;
  return bound_socket(SOCK_DGRAM, kJournalSocket);
}

// The journal's native datagrams: fields "KEY=value\n", or "KEY\n" then a
// 64-bit little-endian length and the value. MESSAGE is what a person reads.
std::string message_of(const char *data, size_t size) {
  size_t at = 0;
  while (at < size) {
    const char *end = static_cast<const char *>(std::memchr(data + at, '\n', size - at));
    if (end == nullptr) break;
    const std::string line(data + at, end - (data + at));
    at = end - data + 1;
    const size_t equals = line.find('=');
    if (equals != std::string::npos) {
      if (line.compare(0, equals, "MESSAGE") == 0) return line.substr(equals + 1);
      continue;
    }
    guint64 length = 0;
    if (size - at < sizeof length) break;
    std::memcpy(&length, data + at, sizeof length);
    length = GUINT64_FROM_LE(length);
    at += sizeof length;
    if (length > size - at) break;
    if (line == "MESSAGE") return std::string(data + at, length);
    at += length + 1;
  }
  return std::string(data, size);
}

gboolean copy_journal_message(gint fd, GIOCondition, gpointer) {
  char buffer[65536];
  const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (got > 0) std::fprintf(stderr, "dbus-broker: %s\n", message_of(buffer, static_cast<size_t>(got)).c_str());
  return G_SOURCE_CONTINUE;
}

// The launcher gets the listening socket as descriptor 3; LISTEN_PID must be
// its own pid, which the shell that execs it knows as $$. The launcher also
// connects to "the system bus" to reach systemd: that is the bus it serves.
GSubprocess *spawn_launcher(int listen_fd, const Options &options, GError **error) {
  GPtr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE));
  g_subprocess_launcher_setenv(launcher.get(), "DBUS_SYSTEM_BUS_ADDRESS", options.address, TRUE);
  g_subprocess_launcher_take_fd(launcher.get(), listen_fd, 3);
  g_subprocess_launcher_setenv(launcher.get(), "LISTEN_FDS", "1", TRUE);
  g_subprocess_launcher_unsetenv(launcher.get(), "LISTEN_FDNAMES");
  g_subprocess_launcher_set_child_setup(
      launcher.get(), [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }, nullptr, nullptr);
  const std::string config_arg = std::string("--config-file=") + options.config;
  const char *argv[] = {"/bin/sh", "-c", "LISTEN_PID=$$ exec \"$0\" \"$@\"", kLauncher, config_arg.c_str(),
                        "--scope=system", nullptr};
  return g_subprocess_launcher_spawnv(launcher.get(), argv, error);
}

bool wait_until_ready(const char *address) {
  GPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr));
  if (!connection) return false;
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  return true;
}

struct Run {
  GMainLoop *loop = nullptr;
  GSubprocess *launcher = nullptr;
  bool stopping = false;
  int status = 0;
};

gboolean on_stop_signal(gpointer data) {
  auto *run = static_cast<Run *>(data);
  run->stopping = true;
  g_subprocess_send_signal(run->launcher, SIGTERM);
  return G_SOURCE_CONTINUE;
}

void on_launcher_exit(GObject *source, GAsyncResult *result, gpointer data) {
  auto *run = static_cast<Run *>(data);
  GSubprocess *process = G_SUBPROCESS(source);
  g_subprocess_wait_finish(process, result, nullptr);
  if (!run->stopping) {
    std::fprintf(stderr, "broker-bus: %s ended on its own\n", kLauncher);
    run->status = g_subprocess_get_if_exited(process) && g_subprocess_get_exit_status(process) != 0
                      ? g_subprocess_get_exit_status(process)
                      : 1;
  }
  g_main_loop_quit(run->loop);
}

int serve(const Options &options) {
  const char *path = options.address + std::strlen("unix:path=");
  const int journal = journal_socket();
  const int listening = journal < 0 ? -1 : bound_socket(SOCK_STREAM, path);
  if (listening < 0 || listen(listening, SOMAXCONN) != 0) return 1;

  glib::Error error;
  GPtr<GSubprocess> launcher(spawn_launcher(listening, options, error));
  if (!launcher) {
    std::fprintf(stderr, "broker-bus: cannot start %s: %s\n", kLauncher, error->message);
    unlink(path);
    return 1;
  }
  GPtr<GMainLoop> loop(g_main_loop_new(nullptr, FALSE));
  Run run{loop.get(), launcher.get()};
  g_unix_fd_add(journal, G_IO_IN, copy_journal_message, nullptr);
  g_unix_signal_add(SIGTERM, on_stop_signal, &run);
  g_unix_signal_add(SIGINT, on_stop_signal, &run);
  g_subprocess_wait_async(launcher.get(), nullptr, on_launcher_exit, &run);

  // Our copy of the listening socket went with the launcher's spawn, so a
  // launcher that dies refuses this connection instead of leaving it queued.
  if (!wait_until_ready(options.address)) {
    std::fprintf(stderr, "broker-bus: the bus did not answer at %s\n", options.address);
    g_subprocess_send_signal(launcher.get(), SIGTERM);
    run.stopping = true;
    run.status = 1;
  } else if (options.print_fd >= 0) {
    const std::string line = std::string(options.address) + "\n";
    if (write(options.print_fd, line.data(), line.size()) < 0) { /* nobody reads it: keep serving */ }
  }
  g_main_loop_run(loop.get());
  unlink(path);
  return run.status;
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  if (!parse(argc, argv, &options)) return 2;
  check_launcher();
  enter_private_run();
  if (options.check) return 0;
  return serve(options);
}
