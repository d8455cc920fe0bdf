// SPDX-License-Identifier: LGPL-2.1-or-later
// Who may answer the library's calls, on a bus whose policy lets replies
// that nobody asked for through (data/test-permissive-bus.conf): a peer
// that sprays forged errors and returns at the library's connection, for
// every serial the library may have used, completes nothing and frees no
// slot; the service's own replies complete every call once, and none of
// the calls after them meets the bus's limit.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "gerror_matcher.hh"
#include "glib_ptr.hh"
#include "lib_storage_manager.h"
#include "library_test.hh"
#include "sm_window.hh"
#include "test_env.hh"

namespace {

using glib::GPtr;
using glib::take;

// More serials than the library and GIO have used on the connection by
// the time the peer sprays.
constexpr guint32 kSerialsSprayed = 2000;
constexpr char kMarkerInterface[] = "com.vemo.Test.Forger";

// What the test's own filter on the library's connection sees from the
// forging peer: its forged replies (so the bus did let them through), and
// the marker it sends after them, which comes after every forged one.
struct Arrivals {
  std::string forger;  // its unique name, set before it sends
  std::atomic<int> forged{0};
  std::atomic<bool> marker{false};

  static GDBusMessage *see(GDBusConnection *, GDBusMessage *message, gboolean incoming,
                           gpointer data) noexcept {
    auto *self = static_cast<Arrivals *>(data);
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
};

struct Ledger {
  int runs = 0;
  int records = 0;
  std::string last_error;

  static void on_record(gboolean, storage_info_t *info, gpointer data, GError *error) noexcept {
    auto *self = static_cast<Ledger *>(data);
    ++self->runs;
    self->records += info != nullptr;
    if (error != nullptr) self->last_error = error->message;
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
      << test::describe_error(error);
}

void hold_replies(bool hold) {
  test::sim_ok("HoldReplies", g_variant_new("(sb)", "GetStorageInfo", hold));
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
  const int requests = static_cast<int>(sm::kLaneShare) + 8;
  hold_replies(true);
  Ledger ledger;
  for (int i = 0; i < requests; ++i) {
    ASSERT_TRUE(storage_get_async("usb-1", Ledger::on_record, &ledger));
  }
  ASSERT_TRUE(test::poll_until([] { return !test::sim_take_call_log().empty(); }, 10000));
  const guint in_flight = sm::calls_in_flight();

  glib::Error error;
  GPtr<GDBusConnection> forger = take(g_dbus_connection_new_for_address_sync(
      test::bus_address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error));
  ASSERT_TRUE(forger) << test::describe_error(error);
  Arrivals arrivals;
  arrivals.forger = g_dbus_connection_get_unique_name(forger.get());
  const guint filter = g_dbus_connection_add_filter(dbus_connection, Arrivals::see, &arrivals, nullptr);
  const char *library = g_dbus_connection_get_unique_name(dbus_connection);
  for (guint32 serial = 1; serial <= kSerialsSprayed; ++serial) {
    ASSERT_NO_FATAL_FAILURE(send(forger.get(), forged(G_DBUS_MESSAGE_TYPE_ERROR, library, serial).get()));
    ASSERT_NO_FATAL_FAILURE(
        send(forger.get(), forged(G_DBUS_MESSAGE_TYPE_METHOD_RETURN, library, serial).get()));
  }
  GPtr<GDBusMessage> marker = take(g_dbus_message_new_signal("/", kMarkerInterface, "Done"));
  g_dbus_message_set_destination(marker.get(), library);
  ASSERT_NO_FATAL_FAILURE(send(forger.get(), marker.get()));
  ASSERT_TRUE(test::wait_until([&] { return arrivals.marker.load(); }, 10000, nullptr));
  g_dbus_connection_remove_filter(dbus_connection, filter);
  // The bus let the forgeries through; anything they completed has been
  // handed to this thread's context by now.
  EXPECT_EQ(arrivals.forged, static_cast<int>(2 * kSerialsSprayed));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(ledger.runs, 0) << ledger.last_error;
  EXPECT_EQ(sm::calls_in_flight(), in_flight);

  hold_replies(false);
  ASSERT_TRUE(test::wait_until([&] { return ledger.runs == requests; }, 20000, nullptr))
      << ledger.runs << " of " << requests << ": " << ledger.last_error;
  EXPECT_EQ(ledger.records, requests) << ledger.last_error;

  // The window still counts as the bus does: as many again go through.
  Ledger after;
  for (int i = 0; i < requests; ++i) ASSERT_TRUE(storage_get_async("usb-1", Ledger::on_record, &after));
  ASSERT_TRUE(test::wait_until([&] { return after.runs == requests; }, 20000, nullptr));
  EXPECT_EQ(after.records, requests) << after.last_error;
}

}  // namespace
