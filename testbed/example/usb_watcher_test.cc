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

  // All the reports so far, with nothing left on its way: events come in
  // order, so once a disk plugged in after them is ready, the watcher has
  // heard the rest. That disk's report is left out.
  std::vector<std::string> all_reports() {
    testbed().add_storage("{'DiskID': <'usb-last'>, 'DiskType': <1>, 'DiskAvailable': <true>}");
    const size_t before = reports_.size();
    wait_for_reports(before + 1);
    std::vector<std::string> reports = reports_;
    if (!reports.empty() && reports.back() == "ready usb-last at ") reports.pop_back();
    return reports;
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
  EXPECT_THAT(all_reports(), ElementsAre("ready usb-new at /media/usb-new", "full usb-new"));
}

TEST_F(UsbWatcherTest, ARemovedDiskIsReported) {
  ASSERT_THAT(plug_in(), ElementsAre("ready usb-new at /media/usb-new"));
  testbed().remove_storage("usb-new");
  EXPECT_THAT(all_reports(), ElementsAre("ready usb-new at /media/usb-new", "removed usb-new"));
}

TEST_F(UsbWatcherTest, AFailingSetupIsReportedAndTriedAgainNextTime) {
  testbed().fail_next("SetupStorage", "com.vemo.Storage.Error.Busy", "try later");
  EXPECT_THAT(plug_in(), ElementsAre("cannot set up usb-new: GDBus.Error:com.vemo.Storage.Error.Busy: try later"));
  // Unplugged and plugged in again, it is set up.
  testbed().change_storage("usb-new", "{'DiskAvailable': <false>}");
  testbed().change_storage("usb-new", "{'DiskAvailable': <true>}");
  EXPECT_THAT(all_reports(), ElementsAre("cannot set up usb-new: GDBus.Error:com.vemo.Storage.Error.Busy: try later",
                                         "ready usb-new at /media/usb-new"));
  EXPECT_THAT(testbed().take_call_log(), testing::Contains(kSetupCall).Times(2));
}

// The same life of a disk as a scenario that the simulator plays by itself,
// reacting to the watcher's setup call.
TEST_F(UsbWatcherTest, ADisksLifeAsAScenario) {
  testbed().play_scenario_text("usb-life",
                               "0 add usb-new DiskMountPoint=/media/usb-new DiskType=1 DiskAvailable=yes\n"
                               "+0 wait-for SetupStorage usb-new timeout=5000\n"
                               "+10 change usb-new DiskFull=yes\n"
                               "+10 remove usb-new\n");
  // The watcher works in this thread's main context, which a testbed call
  // does not iterate: first its reactions, then the scenario's end.
  wait_for_reports(3);
  testbed().wait_scenario(kTimeoutMs);
  EXPECT_THAT(all_reports(), ElementsAre("ready usb-new at /media/usb-new", "full usb-new", "removed usb-new"));
}

TEST_F(UsbWatcherTest, NothingIsReportedWithoutADisk) {
  EXPECT_THAT(testbed().take_call_log(), IsEmpty());
  EXPECT_THAT(reports_, IsEmpty());
}

}  // namespace
