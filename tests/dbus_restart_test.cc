// SPDX-License-Identifier: LGPL-2.1-or-later
// Requests follow the storage service when it goes away and comes back,
// although the thread that started the library never runs its main context
// (the proxy's view of the name's owner is never brought up to date).
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include "library_test.hh"
#include "glib_ptr.hh"
#include "lib_storage_manager.h"
#include "record_ptr.hh"
#include "test_env.hh"

namespace {

using glib::GPtr;
using glib::take;

// The outcome of one request: empty when it succeeded, else why not.
using Request = std::function<std::string()>;

std::string failure(GError *error) {
  GPtr<GError> owned = take(error);
  return owned ? owned->message : "failed without an error";
}

std::string blocking_get() {
  GError *error = nullptr;
  test::Record info(storage_get("usb-1", &error));
  return info ? "" : failure(error);
}

std::string blocking_get_all() {
  GError *error = nullptr;
  test::Array all(storage_get_all(&error));
  return all ? "" : failure(error);
}

std::string blocking_release() {
  GError *error = nullptr;
  return storage_release("usb-1", "app", "user", &error) ? "" : failure(error);
}

// storage_get_async from a thread of its own that iterates a context of
// its own; the test's thread still iterates nothing.
std::string get_from_another_thread() {
  struct Outcome {
    bool done = false;
    std::string text;
  } outcome;
  std::thread requester([&] {
    GPtr<GMainContext> context = take(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    const gboolean issued = storage_get_async(
        "usb-1",
        [](gboolean success, storage_info_t *, gpointer data, GError *error) {
          auto *o = static_cast<Outcome *>(data);
          o->text = success ? "" : error ? error->message : "failed without an error";
          o->done = true;
        },
        &outcome);
    if (!issued) {
      outcome.text = "not issued";
    } else if (!test::wait_until([&] { return outcome.done; }, 10000, context.get())) {
      outcome.text = "no callback";
    }
    g_main_context_pop_thread_default(context.get());
  });
  requester.join();
  return outcome.text;
}

class RestartTest : public test::LibraryTest {};

TEST_F(RestartTest, RequestsReachTheNewOwnerWithoutAMainLoop) {
  const std::pair<const char *, Request> requests[] = {
      {"blocking get", blocking_get},
      {"blocking get all", blocking_get_all},
      {"blocking release", blocking_release},
      {"non-blocking get from another thread", get_from_another_thread},
  };
  const std::pair<const char *, int> restarts[] = {{"SIGTERM", SIGTERM}, {"SIGKILL", SIGKILL}};
  for (const auto &[request_name, request] : requests) {
    for (const auto &[signal_name, signal] : restarts) {
      SCOPED_TRACE(std::string(request_name) + ", service stopped with " + signal_name);
      ASSERT_EQ(request(), "");
      test::stop_simulator(signal);
      test::start_simulator();
      EXPECT_EQ(request(), "");
      // Not only the first call after the restart.
      EXPECT_EQ(request(), "");
    }
  }
}

TEST_F(RestartTest, RequestsReachAServiceThatAppearsAfterTheStart) {
  ASSERT_TRUE(uninit_lib_storage_manager());
  test::stop_simulator();
  ASSERT_TRUE(init_lib_storage_manager());
  test::start_simulator();
  EXPECT_EQ(blocking_get(), "");
  EXPECT_EQ(get_from_another_thread(), "");
}

}  // namespace
