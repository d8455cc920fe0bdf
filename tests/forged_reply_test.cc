// SPDX-License-Identifier: LGPL-2.1-or-later
// Who may answer the library's calls, on a bus whose policy lets replies
// that nobody asked for through (data/test-permissive-bus.conf): a peer
// that sprays forged errors and returns at the library's connection, for
// every serial the library has used, completes nothing and frees no slot:
// the calls made while the service still holds the others never meet the
// bus's limit, and the service's own replies complete every call once.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include "glib_ptr.hh"
#include "lib_storage_manager.h"
#include "library_test.hh"
#include "sm_window.hh"
#include "test_env.hh"

namespace {

using glib::GPtr;
using glib::take;

constexpr char kMarkerInterface[] = "com.vemo.Test.Forger";

// What the test's own filter on the library's connection sees from the
// forging peer: its forged replies (so the bus did let them through), and
// the marker it sends after them, which comes after every forged one. The
// filter runs in GIO's worker thread, and what it shares with the test
// goes under a mutex of its own, which ThreadSanitizer sees; the one
// instance is made before any thread.
struct Arrivals {
  std::mutex mutex;
  std::string forger;  // its unique name
  int forged = 0;
  bool marker = false;

  static GDBusMessage *see(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                           gpointer data) noexcept {
    auto *self = static_cast<Arrivals *>(data);
    std::lock_guard<std::mutex> lock(self->mutex);
    if (!incoming || g_strcmp0(g_dbus_message_get_sender(message), self->forger.c_str()) != 0) {
      return message;
    }
    if (g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL) {
      self->marker = g_strcmp0(g_dbus_message_get_interface(message), kMarkerInterface) == 0;
      g_main_context_wakeup(nullptr);
    } else {
      ++self->forged;
    }
    return message;
  }
  bool marked() {
    std::lock_guard<std::mutex> lock(mutex);
    return marker;
  }
  int forgeries() {
    std::lock_guard<std::mutex> lock(mutex);
    return forged;
  }
  void expect_from(const char *name) {
    std::lock_guard<std::mutex> lock(mutex);
    forger = name;
    forged = 0;
    marker = false;
  }
};

Arrivals arrivals;

// Every callback of one kind of request: how often it ran, and how.
struct Ledger {
  int runs = 0;
  int answered = 0;  // with the service's answer
  std::string last_error;

  void note(bool answer, GError *error) {
    ++runs;
    answered += answer;
    if (error != nullptr) last_error = error->message;
  }
  static void on_record(gboolean, storage_info_t *info, gpointer data, GError *error) noexcept {
    static_cast<Ledger *>(data)->note(info != nullptr, error);
  }
  static void on_setup(gboolean success, const gchar *result, gpointer data, GError *error) noexcept {
    static_cast<Ledger *>(data)->note(success && result != nullptr, error);
    if (error != nullptr) g_error_free(error);
  }
  static void on_release(gboolean success, gpointer data, GError *error) noexcept {
    static_cast<Ledger *>(data)->note(success, error);
    if (error != nullptr) g_error_free(error);
  }
};

GPtr<GDBusMessage> forged(GDBusMessageType type, const char *to, guint32 serial) {
  GPtr<GDBusMessage> message = take(g_dbus_message_new());
  g_dbus_message_set_message_type(message.get(), type);
  g_dbus_message_set_flags(message.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  g_dbus_message_set_destination(message.get(), to);
  g_dbus_message_set_reply_serial(message.get(), serial);
  if (type == G_DBUS_MESSAGE_TYPE_ERROR) {
    g_dbus_message_set_error_name(message.get(), "com.vemo.Storage.Error.Forged");
    g_dbus_message_set_body(message.get(), g_variant_new("(s)", "forged"));
  } else {
    g_dbus_message_set_body(message.get(),
                            g_variant_new("(ssssibbbbbbbbbbbb)", "forged", "", "", "", 0, FALSE, FALSE,
                                          FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE,
                                          FALSE));
  }
  return message;
}

void send(GDBusConnection *connection, GDBusMessage *message) {
  glib::Error error;
  ASSERT_TRUE(g_dbus_connection_send_message(connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                             nullptr, error))
      << error->message;
}

// The methods the service holds, each asked more often than its lane's
// share, so that calls of each are on the wire and calls wait behind them.
struct HeldMethod {
  const char *method;
  std::function<bool(Ledger *)> request;
};

const HeldMethod kHeld[] = {
    {"GetStorageInfo", [](Ledger *l) { return storage_get_async("usb-1", Ledger::on_record, l) == TRUE; }},
    {"GetStorageInfoShareId",
     [](Ledger *l) { return storage_get_from_share_async("share-1", Ledger::on_record, l) == TRUE; }},
    {"SetupStorage",
     [](Ledger *l) {
       return storage_setup_async("usb-1", "app", "user", Ledger::on_setup, nullptr, l) == TRUE;
     }},
};
constexpr int kPerHeldMethod = static_cast<int>(sm::kLaneShare) + 4;
// The calls made while the held ones are out: more than the bus would take
// if the forgeries had freed the held calls' slots.
constexpr int kCallsAfter = 200;

void hold_replies(const char *method, bool hold) {
  test::sim_ok("HoldReplies", g_variant_new("(sb)", method, hold));
}

// Sends a forged error and a forged return for every serial the library's
// connection has used, then a marker signal; returns once the library's
// connection has received them all.
void spray(GDBusConnection *forger) {
  arrivals.expect_from(g_dbus_connection_get_unique_name(forger));
  const char *library = g_dbus_connection_get_unique_name(dbus_connection);
  // The calls so far were all sent from this thread.
  const guint32 last_serial = g_dbus_connection_get_last_serial(dbus_connection);
  ASSERT_GT(last_serial, 0u);
  const guint filter = g_dbus_connection_add_filter(dbus_connection, Arrivals::see, &arrivals, nullptr);
  for (guint32 serial = 1; serial <= last_serial; ++serial) {
    ASSERT_NO_FATAL_FAILURE(send(forger, forged(G_DBUS_MESSAGE_TYPE_ERROR, library, serial).get()));
    ASSERT_NO_FATAL_FAILURE(send(forger, forged(G_DBUS_MESSAGE_TYPE_METHOD_RETURN, library, serial).get()));
  }
  GPtr<GDBusMessage> marker = take(g_dbus_message_new_signal("/", kMarkerInterface, "Done"));
  g_dbus_message_set_destination(marker.get(), library);
  ASSERT_NO_FATAL_FAILURE(send(forger, marker.get()));
  const bool marked = test::wait_until([&] { return arrivals.marked(); }, 10000, nullptr);
  g_dbus_connection_remove_filter(dbus_connection, filter);
  ASSERT_TRUE(marked);
  // The bus let every forgery through.
  EXPECT_EQ(arrivals.forgeries(), static_cast<int>(2 * last_serial));
}

class ForgedReplyTest : public test::LibraryTest {
 protected:
  void SetUp() override {
    // dbus-broker ignores policies on replies: it lets no unrequested reply
    // through, so there is no forger to defend against.
    if (auto why = test::only_on(test::Bus::kDaemon, "a policy that lets unrequested replies through");
        !why.empty())
      GTEST_SKIP() << why;
    test::start_bus(test::data_path("test-permissive-bus.conf"));
    LibraryTest::SetUp();
  }
};

TEST_F(ForgedReplyTest, OnlyThePeerACallWasRoutedToAnswersIt) {
  Ledger held[G_N_ELEMENTS(kHeld)];
  for (size_t m = 0; m < G_N_ELEMENTS(kHeld); ++m) {
    hold_replies(kHeld[m].method, true);
    for (int i = 0; i < kPerHeldMethod; ++i) ASSERT_TRUE(kHeld[m].request(&held[m])) << kHeld[m].method;
  }
  ASSERT_TRUE(test::poll_until([] { return sm::calls_waiting() > 0; }, 10000));
  const guint in_flight = sm::calls_in_flight();
  const guint waiting = sm::calls_waiting();

  glib::Error error;
  GPtr<GDBusConnection> forger = take(g_dbus_connection_new_for_address_sync(
      test::bus_address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error));
  ASSERT_TRUE(forger) << error->message;
  ASSERT_NO_FATAL_FAILURE(spray(forger.get()));
  // Anything the forgeries completed has been handed to this thread's
  // context by now.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  for (size_t m = 0; m < G_N_ELEMENTS(kHeld); ++m) {
    EXPECT_EQ(held[m].runs, 0) << kHeld[m].method << ": " << held[m].last_error;
  }
  EXPECT_EQ(sm::calls_in_flight(), in_flight);
  EXPECT_EQ(sm::calls_waiting(), waiting);

  // The window still counts as the bus does: none of the next calls meets
  // the bus's limit, while the held ones are still out.
  Ledger after;
  for (int i = 0; i < kCallsAfter; ++i) {
    ASSERT_TRUE(storage_release_async("usb-1", "app", "user", Ledger::on_release, nullptr, &after));
  }
  ASSERT_TRUE(test::wait_until([&] { return after.runs == kCallsAfter; }, 20000, nullptr))
      << after.runs << " of " << kCallsAfter;
  EXPECT_EQ(after.answered, kCallsAfter) << after.last_error;

  for (size_t m = 0; m < G_N_ELEMENTS(kHeld); ++m) {
    hold_replies(kHeld[m].method, false);
    EXPECT_TRUE(test::wait_until([&] { return held[m].runs == kPerHeldMethod; }, 20000, nullptr))
        << kHeld[m].method << ": " << held[m].runs << " of " << kPerHeldMethod;
    EXPECT_EQ(held[m].answered, kPerHeldMethod) << kHeld[m].method << ": " << held[m].last_error;
  }
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  for (size_t m = 0; m < G_N_ELEMENTS(kHeld); ++m) EXPECT_EQ(held[m].runs, kPerHeldMethod);
}

}  // namespace
