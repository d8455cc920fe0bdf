// SPDX-License-Identifier: LGPL-2.1-or-later
// Where the programs and the bus configuration of a testbed are: in a
// build tree, or installed beside this library.
#pragma once

#include <glib.h>

#include <string>

namespace testbed {

struct Locations {
  std::string dbus_daemon;
  std::string bus_config;
  std::string taloqd;
  std::string simulator;
};

// build_dir null: $STORAGE_TESTBED_BUILD_DIR, or the installed files. Fails
// (STORAGE_TESTBED_ERROR_PROGRAM) naming the first file that is missing.
bool find_locations(const char *build_dir, Locations *locations, GError **error);

}  // namespace testbed
