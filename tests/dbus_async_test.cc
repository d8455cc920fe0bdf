// SPDX-License-Identifier: LGPL-2.1-or-later
// The non-blocking requests: their callbacks, the ownership of what they
// receive, cancellation, restarts, and the threads they complete in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library_test.hh"
#include "glib_ptr.hh"
#include "lib_storage_manager.h"
#include "lib_storage_manager_dbus_internal.h"
#include "sm_window.hh"
#include "syslog_capture.hh"
#include "test_env.hh"

namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using glib::GPtr;
using glib::take;

// What one callback received, copied while it ran.
struct Received {
  // Everything not passed here keeps its default, so a callback that got no result and no error
  // compares equal to false, "" and 0.
  Received(const char *kind_name, gboolean ok) : kind(kind_name), success(ok) {}
  std::string kind;
  gboolean success = FALSE;
  std::string result;  // disk ids joined with ',', the setup text, or ""
  // Set from the pointer itself, because result alone can't tell a NULL result from an empty
  // array: both leave "".
  bool has_result = false;
  // 0 is not a valid quark, so it stands for "no error came".
  GQuark error_domain = 0;
  std::string error_message;
  std::string remote_error;
  GThread *thread = nullptr;
};

// Collects the callbacks of one test; passed as their user data.
struct Recorder {
  std::mutex mutex;
  std::vector<Received> calls;
  // May be left empty; add() tests it before calling.
  std::function<void(Recorder &)> during_callback;  // runs inside each callback

  // Takes its argument by value so that the thread can be stamped on it before it is stored. The
  // stamp is the thread the callback ran in, not the one that made the request.
  void add(Received received) {
    received.thread = g_thread_self();
    {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back(std::move(received));
    }
    // Runs after the lock is gone. The mutex is not recursive, so a hook that called size(), or
    // led to another add(), would deadlock if it ran inside the block above.
    if (during_callback) during_callback(*this);
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
  }
};

// Copies what the tests compare and leaves the error alone, so it serves callbacks that own the
// error and those that borrow it. A null error leaves the defaults in place.
void fill_error(Received &r, const GError *error) {
  if (error == nullptr) return;
  r.error_domain = error->domain;
  r.error_message = error->message;
  if (g_dbus_error_is_remote_error(error)) {
    // GLib returns a newly allocated name here; the smart pointer frees it once it has been
    // copied.
    glib::GCharPtr name = take(g_dbus_error_get_remote_error(error));
    r.remote_error = name.get();
  }
}

// Query callbacks borrow the error; setup and release callbacks own it.
void on_get(gboolean success, storage_info_t *info, gpointer data, GError *error) {
  Received r("get", success);
  r.has_result = info != nullptr;
  // Copied at once, because the record is the library's and is disposed of after the callback.
  if (info) r.result = info->disk_id;
  fill_error(r, error);
  static_cast<Recorder *>(data)->add(r);
}

void on_get_all(gboolean success, storage_info_t **infos, gpointer data, GError *error) {
  Received r("get_all", success);
  r.has_result = infos != nullptr;
  // The array ends with a null slot. A null array skips the loop, and so does an empty one, but
  // has_result differs: false for the first, true for the second.
  for (storage_info_t **slot = infos; slot && *slot; ++slot) {
    // The separator goes in front of every id but the first: "usb-1", then "usb-1,sata-1".
    r.result += (r.result.empty() ? "" : ",") + std::string((*slot)->disk_id);
  }
  fill_error(r, error);
  static_cast<Recorder *>(data)->add(r);
}

void on_setup(gboolean success, const gchar *text, gpointer data, GError *error) {
  Received r("setup", success);
  r.has_result = text != nullptr;
  if (text) r.result = text;
  fill_error(r, error);
  // Must follow fill_error, which reads the message. The text is not freed: this callback owns
  // only the error.
  if (error) g_error_free(error);
  static_cast<Recorder *>(data)->add(r);
}

// A release carries no value, so has_result stays false on success too.
void on_release(gboolean success, gpointer data, GError *error) {
  Received r("release", success);
  fill_error(r, error);
  if (error) g_error_free(error);
  static_cast<Recorder *>(data)->add(r);
}

// Drops the test's reference and waits until nothing else holds one: the
// library released what its pending call held, and so did GIO. GIO drops
// its last reference in its worker thread, which wakes nothing here: the
// weak reference's notice does.
bool released(GPtr<GCancellable> cancellable) {
  // On the heap: a notice after the deadline must find it still there.
  auto *gone = new std::atomic<bool>(false);
  g_object_weak_ref(
      G_OBJECT(cancellable.get()),
      [](gpointer data, GObject *) {
        static_cast<std::atomic<bool> *>(data)->store(true);
        g_main_context_wakeup(g_main_context_default());
      },
      gone);
  cancellable.reset();
  const bool done = test::wait_until([&] { return gone->load(); }, 5000, g_main_context_default());
  if (done) delete gone;  // else left to a notice that may still come
  return done;
}

std::string no_caller(guint id) {
  return "lib_storage_manager_dbus : No caller found for dbus_async_callback id " +
         std::to_string(id);
}

// Requests made from the test's thread complete in the default context, so their callbacks run
// only while one of these helpers, or the test itself, iterates it. The waits return false on
// timeout and belong inside ASSERT_TRUE.
class AsyncTest : public test::LibraryTest {
 protected:

  // Iterates the default context until `n` callbacks have run.
  bool wait_calls(size_t n) {
    // Returns as soon as n is reached, so it can't show that a callback ran too often. Tests that
    // need an exact count call settle() afterwards and then check the size.
    return test::wait_until([&] { return recorder_.size() >= n; }, 5000,
                            g_main_context_default());
  }
  // Iterates the default context until syslog holds this warning.
  bool wait_log(const std::string &message) {
    return test::wait_until([&] { return test::syslog_count(LOG_WARNING, message) > 0; }, 5000,
                            g_main_context_default());
  }
  // One more non-blocking call, issued after everything before it, and its
  // completion awaited: the connection delivers replies in order, so the
  // replies to the earlier calls have come in too.
  void settle() {
    // Counts in a variable of its own, so recorder_ stays as the test left it. The call does take
    // a call id and needs a started library. A failed assertion here leaves settle() only, not the
    // calling test.
    int done = 0;
    ASSERT_TRUE(storage_get_all_async(
        [](gboolean, storage_info_t **, gpointer d, GError *) { ++*static_cast<int *>(d); },
        &done));
    ASSERT_TRUE(test::wait_until([&] { return done == 1; }, 5000, g_main_context_default()));
  }

  // Passed to the requests as a raw pointer, so it has to outlive the callbacks that are still to
  // come.
  Recorder recorder_;
};

struct Expected {
  const char *kind;
  const char *result;  // nullptr: not compared
  bool has_result;
};

struct SuccessCase {
  const char *name;
  std::function<gboolean(Recorder *)> request;
  Expected expected;
  // Method name followed directly by the parameters in GVariant text form, in which a tuple of one
  // value keeps a trailing comma: GetStorageInfo('usb-1',).
  const char *sent;  // the call as the service saw it
};

TEST_F(AsyncTest, EachRequestSucceedsWithTheServicesAnswer) {
  // The two setup requests call the same method and differ in the last argument, false or true.
  // The simulator's answer reflects it in the prefix, "user:" or "provider:", so a swapped flag
  // shows in the result as well as in the call log.
  const SuccessCase cases[] = {
      {"get", [](Recorder *r) { return storage_get_async("usb-1", on_get, r); },
       {"get", "usb-1", true}, "GetStorageInfo('usb-1',)"},
      {"get from share",
       [](Recorder *r) { return storage_get_from_share_async("share-1", on_get, r); },
       {"get", "nas-1", true}, "GetStorageInfoShareId('share-1',)"},
      {"get all", [](Recorder *r) { return storage_get_all_async(on_get_all, r); },
       {"get_all", "usb-1,sata-1,nas-1", true}, "GetAllStoragesInfo()"},
      {"setup",
       [](Recorder *r) { return storage_setup_async("usb-1", "app", "user", on_setup, nullptr, r); },
       {"setup", "user:usb-1", true}, "SetupStorage('usb-1', 'app', 'user', false)"},
      {"setup provider",
       [](Recorder *r) {
         return storage_setup_provider_async("usb-1", "app", "user", on_setup, nullptr, r);
       },
       {"setup", "provider:usb-1", true}, "SetupStorage('usb-1', 'app', 'user', true)"},
      {"release",
       [](Recorder *r) {
         return storage_release_async("usb-1", "app", "", on_release, nullptr, r);
       },
       {"release", "", false}, "ReleaseStorage('usb-1', 'app', '')"},
  };
  for (const SuccessCase &c : cases) {
    SCOPED_TRACE(c.name);
    // No lock is needed: the pass before waited for its callback, and callbacks run in this
    // thread.
    recorder_.calls.clear();
    ASSERT_TRUE(c.request(&recorder_));
    ASSERT_TRUE(wait_calls(1));
    const Received &got = recorder_.calls[0];
    EXPECT_EQ(got.kind, c.expected.kind);
    EXPECT_TRUE(got.success);
    EXPECT_EQ(got.has_result, c.expected.has_result);
    EXPECT_EQ(got.result, c.expected.result);
    EXPECT_EQ(got.error_domain, 0u) << got.error_message;
    // Taking the log also has to empty it, as each pass expects to find its own call and no other.
    const auto log = test::sim_take_call_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method + log[0].params, c.sent);
  }
  // A request that succeeds logs nothing, whichever kind it is.
  EXPECT_TRUE(test::syslog_lines().empty());
}

TEST_F(AsyncTest, FailuresHandTheServicesErrorToTheCallback) {
  const std::pair<const char *, std::function<gboolean(Recorder *)>> cases[] = {
      {"GetStorageInfo", [](Recorder *r) { return storage_get_async("usb-1", on_get, r); }},
      {"GetStorageInfoShareId",
       [](Recorder *r) { return storage_get_from_share_async("share-1", on_get, r); }},
      {"GetAllStoragesInfo", [](Recorder *r) { return storage_get_all_async(on_get_all, r); }},
      {"SetupStorage",
       [](Recorder *r) { return storage_setup_async("usb-1", "a", "u", on_setup, nullptr, r); }},
      {"ReleaseStorage",
       [](Recorder *r) { return storage_release_async("usb-1", "a", "u", on_release, nullptr, r); }},
  };
  for (const auto &[method, request] : cases) {
    SCOPED_TRACE(method);
    recorder_.calls.clear();
    // Armed before the request goes out, so that this very call meets the failure. The name must
    // match the D-Bus method the request uses, hence the pairs in the table.
    test::sim_fail_next(method);
    ASSERT_TRUE(request(&recorder_));
    ASSERT_TRUE(wait_calls(1));
    const Received &got = recorder_.calls[0];
    EXPECT_FALSE(got.success);
    EXPECT_FALSE(got.has_result);
    // The service's own error name must survive the trip, so that an application can tell one
    // refusal from another.
    EXPECT_EQ(got.remote_error, "com.vemo.Storage.Error.Busy");
  }
  // An error handed to a callback is not logged as well.
  EXPECT_TRUE(test::syslog_lines().empty());
}

TEST_F(AsyncTest, WrongShapedRepliesFailExceptForRelease) {
  const std::pair<const char *, std::function<gboolean(Recorder *)>> failing[] = {
      {"GetStorageInfo", [](Recorder *r) { return storage_get_async("usb-1", on_get, r); }},
      {"GetAllStoragesInfo", [](Recorder *r) { return storage_get_all_async(on_get_all, r); }},
      {"SetupStorage",
       [](Recorder *r) { return storage_setup_async("usb-1", "a", "u", on_setup, nullptr, r); }},
  };
  for (const auto &[method, request] : failing) {
    SCOPED_TRACE(method);
    recorder_.calls.clear();
    // Makes the next reply of the named method carry a body of type (i), which none of these
    // requests can use.
    test::sim_ok("WrongShapeNext", g_variant_new("(s)", method));
    ASSERT_TRUE(request(&recorder_));
    ASSERT_TRUE(wait_calls(1));
    const Received &got = recorder_.calls[0];
    EXPECT_FALSE(got.success);
    EXPECT_FALSE(got.has_result);
    // The service did answer, so the failure is the library's own and not a D-Bus one. The message
    // names both the type received and the method.
    EXPECT_EQ(got.error_domain, STORAGE_LIBRARY_ERROR);
    EXPECT_THAT(got.error_message, HasSubstr("'(i)'"));
    EXPECT_THAT(got.error_message, HasSubstr(method));
  }
  recorder_.calls.clear();
  // A release reads no value from its reply, so the same odd body still counts as success.
  test::sim_ok("WrongShapeNext", g_variant_new("(s)", "ReleaseStorage"));
  ASSERT_TRUE(storage_release_async("usb-1", "a", "u", on_release, nullptr, &recorder_));
  ASSERT_TRUE(wait_calls(1));
  EXPECT_TRUE(recorder_.calls[0].success);
}

TEST_F(AsyncTest, GetAllRefusesARecordArrayWithMoreValues) {
  // With no children to infer it from, the element type must be given. The array starts out
  // floating: the first g_variant_new below sinks it, and the later uses add references of their
  // own, so the bodies share it and nothing is unreferenced here.
  GVariant *empty_array = g_variant_new_array(G_VARIANT_TYPE("(ssssibbbbbbbbbbbb)"), nullptr, 0);
  const char *array = "a(ssssibbbbbbbbbbbb)";
  const std::pair<std::string, GVariant *> bodies[] = {
      {std::string("(") + array + "s)",
       g_variant_new("(@a(ssssibbbbbbbbbbbb)s)", empty_array, "x")},
      {std::string("(") + array + array + ")",
       g_variant_new("(@a(ssssibbbbbbbbbbbb)@a(ssssibbbbbbbbbbbb))", empty_array, empty_array)},
  };
  // The first value has the expected type in both bodies, so a check of the leading array alone
  // would let them pass. The whole tuple type has to match.
  for (const auto &[type, body] : bodies) {
    SCOPED_TRACE(type);
    recorder_.calls.clear();
    // The body travels boxed in a variant, next to the method whose next reply it replaces.
    test::sim_ok("ReplyNext", g_variant_new("(sv)", "GetAllStoragesInfo", body));
    ASSERT_TRUE(storage_get_all_async(on_get_all, &recorder_));
    ASSERT_TRUE(wait_calls(1));
    const Received &got = recorder_.calls[0];
    EXPECT_FALSE(got.success);
    EXPECT_FALSE(got.has_result);
    EXPECT_EQ(got.error_domain, STORAGE_LIBRARY_ERROR);
    // The message must quote the complete type, for example '(a(ssssibbbbbbbbbbbb)s)', not just
    // the array in it.
    EXPECT_THAT(got.error_message, HasSubstr("'" + type + "'"));
  }
}

TEST_F(AsyncTest, ServiceNotRunningFailsThroughTheCallback) {
  test::stop_simulator();
  // Still returns TRUE with the service gone: the request was issued, and the failure comes later
  // through the callback.
  ASSERT_TRUE(storage_get_async("usb-1", on_get, &recorder_));
  ASSERT_TRUE(storage_release_async("usb-1", "a", "u", on_release, nullptr, &recorder_));
  ASSERT_TRUE(wait_calls(2));
  for (const Received &got : recorder_.calls) {
    SCOPED_TRACE(got.kind);
    EXPECT_FALSE(got.success);
    EXPECT_EQ(got.error_domain, G_DBUS_ERROR);
  }
  test::start_simulator();
}

TEST_F(AsyncTest, ACopyOfTheRecordOutlivesTheCallback) {
  // Doubles as the sign of completion: it stays null until the callback stores the copy.
  storage_info_t *copy = nullptr;
  ASSERT_TRUE(storage_get_async(
      "sata-1",
      [](gboolean, storage_info_t *info, gpointer data, GError *) {
        *static_cast<storage_info_t **>(data) = storage_info_copy(info);
      },
      &copy));
  ASSERT_TRUE(test::wait_until([&] { return copy != nullptr; }, 5000, g_main_context_default()));
  settle();  // the library has long disposed of its own record
  EXPECT_STREQ(copy->disk_id, "sata-1");
  EXPECT_STREQ(copy->friendly_name, "Internal Disk");
  EXPECT_TRUE(copy->full);
  // The copy belongs to the test, and is disposed of like any other record.
  storage_info_dispose(copy);
}

TEST_F(AsyncTest, NoStoragesIsAnEmptyArrayEitherWay) {
  // An empty array is a success with a non-null array whose first slot is null. NULL is kept for
  // failure.
  test::sim_ok("EmptyReplyNext", g_variant_new("(s)", "GetAllStoragesInfo"));
  ASSERT_TRUE(storage_get_all_async(on_get_all, &recorder_));
  ASSERT_TRUE(wait_calls(1));
  EXPECT_TRUE(recorder_.calls[0].success);
  EXPECT_TRUE(recorder_.calls[0].has_result);
  EXPECT_EQ(recorder_.calls[0].result, "");
}

TEST_F(AsyncTest, CallIdsRunAcrossKindsAndNameTheMissingCaller) {
  GPtr<GCancellable> cancelled = take(g_cancellable_new());
  // Cancelled before it is ever passed, so the setup below starts out with a cancelled
  // cancellable.
  g_cancellable_cancel(cancelled.get());
  ASSERT_TRUE(storage_get_async("usb-1", on_get, &recorder_));                      // 1
  ASSERT_TRUE(storage_get_all_async(on_get_all, &recorder_));                       // 2
  ASSERT_TRUE(storage_notify_read_write_error("usb-1"));                            // 3
  ASSERT_TRUE(storage_setup_async("usb-1", "a", "u", on_setup, cancelled.get(),     // 4
                                  &recorder_));
  // The counter holds the id the next call will take. The failure report took 3 although it has no
  // callback of its own.
  EXPECT_EQ(dbus_async_callback_id, 5u);
  ASSERT_TRUE(wait_log(no_caller(4)));
  ASSERT_TRUE(wait_calls(2));
  settle();
  // The already-cancelled setup was still issued (GIO completed it with its
  // cancelled error, hence the warning) and never called back.
  EXPECT_EQ(recorder_.size(), 2u);
  EXPECT_EQ(test::syslog_count(LOG_WARNING, no_caller(4)), 1u);
  // Checked after settle(), so a second warning that came late would be counted.
  EXPECT_EQ(test::syslog_lines().size(), 1u);
}

TEST_F(AsyncTest, CancellingAPendingCallSilencesItsCallback) {
  for (const char *method : {"SetupStorage", "ReleaseStorage"}) {
    SCOPED_TRACE(method);
    test::syslog_clear();
    // Holds the reply back, so that the cancellation below finds the call still pending.
    test::sim_ok("DelayNext", g_variant_new("(su)", method, 300u));
    GPtr<GCancellable> cancellable = take(g_cancellable_new());
    // Read before the request, when the counter still holds the id that this request is about to
    // take.
    const guint id = dbus_async_callback_id;
    if (std::string(method) == "SetupStorage") {
      ASSERT_TRUE(storage_setup_async("usb-1", "a", "u", on_setup, cancellable.get(), &recorder_));
    } else {
      ASSERT_TRUE(
          storage_release_async("usb-1", "a", "u", on_release, cancellable.get(), &recorder_));
    }
    // The context has not been iterated since the request, so its completion can't have been
    // dispatched yet.
    g_cancellable_cancel(cancellable.get());
    ASSERT_TRUE(wait_log(no_caller(id)));
    EXPECT_EQ(test::syslog_count(LOG_WARNING, no_caller(id)), 1u);
    // The callback is silenced, yet the reference the call held on the cancellable must still be
    // dropped.
    EXPECT_TRUE(released(std::move(cancellable)));
  }
  settle();
  EXPECT_EQ(recorder_.size(), 0u);
}

TEST_F(AsyncTest, CancellingAfterTheCallbackChangesNothing) {
  GPtr<GCancellable> cancellable = take(g_cancellable_new());
  ASSERT_TRUE(storage_release_async("usb-1", "a", "u", on_release, cancellable.get(), &recorder_));
  ASSERT_TRUE(wait_calls(1));
  // The call is over, so this must neither log a missing caller nor run the callback again.
  g_cancellable_cancel(cancellable.get());
  settle();
  EXPECT_TRUE(test::syslog_lines().empty());
  EXPECT_TRUE(released(std::move(cancellable)));
}

TEST_F(AsyncTest, CallbackThatCancelsItsOwnRequest) {
  GPtr<GCancellable> cancellable = take(g_cancellable_new());
  // add() runs the hook after storing the call, so the success is already recorded when the
  // cancellation happens, still inside the library's callback.
  recorder_.during_callback = [&](Recorder &) { g_cancellable_cancel(cancellable.get()); };
  ASSERT_TRUE(storage_setup_async("usb-1", "a", "u", on_setup, cancellable.get(), &recorder_));
  ASSERT_TRUE(wait_calls(1));
  settle();
  EXPECT_EQ(recorder_.size(), 1u);
  EXPECT_TRUE(recorder_.calls[0].success);
  EXPECT_TRUE(test::syslog_lines().empty());
  EXPECT_TRUE(released(std::move(cancellable)));
}

TEST_F(AsyncTest, CallbackThatMakesANewRequest) {
  guint next_id = 0;
  recorder_.during_callback = [&](Recorder &r) {
    // The hook runs in the second callback too. Without this guard each completion would issue
    // another request, and the chain would not end.
    if (next_id != 0) return;
    next_id = dbus_async_callback_id;
    EXPECT_TRUE(storage_get_async("sata-1", on_get, &r));
  };
  ASSERT_TRUE(storage_get_async("usb-1", on_get, &recorder_));
  ASSERT_TRUE(wait_calls(2));
  // The outer request took id 1, so the one made from inside its callback gets 2.
  EXPECT_EQ(next_id, 2u);
  EXPECT_EQ(recorder_.calls[1].result, "sata-1");
  EXPECT_TRUE(recorder_.calls[1].success);
}

TEST_F(AsyncTest, ReplyAfterTheLastStopIsDroppedSilently) {
  // Keeps the first reply outstanding until after the stop below.
  test::sim_ok("DelayNext", g_variant_new("(su)", "GetStorageInfo", 100u));
  ASSERT_TRUE(storage_get_async("usb-1", on_get, &recorder_));
  ASSERT_TRUE(storage_setup_async("usb-1", "a", "u", on_setup, nullptr, &recorder_));
  ASSERT_TRUE(uninit_lib_storage_manager());
  // Started again, new calls reuse ids 1 and 2; the old replies must not
  // reach them, nor be reported.
  ASSERT_TRUE(init_lib_storage_manager());
  // Kinds are swapped against the old calls: id 1 was a get and is now a release, id 2 was a setup
  // and is now a get. An old reply matched by id alone would reach the wrong callback.
  Recorder fresh;
  ASSERT_TRUE(storage_release_async("usb-1", "a", "u", on_release, nullptr, &fresh));
  ASSERT_TRUE(storage_get_async("sata-1", on_get, &fresh));
  ASSERT_TRUE(test::wait_until([&] { return fresh.size() >= 2; }, 5000, g_main_context_default()));
  settle();
  EXPECT_EQ(recorder_.size(), 0u);
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh.calls[0].kind, "release");
  EXPECT_EQ(fresh.calls[1].result, "sata-1");
  EXPECT_TRUE(test::syslog_lines().empty());
}

TEST_F(AsyncTest, RejectedFailureReportIsLoggedOnce) {
  test::sim_fail_next("ReadWriteFailure");
  // Returns TRUE because the report was sent. There is no callback, so the later rejection can
  // show only in syslog.
  ASSERT_TRUE(storage_notify_read_write_error("usb-1"));
  const std::string expected =
      "lib_storage_manager_dbus : Failed to send read/write failure notification: "
      "'GDBus.Error:com.vemo.Storage.Error.Busy: try later'";
  ASSERT_TRUE(wait_log(expected));
  settle();
  EXPECT_EQ(test::syslog_lines().size(), 1u);
  // The armed failure was used up by the first report. This one is accepted, and the count of
  // lines must stay at 1.
  ASSERT_TRUE(storage_notify_read_write_error("usb-1"));
  settle();
  EXPECT_EQ(test::syslog_lines().size(), 1u);
}

TEST_F(AsyncTest, RefusedRequestsSendNothing) {
  struct Refusal {
    const char *name;
    std::function<gboolean()> request;
  };
  // Not valid UTF-8, which D-Bus strings have to be: 0xc3 opens a two-byte sequence and 0x28 can't
  // continue one.
  const char *bad = "\xc3\x28";
  const Refusal refusals[] = {
      {"NULL get callback", [] { return storage_get_async("usb-1", nullptr, nullptr); }},
      {"NULL share id", [] { return storage_get_from_share_async(nullptr, on_get, nullptr); }},
      {"NULL get-all callback", [] { return storage_get_all_async(nullptr, nullptr); }},
      {"bad setup string",
       [&] { return storage_setup_async("usb-1", bad, "u", on_setup, nullptr, nullptr); }},
      {"NULL provider string",
       [] { return storage_setup_provider_async("usb-1", "a", nullptr, on_setup, nullptr, nullptr); }},
      {"NULL release callback",
       [] { return storage_release_async("usb-1", "a", "u", nullptr, nullptr, nullptr); }},
      {"bad failure report", [&] { return storage_notify_read_write_error(bad); }},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.name);
    test::syslog_clear();
    // A refusal is immediate: FALSE and one warning, with no callback to wait for.
    EXPECT_FALSE(r.request());
    const auto lines = test::syslog_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, LOG_WARNING);
    EXPECT_THAT(lines[0].message, StartsWith("lib_storage_manager_dbus : "));
  }
  // Refused requests take no id, so the counter still stands at its first value.
  EXPECT_EQ(dbus_async_callback_id, 1u);

  ASSERT_TRUE(uninit_lib_storage_manager());
  test::syslog_clear();
  // These arguments are valid; what refuses them now is that the library is stopped.
  EXPECT_FALSE(storage_get_async("usb-1", on_get, &recorder_));
  EXPECT_FALSE(storage_notify_read_write_error("usb-1"));
  EXPECT_EQ(test::syslog_lines().size(), 2u);
  // Covers the whole test, as the log has not been taken before: neither the bad arguments nor the
  // calls after the stop reached the service.
  EXPECT_TRUE(test::sim_take_call_log().empty());
}

// The requests with one string go through async_dbus_call_string(), and
// the setup requests through setup_async_dbus_call(); a refusal there still
// names the request the caller made.
TEST_F(AsyncTest, RefusalsInTheSharedRequestBodiesNameTheCallersRequest) {
  struct Refusal {
    std::function<gboolean()> request;
    const char *message;
  };
  const char *bad = "\xc3\x28";
  const Refusal refusals[] = {
      {[] { return storage_get_async(nullptr, on_get, nullptr); },
       "lib_storage_manager_dbus : storage_get_async called with a NULL string argument"},
      {[] { return storage_get_from_share_async(nullptr, on_get, nullptr); },
       "lib_storage_manager_dbus : storage_get_from_share_async called with a NULL string "
       "argument"},
      {[&] { return storage_notify_read_write_error(bad); },
       "lib_storage_manager_dbus : storage_notify_read_write_error called with a string "
       "argument that is not UTF-8"},
      {[] { return storage_setup_provider_async("usb-1", nullptr, "u", on_setup, nullptr, nullptr); },
       "lib_storage_manager_dbus : storage_setup_provider_async called with a NULL string "
       "argument"},
      {[] { return storage_get_async("usb-1", nullptr, nullptr); },
       "lib_storage_manager_dbus : storage_get_async called with a NULL callback"},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.message);
    test::syslog_clear();
    EXPECT_FALSE(r.request());
    EXPECT_THAT(test::syslog_lines(),
                ElementsAre(Field(&test::LogLine::message, std::string(r.message))));
  }
  ASSERT_TRUE(uninit_lib_storage_manager());
  test::syslog_clear();
  EXPECT_FALSE(storage_get_from_share_async("share-1", on_get, nullptr));
  EXPECT_FALSE(storage_setup_async("usb-1", "a", "u", on_setup, nullptr, nullptr));
  EXPECT_THAT(test::syslog_lines(),
              ElementsAre(Field(&test::LogLine::message,
                                "lib_storage_manager_dbus : storage_get_from_share_async called "
                                "while the library is not started"),
                          Field(&test::LogLine::message,
                                "lib_storage_manager_dbus : storage_setup_async called while "
                                "the library is not started")));
  EXPECT_TRUE(test::sim_take_call_log().empty());
}

TEST_F(AsyncTest, CompletionsRunInTheRequestingThreadsContext) {
  constexpr int kThreads = 4;
  constexpr int kRequestsPerThread = 25;
  std::vector<std::thread> threads;
  // Counts failed requests as well as callbacks in the wrong thread. The workers report through
  // atomics, and the main thread does the asserting.
  std::atomic<int> wrong_thread{0};
  std::atomic<int> completed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      GPtr<GMainContext> context = take(g_main_context_new());
      // Must come before the requests: GIO completes a call in the context that was the thread's
      // default when the call was made.
      g_main_context_push_thread_default(context.get());
      Recorder mine;
      for (int i = 0; i < kRequestsPerThread; ++i) {
        // The return value is not looked at here. A refused request leaves this thread's count
        // short, which shows in the total below.
        storage_get_async(i % 2 ? "usb-1" : "sata-1", on_get, &mine);
      }
      test::wait_until([&] { return mine.size() == kRequestsPerThread; }, 10000, context.get());
      for (const Received &r : mine.calls) {
        if (r.thread != g_thread_self() || !r.success) ++wrong_thread;
      }
      completed += static_cast<int>(mine.size());
      g_main_context_pop_thread_default(context.get());
    });
  }
  // The main thread blocks here and iterates nothing, so a completion sent to the default context
  // by mistake would not run, and its worker would time out.
  for (auto &thread : threads) thread.join();
  // 4 threads with 25 requests each: 100 callbacks.
  EXPECT_EQ(completed.load(), kThreads * kRequestsPerThread);
  EXPECT_EQ(wrong_thread.load(), 0);
}

// A setup or release callback's user data is the call's counter of outcomes.
void count_outcome(gpointer data, GError *error) {
  if (error != nullptr) g_error_free(error);
  ++*static_cast<std::atomic<int> *>(data);
}

TEST_F(AsyncTest, CancellingFromOtherThreadsWhileCompletionsRun) {
  // Every call ends at most once: in its callback; or, when the
  // cancellation took effect first, in the "No caller found" warning; or,
  // cancelled while it waited for a slot, by never being sent. A call that
  // nobody cancels ends in its callback.
  constexpr int kCalls = 3000;
  constexpr int kCancellers = 3;
  std::vector<GPtr<GCancellable>> cancellables;
  for (int i = 0; i < kCalls; ++i) cancellables.push_back(take(g_cancellable_new()));
  // Built at full size, all zero: atomics can't be moved, so this vector could not grow.
  std::vector<std::atomic<int>> outcomes(kCalls);
  std::map<guint, int> call_of_id;
  std::atomic<int> next_to_cancel{0};
  std::vector<std::thread> cancellers;
  for (int t = 0; t < kCancellers; ++t) {
    cancellers.emplace_back([&] {
      // Cancel every other call, racing the completions.
      while (true) {
        // Starting from 0 in steps of 2, this hands out 0, 2, 4 and so on, each to a single
        // canceller. Odd calls are left alone, and the loop below makes those the releases.
        const int i = next_to_cancel.fetch_add(2);
        if (i >= kCalls) break;
        // May run before the main thread has issued call i, in which case the request starts out
        // with a cancelled cancellable.
        g_cancellable_cancel(cancellables[i].get());
      }
    });
  }
  for (int i = 0; i < kCalls; ++i) {
    // Noted before the request, while the counter still shows the id it will take, so that a
    // warning can be traced back to its call.
    call_of_id[dbus_async_callback_id] = i;
    if (i % 2) {
      storage_release_async(
          "usb-1", "a", "u", [](gboolean, gpointer data, GError *error) { count_outcome(data, error); },
          cancellables[i].get(), &outcomes[i]);
    } else {
      storage_setup_async(
          "usb-1", "a", "u",
          [](gboolean, const gchar *, gpointer data, GError *error) { count_outcome(data, error); },
          cancellables[i].get(), &outcomes[i]);
    }
    // Calls 0, 64, 128 and so on are followed by one pass that doesn't block, so completions run
    // in between while requests are still being made and cancelled.
    if (i % 64 == 0) g_main_context_iteration(nullptr, FALSE);
  }
  for (auto &thread : cancellers) thread.join();
  // Every call sent has completed, and none waits.
  ASSERT_TRUE(test::wait_until(
      [&] { return g_hash_table_size(dbus_async_callback_info) == 0 && sm::calls_in_flight() == 0; },
      60000, g_main_context_default()));
  settle();
  // The text for id 0 without its last character, which leaves the message up to where the number
  // begins.
  const std::string no_caller_prefix = no_caller(0).substr(0, no_caller(0).size() - 1);
  for (const auto &line : test::syslog_lines()) {
    // Searching backwards from position 0 can match only at the start of the line, so this skips
    // lines that don't begin with the prefix.
    if (line.message.rfind(no_caller_prefix, 0) != 0) continue;
    const guint id = std::stoul(line.message.substr(no_caller_prefix.size()));
    // Checked before the lookup below, since operator[] would insert an unknown id as 0 and charge
    // the warning to call 0.
    ASSERT_EQ(call_of_id.count(id), 1u) << line.message;
    // Adds to the same counter as the callbacks, so a call that both ran its callback and was
    // reported as missing reaches 2 and fails below.
    ++outcomes[call_of_id[id]];
  }
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    if (i % 2) {
      EXPECT_EQ(outcomes[i], 1);
    } else {
      // 0 is allowed here: a call cancelled while it waited for a slot leaves neither a callback
      // nor a warning.
      EXPECT_LE(outcomes[i], 1);
    }
  }
  // However a call ended, nothing may keep its cancellable alive.
  for (auto &cancellable : cancellables) EXPECT_TRUE(released(std::move(cancellable)));
}

}  // namespace
