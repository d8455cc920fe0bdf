// SPDX-License-Identifier: LGPL-2.1-or-later
// Other client processes at once, as on a device where several applications
// use the library: copies of storage-soak run with --client-process, on the
// same private bus and service. Each makes its own requests, starts and
// stops (tagged so that its calls are its own in the simulator's log) and
// checks them with the same invariants in its own journal; the main soak
// counts one that fails, crashes or does not end as a breach.
#pragma once

#include "glib_ptr.hh"

#include <gio/gio.h>

#include <string>
#include <vector>

namespace soak {

class ClientProcesses {
 public:
  // Starts `count` of them, the i-th in work/process-i with the arguments
  // given and its own seed.
  void start(int count, const std::vector<std::string> &args, const std::string &work, guint64 seed);
  // Waits up to `seconds` for all to end; a breach for each that failed or
  // had to be killed.
  void finish(double seconds);

 private:
  std::vector<glib::GPtr<GSubprocess>> processes_;
  std::vector<std::string> dirs_;
};

}  // namespace soak
