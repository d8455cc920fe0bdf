// SPDX-License-Identifier: LGPL-2.1-or-later
// libstorage-manager-testbed, through its C++ layer and its C calls: what it
// starts and stops, how it names a failure, and that its calls reach the
// simulator. Checked over plain D-Bus on the testbed's bus; what an
// application sees of it is the example suite's part.
#include <storage_manager_testbed.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gerror_matcher.hh"
#include "glib_ptr.hh"
#include "lib_storage_manager.h"

namespace {

using glib::GPtr;
using storage::testbed::Program;
using storage::testbed::Testbed;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kUsb[] = "{'DiskID': <'usb-new'>, 'FriendlyName': <'USB disk'>, 'DiskType': <1>, 'DiskAvailable': <true>}";

// A connection of its own to the testbed's bus, as another peer would have.
GPtr<GDBusConnection> connect(const Testbed &testbed) {
  glib::Error error;
  GPtr<GDBusConnection> c(g_dbus_connection_new_for_address_sync(
      testbed.bus_address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error));
  EXPECT_TRUE(c) << test::describe_error(error);
  return c;
}

bool has_owner(GDBusConnection *c, const char *name) {
  GPtr<GVariant> reply(g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                   G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                   nullptr));
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

// GetStorageInfo of the storage service: the friendly name, or the error.
std::string friendly_name(GDBusConnection *c, const char *disk_id) {
  glib::Error error;
  GPtr<GVariant> reply(g_dbus_connection_call_sync(c, "com.vemo.Storage", "/com/vemo/Storage", "com.vemo.Storage",
                                                   "GetStorageInfo", g_variant_new("(s)", disk_id), nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error));
  if (!reply) return std::string("error: ") + error->message;
  const char *name = nullptr;
  g_variant_get_child(reply.get(), 1, "&s", &name);
  return name;
}

std::string socket_path(const Testbed &testbed) { return testbed.bus_address().substr(strlen("unix:path=")); }

// Every testbed of the process listens at one address, set once: a fresh
// testbed per test needs no setenv() while threads run.
TEST(Testbed, PointsTheSystemBusAtOneAddressForEveryTestbed) {
  std::string address;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::string socket;
    {
      Testbed testbed;
      if (round == 0) address = testbed.bus_address();
      EXPECT_EQ(testbed.bus_address(), address);
      socket = socket_path(testbed);
      EXPECT_STREQ(g_getenv("DBUS_SYSTEM_BUS_ADDRESS"), address.c_str());
      GPtr<GDBusConnection> peer = connect(testbed);
      EXPECT_TRUE(has_owner(peer.get(), "com.vemo.Storage"));
      EXPECT_TRUE(has_owner(peer.get(), "com.vemo.Taloq"));
      g_dbus_connection_close_sync(peer.get(), nullptr, nullptr);
    }
    EXPECT_STREQ(g_getenv("DBUS_SYSTEM_BUS_ADDRESS"), address.c_str());
    EXPECT_FALSE(g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) << socket << " is left behind";
  }
}

// The library under test, started and stopped in each, finds each testbed:
// one per test works.
TEST(Testbed, AFreshTestbedPerTestServesTheLibrary) {
  for (const char *disk : {"usb-first", "usb-second"}) {
    SCOPED_TRACE(disk);
    Testbed testbed;
    testbed.add_storage(std::string("{'DiskID': <'") + disk + "'>, 'DiskType': <1>, 'DiskAvailable': <true>}");
    ASSERT_TRUE(init_lib_storage_manager());
    GError *error = nullptr;
    storage_info_t *info = storage_get(disk, &error);
    EXPECT_NE(info, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
    storage_info_dispose(info);
    EXPECT_TRUE(uninit_lib_storage_manager());
  }
}

// Every string the testbed sends must be UTF-8: anything else is its own
// clear refusal, never a GLib critical (fatal in GLib tests, and here).
TEST(Testbed, RefusesStringArgumentsThatAreNotUtf8) {
  Testbed testbed;
  storage_testbed_t *tb = testbed.get();
  const char bad[] = "bad\xff";
  struct Case {
    const char *what;
    std::function<gboolean(GError **)> call;
  };
  const Case cases[] = {
      {"the storages", [&](GError **e) { return storage_testbed_load_storages(tb, bad, e); }},
      {"the disk id", [&](GError **e) { return storage_testbed_change_storage(tb, bad, g_variant_new_parsed("@a{sv} {}"), e); }},
      {"the disk id", [&](GError **e) { return storage_testbed_remove_storage(tb, bad, e); }},
      {"the event name", [&](GError **e) { return storage_testbed_publish_remove_old(tb, bad, nullptr, e); }},
      {"the method", [&](GError **e) { return storage_testbed_fail_next(tb, bad, "a.B", "m", e); }},
      {"the error name", [&](GError **e) { return storage_testbed_fail_next(tb, "GetStorageInfo", bad, "m", e); }},
      {"the message", [&](GError **e) { return storage_testbed_fail_next(tb, "GetStorageInfo", "a.B", bad, e); }},
      {"the method", [&](GError **e) { return storage_testbed_delay_next(tb, bad, 1, e); }},
      {"the method", [&](GError **e) { return storage_testbed_wrong_shape_next(tb, bad, e); }},
      {"the method", [&](GError **e) { return storage_testbed_empty_reply_next(tb, bad, e); }},
      {"the method", [&](GError **e) { return storage_testbed_hold_replies(tb, bad, TRUE, e); }},
      {"the scenario's name", [&](GError **e) { return storage_testbed_play_scenario_text(tb, bad, "0 add x\n", e); }},
      {"the scenario", [&](GError **e) { return storage_testbed_play_scenario_text(tb, "s", bad, e); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    GError *error = nullptr;
    EXPECT_FALSE(c.call(&error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, STORAGE_TESTBED_ERROR, STORAGE_TESTBED_ERROR_INVALID)) << error->message;
    EXPECT_EQ(error->message, std::string(c.what) + " is not valid UTF-8");
    g_error_free(error);
  }
  // A file name need not be UTF-8: it is read, and named by its display name.
  GError *error = nullptr;
  EXPECT_FALSE(storage_testbed_play_scenario(tb, "/nonexistent/bad\xff.scenario", &error));
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, STORAGE_TESTBED_ERROR, STORAGE_TESTBED_ERROR_FILE)) << error->message;
  EXPECT_TRUE(g_utf8_validate(error->message, -1, nullptr));
  g_error_free(error);
  EXPECT_THAT(testbed.take_call_log(), ElementsAre());  // nothing reached the service
}

TEST(Testbed, ResetsToTheLastFixtureOrToNoStorages) {
  Testbed testbed;
  GPtr<GDBusConnection> peer = connect(testbed);
  testbed.load_storages("[usb-1]\nFriendlyName=One\nDiskType=1\n");
  testbed.add_storage(kUsb);
  testbed.reset();
  EXPECT_EQ(friendly_name(peer.get(), "usb-1"), "One");
  EXPECT_THAT(friendly_name(peer.get(), "usb-new"), HasSubstr("NotFound"));
  testbed.reset_empty();
  EXPECT_THAT(friendly_name(peer.get(), "usb-1"), HasSubstr("NotFound"));
  testbed.add_storage(kUsb);
  testbed.reset();
  EXPECT_THAT(friendly_name(peer.get(), "usb-new"), HasSubstr("NotFound"));
  g_dbus_connection_close_sync(peer.get(), nullptr, nullptr);
}

TEST(Testbed, OneAtATime) {
  Testbed first;
  GError *error = nullptr;
  EXPECT_EQ(storage_testbed_new(nullptr, &error), nullptr);
  ASSERT_THAT(error, test::GErrorIs(STORAGE_TESTBED_ERROR, STORAGE_TESTBED_ERROR_INVALID));
  g_error_free(error);
}

// The process's own system bus connection, left open by the code under
// test, must not end the process with SIGTERM when the testbed stops the bus.
TEST(Testbed, AnOpenSystemBusConnectionSurvivesTheEnd) {
  GPtr<GDBusConnection> singleton;
  {
    Testbed testbed;
    glib::Error error;
    singleton.reset(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error));
    ASSERT_TRUE(singleton) << test::describe_error(error);
  }
  // The close is seen in GDBus's own thread; the process is still here.
  EXPECT_FALSE(g_dbus_connection_get_exit_on_close(singleton.get()));
}

TEST(Testbed, StoragesAndFaultsReachTheService) {
  Testbed testbed;
  GPtr<GDBusConnection> peer = connect(testbed);
  testbed.add_storage(kUsb);
  EXPECT_EQ(friendly_name(peer.get(), "usb-new"), "USB disk");
  testbed.change_storage("usb-new", "{'FriendlyName': <'Renamed'>}");
  EXPECT_EQ(friendly_name(peer.get(), "usb-new"), "Renamed");

  testbed.fail_next("GetStorageInfo", "com.vemo.Storage.Error.Busy", "try later");
  EXPECT_EQ(friendly_name(peer.get(), "usb-new"), "error: GDBus.Error:com.vemo.Storage.Error.Busy: try later");
  testbed.remove_storage("usb-new");
  EXPECT_THAT(friendly_name(peer.get(), "usb-new"), HasSubstr("NotFound"));

  unsigned dropped = 1;
  EXPECT_THAT(testbed.take_call_log(&dropped),
              ElementsAre("GetStorageInfo ('usb-new',)", "GetStorageInfo ('usb-new',)",
                          "GetStorageInfo ('usb-new',)", "GetStorageInfo ('usb-new',)"));
  EXPECT_EQ(dropped, 0u);
  EXPECT_THAT(testbed.take_call_log(), ElementsAre());
  g_dbus_connection_close_sync(peer.get(), nullptr, nullptr);
}

TEST(Testbed, TheSimulatorsRefusalIsTheError) {
  Testbed testbed;
  try {
    testbed.change_storage("no-such-disk", "{'DiskFull': <true>}");
    FAIL() << "no error";
  } catch (const storage::testbed::Error &e) {
    EXPECT_THAT(e.what(), AllOf(StartsWith("GDBus.Error:com.vemo.StorageSim.Error.NotFound:"), HasSubstr("no-such-disk")));
  }
  EXPECT_THROW(testbed.add_storage("{'DiskID': 'not a variant'"), storage::testbed::Error);
  // The C call consumes a floating argument on every path, a refused one too.
  GError *error = nullptr;
  EXPECT_FALSE(storage_testbed_add_storage(testbed.get(), g_variant_new_string("a string"), &error));
  ASSERT_THAT(error, test::GErrorIs(STORAGE_TESTBED_ERROR, STORAGE_TESTBED_ERROR_INVALID, HasSubstr("\"a{sv}\"")));
  g_error_free(error);
}

TEST(Testbed, LoadsFixturesAndRefusesABadOne) {
  Testbed testbed;
  GPtr<GDBusConnection> peer = connect(testbed);
  testbed.load_storages("[nas-1]\nFriendlyName=Office NAS\nDiskType=3\n");
  EXPECT_EQ(friendly_name(peer.get(), "nas-1"), "Office NAS");

  GPtr<char> dir(g_dir_make_tmp("testbed-test-XXXXXX", nullptr));
  const std::string bad = std::string(dir.get()) + "/bad.storages";
  ASSERT_TRUE(g_file_set_contents(bad.c_str(), "[usb-1]\nNoSuchKey=1\n", -1, nullptr));
  try {
    testbed.load_fixture(bad);
    FAIL() << "no error";
  } catch (const storage::testbed::Error &e) {
    EXPECT_THAT(e.what(), AllOf(StartsWith("cannot load " + bad + ": "), HasSubstr("NoSuchKey")));
  }
  // Refused: the storages are those loaded before, and stay so on a restart.
  EXPECT_EQ(friendly_name(peer.get(), "nas-1"), "Office NAS");
  testbed.restart(Program::simulator);
  EXPECT_EQ(friendly_name(peer.get(), "nas-1"), "Office NAS");
  g_remove(bad.c_str());
  g_rmdir(dir.get());
  g_dbus_connection_close_sync(peer.get(), nullptr, nullptr);
}

// An argument the bus cannot carry as it is, and what the call makes of it.
struct OddArgument {
  const char *name;
  gboolean (*call)(storage_testbed_t *testbed, const std::string &dir, GError **error);
  GQuark domain;  // 0: the call succeeds
  int code;
  const char *says;
};

const std::string kOverAMessage(32 * 1024 * 1024, 'x');

const OddArgument kOddArguments[] = {
    {"ArgumentsOverAMessage",
     [](storage_testbed_t *t, const std::string &, GError **e) {
       return storage_testbed_fail_next(t, "GetStorageInfo", "com.vemo.Storage.Error.Busy", kOverAMessage.c_str(), e);
     },
     STORAGE_TESTBED_ERROR, STORAGE_TESTBED_ERROR_INVALID, "a message of the bus carries"},
    // The fixture goes in a file; the simulator's refusal quotes the start
    // of the line only.
    {"FixtureLineOverAMessage",
     [](storage_testbed_t *t, const std::string &, GError **e) { return storage_testbed_load_storages(t, kOverAMessage.c_str(), e); },
     G_IO_ERROR, G_IO_ERROR_DBUS_ERROR, "...' is neither [DISK] nor KEY=VALUE"},
    // A file name need not be UTF-8; the simulator is told it as shown.
    {"ScenarioPathNotUtf8",
     [](storage_testbed_t *t, const std::string &dir, GError **e) {
       const std::string path = dir + "/\xe9t\xe9.scenario";
       g_file_set_contents(path.c_str(), "0 remove-old\n", -1, nullptr);
       const gboolean played = storage_testbed_play_scenario(t, path.c_str(), e) && storage_testbed_wait_scenario(t, 5000, e);
       g_remove(path.c_str());
       return played;
     },
     0, 0, ""},
};

TEST(Testbed, RefusesWhatTheBusCannotCarryAndKeepsWorking) {
  Testbed testbed;
  GPtr<GDBusConnection> peer = connect(testbed);
  GPtr<char> dir(g_dir_make_tmp("testbed-test-XXXXXX", nullptr));
  for (const OddArgument &c : kOddArguments) {
    SCOPED_TRACE(c.name);
    GError *error = nullptr;
    const gboolean ok = c.call(testbed.get(), dir.get(), &error);
    if (c.domain == 0) {
      EXPECT_TRUE(ok) << error->message;
    } else {
      EXPECT_FALSE(ok);
      ASSERT_NE(error, nullptr);
      EXPECT_TRUE(g_error_matches(error, c.domain, c.code)) << error->message;
      EXPECT_THAT(error->message, HasSubstr(c.says));
      EXPECT_LT(strlen(error->message), 1024u);
    }
    g_clear_error(&error);
    testbed.load_storages("[nas-1]\nFriendlyName=Office NAS\n");
    EXPECT_EQ(friendly_name(peer.get(), "nas-1"), "Office NAS");
  }
  g_rmdir(dir.get());
  g_dbus_connection_close_sync(peer.get(), nullptr, nullptr);
}

TEST(Testbed, StopsAndRestartsTheStandIns) {
  Testbed testbed;
  GPtr<GDBusConnection> peer = connect(testbed);
  for (Program program : {Program::simulator, Program::taloqd}) {
    const char *name = program == Program::simulator ? "com.vemo.Storage" : "com.vemo.Taloq";
    testbed.stop(program);
    EXPECT_FALSE(has_owner(peer.get(), name));
    testbed.restart(program);
    EXPECT_TRUE(has_owner(peer.get(), name));
  }
  testbed.stop(Program::simulator);
  try {
    testbed.reset();
    FAIL() << "no error";
  } catch (const storage::testbed::Error &e) {
    EXPECT_EQ(e.code(), STORAGE_TESTBED_ERROR_INVALID);
    EXPECT_THAT(e.what(), HasSubstr("storage-sim is stopped"));
  }
  EXPECT_THROW(testbed.stop(Program::bus), storage::testbed::Error);
  g_dbus_connection_close_sync(peer.get(), nullptr, nullptr);
}

TEST(Testbed, PlaysScenariosAndSaysHowTheyEnded) {
  Testbed testbed;
  GPtr<GDBusConnection> peer = connect(testbed);
  EXPECT_THROW(testbed.wait_scenario(0), storage::testbed::Error);  // none played yet
  testbed.play_scenario_text("usb", "0 add usb-new FriendlyName='USB disk' DiskType=1\n"
                                    "+5 change usb-new FriendlyName=Renamed\n");
  testbed.wait_scenario(5000);
  EXPECT_EQ(friendly_name(peer.get(), "usb-new"), "Renamed");

  // Refused before anything plays, naming the line.
  try {
    testbed.play_scenario_text("bad", "0 add usb-2\n5 explode\n");
    FAIL() << "no error";
  } catch (const storage::testbed::Error &e) {
    EXPECT_THAT(e.what(), HasSubstr("bad:2:"));
  }
  EXPECT_THAT(friendly_name(peer.get(), "usb-2"), HasSubstr("NotFound"));

  // A step that cannot play ends the scenario there.
  testbed.play_scenario_text("failing", "0 change no-such-disk DiskFull=yes\n");
  try {
    testbed.wait_scenario(5000);
    FAIL() << "no error";
  } catch (const storage::testbed::Error &e) {
    EXPECT_EQ(e.code(), STORAGE_TESTBED_ERROR_SCENARIO);
    EXPECT_THAT(e.what(), AllOf(StartsWith("the scenario failed: "), HasSubstr("failing:1")));
  }

  // One that waits for a call that never comes is still playing at the deadline.
  testbed.play_scenario_text("waiting", "0 wait-for SetupStorage usb-new timeout=60000\n");
  try {
    testbed.wait_scenario(10);
    FAIL() << "no error";
  } catch (const storage::testbed::Error &e) {
    EXPECT_EQ(e.code(), STORAGE_TESTBED_ERROR_TIMEOUT);
  }
  g_dbus_connection_close_sync(peer.get(), nullptr, nullptr);
}

// The simulator's control interface stays reachable while a scenario has
// the service restart, that is, give up its bus name for a while.
TEST(Testbed, ControlsTheSimulatorWhileItsServiceRestarts) {
  Testbed testbed;
  testbed.play_scenario_text("restart", "0 restart 60000\n");
  testbed.add_storage(kUsb);  // while the service is away
  EXPECT_THROW(testbed.wait_scenario(10), storage::testbed::Error);
  testbed.reset();
}

// A build tree of programs that fail at start, each in its own way.
class TestbedOnABrokenBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.reset(g_dir_make_tmp("testbed-broken-XXXXXX", nullptr));
    for (const char *sub : {"taloq", "sim", "testbed", "broker"}) g_mkdir(path(sub).c_str(), 0700);
    const char *real = g_getenv("STORAGE_TESTBED_BUILD_DIR");
    ASSERT_NE(real, nullptr);
    const std::string conf = std::string(real) + "/testbed/test-system-bus.conf";
    ASSERT_EQ(symlink(conf.c_str(), path("testbed/test-system-bus.conf").c_str()), 0);
    link_program("taloq/taloqd", std::string(real) + "/taloq/taloqd");
    link_program("sim/storage-sim", std::string(real) + "/sim/storage-sim");
    link_program("broker/broker-bus", std::string(real) + "/broker/broker-bus");
  }
  void TearDown() override {
    for (const char *f : {"taloq/taloqd", "sim/storage-sim", "testbed/test-system-bus.conf", "broker/broker-bus"})
      g_remove(path(f).c_str());
    for (const char *sub : {"taloq", "sim", "testbed", "broker"}) g_rmdir(path(sub).c_str());
    g_rmdir(dir_.get());
  }
  std::string path(const std::string &name) const { return std::string(dir_.get()) + "/" + name; }
  void link_program(const std::string &name, const std::string &target) {
    ASSERT_EQ(symlink(target.c_str(), path(name).c_str()), 0);
  }
  // A file of the tree replaced by a shell script (for a configuration
  // file: one that is not valid).
  void script(const std::string &name, const std::string &body) {
    g_remove(path(name).c_str());
    const std::string text = "#!/bin/sh\n" + body + "\n";
    ASSERT_TRUE(g_file_set_contents(path(name).c_str(), text.c_str(), -1, nullptr));
    g_chmod(path(name).c_str(), 0700);
  }
  // The error of a testbed on this tree, or "" if it started.
  std::string start_error() {
    GError *error = nullptr;
    storage_testbed_t *testbed = storage_testbed_new(dir_.get(), &error);
    storage_testbed_dispose(testbed);
    if (!error) return "";
    EXPECT_EQ(error->domain, STORAGE_TESTBED_ERROR);
    std::string message = error->message;
    g_error_free(error);
    return message;
  }

  GPtr<char> dir_;
};

// One program of the tree broken in one way, and what the error must say.
struct Breakage {
  const char *name;
  const char *file;    // in the build tree
  const char *script;  // its new content (a shell script), or null to remove it
  const char *starts;  // the error message starts so
  const char *holds;   // and holds this
  const char *bus = nullptr;  // the bus whose own message it is; null: either
};

// The testbed's bus, as STORAGE_TEST_BUS chooses it.
std::string testbed_bus() {
  const char *bus = g_getenv("STORAGE_TEST_BUS");
  return bus != nullptr && std::strcmp(bus, "broker") == 0 ? "dbus-broker" : "dbus-daemon";
}

class TestbedBreakage : public TestbedOnABrokenBuild, public ::testing::WithParamInterface<Breakage> {};

TEST_P(TestbedBreakage, TheErrorNamesTheProgramAndShowsItsLog) {
  const Breakage &b = GetParam();
  if (b.bus != nullptr && testbed_bus() != b.bus)
    GTEST_SKIP() << "checks " << b.bus << "'s own message; this run is on " << testbed_bus();
  if (b.script)
    script(b.file, b.script);
  else
    g_remove(path(b.file).c_str());
  EXPECT_THAT(start_error(), AllOf(StartsWith(b.starts), HasSubstr(b.holds)));
}

INSTANTIATE_TEST_SUITE_P(
    Breakages, TestbedBreakage,
    ::testing::Values(
        Breakage{"MissingSimulator", "sim/storage-sim", nullptr, "storage-sim: no program ", "/sim/storage-sim"},
        Breakage{"BadBusConfig", "testbed/test-system-bus.conf", "<busconfig>",
                 "dbus-daemon exited with status 1 at start; its log:\n  ", "test-system-bus.conf, line 1",
                 "dbus-daemon"},
        Breakage{"BadBusConfigOnBroker", "testbed/test-system-bus.conf", "<busconfig>",
                 "dbus-broker exited with status 1 at start; its log:\n  ", "test-system-bus.conf +1: not well-formed",
                 "dbus-broker"},
        Breakage{"BrokerFails", "taloq/taloqd", "echo 'taloqd: cannot do this' >&2; exit 3",
                 "taloqd exited with status 3 before it owned com.vemo.Taloq; its log:\n  taloqd: cannot do this", ""},
        Breakage{"BrokerCrashes", "taloq/taloqd", "kill -9 $$",
                 "taloqd was killed by signal 9 before it owned com.vemo.Taloq; its log is empty", ""},
        Breakage{"SimulatorFails", "sim/storage-sim", "echo \"storage-sim: given $*\"; exit 1",
                 "storage-sim exited with status 1 before it owned com.vemo.Storage; its log:",
                 "\n  storage-sim: given --fixture "}),
    [](const ::testing::TestParamInfo<Breakage> &info) { return std::string(info.param.name); });

}  // namespace
