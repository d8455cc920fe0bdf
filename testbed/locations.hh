// SPDX-License-Identifier: LGPL-2.1-or-later
// Where the programs and the bus configuration of a testbed are: in a
// build tree, or installed beside this library.
#pragma once

#include <glib.h>

#include <string>

namespace testbed {

struct Locations {
  std::string bus_name;     // "dbus-daemon" or "dbus-broker", for messages
  std::string bus_program;  // dbus-daemon, or broker-bus (same options)
  std::string bus_config;
  std::string taloqd;
  std::string simulator;
};

// build_dir null: $STORAGE_TESTBED_BUILD_DIR, or the installed files. The
// bus is dbus-broker when STORAGE_TEST_BUS is "broker", dbus-daemon when it
// is unset or "daemon". Fails (STORAGE_TESTBED_ERROR_PROGRAM) naming the
// first file that is missing, or why dbus-broker cannot run here.
bool find_locations(const char *build_dir, Locations *locations, GError **error);

}  // namespace testbed
