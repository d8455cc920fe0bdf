// SPDX-License-Identifier: LGPL-2.1-or-later
// The soak's private world: a system bus of its own (dbus-daemon or dbus-broker), the event
// broker taloqd and the storage service simulator storage-sim, each a child
// process known by its pid, which the soak stops, kills, freezes and starts
// again; and the simulator's control interface, on a connection of the
// soak's own (the library's shared connection carries only its requests).
#pragma once

#include "glib_ptr.hh"

#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <string>

namespace soak {

struct Paths {
  std::string work;       // the soak's directory: logs, sockets, fixture
  std::string taloqd;     // programs
  std::string simulator;
  std::string bus_config;  // the private bus's configuration
  std::string bus_program;  // dbus-daemon, or broker-bus for dbus-broker
};

// A launcher whose child writes stdout and stderr to `log` and dies on a
// GLib critical.
glib::GPtr<GSubprocessLauncher> launcher_logging_to(const std::string &log);

class Service {
 public:
  Service(std::string name, std::string bus_name) : name_(std::move(name)), bus_name_(std::move(bus_name)) {}
  const std::string &name() const { return name_; }
  int pid() const;
  // The pid of the running process, 0 between an end and the next start;
  // safe to read from any thread (the resource sampler's).
  int running_pid() const { return running_pid_.load(); }
  // Starts the program with its log in the work directory; returns once it
  // owns its bus name, or false after 15 s.
  bool start(const Paths &paths, const char *const *argv, GDBusConnection *control);
  // Sends the signal; for TERM and KILL also waits for the end (and kills
  // after 10 s of TERM).
  void signal(int signo);
  // True when the process ended without being told to (and says how).
  bool ended_by_itself(std::string *how);
  // The process is to end by itself now (its bus went away): waits up to
  // `seconds` for it, then ends it.
  void await_end(double seconds);
  bool frozen() const { return frozen_; }

 private:
  std::string name_;
  std::string bus_name_;
  glib::GPtr<GSubprocess> process_;
  int known_pid_ = 0;  // the pid, also once the process has been reaped
  std::atomic<int> running_pid_{0};
  bool frozen_ = false;
};

class Services {
 public:
  explicit Services(Paths paths) : paths_(std::move(paths)) {}
  ~Services();
  // The bus first (DBUS_SYSTEM_BUS_ADDRESS is set to it), then taloqd and
  // the simulator.
  bool start_all(const std::string &fixture);
  void stop_all();
  bool restart(Service &service);
  // The bus goes (TERM) and a new one comes up at the same address, as when
  // the service manager restarts it: the stand-ins end as their connections
  // close, as services do when their bus goes, and are started again on the
  // new bus. False when the bus or a stand-in did not come back.
  bool restart_bus();
  int bus_pid() const;
  const std::string &bus_program() const { return paths_.bus_program; }
  Service &taloqd() { return taloqd_; }
  Service &simulator() { return simulator_; }
  GDBusConnection *control() const { return control_.get(); }

  // A call of the simulator's control interface; NULL with error set on
  // failure (also when it gets no answer within timeout_ms).
  GVariant *sim_call(const char *method, GVariant *params, int timeout_ms, GError **error);

 private:
  bool start_bus();
  void stop_bus();
  Paths paths_;
  std::string fixture_;
  glib::GPtr<GSubprocess> bus_;
  glib::GPtr<GDBusConnection> control_;
  Service taloqd_{"taloqd", "com.vemo.Taloq"};
  Service simulator_{"storage-sim", "com.vemo.Storage"};
};

}  // namespace soak
