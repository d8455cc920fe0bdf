// SPDX-License-Identifier: LGPL-2.1-or-later
// An application whose callback of one kind throws, linked against the
// shipped shared library: the exception must end the process at once, in
// std::terminate, and never unwind through the library. Run by
// callback_exceptions_test on the test bus; exits with 3 if the process
// survived its callback.
//
// Usage: throwing_callback KIND   (get get-all setup release status removed-old)
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "lib_storage_manager.h"

namespace {

[[noreturn]] void throw_from_the_application() {
  throw std::runtime_error("thrown by the application");
}

void sim_call(const char *method, GVariant *parameters) {
  GError *error = nullptr;
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  GVariant *reply = bus ? g_dbus_connection_call_sync(
                              bus, "com.vemo.Storage", "/com/vemo/StorageSim",
                              "com.vemo.StorageSim", method, parameters, nullptr,
                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error)
                        : nullptr;
  if (reply == nullptr) {
    std::fprintf(stderr, "throwing_callback: %s failed: %s\n", method, error->message);
    std::exit(2);
  }
  g_variant_unref(reply);
  g_object_unref(bus);
}

bool request(const char *kind) {
  if (std::strcmp(kind, "get") == 0) {
    return storage_get_async(
        "usb-1",
        [](gboolean, storage_info_t *, gpointer, GError *) { throw_from_the_application(); },
        nullptr);
  }
  if (std::strcmp(kind, "get-all") == 0) {
    return storage_get_all_async(
        [](gboolean, storage_info_t **, gpointer, GError *) { throw_from_the_application(); },
        nullptr);
  }
  if (std::strcmp(kind, "setup") == 0) {
    return storage_setup_async(
        "usb-1", "app", "user",
        [](gboolean, const gchar *, gpointer, GError *) { throw_from_the_application(); },
        nullptr, nullptr);
  }
  if (std::strcmp(kind, "release") == 0) {
    return storage_release_async(
        "usb-1", "app", "user", [](gboolean, gpointer, GError *) { throw_from_the_application(); },
        nullptr, nullptr);
  }
  if (std::strcmp(kind, "status") == 0) {
    if (storage_subscribe("usb-1", STORAGE_EVENT_ANY,
                          [](storage_info_t *, gpointer) { throw_from_the_application(); },
                          nullptr, nullptr) == 0) {
      return false;
    }
    sim_call("ChangeStorage", g_variant_new_parsed("('usb-1', {'FriendlyName': <'Thrown'>})"));
    return true;
  }
  if (std::strcmp(kind, "removed-old") == 0) {
    if (storage_subscribe_to_removed_old(
            STORAGE_REMOVE_OLD, [](taloq_event_t *, gpointer) { throw_from_the_application(); },
            nullptr, nullptr) == 0) {
      return false;
    }
    sim_call("PublishRemoveOld", g_variant_new_parsed("('DiskRemoveOld', {'DiskID': <'usb-1'>})"));
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2 || !init_lib_storage_manager()) return 2;
  if (!request(argv[1])) return 2;
  // Long enough for any callback to come; the test's deadline is longer.
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add_seconds(10, [](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop *>(data));
    return G_SOURCE_REMOVE;
  }, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 3;
}
