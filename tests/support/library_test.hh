// SPDX-License-Identifier: LGPL-2.1-or-later
// The fixture of the tests that run with the library started. Header-only:
// the test support links no library, and only the programs that link
// storage_manager_internal include this.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include "bus_test.hh"
#include "lib_storage_manager.h"

namespace test {

// BusTest with the library started. A GLib critical is fatal: here it is a
// fault of ours, never an expected outcome. The library is started once the
// bus and the stand-ins are up, and stopped after the test unless the test
// left it stopped; the stop must succeed and leave nothing started.
class LibraryTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FATAL_MASK));
    before_start();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(init_lib_storage_manager());
  }

  void TearDown() override {
    if (event_inited || dbus_inited) {
      EXPECT_TRUE(uninit_lib_storage_manager());
    }
    EXPECT_FALSE(event_inited);
    EXPECT_FALSE(dbus_inited);
  }

  // Runs after the bus and the stand-ins are up and before the start, for a
  // fixture that changes what the library starts against.
  virtual void before_start() {}
};

}  // namespace test
