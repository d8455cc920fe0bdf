// gtest glue for the integration tests.
#pragma once

#include <gtest/gtest.h>

namespace test {

// The one fixture of the suite: ensures bus, simulator (on data/test.storages)
// and, when built, taloqd are running, resets the simulator and clears the
// captured syslog before each test.
class BusTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace test
