// SPDX-License-Identifier: LGPL-2.1-or-later
// The main() of every integration test executable. It starts no process:
// gtest_discover_tests runs the executable with --gtest_list_tests before
// the tests run (DISCOVERY_MODE PRE_TEST), and the fixture starts what a
// test needs.
#include "test_env.hh"

#include <gtest/gtest.h>

namespace {

class ChildrenEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { test::stop_all(); }
};

}  // namespace

int main(int argc, char **argv) {
  test::init_environment();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new ChildrenEnvironment);
  return RUN_ALL_TESTS();
}
