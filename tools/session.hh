// SPDX-License-Identifier: LGPL-2.1-or-later
// What storagectl's commands share: the main loop they wait in, how they
// report failures, the library's start, and the lines of the watches.
#pragma once

#include <gio/gio.h>

#include <string>

#include "glib_ptr.hh"
#include "lib_storage_manager.h"
#include "storagectl.hh"

// Records the tool keeps are freed as the library says.
template <>
struct glib::GLibDeleter<storage_info_t> {
  void operator()(storage_info_t *info) const noexcept { storage_info_dispose(info); }
};

namespace storagectl {

using InfoPtr = glib::GPtr<storage_info_t>;

// Ends the wait with `status`; the first call wins.
void finish(Session &session, int status);

// Runs the default main context until a callback calls finish(), SIGINT
// arrives or the time limit passes; returns the exit status. `ready`, if
// any, goes to stderr once SIGINT is handled.
int run_main_loop(Session &session, const std::string &ready = "");

// Waits for the reply of the request just made, at most --timeout seconds.
int wait_for_reply(Session &session);

// Reports a failed request with the error as it came; returns the exit status.
int request_failed(const Session &session, const GError *error);

// Reports a failed subscription of a watch: the event bus refused it, or
// the bus went away. Returns the exit status.
int subscribe_failed(const GError *error);

// Says why the library did not start; returns the exit status.
int start_failed();

// The library, started once a command's arguments are known to be good, so
// that bad usage is told as such even without a bus.
class Library {
 public:
  Library() : started_(init_lib_storage_manager()) {}
  ~Library() {
    if (started_) uninit_lib_storage_manager();
  }
  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;
  bool started() const { return started_; }

 private:
  bool started_;
};

// A watch's limits: --for for the loop, --count for its lines.
void start_watch_limits(Session &session);

// Caller holds lines.mutex and has just written a line: flushes it, and
// ends the watch when it was the last one or could not be written.
void line_written(Session &session);

inline constexpr const char kBrokerName[] = "com.vemo.Taloq";

// Warns while nothing owns the event broker's name: no event can arrive then.
class BrokerWatch {
 public:
  BrokerWatch()
      : id_(g_bus_watch_name(G_BUS_TYPE_SYSTEM, kBrokerName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                             appeared, vanished, this, nullptr)) {}
  ~BrokerWatch() { g_bus_unwatch_name(id_); }
  BrokerWatch(const BrokerWatch &) = delete;
  BrokerWatch &operator=(const BrokerWatch &) = delete;

 private:
  static void appeared(GDBusConnection *, const gchar *, const gchar *, gpointer data) {
    auto *watch = static_cast<BrokerWatch *>(data);
    if (watch->missing_) {
      print_error(std::string("\"") + kBrokerName + "\" has an owner now; events can arrive");
    }
    watch->missing_ = false;
  }
  static void vanished(GDBusConnection *, const gchar *, gpointer data) {
    auto *watch = static_cast<BrokerWatch *>(data);
    if (!watch->missing_) {
      print_error(std::string("warning: nothing owns \"") + kBrokerName +
                  "\" on the system bus; no events can arrive until the event broker starts");
    }
    watch->missing_ = true;
  }

  guint id_;
  bool missing_ = false;
};

}  // namespace storagectl
