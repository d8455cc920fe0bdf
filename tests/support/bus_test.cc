// SPDX-License-Identifier: LGPL-2.1-or-later
#include "bus_test.hh"

#include "syslog_capture.hh"
#include "test_env.hh"

namespace test {

void BusTest::SetUp() {
  if (!bus_unavailable().empty()) GTEST_SKIP() << bus_unavailable();
  start_bus();
  start_simulator();
  start_taloqd();
  sim_reset();
  syslog_clear();
}

}  // namespace test
