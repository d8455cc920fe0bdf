// SPDX-License-Identifier: LGPL-2.1-or-later
// The USB watcher's test suite, on a testbed: a private system bus with the
// event broker and the storage service simulator, which the tests drive to
// plug a disk in, fill it, pull it out, and make its setup fail.
//
// One testbed serves the whole program (the process connects to the system
// bus once); each test starts the library and the watcher afresh on a reset
// testbed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <storage_manager.hpp>
#include <storage_manager_testbed.hpp>
#include <string>
#include <vector>

#include "usb_watcher.hh"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int kTimeoutMs = 5000;
constexpr char kUsbDisk[] =
    "{'DiskID': <'usb-new'>, 'FriendlyName': <'USB disk'>, 'DiskMountPoint': <'/media/usb-new'>,"
    " 'DiskStatus': <'mounted'>, 'DiskType': <1>, 'DiskAvailable': <true>, 'DiskStorageDisk': <true>}";
constexpr char kSetupCall[] = "SetupStorage ('usb-new', 'usb-watcher', 'tester', false)";

class UsbWatcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testbed_ = new storage::testbed::Testbed; }
  static void TearDownTestSuite() {
    delete testbed_;
    testbed_ = nullptr;
  }

  void SetUp() override {
    testbed().reset();
    library_ = std::make_unique<storage::Library>();
    watcher_ = std::make_unique<UsbWatcher>("usb-watcher", "tester",
                                            [this](const std::string &line) { reports_.push_back(line); });
  }
  void TearDown() override {
    watcher_.reset();
    library_.reset();
  }

  static storage::testbed::Testbed &testbed() { return *testbed_; }

  // Iterates the main context, where the watcher works, until it has made
  // `count` reports or the deadline passes; returns the reports.
  const std::vector<std::string> &wait_for_reports(size_t count) {
    bool late = false;
    GSource *deadline = g_timeout_source_new(kTimeoutMs);
    g_source_set_callback(
        deadline,
        [](gpointer data) -> gboolean {
          *static_cast<bool *>(data) = true;
          return G_SOURCE_REMOVE;
        },
        &late, nullptr);
    g_source_attach(deadline, nullptr);
    while (reports_.size() < count && !late) g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(deadline);
    g_source_unref(deadline);
    return reports_;
  }

  // Plugs the disk in and waits for the watcher's first report on it.
  const std::vector<std::string> &plug_in() {
    testbed().add_storage(kUsbDisk);
    return wait_for_reports(1);
  }

  std::vector<std::string> reports_;

 private:
  static storage::testbed::Testbed *testbed_;
  std::unique_ptr<storage::Library> library_;
  std::unique_ptr<UsbWatcher> watcher_;
};

storage::testbed::Testbed *UsbWatcherTest::testbed_ = nullptr;

TEST_F(UsbWatcherTest, APluggedInDiskIsSetUpForTheUser) {
  EXPECT_THAT(plug_in(), ElementsAre("ready usb-new at /media/usb-new"));
  EXPECT_THAT(testbed().take_call_log(), ElementsAre(kSetupCall));
}

TEST_F(UsbWatcherTest, OtherStoragesAreLeftAlone) {
  testbed().add_storage("{'DiskID': <'nas-1'>, 'DiskType': <3>, 'DiskAvailable': <true>}");
  // Events come in order: once the USB disk is reported, the NAS was seen.
  EXPECT_THAT(plug_in(), ElementsAre("ready usb-new at /media/usb-new"));
  EXPECT_THAT(testbed().take_call_log(), ElementsAre(kSetupCall));
}

TEST_F(UsbWatcherTest, AFullDiskIsReported) {
  ASSERT_THAT(plug_in(), ElementsAre("ready usb-new at /media/usb-new"));
  testbed().change_storage("usb-new", "{'DiskFull': <true>}");
  EXPECT_THAT(wait_for_reports(2), ElementsAre("ready usb-new at /media/usb-new", "full usb-new"));
}

TEST_F(UsbWatcherTest, ARemovedDiskIsReported) {
  ASSERT_THAT(plug_in(), ElementsAre("ready usb-new at /media/usb-new"));
  testbed().remove_storage("usb-new");
  EXPECT_THAT(wait_for_reports(2), ElementsAre("ready usb-new at /media/usb-new", "removed usb-new"));
}

TEST_F(UsbWatcherTest, AFailingSetupIsReportedAndTriedAgainNextTime) {
  testbed().fail_next("SetupStorage", "com.vemo.Storage.Error.Busy", "try later");
  EXPECT_THAT(plug_in(), ElementsAre("cannot set up usb-new: GDBus.Error:com.vemo.Storage.Error.Busy: try later"));
  // Unplugged and plugged in again, it is set up.
  testbed().change_storage("usb-new", "{'DiskAvailable': <false>}");
  testbed().change_storage("usb-new", "{'DiskAvailable': <true>}");
  EXPECT_THAT(wait_for_reports(2), Contains("ready usb-new at /media/usb-new"));
  EXPECT_THAT(testbed().take_call_log(), ElementsAre(kSetupCall, kSetupCall));
}

TEST_F(UsbWatcherTest, NothingIsReportedWithoutADisk) {
  EXPECT_THAT(testbed().take_call_log(), IsEmpty());
  EXPECT_THAT(reports_, IsEmpty());
}

}  // namespace
