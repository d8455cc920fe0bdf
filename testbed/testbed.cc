// SPDX-License-Identifier: LGPL-2.1-or-later
// The testbed object: its directory, its three programs, the control
// connection to the simulator, and the process environment it changes.
#include "storage_manager_testbed.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "testbed_internal.hh"
#include "waits.hh"

namespace {

using testbed::kCallTimeoutMs;
using testbed::kStartTimeoutMs;
using testbed::kStopTimeoutMs;
constexpr char kStorageName[] = "com.vemo.Storage";
constexpr char kTaloqName[] = "com.vemo.Taloq";

// The process has one system bus address, so one testbed at a time.
bool testbed_alive = false;

// Every testbed of the process listens at one address, in a directory made
// for the first: DBUS_SYSTEM_BUS_ADDRESS is set once, before that testbed
// starts any thread (setenv is not thread-safe), and never changed after.
// Freed testbeds leave the directory empty; it goes when the process ends.
std::string process_bus_dir;

void remove_process_bus_dir() { g_rmdir(process_bus_dir.c_str()); }

bool process_bus_address(std::string *address, GError **error) {
  if (process_bus_dir.empty()) {
    glib::GPtr<char> dir(g_dir_make_tmp("storage-testbed-bus-XXXXXX", error));
    if (!dir) return false;
    process_bus_dir = dir.get();
    std::atexit(remove_process_bus_dir);
  } else if (g_mkdir_with_parents(process_bus_dir.c_str(), 0700) != 0) {  // a clean-up of /tmp took it
    g_set_error(error, STORAGE_TESTBED_ERROR, STORAGE_TESTBED_ERROR_FILE, "cannot make %s: %s", process_bus_dir.c_str(),
                g_strerror(errno));
    return false;
  }
  *address = "unix:path=" + process_bus_dir + "/system_bus_socket";
  if (g_strcmp0(g_getenv("DBUS_SYSTEM_BUS_ADDRESS"), address->c_str()) != 0)
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address->c_str(), TRUE);
  return true;
}

// Set: the testbed's directory, with the programs' logs, stays when it goes.
bool keep_logs() {
  const char *keep = g_getenv("STORAGE_TESTBED_KEEP_LOGS");
  return (keep != nullptr && *keep != '\0') || (g_test_initialized() && g_test_failed());
}

}  // namespace


namespace {

using glib::GPtr;

// Needs testbed->dir to be set already. The returned string is a copy, so the GLib buffer can be
// freed here.
std::string path_in(const storage_testbed_t *testbed, const char *name) {
  return GPtr<char>(g_build_filename(testbed->dir.c_str(), name, nullptr)).get();
}

bool start_bus(storage_testbed_t *testbed, GError **error) {
  const std::string &name = testbed->where.bus_name;
  testbed->bus = std::make_unique<testbed::ChildProgram>(name, path_in(testbed, (name + ".log").c_str()));
  testbed::ChildProgram &bus = *testbed->bus;
  if (!bus.start({testbed->where.bus_program, "--nofork", "--config-file=" + testbed->where.bus_config,
                  "--address=" + testbed->address, "--print-address=1"},
                 testbed->address, /*stdout_pipe=*/true, error))
    return false;
  // Once it printed its address, one connection attempt suffices.
  std::string printed;
  bool ended = false;
  if (!testbed::read_first_line(bus.stdout_pipe(), kStartTimeoutMs, &printed, &ended)) {
    if (ended && testbed::wait_for_exit(bus.process(), kStopTimeoutMs))
      bus.set_error(error, STORAGE_TESTBED_ERROR_PROGRAM, bus.describe_end() + " at start");
    else
      bus.set_error(error, STORAGE_TESTBED_ERROR_TIMEOUT,
                    name + " did not print its address within " + std::to_string(kStartTimeoutMs) + " ms");
    bus.stop(kStopTimeoutMs, nullptr);  // reported here, not again when the testbed goes
    return false;
  }
  glib::Error connect_error;
  testbed->control.reset(g_dbus_connection_new_for_address_sync(
      testbed->address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, connect_error));
  if (!testbed->control) {
    bus.set_error(error, STORAGE_TESTBED_ERROR_PROGRAM,
                  std::string("cannot connect to the testbed's bus: ") + connect_error->message);
    bus.stop(kStopTimeoutMs, nullptr);
    return false;
  }
  // The testbed outlives its bus only while it is being disposed of.
  g_dbus_connection_set_exit_on_close(testbed->control.get(), FALSE);
  return true;
}

// Starts a stand-in and waits until it owns its name; fails early if it ends.
bool start_service(storage_testbed_t *testbed, testbed::ChildProgram &child, const char *bus_name,
                   const std::vector<std::string> &argv, GError **error) {
  // With a foreign owner in place, the wait below would be satisfied at once and the start would
  // look successful. A question that fails counts as "no owner", so the start then goes ahead.
  if (testbed::name_has_owner(testbed->control.get(), bus_name, kCallTimeoutMs)) {
    testbed::set_invalid(error, std::string(bus_name) + " already has an owner on the testbed's bus");
    return false;
  }
  if (!child.start(argv, testbed->address, /*stdout_pipe=*/false, error)) return false;
  // Passing the process lets a child that dies after, say, 50 ms end the wait then, not after the
  // full 10000 ms.
  switch (testbed::wait_for_name(testbed->control.get(), bus_name, true, kStartTimeoutMs, child.process())) {
    case testbed::NameWait::kReached: return true;
    case testbed::NameWait::kProcessEnded:
      child.set_error(error, STORAGE_TESTBED_ERROR_PROGRAM, child.describe_end() + " before it owned " + bus_name);
      child.stop(0, nullptr);  // reported here, not again when the testbed goes
      return false;
    case testbed::NameWait::kTimedOut: break;
  }
  // Stops without an error to fill: a GError may be set only once, and the timeout is the one to
  // report.
  child.stop(kStopTimeoutMs, nullptr);
  child.set_error(error, STORAGE_TESTBED_ERROR_TIMEOUT,
                  child.name() + " did not own " + bus_name + " within " + std::to_string(kStartTimeoutMs) + " ms");
  return false;
}

bool stop_service(storage_testbed_t *testbed, testbed::ChildProgram &child, const char *bus_name, GError **error) {
  // Nothing to stop counts as success. When taloqd fails to start in make_testbed, the disposal
  // still comes here for a simulator that was not started.
  if (!child.process()) return true;
  // Has to be read before the stop, which changes the answer. For a child that had already ended
  // by itself, the wait for its name is skipped.
  const bool was_running = child.running();
  if (!child.stop(kStopTimeoutMs, error)) return false;
  // The bus drops the name when it sees the connection close, which may be
  // after the process was reaped.
  if (was_running && testbed::wait_for_name(testbed->control.get(), bus_name, false, kStopTimeoutMs, nullptr) !=
                         testbed::NameWait::kReached) {
    child.set_error(error, STORAGE_TESTBED_ERROR_TIMEOUT, std::string(bus_name) + " still has an owner after " +
                                                              child.name() + " ended");
    return false;
  }
  return true;
}

bool start_taloqd(storage_testbed_t *testbed, GError **error) {
  return start_service(testbed, *testbed->taloqd, kTaloqName, {testbed->where.taloqd}, error);
}

// The unique name that owns `name` now, or "".
std::string name_owner(GDBusConnection *connection, const char *name) {
  GPtr<GVariant> reply(g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", name),
                                                   G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                   nullptr, nullptr));
  const char *owner = "";
  // "&s" borrows the text from the reply; the returned std::string copies it before the reply is
  // released. A failed call, which is also the bus's answer for a name without owner, leaves "".
  if (reply) g_variant_get(reply.get(), "(&s)", &owner);
  return owner;
}

bool start_simulator(storage_testbed_t *testbed, GError **error) {
  // Each process gets a new unique name from the bus, so the one from before a restart is dropped
  // first; a failed start then leaves no stale peer behind.
  testbed->simulator_peer.clear();
  if (!start_service(testbed, *testbed->simulator, kStorageName,
                     {testbed->where.simulator, "--fixture", testbed->storages_path}, error))
    return false;
  // Asked separately, since start_service only learns that the name has an owner, not which one.
  // The name can be given up between the two, hence the check for "".
  testbed->simulator_peer = name_owner(testbed->control.get(), kStorageName);
  if (!testbed->simulator_peer.empty()) return true;
  testbed->simulator->set_error(error, STORAGE_TESTBED_ERROR_PROGRAM, "storage-sim gave up com.vemo.Storage at once");
  return false;
}

// What stopping and restarting need to know of one service. The child is borrowed from the
// testbed; `start` is the function that also does the service's extra work, such as refreshing
// simulator_peer.
struct Program {
  testbed::ChildProgram *child;
  const char *bus_name;
  bool (*start)(storage_testbed_t *, GError **);
};

// taloqd or the simulator; the bus has no stop or restart of its own.
bool find_service(storage_testbed_t *testbed, storage_testbed_program_t program, Program *found, GError **error) {
  if (testbed == nullptr) {
    testbed::set_invalid(error, "no testbed");
    return false;
  }
  // A C caller can pass any integer; one that matches no case ends in the default, whose message
  // shows it as a signed number.
  switch (static_cast<unsigned>(program)) {
    case STORAGE_TESTBED_TALOQD: *found = {testbed->taloqd.get(), kTaloqName, start_taloqd}; return true;
    case STORAGE_TESTBED_SIMULATOR: *found = {testbed->simulator.get(), kStorageName, start_simulator}; return true;
    case STORAGE_TESTBED_BUS: testbed::set_invalid(error, "the bus stops only with the testbed"); return false;
    default: testbed::set_invalid(error, "unknown program " + std::to_string(static_cast<int>(program))); return false;
  }
}

// The process's own system bus connection, if the code under test left one
// open, must not end the process when the bus goes.
void quiet_system_bus_singleton(const storage_testbed_t *testbed) {
  if (g_strcmp0(g_getenv("DBUS_SYSTEM_BUS_ADDRESS"), testbed->address.c_str()) != 0) return;
  GPtr<GDBusConnection> singleton(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  if (singleton) g_dbus_connection_set_exit_on_close(singleton.get(), FALSE);
}

void warn_on_failure(const char *what, bool ok, glib::Error &error) {
  // The stop is an argument of this call, so it has already run and filled the error. The reset
  // below empties it for the next stop, as GLib wants a null GError to write to.
  if (!ok) g_warning("storage testbed: %s: %s", what, error->message);
  error.reset();
}

// Goes one level deep: a subdirectory that is not empty would stay, and the directory with it.
// Failures are ignored.
void remove_directory(const std::string &dir) {
  GDir *listing = g_dir_open(dir.c_str(), 0, nullptr);
  if (listing) {
    while (const char *name = g_dir_read_name(listing))
      g_remove(GPtr<char>(g_build_filename(dir.c_str(), name, nullptr)).get());
    g_dir_close(listing);
  }
  g_rmdir(dir.c_str());
}

// Where a failing run finds the programs' logs: said when the testbed
// starts (a failed assertion may end the program before it goes).
void tell_logs(const storage_testbed_t *testbed) {
  if (g_test_initialized())
    g_test_message("storage testbed: logs in %s", testbed->dir.c_str());
  else
    g_printerr("storage testbed: logs in %s (kept when STORAGE_TESTBED_KEEP_LOGS is set)\n", testbed->dir.c_str());
}

bool make_testbed(storage_testbed_t *testbed, const char *build_dir, GError **error) {
  if (!process_bus_address(&testbed->address, error)) return false;
  if (!testbed::find_locations(build_dir, &testbed->where, error)) return false;
  GPtr<char> dir(g_dir_make_tmp("storage-testbed-XXXXXX", error));
  if (!dir) return false;
  testbed->dir = dir.get();
  tell_logs(testbed);
  testbed->storages_path = path_in(testbed, "storages");
  testbed->taloqd = std::make_unique<testbed::ChildProgram>("taloqd", path_in(testbed, "taloqd.log"));
  testbed->simulator = std::make_unique<testbed::ChildProgram>("storage-sim", path_in(testbed, "storage-sim.log"));
  // No storages until the test loads or adds some.
  if (!g_file_set_contents(testbed->storages_path.c_str(), "", 0, error)) return false;
  return start_bus(testbed, error) && start_taloqd(testbed, error) && start_simulator(testbed, error);
}

}  // namespace

G_DEFINE_QUARK(storage-testbed-error-quark, storage_testbed_error)

storage_testbed_t *storage_testbed_new(const gchar *build_dir, GError **error) {
  if (testbed_alive) {
    testbed::set_invalid(error, "a testbed runs already in this process (it sets the one system bus address)");
    return nullptr;
  }
  auto *testbed = new storage_testbed_t;
  // Set before the build, since the disposal after a failure clears it again and a later call may
  // retry.
  testbed_alive = true;
  if (!make_testbed(testbed, build_dir, error)) {
    storage_testbed_dispose(testbed);
    return nullptr;
  }
  return testbed;
}

void storage_testbed_dispose(storage_testbed_t *testbed) {
  if (testbed == nullptr) return;
  glib::Error error;
  if (testbed->control) {
    quiet_system_bus_singleton(testbed);
    warn_on_failure("stopping storage-sim", stop_service(testbed, *testbed->simulator, kStorageName, error), error);
    warn_on_failure("stopping taloqd", stop_service(testbed, *testbed->taloqd, kTaloqName, error), error);
    g_dbus_connection_close_sync(testbed->control.get(), nullptr, nullptr);
    testbed->control.reset();
  }
  if (testbed->bus)
    warn_on_failure(("stopping " + testbed->where.bus_name).c_str(), testbed->bus->stop(kStopTimeoutMs, error), error);
  // The next testbed listens there again.
  if (!process_bus_dir.empty()) g_remove((process_bus_dir + "/system_bus_socket").c_str());
  if (!testbed->dir.empty() && keep_logs())
    g_printerr("storage testbed: the logs stay in %s\n", testbed->dir.c_str());
  else if (!testbed->dir.empty())
    remove_directory(testbed->dir);
  delete testbed;
  testbed_alive = false;
}

// The string belongs to the testbed and is valid until its disposal.
const gchar *storage_testbed_get_bus_address(const storage_testbed_t *testbed) {
  return testbed != nullptr ? testbed->address.c_str() : nullptr;
}

gchar *storage_testbed_get_log(const storage_testbed_t *testbed, storage_testbed_program_t program) {
  if (testbed == nullptr) return nullptr;
  const testbed::ChildProgram *child = nullptr;
  switch (static_cast<unsigned>(program)) {
    case STORAGE_TESTBED_BUS: child = testbed->bus.get(); break;
    case STORAGE_TESTBED_TALOQD: child = testbed->taloqd.get(); break;
    case STORAGE_TESTBED_SIMULATOR: child = testbed->simulator.get(); break;
    default: return nullptr;
  }
  // The child is not null here, as callers only get testbeds that were fully built. The caller
  // frees the returned copy with g_free.
  const std::string log = child->log();
  return g_strndup(log.data(), log.size());
}

gboolean storage_testbed_stop(storage_testbed_t *testbed, storage_testbed_program_t program, GError **error) {
  Program found;
  if (!find_service(testbed, program, &found, error)) return FALSE;
  return stop_service(testbed, *found.child, found.bus_name, error);
}

gboolean storage_testbed_restart(storage_testbed_t *testbed, storage_testbed_program_t program, GError **error) {
  Program found;
  if (!find_service(testbed, program, &found, error)) return FALSE;
  // A failed stop skips the start, so the error is set once at most. A service without a process
  // is simply started.
  return stop_service(testbed, *found.child, found.bus_name, error) && found.start(testbed, error);
}
