// SPDX-License-Identifier: LGPL-2.1-or-later
// A program that defines functions of its own under the names of the
// library's module functions (init_dbus is a generic name). The library,
// linked as the shared object applications load, keeps calling its own.
#include <gtest/gtest.h>

#include "bus_test.hh"
#include "gerror_matcher.hh"
#include "glib_ptr.hh"
#include "lib_storage_manager.h"
#include "record_ptr.hh"

// The program's own functions, each failing: were the library to call one
// of them, the start or the request below would fail.
extern "C" {
gboolean init_dbus(void) noexcept { return FALSE; }
gboolean uninit_dbus(void) noexcept { return FALSE; }
gboolean init_ns(void) noexcept { return FALSE; }
gboolean uninit_ns(void) noexcept { return FALSE; }
}

namespace {

using OwnModuleNames = test::BusTest;

TEST_F(OwnModuleNames, TheLibraryCallsItsOwnModules) {
  ASSERT_TRUE(init_lib_storage_manager());
  glib::Error error;
  glib::GPtr<storage_info_t> info(storage_get("usb-1", error));
  ASSERT_NE(info, nullptr) << test::describe_error(error);
  EXPECT_STREQ(info->disk_id, "usb-1");
  // The library's own exported variables are the ones it set.
  EXPECT_TRUE(dbus_inited);
  EXPECT_TRUE(event_inited);
  EXPECT_TRUE(uninit_lib_storage_manager());
  EXPECT_FALSE(dbus_inited);
  // The program's names still name the program's functions.
  EXPECT_FALSE(init_dbus());
}

}  // namespace
