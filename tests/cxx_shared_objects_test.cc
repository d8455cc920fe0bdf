// SPDX-License-Identifier: LGPL-2.1-or-later
// The C++ interface used from several shared objects, each built with its
// inline functions hidden and so with its own copy of the header's code:
// the last stop, through any of them, ends what every one left pending, and
// a shared object that is unloaded leaves nothing behind that can run.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <storage_manager.hpp>
#include <string>

#include "bus_test.hh"
#include "cxx_plugin.h"
#include "test_env.hh"

namespace {

// The C functions of one plugin, found by dlsym in the handle it came with.
struct Plugin {
  void *handle = nullptr;
  cxx_plugin_start_t start = nullptr;
  cxx_plugin_stop_t stop = nullptr;
  cxx_plugin_request_t request = nullptr;
  cxx_plugin_leave_removed_old_t leave_removed_old = nullptr;
};

template <typename T>
T symbol(void *handle, const char *name) {
  return reinterpret_cast<T>(dlsym(handle, name));
}

Plugin open_plugin(const char *path) {
  Plugin plugin;
  plugin.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (plugin.handle == nullptr) {
    ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
    return plugin;
  }
  plugin.start = symbol<cxx_plugin_start_t>(plugin.handle, "cxx_plugin_start");
  plugin.stop = symbol<cxx_plugin_stop_t>(plugin.handle, "cxx_plugin_stop");
  plugin.request = symbol<cxx_plugin_request_t>(plugin.handle, "cxx_plugin_request");
  plugin.leave_removed_old = symbol<cxx_plugin_leave_removed_old_t>(plugin.handle, "cxx_plugin_leave_removed_old");
  EXPECT_TRUE(plugin.start && plugin.stop && plugin.request && plugin.leave_removed_old) << path;
  return plugin;
}

class CxxSharedObjectsTest : public test::BusTest {
 protected:
  void SetUp() override {
    test::BusTest::SetUp();
    if (HasFatalFailure()) return;
    // No reply comes while a test holds its requests pending.
    test::sim_ok("HoldReplies", g_variant_new("(sb)", "GetStorageInfo", TRUE));
    a_ = open_plugin(CXX_PLUGIN_A);
    b_ = open_plugin(CXX_PLUGIN_B);
    ASSERT_FALSE(HasFailure());
  }

  void TearDown() override {
    test::sim_ok("HoldReplies", g_variant_new("(sb)", "GetStorageInfo", FALSE));
    for (Plugin *plugin : {&a_, &b_}) {
      if (plugin->handle != nullptr) dlclose(plugin->handle);
    }
  }

  Plugin a_, b_;
};

// Each plugin starts the library and leaves a request pending; the two
// stops come through either plugin, in either order.
TEST_F(CxxSharedObjectsTest, TheLastStopThroughEitherEndsThePendingCallsOfBoth) {
  for (const bool last_through_a : {true, false}) {
    SCOPED_TRACE(last_through_a ? "last stop through A" : "last stop through B");
    cxx_plugin_probe probe_a, probe_b;
    void *library_a = a_.start();
    void *library_b = b_.start();
    ASSERT_NE(library_a, nullptr);
    ASSERT_NE(library_b, nullptr);
    ASSERT_TRUE(a_.request("usb-1", &probe_a));
    ASSERT_TRUE(b_.request("usb-1", &probe_b));

    Plugin &first = last_through_a ? b_ : a_;
    Plugin &last = last_through_a ? a_ : b_;
    first.stop(last_through_a ? library_b : library_a);
    EXPECT_EQ(probe_a.destroyed, 0) << "a stop that was not the last ended a call";
    EXPECT_EQ(probe_b.destroyed, 0) << "a stop that was not the last ended a call";
    last.stop(last_through_a ? library_a : library_b);

    EXPECT_FALSE(dbus_inited);
    for (const cxx_plugin_probe *probe : {&probe_a, &probe_b}) {
      EXPECT_EQ(probe->destroyed, 1);
      EXPECT_EQ(probe->calls, 0);
    }
  }
}

// A status subscription of the test's own, whose marker events tell that
// the event bus has dispatched what was published before them.
class MarkerWatch {
 public:
  MarkerWatch()
      : subscription_(storage::subscribe_removed_old(storage::RemoveOld::remove_oldest,
                                                     [this](const storage::RemovedOldEvent &) {
                                                       ++seen_;
                                                       notifier_.notify();
                                                     })) {}

  // Publishes a marker and waits until it has come.
  bool settle() {
    const int before = seen_;
    test::sim_ok("PublishRemoveOld", g_variant_new_parsed("('DiskRemoveOldest', @a{sv} {})"));
    return notifier_.wait_until([&] { return seen_ > before; });
  }

 private:
  std::atomic<int> seen_{0};
  test::Notifier notifier_;
  storage::Subscription subscription_;
};

// A plugin leaves a request pending and a removed-old subscription in
// place, and is unloaded while the library runs: its callables go with it,
// uncalled, and the reply and the events that come later find nothing.
TEST_F(CxxSharedObjectsTest, AnUnloadedSharedObjectLeavesNothingThatCanRun) {
  if (!test::have_taloqd()) GTEST_SKIP() << "needs taloqd";
  storage::Library library;  // the test's own start, which outlives the plugin
  MarkerWatch markers;
  cxx_plugin_probe request_probe, removed_old_probe;
  ASSERT_TRUE(b_.request("usb-1", &request_probe));
  ASSERT_TRUE(b_.leave_removed_old(&removed_old_probe));
  test::sim_ok("PublishRemoveOld", g_variant_new_parsed("('DiskRemoveOld', @a{sv} {})"));
  ASSERT_TRUE(markers.settle());
  ASSERT_EQ(removed_old_probe.calls, 1);  // it did subscribe

  ASSERT_EQ(dlclose(b_.handle), 0) << dlerror();
  b_.handle = nullptr;
  ASSERT_EQ(dlopen(CXX_PLUGIN_B, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the plugin stayed loaded";
  EXPECT_EQ(request_probe.destroyed, 1);
  EXPECT_EQ(removed_old_probe.destroyed, 1);

  // Its reply, and a removed-old event: neither may reach its code.
  test::sim_ok("HoldReplies", g_variant_new("(sb)", "GetStorageInfo", FALSE));
  test::sim_ok("PublishRemoveOld", g_variant_new_parsed("('DiskRemoveOld', @a{sv} {})"));
  ASSERT_TRUE(markers.settle());
  storage::get("usb-1");  // after the held reply on the same connection
  EXPECT_EQ(request_probe.calls, 0);
  EXPECT_EQ(removed_old_probe.calls, 1);
}

}  // namespace
