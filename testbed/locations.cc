// SPDX-License-Identifier: LGPL-2.1-or-later
#include "locations.hh"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include "glib_ptr.hh"
#include "storage_manager_testbed.h"
#include "testbed_internal.hh"

#ifndef SM_TESTBED_LIBEXEC_FROM_LIBDIR
#error "SM_TESTBED_LIBEXEC_FROM_LIBDIR must be defined"
#endif
#ifndef SM_TESTBED_DATA_FROM_LIBDIR
#error "SM_TESTBED_DATA_FROM_LIBDIR must be defined"
#endif

namespace testbed {

namespace {

std::string joined(const std::string &dir, const char *name) {
  // The temporary owner lives until the end of the return expression, so the path is copied into
  // the std::string before its buffer goes.
  return glib::GCharPtr(g_build_filename(dir.c_str(), name, nullptr)).get();
}

// The directory this library was loaded from: the installed stand-ins are
// found relative to it, so a moved prefix still works.
bool own_directory(std::string *dir, GError **error) {
  Dl_info info{};
  // The address of a function in this code makes dladdr name the object that contains it, not
  // whichever program loaded it. dladdr sets no GError, so the failure needs a message of its own.
  if (dladdr(reinterpret_cast<void *>(&find_locations), &info) == 0 || info.dli_fname == nullptr) {
    g_set_error_literal(error, STORAGE_TESTBED_ERROR, STORAGE_TESTBED_ERROR_PROGRAM,
                        "cannot tell where libstorage-manager-testbed is installed (dladdr failed)");
    return false;
  }
  // The loader may name the library by a path through a symbolic link
  // (/lib is /usr/lib on a merged-/usr system), from which the relative
  // ways to the stand-ins lead nowhere: its real path is the installed one.
  char *real = realpath(info.dli_fname, nullptr);
  // When realpath fails, the loader's name is used, made absolute against the current directory
  // but with its symbolic links kept. The result is a separate copy, so real can be freed right
  // after; free(NULL) is harmless.
  glib::GCharPtr canonical(g_canonicalize_filename(real != nullptr ? real : info.dli_fname, nullptr));
  free(real);
  *dir = glib::GCharPtr(g_path_get_dirname(canonical.get())).get();
  return true;
}

// Relative to the library's directory, or absolute.
std::string installed(const std::string &libdir, const char *relative) {
  if (g_path_is_absolute(relative)) return relative;
  // Each ".." is removed from the text without asking the file system: "../libexec" from /usr/lib
  // gives /usr/libexec, but from a link /lib it would give /libexec.
  return glib::GCharPtr(g_canonicalize_filename(relative, libdir.c_str())).get();
}

bool check_executable(const std::string &path, const char *what, const char *where, GError **error) {
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_EXECUTABLE) && !g_file_test(path.c_str(), G_FILE_TEST_IS_DIR))
    return true;
  g_set_error(error, STORAGE_TESTBED_ERROR, STORAGE_TESTBED_ERROR_PROGRAM, "%s: no program %s (%s)", what,
              display_name(path).c_str(), where);
  return false;
}

// dbus-daemon from PATH; or broker-bus beside the stand-ins, once it said
// that dbus-broker can run here.
bool find_bus(Locations *locations, const char *where, GError **error) {
  const char *bus = g_getenv("STORAGE_TEST_BUS");
  if (bus != nullptr && g_strcmp0(bus, "broker") == 0) {
    locations->bus_name = "dbus-broker";
    if (!check_executable(locations->bus_program, "dbus-broker", where, error)) return false;
    const char *argv[] = {locations->bus_program.c_str(), "--check", nullptr};
    gchar *complaint = nullptr;
    gint status = 0;
    if (!g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                      nullptr, &complaint, &status, error))
      return false;
    glib::GCharPtr text(complaint);
    if (g_spawn_check_wait_status(status, nullptr)) return true;
    g_set_error(error, STORAGE_TESTBED_ERROR, STORAGE_TESTBED_ERROR_PROGRAM, "%s", g_strstrip(text.get()));
    return false;
  }
  if (bus != nullptr && *bus != '\0' && g_strcmp0(bus, "daemon") != 0) {
    g_set_error(error, STORAGE_TESTBED_ERROR, STORAGE_TESTBED_ERROR_PROGRAM,
                "STORAGE_TEST_BUS must be \"daemon\" or \"broker\", not \"%s\"", bus);
    return false;
  }
  locations->bus_name = "dbus-daemon";
  glib::GCharPtr daemon(g_find_program_in_path("dbus-daemon"));
  if (!daemon) {
    g_set_error_literal(error, STORAGE_TESTBED_ERROR, STORAGE_TESTBED_ERROR_PROGRAM,
                        "dbus-daemon: not found in PATH (install the package dbus-daemon)");
    return false;
  }
  locations->bus_program = daemon.get();
  return true;
}

}  // namespace

bool find_locations(const char *build_dir, Locations *locations, GError **error) {
  if (build_dir == nullptr || *build_dir == '\0') build_dir = g_getenv("STORAGE_TESTBED_BUILD_DIR");
  const char *where;
  if (build_dir != nullptr && *build_dir != '\0') {
    const std::string dir = glib::GCharPtr(g_canonicalize_filename(build_dir, nullptr)).get();
    locations->taloqd = joined(dir, "taloq/taloqd");
    locations->simulator = joined(dir, "sim/storage-sim");
    locations->bus_config = joined(dir, "testbed/test-system-bus.conf");
    locations->bus_program = joined(dir, "broker/broker-bus");
    where = "in the build tree given";
  } else {
    std::string libdir;
    if (!own_directory(&libdir, error)) return false;
    const std::string libexec = installed(libdir, SM_TESTBED_LIBEXEC_FROM_LIBDIR);
    locations->taloqd = joined(libexec, "taloqd");
    locations->simulator = joined(libexec, "storage-sim");
    locations->bus_program = joined(libexec, "broker-bus");
    locations->bus_config = joined(installed(libdir, SM_TESTBED_DATA_FROM_LIBDIR), "test-system-bus.conf");
    where = "installed with the testbed; give a build tree to use another";
  }
  if (!find_bus(locations, where, error)) return false;
  if (!g_file_test(locations->bus_config.c_str(), G_FILE_TEST_IS_REGULAR)) {
    g_set_error(error, STORAGE_TESTBED_ERROR, STORAGE_TESTBED_ERROR_PROGRAM, "%s: no bus configuration %s (%s)",
                locations->bus_name.c_str(), display_name(locations->bus_config).c_str(), where);
    return false;
  }
  return check_executable(locations->taloqd, "taloqd", where, error) &&
         check_executable(locations->simulator, "storage-sim", where, error);
}

}  // namespace testbed
