// SPDX-License-Identifier: LGPL-2.1-or-later
// The testbed object, shared by its lifecycle (testbed.cc) and its calls to
// the simulator's control interface (control.cc).
#pragma once

#include <memory>
#include <string>

#include "child_program.hh"
#include "glib_ptr.hh"
#include "locations.hh"
#include "storage_manager_testbed.h"

namespace testbed {

constexpr int kStartTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 5000;
constexpr int kCallTimeoutMs = 10000;
// The arguments of one control call take at most this much: dbus-daemon,
// with the testbed's configuration, carries 32 MiB a message and drops the
// connection that sends a larger one (dbus-broker carries more). The rest
// is room for the header.
constexpr gsize kMaxArgumentBytes = 32 * 1024 * 1024 - 64 * 1024;

inline void set_invalid(GError **error, const std::string &message) {
  g_set_error_literal(error, STORAGE_TESTBED_ERROR, STORAGE_TESTBED_ERROR_INVALID, message.c_str());
}

// A file name as a message shows it: a name need not be UTF-8, a message
// must be.
inline std::string display_name(const std::string &path) {
  return glib::GCharPtr(g_filename_display_name(path.c_str())).get();
}

}  // namespace testbed

struct storage_testbed {
  std::string dir;
  std::string address;
  std::string storages_path;  // the simulator's fixture; loads rewrite it
  testbed::Locations where;
  std::unique_ptr<testbed::ChildProgram> bus;
  std::unique_ptr<testbed::ChildProgram> taloqd;
  std::unique_ptr<testbed::ChildProgram> simulator;
  glib::GPtr<GDBusConnection> control;  // private: never the process's singleton
  // The simulator's unique name: control calls go there, so they reach it
  // also while a scenario has it give up "com.vemo.Storage".
  std::string simulator_peer;
};
