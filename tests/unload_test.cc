// SPDX-License-Identifier: LGPL-2.1-or-later
// A plugin-like program: it loads the shipped shared library with dlopen,
// leaves calls in every state (on the wire, waiting for a slot, cancelled,
// and with a cancellable still to be cancelled), makes the last stop and
// dlcloses the library. Then the replies come, the waiting calls' slots
// free, the cancellable is cancelled and the program's context runs: the
// process lives on. It never links the library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "bus_test.hh"
#include "glib_ptr.hh"
#include "lib_storage_manager.h"
#include "test_env.hh"

namespace {

// More than the library keeps on the wire at once, so that some wait.
constexpr int kQueries = 100;

// The entry points the program finds by name, as a plugin host does.
struct Library {
  void *handle = nullptr;
  decltype(&init_lib_storage_manager) init = nullptr;
  decltype(&uninit_lib_storage_manager) uninit = nullptr;
  decltype(&storage_get_async) get_async = nullptr;
  decltype(&storage_setup_async) setup_async = nullptr;
  decltype(&storage_notify_read_write_error) notify_failure = nullptr;
  decltype(&storage_get) get = nullptr;
  decltype(&storage_info_dispose) dispose = nullptr;

  template <typename F>
  void find(F *function, const char *name) {
    *function = reinterpret_cast<F>(dlsym(handle, name));
    ASSERT_NE(*function, nullptr) << name << ": " << dlerror();
  }

  void open() {
    handle = dlopen(SM_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    find(&init, "init_lib_storage_manager");
    find(&uninit, "uninit_lib_storage_manager");
    find(&get_async, "storage_get_async");
    find(&setup_async, "storage_setup_async");
    find(&notify_failure, "storage_notify_read_write_error");
    find(&get, "storage_get");
    find(&dispose, "storage_info_dispose");
  }

  void close() {
    ASSERT_EQ(dlclose(handle), 0) << dlerror();
    *this = Library();
  }
};

int callbacks_run = 0;

void on_record(gboolean, storage_info_t *, gpointer, GError *) noexcept { ++callbacks_run; }
void on_setup(gboolean, const gchar *, gpointer, GError *error) noexcept {
  ++callbacks_run;
  if (error != nullptr) g_error_free(error);
}

void hold_replies(const char *method, bool hold) {
  test::sim_ok("HoldReplies", g_variant_new("(sb)", method, hold));
}

size_t calls_received(const char *method) {
  static size_t seen = 0;
  for (const test::SimCall &call : test::sim_take_call_log()) seen += call.method == method;
  return seen;
}

class UnloadTest : public test::BusTest {};

TEST_F(UnloadTest, RepliesAndCancellationsAfterTheLastStopAndDlcloseHarmNothing) {
  // The application's own hold on the shared connection, which outlives
  // the library; it has told GIO not to end the process with it.
  glib::GPtr<GDBusConnection> shared = glib::take(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  ASSERT_TRUE(shared);
  g_dbus_connection_set_exit_on_close(shared.get(), FALSE);
  for (const char *method : {"GetStorageInfo", "SetupStorage", "ReadWriteFailure"}) {
    hold_replies(method, true);
  }
  glib::GPtr<GCancellable> cancelled_before = glib::take(g_cancellable_new());
  glib::GPtr<GCancellable> cancelled_after = glib::take(g_cancellable_new());

  Library library;
  ASSERT_NO_FATAL_FAILURE(library.open());
  ASSERT_TRUE(library.init());
  for (int i = 0; i < kQueries; ++i) ASSERT_TRUE(library.get_async("usb-1", on_record, nullptr));
  ASSERT_TRUE(library.setup_async("usb-1", "app", "user", on_setup, cancelled_before.get(), nullptr));
  ASSERT_TRUE(library.setup_async("usb-1", "app", "user", on_setup, cancelled_after.get(), nullptr));
  ASSERT_TRUE(library.notify_failure("usb-1"));
  g_cancellable_cancel(cancelled_before.get());
  // The calls that found a slot have reached the service; the rest wait.
  ASSERT_TRUE(test::poll_until([] { return calls_received("GetStorageInfo") > 0; }, 10000));
  ASSERT_TRUE(library.uninit());
  ASSERT_NO_FATAL_FAILURE(library.close());

  g_cancellable_cancel(cancelled_after.get());
  for (const char *method : {"GetStorageInfo", "SetupStorage", "ReadWriteFailure"}) {
    hold_replies(method, false);
  }
  // Every query reaches the service, the waiting ones sent as the replies
  // of the first ones free their slots.
  ASSERT_TRUE(test::poll_until(
      [] { return calls_received("GetStorageInfo") == static_cast<size_t>(kQueries); }, 20000));
  // The service answers in order: once it answered a call of the
  // program's own, on the same connection, every earlier reply has come.
  glib::GPtr<GVariant> reply = glib::take(g_dbus_connection_call_sync(
      shared.get(), "com.vemo.Storage", "/com/vemo/Storage", "com.vemo.Storage", "GetAllStoragesInfo",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr));
  ASSERT_TRUE(reply);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(callbacks_run, 0);

  // Loaded again, the library starts and answers as before.
  ASSERT_NO_FATAL_FAILURE(library.open());
  ASSERT_TRUE(library.init());
  glib::Error error;
  storage_info_t *record = library.get("usb-1", error);
  EXPECT_NE(record, nullptr) << error->message;
  library.dispose(record);
  ASSERT_TRUE(library.uninit());
  ASSERT_NO_FATAL_FAILURE(library.close());
}

}  // namespace
