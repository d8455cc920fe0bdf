// SPDX-License-Identifier: LGPL-2.1-or-later
// storage-sim: a stand-in for the platform's storage service, for the tests
// and the demo. It serves com.vemo.Storage on the system bus (the one that
// DBUS_SYSTEM_BUS_ADDRESS names) from the storages of a key file, and
// publishes its storage events through taloq.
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

}  // namespace

int main(int argc, char **argv) {
  sim::install_log_writer();
  gchar *fixture = nullptr;
  gchar *scenario = nullptr;
  GOptionEntry entries[] = {
      {"fixture", 'f', 0, G_OPTION_ARG_FILENAME, &fixture, "Key file with the storages to start with", "FILE"},
      {"scenario", 's', 0, G_OPTION_ARG_FILENAME, &scenario,
       "Scenario to play once the service is up (see storage-scenario(5))", "FILE"},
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
  if (!parsed) {
    std::fprintf(stderr, "storage-sim: %s\n", error->message);
    return 2;
  }
  if (!fixture) {
    std::fprintf(stderr, "usage: storage-sim --fixture FILE [--scenario FILE]\n");
    return 2;
  }

  sim::StorageModel model;
  if (!model.load_file(fixture, error)) {
    std::fprintf(stderr, "storage-sim: %s\n", error->message);
    return 1;
  }
  sim::Scenario steps;
  std::string scenario_text;
  if (scenario && !(read_text(scenario, &scenario_text, error) &&
                    sim::StorageService::parse(scenario, scenario_text, &steps, error))) {
    std::fprintf(stderr, "storage-sim: %s\n", error->message);
    return 1;
  }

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
    if (!service.start(error)) {
      std::fprintf(stderr, "storage-sim: %s\n", error->message);
      return 1;
    }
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
