// SPDX-License-Identifier: LGPL-2.1-or-later
// The stand-ins stay their size however long they run: storage-sim's call
// and event logs are rings, and taloqd keeps nothing per event it passed
// on. Many calls, each editing a storage (an event through taloqd) and
// asking about it (a call logged), kept in flight a window at a time; the
// resident memory of both, read from /proc, must not grow between the
// point where the logs are full and the end. SM_STRESS_ROUNDS sets the
// number of calls (a million for a long look).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bus_test.hh"
#include "glib_ptr.hh"
#include "test_env.hh"

namespace {

using glib::GPtr;
using glib::take;

const int kCalls = test::stress_rounds(80000);
constexpr int kWindow = 64;         // calls in flight
constexpr int kLogFull = 40000;     // half of them events: past the 16384 entries a log keeps
constexpr double kGrowthMiB = 4;    // unbounded logs grow by tens of MiB over 40000 calls

long rss_kib(guint32 pid) {
  gchar *text = nullptr;
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr)) return -1;
  const char *line = std::strstr(text, "\nVmRSS:");
  const long kib = line ? std::atol(line + 7) : -1;
  g_free(text);
  return kib;
}

guint32 owner_pid(const char *name) {
  glib::Error error;
  GPtr<GVariant> reply(g_dbus_connection_call_sync(
      test::control_connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, error));
  guint32 pid = 0;
  if (reply) g_variant_get(reply.get(), "(u)", &pid);
  return pid;
}

// Keeps kWindow calls in flight on a context of its own; the even ones edit usb-1 (an event), the odd ones read it.
class Load {
 public:
  // Runs until `until` calls have come back (or a call failed).
  void run_until(int until) {
    until_ = until;
    g_main_context_push_thread_default(context_.get());
    while (sent_ < until_ && sent_ - back_ < kWindow) send();
    while (back_ < until && failures_ == 0) g_main_context_iteration(context_.get(), TRUE);
    g_main_context_pop_thread_default(context_.get());
  }
  int failures() const { return failures_; }
  const std::string &first_failure() const { return first_failure_; }

 private:
  void send() {
    const int n = sent_++;
    const bool edit = n % 2 == 0;
    const std::string name = "Stick " + std::to_string(n);
    g_dbus_connection_call(test::control_connection(), "com.vemo.Storage",
                           edit ? "/com/vemo/StorageSim" : "/com/vemo/Storage",
                           edit ? "com.vemo.StorageSim" : "com.vemo.Storage", edit ? "ChangeStorage" : "GetStorageInfo",
                           edit ? g_variant_new_parsed("('usb-1', {'FriendlyName': <%s>})", name.c_str())
                                : g_variant_new("(s)", "usb-1"),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &Load::done, this);
  }

  static void done(GObject *source, GAsyncResult *result, gpointer data) {
    auto *self = static_cast<Load *>(data);
    glib::Error error;
    GPtr<GVariant> reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error));
    if (!reply && self->failures_++ == 0) self->first_failure_ = error->message;
    ++self->back_;
    if (self->sent_ < self->until_) self->send();
  }

  GPtr<GMainContext> context_ = take(g_main_context_new());
  int until_ = 0;
  int sent_ = 0;
  int back_ = 0;
  int failures_ = 0;
  std::string first_failure_;
};

using StandInMemoryTest = test::BusTest;

TEST_F(StandInMemoryTest, SimulatorAndTaloqdStayTheirSizeOverManyCalls) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The stand-ins are built with the sanitizer too: its quarantine and
  // shadow grow their RSS of their own. The plain build measures it.
  GTEST_SKIP() << "a sanitizer's own memory would be measured, not the stand-ins'";
#endif
  if (!test::have_taloqd()) GTEST_SKIP() << "taloqd is not built";
  if (kCalls < 2 * kLogFull) GTEST_SKIP() << "too few rounds to fill the logs";
  const guint32 sim = owner_pid("com.vemo.Storage"), taloqd = owner_pid("com.vemo.Taloq");
  ASSERT_NE(sim, 0u);
  ASSERT_NE(taloqd, 0u);

  Load load;
  load.run_until(kLogFull);
  ASSERT_EQ(load.failures(), 0) << load.first_failure();
  const long sim_full = rss_kib(sim), taloqd_full = rss_kib(taloqd);
  load.run_until(kCalls);
  ASSERT_EQ(load.failures(), 0) << load.first_failure();
  const long sim_end = rss_kib(sim), taloqd_end = rss_kib(taloqd);

  std::printf("after %d calls: storage-sim %.1f MiB, taloqd %.1f MiB; after %d: storage-sim %.1f MiB, taloqd %.1f MiB\n",
              kLogFull, sim_full / 1024.0, taloqd_full / 1024.0, kCalls, sim_end / 1024.0, taloqd_end / 1024.0);
  EXPECT_LT((sim_end - sim_full) / 1024.0, kGrowthMiB);
  EXPECT_LT((taloqd_end - taloqd_full) / 1024.0, kGrowthMiB);
}

}  // namespace
