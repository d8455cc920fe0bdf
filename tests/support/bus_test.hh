// SPDX-License-Identifier: LGPL-2.1-or-later
// gtest glue for the integration tests.
#pragma once

#include <gtest/gtest.h>

namespace test {

// The base fixture of the suite: ensures bus, simulator (on
// data/test.storages) and, when built, taloqd are running, resets the
// simulator and clears the captured syslog before each test. LibraryTest
// (library_test.hh) adds the started library.
class BusTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace test
