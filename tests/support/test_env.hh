// SPDX-License-Identifier: LGPL-2.1-or-later
// The test environment: a private system bus in a temporary directory, the
// stand-in programs on it (storage-sim, taloqd) and a control connection to
// drive them. Call from the test thread only; nothing here is thread-safe.
// Start/stop functions throw std::runtime_error when a program does not come
// up (or go away) in time, which gtest reports as a failure of the test.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace test {

// Called from main() before anything else: makes a temp dir, and exports
// DBUS_SYSTEM_BUS_ADDRESS=unix:path=<dir>/system_bus_socket (before any
// thread exists).
void init_environment();
const std::string &bus_address();
std::string data_path(const std::string &name);  // <source>/data/<name>

// The bus the tests run on: dbus-broker when STORAGE_TEST_BUS is "broker"
// (through broker-bus), dbus-daemon when it is unset or "daemon"; aborts
// with a message on any other value.
enum class Bus { kDaemon, kBroker };
Bus bus_kind();
const char *bus_program(Bus bus);  // "dbus-daemon", "dbus-broker"
// Why the chosen bus cannot run on this machine ("" when it can): asked
// once of `broker-bus --check`. BusTest skips with it.
const std::string &bus_unavailable();
// For a test of one bus's own behaviour: the text GTEST_SKIP() prints when
// the run is on another bus, "" when it runs on `bus`:
//   if (auto why = test::only_on(test::Bus::kDaemon, "its 128-reply limit"); !why.empty()) GTEST_SKIP() << why;
std::string only_on(Bus bus, const std::string &behaviour);

bool bus_running();
// Spawns the bus (bus_kind()) on data/test-system-bus.conf and waits (10 s)
// until it printed its address and accepts connections. No-op when it runs.
void start_bus();
// The same on another configuration (data/test-permissive-bus.conf, say);
// a no-op too when a bus runs, whatever its configuration.
void start_bus(const std::string &config);
// Stops taloqd and the simulator, then the bus. Only call when no GLib
// singleton bus connection is alive: GIO raises SIGTERM in a process whose
// singleton bus vanishes.
void stop_bus();
// Stops the bus alone, as when dbus-daemon dies under its clients: the
// stand-ins lose their connections with calls still unanswered. The same
// care as for stop_bus.
void kill_bus();

// Starts the bus if needed, spawns storage-sim on the fixture and waits until
// "com.vemo.Storage" has an owner. No-op when it already runs on that
// fixture; restarts it on another fixture.
void start_simulator(const std::string &fixture = data_path("test.storages"));
// Sends `signal` (SIGTERM; SIGKILL for a crash), reaps, then waits until
// the name has no owner.
void stop_simulator(int signal = SIGTERM);
bool simulator_running();

// The same for taloqd and "com.vemo.Taloq". When taloqd is not built
// (have_taloqd() false) both do nothing: a test that needs the event bus
// starts with `if (!test::have_taloqd()) GTEST_SKIP();`.
bool have_taloqd();
void start_taloqd();
void stop_taloqd();
bool taloqd_running();

// How many rounds a stress test runs: SM_STRESS_ROUNDS when set (a
// positive number; valgrind runs use few), `default_rounds` otherwise.
// Aborts with a message on any other value.
int stress_rounds(int default_rounds);

// Whether the stand-ins run under valgrind: SM_STANDIN_VALGRIND holds the
// valgrind command line to prefix them with (scripts/memcheck.sh sets it).
// Stopping a stand-in whose valgrind found errors (exit status 97) is then
// a test failure.
bool standins_under_valgrind();

// Stops every child and removes the temp dir; from here on SIGTERM is ignored
// (see stop_bus). Run by the gtest environment's TearDown and at exit.
void stop_all();

// A PRIVATE connection to the test bus, kept for the process (until the bus
// is stopped); never the g_bus_get singleton, so tests hold no refs on the
// library's connection. Starts the bus if needed.
GDBusConnection *control_connection();

// Calls a method of the simulator's control interface ("com.vemo.StorageSim"
// on /com/vemo/StorageSim); returns the reply (caller unrefs) or nullptr with
// error set. params is floating, may be null.
GVariant *sim_call(const char *method, GVariant *params, GError **error = nullptr);
// sim_call() that EXPECTs success and drops the reply.
void sim_ok(const char *method, GVariant *params = nullptr);
// sim_call("Reset") + EXPECT no error.
void sim_reset();
// Makes the next call of the storage service's `method` fail with
// "com.vemo.Storage.Error.Busy" ("try later").
void sim_fail_next(const char *method);

// One entry of the simulator's call log; params is g_variant_print() of the
// parameters as received ("()" for none), e.g. "('usb-1', 'app', 'user')".
struct SimCall {
  std::string method;
  std::string params;
};
// TakeCallLog, page after page: the calls of the storage service since the
// last Reset or take, in order, and in `dropped` how many the bounded log
// let go meanwhile. EXPECTs the calls to succeed.
std::vector<SimCall> sim_take_call_log(unsigned *dropped = nullptr);

// Calls the storage service itself ("com.vemo.Storage" on /com/vemo/Storage)
// over the control connection, bypassing the library.
GVariant *service_call(const char *method, GVariant *params, GError **error = nullptr);

// Waits until pred() is true or timeout_ms passes; returns pred(). Iterates
// `context` (which the caller must be able to acquire) and re-checks pred()
// after each event dispatched there: pred() must turn true through an event
// of that context. A thread that changes what pred() reads without one
// calls g_main_context_wakeup(context); conditions that other threads
// change are awaited with a Notifier instead.
bool wait_until(const std::function<bool()> &pred, int timeout_ms, GMainContext *context);

// wait_until() on the default context for a condition that no event
// announces (the library's window, what another process received): it
// looks again every `every_ms`, until it holds or timeout_ms passes.
bool poll_until(const std::function<bool()> &pred, int timeout_ms, int every_ms = 20);

// Waits, by a name watch on the control connection, until `name` has an
// owner (owned) or none (!owned) on the test bus. False on timeout.
bool wait_for_name_owner(const char *name, bool owned, int timeout_ms = 5000);

// A condition that other threads change: each changes it, then calls
// notify(); wait_until() re-checks pred() at each notify, under the
// notifier's lock, until it holds or timeout_ms passes.
class Notifier {
 public:
  void notify();
  bool wait_until(const std::function<bool()> &pred, int timeout_ms = 5000);

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
};

}  // namespace test
