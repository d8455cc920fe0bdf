// SPDX-License-Identifier: LGPL-2.1-or-later
// storage-sim: a stand-in for the platform's storage service, for the tests
// and the demo. It serves com.vemo.Storage on the system bus (the one that
// DBUS_SYSTEM_BUS_ADDRESS names) from the storages of a key file, and
// publishes its storage events through taloq. With --play it is instead a
// client that has the running simulator play a scenario file.
#include "glib_ptr.hh"
#include "sim_log.hh"
#include "storage_model.hh"
#include "storage_service.hh"

#include <glib-unix.h>
#include <gio/gio.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace {

gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop *>(loop));
  return G_SOURCE_CONTINUE;
}

bool read_text(const char *path, std::string *text, GError **error) {
  gchar *contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path, &contents, &length, error)) return false;
  text->assign(contents, length);
  g_free(contents);
  return true;
}

int fail(const GError *error) {
  std::fprintf(stderr, "storage-sim: %s\n", error->message);
  return 1;
}

// Serves until SIGTERM or SIGINT.
int serve(const char *fixture, const char *scenario) {
  glib::Error error;
  sim::StorageModel model;
  if (!model.load_file(fixture, error)) return fail(error.get());
  sim::Scenario steps;
  std::string text;
  if (scenario && !(read_text(scenario, &text, error) && sim::StorageService::parse(scenario, text, &steps, error)))
    return fail(error.get());

  glib::GPtr<GDBusConnection> connection(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error));
  if (!connection) {
    std::fprintf(stderr, "storage-sim: cannot connect to the system bus: %s\n", error->message);
    return 1;
  }
  glib::GPtr<GMainLoop> loop(g_main_loop_new(nullptr, FALSE));
  int status;
  {
    sim::StorageService service(connection.get(), fixture, std::move(model), loop.get());
    if (scenario) service.play_on_start(std::move(steps));
    if (!service.start(error)) return fail(error.get());
    const guint term = g_unix_signal_add(SIGTERM, quit_loop, loop.get());
    const guint intr = g_unix_signal_add(SIGINT, quit_loop, loop.get());
    g_main_loop_run(loop.get());
    g_source_remove(term);
    g_source_remove(intr);
    status = service.exit_code();
  }
  // Lets the unregistration and the name release reach the bus.
  g_dbus_connection_flush_sync(connection.get(), nullptr, nullptr);
  return status;
}

// Hands the file's text to the running simulator's PlayScenario, which
// checks it and starts it; its refusal is printed as it came.
int play(const char *path) {
  glib::Error error;
  std::string text;
  if (!read_text(path, &text, error)) return fail(error.get());
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    std::fprintf(stderr, "storage-sim: %s: not UTF-8 text\n", path);
    return 1;
  }
  glib::GPtr<GDBusConnection> connection(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error));
  if (!connection) {
    std::fprintf(stderr, "storage-sim: cannot connect to the system bus: %s\n", error->message);
    return 1;
  }
  glib::GPtr<GVariant> reply(g_dbus_connection_call_sync(
      connection.get(), sim::kServiceName, sim::kControlPath, sim::kControlInterface, "PlayScenario",
      g_variant_new("(ss)", path, text.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, error));
  if (reply) return 0;
  g_dbus_error_strip_remote_error(error.get());
  return fail(error.get());
}

}  // namespace

int main(int argc, char **argv) {
  sim::install_log_writer();
  gchar *fixture = nullptr;
  gchar *scenario = nullptr;
  gchar *play_file = nullptr;
  GOptionEntry entries[] = {
      {"fixture", 'f', 0, G_OPTION_ARG_FILENAME, &fixture, "Key file with the storages to start with", "FILE"},
      {"scenario", 's', 0, G_OPTION_ARG_FILENAME, &scenario,
       "Scenario to play once the service is up (see storage-scenario(5))", "FILE"},
      {"play", 'p', 0, G_OPTION_ARG_FILENAME, &play_file,
       "Have the simulator running on the bus play this scenario now, and exit", "FILE"},
      {}};
  glib::Error error;
  bool parsed;
  {
    glib::GPtr<GOptionContext> options(g_option_context_new("- storage service simulator"));
    g_option_context_add_main_entries(options.get(), entries, nullptr);
    parsed = g_option_context_parse(options.get(), &argc, &argv, error);
  }
  glib::GCharPtr fixture_owner(fixture);
  glib::GCharPtr scenario_owner(scenario);
  glib::GCharPtr play_owner(play_file);
  if (!parsed) {
    std::fprintf(stderr, "storage-sim: %s\n", error->message);
    return 2;
  }
  if (argc > 1 || !fixture == !play_file || (play_file && scenario)) {
    std::fprintf(stderr, "usage: storage-sim --fixture FILE [--scenario FILE]\n"
                         "       storage-sim --play FILE\n");
    return 2;
  }
  return play_file ? play(play_file) : serve(fixture, scenario);
}

