// SPDX-License-Identifier: LGPL-2.1-or-later
// storage-sim and the test fixture itself: the service's interface and
// answers, the control interface's faults and edits.
#include "bus_test.hh"
#include "gerror_matcher.hh"
#include "glib_ptr.hh"
#include "test_env.hh"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gmock/gmock.h>
#include <taloq.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace glib {
// Lets GPtr own a taloq_event_t, so that events held by Received are freed with event_free. The
// specialization has to stand in namespace glib and ahead of the first use of GPtr<taloq_event_t>.
template <>
struct GLibDeleter<taloq_event_t> {
  void operator()(taloq_event_t *p) const noexcept { event_free(p); }
};
}  // namespace glib

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using glib::GCharPtr;
using glib::GPtr;

// FALSE leaves type annotations out, so int32 42 and uint32 42 both print as 42; callers that care
// about types must compare the type string as well. The temporary that owns the printed text lives
// until the std::string has been built from it.
std::string print(GVariant *v) { return v ? GCharPtr(g_variant_print(v, FALSE)).get() : "<null>"; }

// A call's outcome: the printed reply with its type, or the D-Bus error.
struct Outcome {
  // Type string of the whole reply tuple, such as "(s)"; empty when the call failed. It is kept
  // beside the value because the printed value carries no types.
  std::string type;
  // The reply as print() writes it. A call that succeeds without results gives "()", so an empty
  // string here means there was no reply.
  std::string value;
  // Empty on success, but also for an error that carries no D-Bus name, such as a timeout raised
  // on this side. The message tells those two apart.
  std::string error_name;
  // The message without the "GDBus.Error:NAME: " prefix that GDBus puts in front of remote errors,
  // so tests can compare the sender's own words.
  std::string error_message;
};

// Takes ownership of both arguments and frees what it was given; either may be null. Callers must
// not touch the reply or the error afterwards, since what they need has been copied into the
// Outcome as strings.
Outcome outcome(GVariant *reply, GError *error) {
  Outcome o;
  if (reply) {
    o.type = g_variant_get_type_string(reply);
    o.value = print(reply);
    g_variant_unref(reply);
  }
  if (error) {
    // The name has to be read before the prefix is stripped: for errors GDBus has no mapping for,
    // the name stands in the message text and is gone after the strip.
    GCharPtr remote(g_dbus_error_get_remote_error(error));
    o.error_name = remote ? remote.get() : "";
    g_dbus_error_strip_remote_error(error);
    o.error_message = error->message;
    g_error_free(error);
  }
  return o;
}

// Turns a call's two possible results into one value that needs no freeing, so tests can compare a
// reply and an error in a single expression.
Outcome call_service(const char *method, GVariant *params) {
  GError *error = nullptr;
  GVariant *reply = test::service_call(method, params, &error);
  return outcome(reply, error);
}

Outcome call_sim(const char *method, GVariant *params) {
  GError *error = nullptr;
  GVariant *reply = test::sim_call(method, params, &error);
  return outcome(reply, error);
}

// For calls that prepare or drive a test. It uses EXPECT, so a refusal is reported with the method
// and message but the test goes on.
void expect_sim_ok(const char *method, GVariant *params) {
  const Outcome o = call_sim(method, params);
  EXPECT_EQ(o.error_name, "") << method << ": " << o.error_message;
}

// (event name, printed event) of each entry of TakeEventLog.
std::vector<std::pair<std::string, std::string>> take_event_log() {
  const Outcome o = call_sim("TakeEventLog", nullptr);
  EXPECT_EQ(o.error_name, "") << o.error_message;
  EXPECT_EQ(o.type, "(a(sa{sv})ub)");
  std::vector<std::pair<std::string, std::string>> events;
  GPtr<GVariant> reply(g_variant_parse(G_VARIANT_TYPE("(a(sa{sv})ub)"), o.value.c_str(), nullptr, nullptr, nullptr));
  if (!reply) return events;
  GPtr<GVariant> array(g_variant_get_child_value(reply.get(), 0));
  GVariantIter iter;
  const char *name;
  GVariant *raw;
  g_variant_iter_init(&iter, array.get());
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &name, &raw)) {
    GPtr<GVariant> event(raw);
    events.emplace_back(name, print(event.get()));
  }
  return events;
}

// A record exactly as print() writes it, compared character by character, so blanks and commas
// matter. After the four strings and the type come twelve flags. The tests below show some
// positions: the 2nd is DiskAvailable, the 4th DiskLocked, the 5th DiskFull, the 10th the
// read/write failure and the 12th Spare2.
const char kUsb1[] =
    "('usb-1', 'USB Stick', '/media/usb-1', 'mounted', 1, false, true, false, false, false, false, false, true, "
    "false, false, false, false)";
// Its 5th and 9th flags are set; the removal event of this disk shows them as DiskFull and
// DiskRecipientDisk.
const char kSata1[] =
    "('sata-1', 'Internal Disk', '/media/sata-1', 'mounted', 2, false, true, false, false, true, false, false, "
    "false, true, false, false, false)";
// Its 6th flag is set, which events show as DiskReadOnly. It is bound to share-1, but the share id
// is no part of the record and can be seen only through GetStorageInfoShareId and in events.
const char kNas1[] =
    "('nas-1', 'Office NAS', '/media/nas-1', 'mounted', 3, false, true, false, false, false, true, false, false, "
    "false, false, false, false)";
// Four strings, an int32 and twelve booleans. The parentheses serve twice: a single query returns
// the fields as the reply tuple itself, and in GetAllStoragesInfo the same text is the element
// type, giving "(a(ssssibbbbbbbbbbbb))".
const std::string kRecordType = "(ssssibbbbbbbbbbbb)";

using SimTest = test::BusTest;

TEST_F(SimTest, IntrospectionDescribesTheServiceAndControlInterfaces) {
  struct Case {
    const char *path, *interface, *method, *in, *out;
  };
  const Case cases[] = {
      {"/com/vemo/Storage", "com.vemo.Storage", "GetStorageInfo", "s", "ssssibbbbbbbbbbbb"},
      {"/com/vemo/Storage", "com.vemo.Storage", "GetStorageInfoShareId", "s", "ssssibbbbbbbbbbbb"},
      {"/com/vemo/Storage", "com.vemo.Storage", "GetAllStoragesInfo", "", "a(ssssibbbbbbbbbbbb)"},
      {"/com/vemo/Storage", "com.vemo.Storage", "ReleaseStorage", "sss", ""},
      {"/com/vemo/Storage", "com.vemo.Storage", "SetupStorage", "sssb", "s"},
      {"/com/vemo/Storage", "com.vemo.Storage", "ReadWriteFailure", "s", ""},
      {"/com/vemo/StorageSim", "com.vemo.StorageSim", "ChangeStorage", "sa{sv}", ""},
      {"/com/vemo/StorageSim", "com.vemo.StorageSim", "TakeCallLog", "", "a(sv)ub"},
      {"/com/vemo/StorageSim", "com.vemo.StorageSim", "TakeEventLog", "", "a(sa{sv})ub"},
      {"/com/vemo/StorageSim", "com.vemo.StorageSim", "PublishRemoveOld", "sa{sv}", ""},
      {"/com/vemo/StorageSim", "com.vemo.StorageSim", "PublishRaw", "a{sv}", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.method);
    glib::Error error;
    GPtr<GVariant> reply(g_dbus_connection_call_sync(test::control_connection(), "com.vemo.Storage", c.path,
                                                 "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                                                 G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                 error));
    ASSERT_TRUE(reply) << test::describe_error(error);
    const char *xml = nullptr;
    g_variant_get(reply.get(), "(&s)", &xml);
    GPtr<GDBusNodeInfo> node(g_dbus_node_info_new_for_xml(xml, nullptr));
    ASSERT_TRUE(node);
    GDBusInterfaceInfo *iface = g_dbus_node_info_lookup_interface(node.get(), c.interface);
    ASSERT_NE(iface, nullptr);
    if (std::string(c.interface) == "com.vemo.Storage") {
      int methods = 0;
      for (GDBusMethodInfo **m = iface->methods; m && *m; ++m) ++methods;
      EXPECT_EQ(methods, 6);
    }
    GDBusMethodInfo *method = g_dbus_interface_info_lookup_method(iface, c.method);
    ASSERT_NE(method, nullptr);
    std::string in, out;
    for (GDBusArgInfo **a = method->in_args; a && *a; ++a) in += (*a)->signature;
    for (GDBusArgInfo **a = method->out_args; a && *a; ++a) out += (*a)->signature;
    EXPECT_EQ(in, c.in);
    EXPECT_EQ(out, c.out);
  }
}

TEST_F(SimTest, GetAllStoragesInfoReturnsTheFixtureInOrder) {
  const Outcome o = call_service("GetAllStoragesInfo", nullptr);
  EXPECT_EQ(o.type, "(a" + kRecordType + ")");
  // GVariant text writes a tuple of one element with a trailing comma, hence "],)" at the end.
  EXPECT_EQ(o.value, std::string("([") + kUsb1 + ", " + kSata1 + ", " + kNas1 + "],)");
}

TEST_F(SimTest, GetAllStoragesInfoOfNoStoragesIsAnEmptyArray) {
  for (const char *id : {"usb-1", "sata-1", "nas-1"}) expect_sim_ok("RemoveStorage", g_variant_new("(s)", id));
  const Outcome o = call_service("GetAllStoragesInfo", nullptr);
  // An empty array prints as [] whatever its elements would be, so this check is the one that
  // proves the reply keeps the record type when nothing is left.
  EXPECT_EQ(o.type, "(a" + kRecordType + ")");
  EXPECT_EQ(o.value, "([],)");
}

// Looks storages up by disk id and by share id. The two kinds of id are separate: 'usb-1' is a
// known disk, yet as a share id it is not found, and an empty id is an invalid argument rather
// than an unknown one.
TEST_F(SimTest, SingleStorageQueries) {
  struct Case {
    const char *method, *id, *value, *error_name, *error_message;
  };
  const char *const not_found = "com.vemo.Storage.Error.NotFound";
  const char *const invalid = "org.freedesktop.DBus.Error.InvalidArgs";
  const Case cases[] = {
      {"GetStorageInfo", "usb-1", kUsb1, nullptr, nullptr},
      {"GetStorageInfo", "nas-1", kNas1, nullptr, nullptr},
      {"GetStorageInfo", "nope", nullptr, not_found, "No storage with disk id 'nope'"},
      {"GetStorageInfo", "", nullptr, invalid, "Empty disk id"},
      {"GetStorageInfoShareId", "share-1", kNas1, nullptr, nullptr},
      {"GetStorageInfoShareId", "usb-1", nullptr, not_found, "No storage bound to share id 'usb-1'"},
      {"GetStorageInfoShareId", "", nullptr, invalid, "Empty share id"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.id);
    const Outcome o = call_service(c.method, g_variant_new("(s)", c.id));
    // A row with a value expects a reply; a row without one expects the error and leaves the reply
    // unchecked.
    if (c.value) {
      EXPECT_EQ(o.type, kRecordType);
      EXPECT_EQ(o.value, c.value);
      EXPECT_EQ(o.error_name, "");
    } else {
      EXPECT_EQ(o.error_name, c.error_name);
      EXPECT_EQ(o.error_message, c.error_message);
    }
  }
}

// Covers the answers that are not storage records. Empty app and user names are accepted by
// ReleaseStorage, whose reply is the empty tuple "()".
TEST_F(SimTest, RequestsWithoutRecordsReply) {
  struct Case {
    const char *method;
    GVariant *params;
    const char *value;
  };
  // The last argument of SetupStorage picks the prefix of its answer: FALSE gives 'user:usb-1' and
  // TRUE gives 'provider:nas-1'. The app and user names do not appear in it.
  const Case cases[] = {
      {"ReleaseStorage", g_variant_new("(sss)", "usb-1", "app", "user"), "()"},
      {"ReleaseStorage", g_variant_new("(sss)", "usb-1", "", ""), "()"},
      {"SetupStorage", g_variant_new("(sssb)", "usb-1", "app", "user", FALSE), "('user:usb-1',)"},
      {"SetupStorage", g_variant_new("(sssb)", "nas-1", "app", "user", TRUE), "('provider:nas-1',)"},
      {"ReadWriteFailure", g_variant_new("(s)", "sata-1"), "()"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.method);
    const Outcome o = call_service(c.method, c.params);
    EXPECT_EQ(o.error_name, "") << o.error_message;
    EXPECT_EQ(o.value, c.value);
  }
}

// Each request that names a disk refuses an unknown one as the service
// does, and an empty id as an invalid argument.
TEST_F(SimTest, RequestsForUnknownOrEmptyDiskIdsAreRefused) {
  struct Case {
    const char *method;
    const char *params;  // GVariant text, %s for the disk id
  };
  const Case cases[] = {
      {"GetStorageInfo", "('%s',)"},
      {"SetupStorage", "('%s', 'app', 'user', false)"},
      {"SetupStorage", "('%s', '', '', true)"},
      {"ReleaseStorage", "('%s', 'app', 'user')"},
      {"ReadWriteFailure", "('%s',)"},
  };
  for (const Case &c : cases) {
    // Both tuples deduce to three const char pointers, which gives the braced list the single
    // element type that a range-for needs. All strings are literals, so the bindings stay valid
    // throughout.
    for (const auto &[id, error_name, message] :
         {std::tuple{"no-such-disk", "com.vemo.Storage.Error.NotFound", "No storage with disk id 'no-such-disk'"},
          std::tuple{"", "org.freedesktop.DBus.Error.InvalidArgs", "Empty disk id"}}) {
      SCOPED_TRACE(std::string(c.method) + " '" + id + "'");
      // The id is put into the text unescaped. An id with a quote would end the GVariant string
      // early, and a '%' would be read as a format by g_variant_new_parsed.
      GCharPtr text(g_strdup_printf(c.params, id));
      const Outcome o = call_service(c.method, g_variant_new_parsed(text.get()));
      EXPECT_EQ(o.error_name, error_name);
      EXPECT_EQ(o.error_message, message);
    }
  }
  // Nothing changed on the way.
  EXPECT_EQ(call_service("GetAllStoragesInfo", nullptr).value,
            std::string("([") + kUsb1 + ", " + kSata1 + ", " + kNas1 + "],)");
}

TEST_F(SimTest, ReadWriteFailureMarksTheStorage) {
  EXPECT_EQ(call_service("ReadWriteFailure", g_variant_new("(s)", "usb-1")).error_name, "");
  // Differs from kUsb1 in the 10th flag alone, which is now true.
  EXPECT_EQ(call_service("GetStorageInfo", g_variant_new("(s)", "usb-1")).value,
            "('usb-1', 'USB Stick', '/media/usb-1', 'mounted', 1, false, true, false, false, false, false, false, "
            "true, false, true, false, false)");
  // Other storages keep theirs, and Reset clears it.
  EXPECT_EQ(call_service("GetStorageInfo", g_variant_new("(s)", "sata-1")).value, kSata1);
  // Reset puts the fixture's records back, so the mark left by the report is gone although nothing
  // else would have cleared it here.
  test::sim_reset();
  EXPECT_EQ(call_service("GetStorageInfo", g_variant_new("(s)", "usb-1")).value, kUsb1);
}

// Arms one fault per row, checks that another method still answers, then calls the named method
// twice: the first call meets the fault and the second gets an ordinary reply.
TEST_F(SimTest, OneShotFaultsShapeTheNextCallOnly) {
  struct Case {
    const char *fault;
    // Built together with the table and used in one call. g_variant_new returns a floating
    // reference, which GDBus consumes on sending, so a second use would need a reference of its
    // own.
    GVariant *fault_params;
    const char *method;
    // What the faulted call gives. A failing call has an empty type and value; a reply of the
    // wrong shape has no error.
    const char *type, *value, *error_name, *error_message;
  };
  const Case cases[] = {
      {"FailNext", g_variant_new("(sss)", "GetStorageInfo", "com.example.Error.Broken", "it broke"),
       "GetStorageInfo", "", "", "com.example.Error.Broken", "it broke"},
      {"WrongShapeNext", g_variant_new("(s)", "GetStorageInfo"), "GetStorageInfo", "(i)", "(42,)", "", ""},
      {"EmptyReplyNext", g_variant_new("(s)", "GetStorageInfo"), "GetStorageInfo", "()", "()", "", ""},
      {"EmptyReplyNext", g_variant_new("(s)", "GetAllStoragesInfo"), "GetAllStoragesInfo", "()", "()", "", ""},
      {"WrongShapeNext", g_variant_new("(s)", "ReleaseStorage"), "ReleaseStorage", "(i)", "(42,)", "", ""},
      {"ReplyNext", g_variant_new("(sv)", "GetAllStoragesInfo", g_variant_new("(@a(ssssibbbbbbbbbbbb)s)",
                                                                            g_variant_new_array(G_VARIANT_TYPE("(ssssibbbbbbbbbbbb)"), nullptr, 0), "x")),
       "GetAllStoragesInfo", "(a(ssssibbbbbbbbbbbb)s)", "([], 'x')", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " " + c.method);
    // Drops a fault that an earlier row may have left unspent after a failed check, so that rows
    // do not affect each other.
    test::sim_reset();
    expect_sim_ok(c.fault, c.fault_params);
    // Builds new arguments at each call, because the method is called twice and the first call
    // uses its variant up. The arguments have to be valid, or the second call would fail for a
    // reason of its own.
    auto params = [&]() -> GVariant * {
      if (std::string(c.method) == "GetAllStoragesInfo") return nullptr;
      if (std::string(c.method) == "ReleaseStorage") return g_variant_new("(sss)", "usb-1", "a", "u");
      return g_variant_new("(s)", "usb-1");
    };
    // Another method is not affected.
    EXPECT_EQ(call_service("SetupStorage", g_variant_new("(sssb)", "usb-1", "a", "u", FALSE)).error_name, "");

    // This call spends the fault. For WrongShapeNext it succeeds on the bus with "(42,)", a reply
    // whose type is "(i)" and not that of the method.
    const Outcome faulted = call_service(c.method, params());
    EXPECT_EQ(faulted.type, c.type);
    EXPECT_EQ(faulted.value, c.value);
    EXPECT_EQ(faulted.error_name, c.error_name);
    EXPECT_EQ(faulted.error_message, c.error_message);

    const Outcome next = call_service(c.method, params());
    EXPECT_EQ(next.error_name, "") << next.error_message;
    // Works only while the ordinary reply differs from the faulted one. ReleaseStorage therefore
    // fits WrongShapeNext, "(42,)" against "()", but a row with EmptyReplyNext for it would fail
    // here.
    EXPECT_NE(next.value, c.value);
  }
}

// Here the fault is still armed when Reset comes, unlike in the test above where a call spends it
// first.
TEST_F(SimTest, ResetClearsFaults) {
  expect_sim_ok("FailNext", g_variant_new("(sss)", "GetStorageInfo", "com.example.Error.Broken", "x"));
  test::sim_reset();
  EXPECT_EQ(call_service("GetStorageInfo", g_variant_new("(s)", "usb-1")).value, kUsb1);
}

// Filled by the callback of start_call through a plain pointer, so it must stay alive until the
// reply or the timeout has been handled.
struct AsyncReply {
  // Written last by the callback; once a waiting test sees it, the outcome and the order are
  // filled in.
  bool done = false;
  // 1 for the first reply to arrive among the calls that share a counter, 2 for the next; 0 while
  // there is no reply.
  int order = 0;
  Outcome outcome;
};

// A call on `c` of `interface` at `path` (of the service's bus name), without
// waiting for its reply here; its outcome and place in the order of replies
// land in `reply`.
void start_call(GDBusConnection *c, const char *path, const char *interface, const char *method,
                GVariant *params, AsyncReply *reply, int *finished) {
  // Carries both pointers through GDBus's single user data argument. It is allocated per call and
  // freed by the callback.
  struct Data {
    AsyncReply *reply;
    int *finished;
  };
  // GDBus runs the callback in the main context that is the thread's default at the time of this
  // call. A test must push its context before calling and then iterate that same context, or the
  // reply is never handled. No reply type is demanded, so a reply of any shape gets through.
  g_dbus_connection_call(
      c, "com.vemo.Storage", path, interface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      [](GObject *source, GAsyncResult *result, gpointer data) {
        // Takes the allocation back, so it is freed when the callback returns, for a reply and for
        // an error alike.
        std::unique_ptr<Data> d(static_cast<Data *>(data));
        GError *error = nullptr;
        GVariant *value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        d->reply->outcome = outcome(value, error);
        // The counter is shared by the calls of one test and counts replies in the order their
        // callbacks run. No lock is needed, since the callbacks run on the thread that iterates
        // the context.
        d->reply->order = ++*d->finished;
        d->reply->done = true;
      },
      new Data{reply, finished});
}

void start_async(GDBusConnection *c, const char *method, GVariant *params, AsyncReply *reply, int *finished) {
  start_call(c, "/com/vemo/Storage", "com.vemo.Storage", method, params, reply, finished);
}

// Arms two faults for the same method and sends the slow call ahead of a quick one. If the
// simulator slept through the delay, the quick call would have to wait and the order would be
// reversed.
TEST_F(SimTest, DelayedReplyKeepsTheServiceResponsiveAndCombinesWithFaults) {
  GPtr<GMainContext> context(g_main_context_new());
  // Must come before the calls are started, because it decides where their callbacks run.
  g_main_context_push_thread_default(context.get());
  expect_sim_ok("DelayNext", g_variant_new("(su)", "GetStorageInfo", 400u));
  expect_sim_ok("FailNext", g_variant_new("(sss)", "GetStorageInfo", "com.example.Error.Late", "late"));

  int finished = 0;
  AsyncReply delayed, quick;
  // Sent first but held for 400 ms, so it should be the second to finish.
  start_async(test::control_connection(), "GetStorageInfo", g_variant_new("(s)", "usb-1"), &delayed, &finished);
  start_async(test::control_connection(), "GetAllStoragesInfo", nullptr, &quick, &finished);
  // EXPECT and not ASSERT: a fatal failure would leave the test function here and skip the pop,
  // with the context still being the thread's default.
  EXPECT_TRUE(test::wait_until([&] { return delayed.done && quick.done; }, 10000, context.get()));
  g_main_context_pop_thread_default(context.get());

  EXPECT_EQ(quick.order, 1);
  EXPECT_EQ(delayed.order, 2);
  EXPECT_EQ(delayed.outcome.error_name, "com.example.Error.Late");
  EXPECT_EQ(delayed.outcome.error_message, "late");
  // One-shot: the next call is neither delayed nor failed.
  EXPECT_EQ(call_service("GetStorageInfo", g_variant_new("(s)", "usb-1")).value, kUsb1);
}

TEST_F(SimTest, CallLogRecordsServiceCallsInOrderAndIsTaken) {
  call_service("GetStorageInfo", g_variant_new("(s)", "usb-1"));
  call_service("GetStorageInfo", g_variant_new("(s)", "missing"));  // failed calls count too
  call_service("GetAllStoragesInfo", nullptr);
  // Disk 'd' does not exist. The call is logged with its arguments all the same, as an attempt.
  call_service("SetupStorage", g_variant_new("(sssb)", "d", "a", "u", TRUE));
  call_sim("ChangeStorage", g_variant_new_parsed("('usb-1', @a{sv} {})"));  // control calls do not

  const std::vector<test::SimCall> calls = test::sim_take_call_log();
  // Has to be fatal, because the loop below indexes the four expected entries by the number of
  // calls it got.
  ASSERT_EQ(calls.size(), 4u);
  const std::pair<const char *, const char *> expected[] = {{"GetStorageInfo", "('usb-1',)"},
                                                            {"GetStorageInfo", "('missing',)"},
                                                            {"GetAllStoragesInfo", "()"},
                                                            {"SetupStorage", "('d', 'a', 'u', true)"}};
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].method, expected[i].first);
    EXPECT_EQ(calls[i].params, expected[i].second);
  }
  // The first take emptied the log and no service call has been made since.
  EXPECT_TRUE(test::sim_take_call_log().empty());
}

// The log keeps the latest calls within its bytes, counts what it let go,
// and hands them out in pages that each fit in a message.
TEST_F(SimTest, CallLogKeepsTheLatestCallsAndComesInPages) {
  const int kCalls = 300;  // of 60 KB each: more than the log's 16 MiB
  for (int i = 0; i < kCalls; ++i) {
    const std::string id = std::to_string(i) + ":" + std::string(60000, 'x');
    call_service("GetStorageInfo", g_variant_new("(s)", id.c_str()));
  }
  call_service("GetStorageInfo", g_variant_new("(s)", std::string(100000, 'y').c_str()));

  std::vector<int> kept;
  std::string last;
  guint32 dropped = 0;
  int pages = 0;
  for (gboolean more = TRUE; more; ++pages) {
    GError *error = nullptr;
    GPtr<GVariant> reply(test::sim_call("TakeCallLog", nullptr, &error));
    ASSERT_TRUE(reply) << error->message;
    EXPECT_LE(g_variant_get_size(reply.get()), 1u << 21) << "page " << pages;
    GVariantIter *iter = nullptr;
    guint32 page_dropped = 0;
    g_variant_get(reply.get(), "(a(sv)ub)", &iter, &page_dropped, &more);
    dropped += page_dropped;
    const char *method;
    GVariant *raw;
    while (g_variant_iter_next(iter, "(&sv)", &method, &raw)) {
      GPtr<GVariant> params(raw);
      if (g_variant_is_of_type(raw, G_VARIANT_TYPE("(s)"))) {
        const char *id = nullptr;
        g_variant_get(raw, "(&s)", &id);
        kept.push_back(std::atoi(id));
      } else {
        last = print(raw);
      }
    }
    g_variant_iter_free(iter);
  }
  EXPECT_GT(pages, 2);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(kept.size() + dropped, static_cast<size_t>(kCalls));
  ASSERT_FALSE(kept.empty());
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], static_cast<int>(dropped + i));
  EXPECT_THAT(last, ContainsRegex("^'\\(1000[0-9]+ bytes left out\\)'$"));

  unsigned again = 1;
  EXPECT_TRUE(test::sim_take_call_log(&again).empty());
  EXPECT_EQ(again, 0u);  // told once
}

// Edits the storages and reads the result back through the service interface, so both interfaces
// are seen to work on the same data.
TEST_F(SimTest, AddChangeAndRemoveStorages) {
  expect_sim_ok("AddStorage", g_variant_new_parsed("({'DiskID': <'usb-2'>, 'FriendlyName': <'Second'>, "
                                                   "'DiskType': <1>, 'DiskLocked': <true>, "
                                                   "'DiskBoundShareId': <'share-2'>},)"));
  // Fields that were not given come out as empty strings and false flags. The 4th flag is the
  // DiskLocked asked for, and finding the record by 'share-2' shows that the share id was stored
  // although the record does not print it.
  EXPECT_EQ(call_service("GetStorageInfoShareId", g_variant_new("(s)", "share-2")).value,
            "('usb-2', 'Second', '', '', 1, false, false, false, true, false, false, false, false, false, false, "
            "false, false)");

  // A change touches the named fields only: the status and the last flag differ from kUsb1 and the
  // rest is kept.
  expect_sim_ok("ChangeStorage",
                g_variant_new_parsed("('usb-1', {'DiskStatus': <'unmounted'>, 'Spare2': <true>})"));
  EXPECT_EQ(call_service("GetStorageInfo", g_variant_new("(s)", "usb-1")).value,
            "('usb-1', 'USB Stick', '/media/usb-1', 'unmounted', 1, false, true, false, false, false, false, false, "
            "true, false, false, false, true)");

  expect_sim_ok("RemoveStorage", g_variant_new("(s)", "sata-1"));
  const Outcome all = call_service("GetAllStoragesInfo", nullptr);
  EXPECT_THAT(all.value, Not(HasSubstr("sata-1")));
  EXPECT_THAT(all.value, ContainsRegex("usb-1.*nas-1.*usb-2"));  // added ones come last

  // Undoes additions as well as removals: sata-1 is back and usb-2 is unknown again.
  test::sim_reset();
  EXPECT_EQ(call_service("GetStorageInfo", g_variant_new("(s)", "sata-1")).value, kSata1);
  EXPECT_EQ(call_service("GetStorageInfo", g_variant_new("(s)", "usb-2")).error_name,
            "com.vemo.Storage.Error.NotFound");
}

// Refusals of the control interface have error names of their own under com.vemo.StorageSim, apart
// from those of the service. The same unknown disk gives com.vemo.Storage.Error.NotFound when the
// service is asked.
TEST_F(SimTest, ControlErrors) {
  struct Case {
    const char *method;
    const char *params;  // GVariant text
    const char *error_name;
  };
  // Values are not converted: the string '1' is no integer and the integer 1 is no flag. A disk id
  // is required when adding and cannot be changed later. DelayNext refuses 'Reset', which is a
  // control method and not one of the service.
  const Case cases[] = {
      {"AddStorage", "({'DiskID': <'usb-1'>},)", "com.vemo.StorageSim.Error.Exists"},
      {"AddStorage", "({'FriendlyName': <'x'>},)", "com.vemo.StorageSim.Error.Invalid"},
      {"AddStorage", "({'DiskID': <'x'>, 'Colour': <'red'>},)", "com.vemo.StorageSim.Error.Invalid"},
      {"AddStorage", "({'DiskID': <'x'>, 'DiskType': <'1'>},)", "com.vemo.StorageSim.Error.Invalid"},
      {"AddStorage", "({'DiskID': <'x'>, 'DiskFull': <1>},)", "com.vemo.StorageSim.Error.Invalid"},
      {"AddStorage", "({'DiskID': <7>},)", "com.vemo.StorageSim.Error.Invalid"},
      {"ChangeStorage", "('nope', @a{sv} {})", "com.vemo.StorageSim.Error.NotFound"},
      {"ChangeStorage", "('usb-1', {'DiskID': <'x'>})", "com.vemo.StorageSim.Error.Invalid"},
      {"ChangeStorage", "('usb-1', {'DiskStatus': <true>})", "com.vemo.StorageSim.Error.Invalid"},
      {"RemoveStorage", "('nope',)", "com.vemo.StorageSim.Error.NotFound"},
      {"FailNext", "('NoSuchMethod', 'com.example.E', 'm')", "com.vemo.StorageSim.Error.Invalid"},
      {"FailNext", "('GetStorageInfo', 'not an error name', 'm')", "com.vemo.StorageSim.Error.Invalid"},
      {"DelayNext", "('Reset', uint32 5)", "com.vemo.StorageSim.Error.Invalid"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    EXPECT_EQ(call_sim(c.method, g_variant_new_parsed(c.params)).error_name, c.error_name);
  }
  // A rejected change leaves the storage as it was.
  call_sim("ChangeStorage", g_variant_new_parsed("('usb-1', {'DiskFull': <true>, 'DiskStatus': <1>})"));
  // In the change above DiskFull is valid and DiskStatus has the wrong type. Had the fields been
  // applied one by one, DiskFull would be set here; the record equals the fixture's, so the change
  // was refused as a whole.
  EXPECT_EQ(call_service("GetStorageInfo", g_variant_new("(s)", "usb-1")).value, kUsb1);
}

// Replaces the running simulator by one started on other data. The old one must be stopped first,
// and a call made in between has to fail with a D-Bus error.
TEST_F(SimTest, RestartsOnAnotherFixture) {
  test::stop_simulator();
  EXPECT_FALSE(test::simulator_running());
  EXPECT_NE(call_service("GetAllStoragesInfo", nullptr).error_name, "");

  test::start_simulator(test::data_path("demo.storages"));
  const Outcome o = call_service("GetStorageInfoShareId", g_variant_new("(s)", "share-office"));
  EXPECT_EQ(o.error_name, "") << o.error_message;
  EXPECT_THAT(o.value, StartsWith("('nas-office', "));
  // Reset reloads the fixture the simulator was started on.
  test::sim_reset();
  // Takes the raw reply, because the count of the records is wanted here and not their text.
  GPtr<GVariant> all(test::service_call("GetAllStoragesInfo", nullptr));
  ASSERT_TRUE(all);
  GPtr<GVariant> array(g_variant_get_child_value(all.get(), 0));
  // The demo fixture has five storages and the usual one three, so a Reset that went back to the
  // usual fixture would show here.
  EXPECT_EQ(g_variant_n_children(array.get()), 5u);
}

// ---- files the simulator refuses ----

// A file in a temporary directory of its own, removed with it.
class TempFile {
 public:
  // Creates the directory first and the file inside it. The length is passed along, so the content
  // is written byte for byte. The check is an EXPECT because GoogleTest's fatal assertions cannot
  // be used in a constructor.
  TempFile(const char *name, const std::string &content) {
    GCharPtr dir(g_dir_make_tmp("sim_test.XXXXXX", nullptr));
    dir_ = dir ? dir.get() : "";
    path_ = dir_ + "/" + name;
    EXPECT_TRUE(g_file_set_contents(path_.c_str(), content.data(), static_cast<gssize>(content.size()), nullptr));
  }
  // The file goes first, since g_rmdir removes a directory only when it is empty.
  ~TempFile() {
    g_remove(path_.c_str());
    g_rmdir(dir_.c_str());
  }
  const std::string &path() const { return path_; }

 private:
  std::string dir_, path_;
};

// What storage-sim says on stderr and its exit status, run with `args`;
// it fails before it looks for a bus.
std::pair<std::string, int> run_simulator(const std::vector<std::string> &args) {
  // The pointers are borrowed from `args`, which outlives the call; g_subprocess_newv needs the
  // list to end with a null pointer.
  std::vector<const char *> argv{SM_STORAGE_SIM};
  for (const std::string &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  glib::Error error;
  GPtr<GSubprocess> process(g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDERR_PIPE, error));
  // -1 stands for a program that could not be started, with GLib's message in place of stderr. The
  // tests expect status 1, so this cannot pass for a refusal.
  if (!process) return {error->message, -1};
  gchar *err = nullptr;
  // Reads stderr to its end and waits for the process to finish, which has to happen before its
  // exit status may be asked for.
  g_subprocess_communicate_utf8(process.get(), nullptr, nullptr, nullptr, &err, error);
  GCharPtr owned(err);
  // An exit status exists only if the process ended by itself; one ended by a signal gives -1.
  return {err ? err : "", g_subprocess_get_if_exited(process.get()) ? g_subprocess_get_exit_status(process.get()) : -1};
}

struct BadFile {
  // Becomes part of the test's name, so it must be unique in the table and consist of letters,
  // digits and underscores.
  const char *name;
  const char *content;
  const char *error;  // after "storage-sim: PATH:"
};

std::string bad_file_name(const ::testing::TestParamInfo<BadFile> &info) { return info.param.name; }

// Needs no bus of its own, as the simulator is expected to exit before it connects to one.
class SimBadFixture : public ::testing::TestWithParam<BadFile> {};

// Refused once, naming the line, before anything is served.
TEST_P(SimBadFixture, IsRefusedNamingTheLine) {
  const BadFile &c = GetParam();
  TempFile file("bad.storages", c.content);
  const auto [err, status] = run_simulator({"--fixture", file.path()});
  EXPECT_EQ(status, 1);
  // Compares the whole of stderr, so a second message or a warning ahead of the first would fail
  // the test too.
  EXPECT_EQ(err, "storage-sim: " + file.path() + ":" + c.error + "\n");
}

const BadFile kBadFixtures[] = {
    {"NotAKeyOrGroup", "[usb-1]\nDiskType=1\n\nFoo\n", "4: 'Foo' is neither [DISK] nor KEY=VALUE"},
    {"UnknownKey", "# storages\n[usb-1]\nColour=red\n", "3: unknown key 'Colour' in [usb-1]"},
    {"IntegerExpected", "[usb-1]\nDiskType=one\n", "2: DiskType needs an integer, not 'one'"},
    {"FlagExpected", "[usb-1]\nDiskFull=yes\n", "2: DiskFull needs true or false, not 'yes'"},
    {"DiskTwice", "[a]\n[b]\n[a]\n", "3: [a] again (first on line 1)"},
    {"KeyTwice", "[a]\nDiskFull=true\nDiskFull=false\n", "3: 'DiskFull' again in [a] (first on line 2)"},
    {"KeyBeforeAnyDisk", "DiskFull=true\n[a]\n", "1: a key before the first [DISK]"},
    {"UnclosedGroup", "[a]\n[b\n", "2: '[b' lacks its closing ']'"},
    {"EmptyDiskId", "[]\n", "1: [] names no disk"},
};
INSTANTIATE_TEST_SUITE_P(Files, SimBadFixture, ::testing::ValuesIn(kBadFixtures), bad_file_name);

TEST(SimFixture, AMissingFileIsRefusedOnce) {
  const auto [err, status] = run_simulator({"--fixture", "/nonexistent/x.storages"});
  EXPECT_EQ(status, 1);
  EXPECT_THAT(err, StartsWith("storage-sim: "));
  EXPECT_THAT(err, HasSubstr("/nonexistent/x.storages"));
  // One newline means one message, so the failure is not reported a second time on the way out.
  // The exact wording is left open.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

// ---- scenarios ----

Outcome play(const char *text, const char *name = "t") {
  return call_sim("PlayScenario", g_variant_new("(ss)", name, text));
}

// WaitScenario's (state, detail).
std::pair<std::string, std::string> wait_scenario(guint ms) {
  // With 0 ms it reports the state at this moment, which may be "playing" or "none"; with a longer
  // time it lets a scenario come to its end first.
  GError *error = nullptr;
  GPtr<GVariant> reply(test::sim_call("WaitScenario", g_variant_new("(u)", ms), &error));
  // A failed call is turned into a state no scenario has, so the caller's comparison fails and
  // prints the D-Bus error.
  if (!reply) {
    const Outcome o = outcome(nullptr, error);
    return {"<error>", o.error_name + ": " + o.error_message};
  }
  const char *state, *detail;
  // Both strings are borrowed from the reply. They are copied into the returned pair before the
  // reply is released.
  g_variant_get(reply.get(), "(&s&s)", &state, &detail);
  return {state, detail};
}

struct BadScenario {
  const char *name;
  const char *text;
  const char *error;  // after "bad:"
};

std::string bad_scenario_name(const ::testing::TestParamInfo<BadScenario> &info) { return info.param.name; }

// BusTest already is a GoogleTest fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class SimBadScenario : public test::BusTest, public ::testing::WithParamInterface<BadScenario> {};

// Refused as a whole, naming the line; nothing of it plays.
TEST_P(SimBadScenario, IsRefusedNamingTheLineAndNothingPlays) {
  const BadScenario &c = GetParam();
  const std::string text = std::string("0 change usb-1 DiskFull=yes\n") + c.text;
  const Outcome o = play(text.c_str(), "bad");
  EXPECT_EQ(o.error_name, "com.vemo.StorageSim.Error.Invalid");
  EXPECT_EQ(o.error_message, std::string("bad:") + c.error);
  // "none" shows that no scenario was started at all, not that one started and failed.
  EXPECT_EQ(wait_scenario(0).first, "none");
  EXPECT_EQ(call_service("GetStorageInfo", g_variant_new("(s)", "usb-1")).value, kUsb1);
}

const BadScenario kBadScenarios[] = {
    {"NoAction", "100\n", "2: a step is a TIME and an ACTION"},
    {"UnknownAction", "0 plug usb-1\n", "2: unknown action 'plug'"},
    {"TimeNotANumber", "soon add x\n", "2: time 'soon' is not a number of milliseconds from 0 to 86400000"},
    {"TimeTooLate", "86400001 add x\n", "2: time '86400001' is not a number of milliseconds from 0 to 86400000"},
    {"TimeGoesBack", "# comment\n\n500 add x\n+10 add y\n200 add z\n", "6: time 200 is before that of line 4 (500)"},
    {"UnknownField", "0 change usb-1 DiskFul=yes\n", "2: unknown field 'DiskFul'"},
    {"IntegerField", "0 add x DiskType=one\n", "2: 'DiskType' needs an integer, not 'one'"},
    {"FlagField", "0 add x DiskFull=maybe\n", "2: 'DiskFull' needs yes or no, not 'maybe'"},
    {"NotAPair", "0 add x full\n", "2: 'full' is not FIELD=VALUE"},
    {"FieldTwice", "0 change x DiskFull=yes DiskFull=no\n", "2: 'DiskFull' is given twice"},
    {"DiskIdAsField", "0 change x DiskID=y\n", "2: unknown field 'DiskID'"},
    {"ChangeWithoutFields", "0 change x\n", "2: change takes a DISK and FIELD=VALUE words"},
    {"RemoveTwoDisks", "0 remove x y\n", "2: 'y' is not FIELD=VALUE"},
    {"RemoveSetsRemoved", "0 remove x DiskRemoved=no\n", "2: remove sets DiskRemoved itself"},
    {"RestartTwoTimes", "0 restart 10 20\n", "2: restart takes at most one MILLISECONDS, then perhaps keep"},
    {"RestartKeepFirst", "0 restart keep 10\n", "2: restart takes at most one MILLISECONDS, then perhaps keep"},
    {"WaitForNthZero", "0 wait-for SetupStorage nth=0\n", "2: nth '0' is not a count from 1"},
    {"WaitForNthAny", "0 wait-for any nth=2\n", "2: nth= counts the calls of one method, not any"},
    {"WaitForNthWithArgs", "0 wait-for SetupStorage usb-1 nth=2\n",
     "2: nth= counts every call of the method: it takes no arguments"},
    {"SubscriberTwoDisks", "0 wait-for subscriber usb-1 usb-2\n", "2: wait-for subscriber takes one DISK at most"},
    {"SubscriberNth", "0 wait-for subscriber nth=2\n", "2: nth= counts calls, not subscribers"},
    {"EmptyDisk", "0 remove ''\n", "2: an empty disk id"},
    {"RemoveOldEventName", "0 remove-old EventName=x\n", "2: 'EventName' is set by the action, not given"},
    {"UnknownMethod", "0 fail Format com.example.E m\n", "2: 'Format' is not a method of com.vemo.Storage"},
    {"BadErrorName", "0 fail SetupStorage oops m\n", "2: 'oops' is not a valid D-Bus error name"},
    {"DelayNotANumber", "0 delay SetupStorage long\n",
     "2: delay 'long' is not a number of milliseconds from 0 to 86400000"},
    {"HoldTwoMethods", "0 hold SetupStorage ReleaseStorage\n", "2: this action takes one METHOD"},
    {"WaitForNothing", "0 wait-for\n", "2: wait-for takes a CALL (a method, or any) or subscriber"},
    {"WaitForTooManyArgs", "0 wait-for ReadWriteFailure a b\n", "2: ReadWriteFailure has 1 arguments, not 2"},
    {"WaitForFlag", "0 wait-for SetupStorage d a u yes\n",
     "2: argument 4 of SetupStorage is true or false, not 'yes'"},
    {"WaitForBadTimeout", "0 wait-for any timeout=-1\n",
     "2: timeout '-1' is not a number of milliseconds from 0 to 86400000"},
    {"UnclosedQuote", "0 add x FriendlyName=\"USB\n", "2: Text ended before matching quote was found for \"."},
    {"LineContinuation", "0 add x \\\n", "2: Text ended just after a “\\” character."},
    {"CommentsAnywhere", "#\n  # indented\n0 add x # a remark #\n+0 add #\n", "5: add takes a DISK and FIELD=VALUE words"},
};
INSTANTIATE_TEST_SUITE_P(Texts, SimBadScenario, ::testing::ValuesIn(kBadScenarios), bad_scenario_name);

TEST_F(SimTest, ABadScenarioFileKeepsTheSimulatorFromStarting) {
  const std::pair<const char *, const char *> cases[] = {
      {"# one good step, then a bad one\n0 remove usb-1\n+10 remove\n", "3: remove takes a DISK and FIELD=VALUE words"},
      {"0 remove usb-1\n0 add x FriendlyName=\xff\n", "2: not UTF-8 text"},
  };
  for (const auto &[text, error] : cases) {
    SCOPED_TRACE(error);
    TempFile file("bad.scenario", text);
    const auto [err, status] =
        run_simulator({"--fixture", test::data_path("test.storages"), "--scenario", file.path()});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "storage-sim: " + file.path() + ":" + error + "\n");
  }
}

// Steps play in order, at their times, through the same paths as the
// control interface: edits publish, faults shape the next call.
TEST_F(SimTest, AScenarioPlaysItsStepsInOrder) {
  // The times work out as 0, 20, 50 and then 50 for the three "+0" steps: a plus counts from the
  // step before, a bare number from the start. Steps due at the same time play in the order of the
  // text.
  const Outcome o = play(
      "# storages\n"
      "0    add usb-2 FriendlyName='Second Disk' DiskType=4 DiskAvailable=yes\n"
      "+20  change usb-1 DiskFull=yes DiskStatus=unmounted\n"
      "50   remove sata-1\n"
      "+0   remove-oldest DiskID=usb-2 Count=2\n"
      "+0   fail GetStorageInfo com.example.Error.Broken 'it broke'\n"
      "+0   wrong-shape SetupStorage\n");
  ASSERT_EQ(o.error_name, "") << o.error_message;
  // Six steps, as the comment line does not count. The wait is needed before the calls below,
  // since the two faults are armed by the last steps.
  EXPECT_EQ(wait_scenario(5000), std::make_pair(std::string("played"), std::string("t: played to its end, 6 steps")));

  const Outcome failed = call_service("GetStorageInfo", g_variant_new("(s)", "usb-1"));
  EXPECT_EQ(failed.error_name, "com.example.Error.Broken");
  EXPECT_EQ(failed.error_message, "it broke");
  EXPECT_EQ(call_service("SetupStorage", g_variant_new("(sssb)", "usb-1", "a", "u", FALSE)).type, "(i)");
  // sata-1 is gone, usb-1 has its new status and its 5th flag set, and usb-2 stands last as the
  // latest addition.
  EXPECT_EQ(call_service("GetAllStoragesInfo", nullptr).value,
            "([('usb-1', 'USB Stick', '/media/usb-1', 'unmounted', 1, false, true, false, false, true, false, "
            "false, true, false, false, false, false), " +
                std::string(kNas1) +
                ", ('usb-2', 'Second Disk', '', '', 4, false, true, false, false, false, false, false, false, false, "
                "false, false, false)],)");
  // The storages and faults above can be checked without the broker; the events below cannot.
  if (!test::have_taloqd()) return;
  // A step's event goes out after the step: a publishing call, whose reply
  // waits for its own event, comes after them all.
  expect_sim_ok("PublishRaw", g_variant_new_parsed("({'Category': <'Storage'>, 'Marker': <'last'>},)"));
  const auto events = take_event_log();
  // Four steps publish: add, change, remove and remove-oldest. The marker is the fifth event, and
  // the two fault steps add none.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_THAT(events[0].second, HasSubstr("'DiskID': <'usb-2'>"));
  EXPECT_THAT(events[1].second, HasSubstr("'DiskFull': <'yes'>"));
  EXPECT_THAT(events[2].second, HasSubstr("'DiskRemoved': <'yes'>"));
  EXPECT_EQ(events[3].first, "DiskRemoveOldest");
  EXPECT_THAT(events[3].second, HasSubstr("'Count': <2>"));
}

TEST_F(SimTest, AScenarioWaitsForTheCallItNames) {
  // The words after the method are compared with its leading arguments. Here disk and app are
  // fixed, while the user and the flag may be anything.
  ASSERT_EQ(play("0 wait-for SetupStorage usb-1 app\n"
                 "+0 change usb-1 DiskLocked=yes\n")
                .error_name,
            "");
  // Other calls, and the same method for another disk or app, do not count.
  call_service("SetupStorage", g_variant_new("(sssb)", "sata-1", "app", "u", FALSE));
  call_service("SetupStorage", g_variant_new("(sssb)", "usb-1", "other", "u", FALSE));
  call_service("GetAllStoragesInfo", nullptr);
  // The scenario still stands at its first step after three calls that do not match, so the change
  // has not been played.
  EXPECT_EQ(wait_scenario(0), std::make_pair(std::string("playing"), std::string("t:1: waiting for SetupStorage usb-1 app")));
  EXPECT_EQ(call_service("GetStorageInfo", g_variant_new("(s)", "usb-1")).value, kUsb1);
  // Matches on 'usb-1' and 'app', although its flag differs from the earlier calls. The wait for
  // "played" then gives the next step time to run.
  call_service("SetupStorage", g_variant_new("(sssb)", "usb-1", "app", "u", TRUE));
  EXPECT_EQ(wait_scenario(5000).first, "played");
  EXPECT_EQ(call_service("GetStorageInfo", g_variant_new("(s)", "usb-1")).value,
            "('usb-1', 'USB Stick', '/media/usb-1', 'mounted', 1, false, true, false, true, false, false, false, "
            "true, false, false, false, false)");
}

TEST_F(SimTest, AScenarioEndsAtAStepThatCannotPlay) {
  struct Case {
    const char *text, *detail;
  };
  const Case cases[] = {
      {"0 change usb-1 DiskFull=yes\n+0 change nope DiskFull=yes\n+0 remove usb-1\n",
       "t:2: No storage with disk id 'nope'"},
      {"0 add usb-1\n", "t:1: Storage 'usb-1' exists already"},
      {"# the application never lists\n0 wait-for GetAllStoragesInfo timeout=50\n+0 remove usb-1\n",
       "t:2: no GetAllStoragesInfo call came within 50 ms"},
      {"0 wait-for any timeout=0\n", "t:1: no call came within 0 ms"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // Each row needs usb-1 as the fixture has it, since the first row has already changed it
    // before its bad step.
    test::sim_reset();
    ASSERT_EQ(play(c.text).error_name, "");
    // Two of the rows go on with a step that removes usb-1. That the query below still finds the
    // disk shows that playing stopped at the bad step.
    EXPECT_EQ(wait_scenario(5000), std::make_pair(std::string("failed"), std::string(c.detail)));
    // Nothing after the step played.
    EXPECT_EQ(call_service("GetStorageInfo", g_variant_new("(s)", "usb-1")).error_name, "");
  }
}

// A call of the control interface without waiting for its reply here.
void start_sim_call(const char *method, GVariant *params, AsyncReply *reply, int *finished) {
  start_call(test::control_connection(), "/com/vemo/StorageSim", "com.vemo.StorageSim", method, params, reply,
             finished);
}

TEST_F(SimTest, ResetOrAnotherScenarioStopsTheOneThatPlays) {
  GPtr<GMainContext> context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  int finished = 0;
  AsyncReply by_reset, by_other;
  // The only step is a minute away, far longer than the test runs, so this scenario can end only
  // by being stopped.
  ASSERT_EQ(play("60000 change usb-1 DiskFull=yes\n", "long").error_name, "");
  start_sim_call("WaitScenario", g_variant_new("(u)", 30000u), &by_reset, &finished);
  expect_sim_ok("TakeCallLog", nullptr);  // the wait has reached the simulator
  test::sim_reset();
  ASSERT_EQ(play("60000 change usb-1 DiskFull=yes\n", "first").error_name, "");
  start_sim_call("WaitScenario", g_variant_new("(u)", 30000u), &by_other, &finished);
  expect_sim_ok("TakeCallLog", nullptr);
  // Starting this one ends 'first', whose waiter must be told so. Its own step is due at once, so
  // it can play to its end within the wait further down.
  ASSERT_EQ(play("0 change usb-1 DiskLocked=yes\n", "second").error_name, "");
  EXPECT_TRUE(test::wait_until([&] { return by_reset.done && by_other.done; }, 10000, context.get()));
  g_main_context_pop_thread_default(context.get());

  // Each waiter hears which scenario was stopped, the line it stood at and the cause: Reset here,
  // a newer scenario in the next check.
  EXPECT_EQ(by_reset.outcome.value, "('stopped', 'long:1: stopped by Reset')");
  EXPECT_EQ(by_other.outcome.value, "('stopped', 'first:1: another scenario started')");
  EXPECT_EQ(wait_scenario(5000).first, "played");
  // Reset forgets the result too: 'second' had been played, but now the state is "none".
  test::sim_reset();
  EXPECT_EQ(wait_scenario(0), std::make_pair(std::string("none"), std::string("no scenario since the last Reset")));
}

// The service goes away and comes back afresh: its name is released, the
// calls it held hear that no reply will come, its storages are the
// fixture's again.
TEST_F(SimTest, ARestartTakesTheServiceAwayAndBringsItBackAfresh) {
  GPtr<GMainContext> context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  // The order matters. The hold is armed before the wait, so the one GetAllStoragesInfo call made
  // below is both kept unanswered and the signal to go on to the restart. The GetStorageInfo fault
  // is never spent, so it would hit the later queries if it outlived the restart.
  ASSERT_EQ(play("0 change usb-1 DiskFull=yes\n"
                 "+0 hold GetAllStoragesInfo\n"
                 "+0 fail GetStorageInfo com.example.Error.Broken x\n"
                 "+0 wait-for GetAllStoragesInfo\n"
                 "+0 restart 300\n"
                 "+0 change sata-1 DiskLocked=yes\n")
                .error_name,
            "");
  int finished = 0;
  AsyncReply held;
  start_async(test::control_connection(), "GetAllStoragesInfo", nullptr, &held, &finished);
  EXPECT_TRUE(test::wait_until([&] { return held.done; }, 10000, context.get()));
  g_main_context_pop_thread_default(context.get());
  // The caller gets this error when the service leaves the bus with the call open, well before the
  // 10 seconds of its own timeout.
  EXPECT_EQ(held.outcome.error_name, "org.freedesktop.DBus.Error.NoReply");

  // The service is away for a while, so calls have to wait until the name has an owner again.
  EXPECT_TRUE(test::wait_for_name_owner("com.vemo.Storage", true, 10000));
  EXPECT_EQ(wait_scenario(5000).first, "played");
  // The fault went with the service, and the storages are the fixture's,
  // changed by the step after the restart only.
  EXPECT_EQ(call_service("GetStorageInfo", g_variant_new("(s)", "usb-1")).value, kUsb1);
  // The 4th flag is true: DiskLocked was set by the step that follows the restart, on records
  // loaded afresh.
  EXPECT_THAT(call_service("GetStorageInfo", g_variant_new("(s)", "sata-1")).value,
              StartsWith("('sata-1', 'Internal Disk', '/media/sata-1', 'mounted', 2, false, true, false, true, "));
}

// What a recording replays with: a wait for the n-th call of a method
// (one that came already counts), a restart that keeps the storages, and a
// removal whose last event changes other fields too.
TEST_F(SimTest, CountedWaitsKeptStoragesAndARemovalThatChangesFields) {
  ASSERT_EQ(play("0 change usb-1 DiskFull=yes\n"
                 "+0 wait-for GetStorageInfo nth=2\n"
                 "+0 fail GetStorageInfo com.example.Error.Third x\n"
                 "+0 wait-for GetStorageInfo nth=3\n"
                 "+0 restart 1000 keep\n"
                 "+0 remove sata-1 DiskStatus=gone DiskAvailable=no\n")
                .error_name,
            "");
  // A publishing call answers once its own event is out, after every event
  // before it: the change of the first step is in the log by then.
  expect_sim_ok("PublishRaw", g_variant_new_parsed("({'Category': <'Storage'>, 'Marker': <'first'>},)"));
  take_event_log();
  for (int call = 1; call <= 2; ++call)
    EXPECT_NE(call_service("GetStorageInfo", g_variant_new("(s)", "usb-1")).value, kUsb1) << call;
  EXPECT_EQ(call_service("GetStorageInfo", g_variant_new("(s)", "usb-1")).error_name, "com.example.Error.Third");
  // The third call set off the restart.
  EXPECT_TRUE(test::wait_for_name_owner("com.vemo.Storage", false, 10000));
  EXPECT_TRUE(test::wait_for_name_owner("com.vemo.Storage", true, 10000));
  EXPECT_EQ(wait_scenario(5000).first, "played");
  // Kept: usb-1 is still full, which the fixture's is not.
  const auto kept = call_service("GetStorageInfo", g_variant_new("(s)", "usb-1"));
  EXPECT_EQ(kept.error_name, "") << kept.error_message;
  EXPECT_THAT(call_service("GetStorageInfo", g_variant_new("(s)", "usb-1")).value,
              StartsWith("('usb-1', 'USB Stick', '/media/usb-1', 'mounted', 1, false, true, false, false, true, "));
  expect_sim_ok("PublishRaw", g_variant_new_parsed("({'Category': <'Storage'>, 'Marker': <'last'>},)"));
  const auto events = take_event_log();
  ASSERT_GE(events.size(), 2u);
  const std::string &removal = events[events.size() - 2].second;
  EXPECT_THAT(removal, HasSubstr("'DiskStatus': <'gone'>"));
  EXPECT_THAT(removal, HasSubstr("'DiskAvailable': <'no'>"));
  EXPECT_THAT(removal, HasSubstr("'DiskRemoved': <'yes'>"));
}

// ---- events on the event bus ----

// The events the running test's consumer received, in order. It lives for
// the whole process, because a callback may still be finishing after its
// consumer was freed; each test subscribes with a generation of its own and
// what arrives for an older one is dropped.
class Received {
 public:
  // Both are changed under one lock, so an event of the old generation cannot slip in between.
  // Clearing frees the events, and pointers that wait_for returned earlier end with them.
  void start(guint generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    generation_ = generation;
    events_.clear();
  }
  // Takes ownership of the event at once, so one that arrives late is freed rather than kept. The
  // owner is declared before the lock, which means that a dropped event is freed after the mutex
  // has been released.
  void add(guint generation, taloq_event_t *event) {
    GPtr<taloq_event_t> owned(event);
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_) return;
    events_.push_back(std::move(owned));
    changed_.notify_all();
  }
  // The n-th event (from 1), waiting up to timeout_ms for it; null if it
  // does not come. The event stays valid until the next start().
  taloq_event_t *wait_for(size_t n, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition looks at the number of events, so an event that came before the wait is found
    // at once, and a wake-up for an earlier one does not end the wait.
    if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return events_.size() >= n; }))
      return nullptr;
    // The raw pointer stays valid when later events arrive: a growing vector moves the owning
    // pointers, not the events they point to.
    return events_[n - 1].get();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Tests count from 1, so nothing that carries a test's generation matches before the first
  // start().
  guint generation_ = 0;
  std::vector<GPtr<taloq_event_t>> events_;
};

Received &received() {
  static Received instance;
  return instance;
}

// The generation travels inside the pointer value itself, so there is no allocation that would
// have to outlive the subscription.
void on_event(taloq_event_t *event, gpointer generation) { received().add(GPOINTER_TO_UINT(generation), event); }

// Keeps an absent key apart from an empty value: a storage added without a mount point has
// DiskMountPoint "", while one without a share has no DiskBoundShareId and gives "<missing>".
std::string value_of(taloq_event_t *event, const char *key) {
  const char *value = event_get_value(event, key);
  return value ? value : "<missing>";
}

// A consumer subscribed to "Category" = "Storage" for the length of a test.
class SimTestEvents : public test::BusTest {
 protected:
  void SetUp() override {
    test::BusTest::SetUp();
    // GTEST_SKIP returns from SetUp, so no consumer is created, and the test body does not run.
    if (!test::have_taloqd()) GTEST_SKIP() << "taloqd is not built";
    static guint generation = 0;
    // Comes before the subscription. Otherwise an event of the new generation could arrive while
    // the old one is still current and be dropped.
    received().start(++generation);
    consumer_ = event_consumer_new("sim_test");
    ASSERT_NE(consumer_, nullptr);
    taloq_expression_t *expression = subscribe_expression_new();
    ASSERT_TRUE(subscribe_expression_add_key_value(expression, "Category", "Storage"));
    const guint id = event_consumer_subscribe(consumer_, expression, on_event, GUINT_TO_POINTER(generation));
    // Freed before the id is checked, because a failing ASSERT returns from here and would leave
    // the expression behind.
    subscribe_expression_free(expression);
    ASSERT_NE(id, 0u);
  }
  void TearDown() override {
    event_consumer_free(consumer_);
  }

  // Checks each key's text; "<missing>" for a key the event must lack.
  static void expect_values(taloq_event_t *event, const std::map<std::string, std::string> &expected) {
    // Looks at the listed keys only; other keys in the event are not noticed.
    for (const auto &[key, value] : expected) EXPECT_EQ(value_of(event, key.c_str()), value) << key;
  }

  taloq_consumer_t *consumer_ = nullptr;
};

// The event as taloqd broadcast it, caught off the bus: every key with the
// D-Bus type of its value.
TEST_F(SimTestEvents, StatusEventOnTheWireHasEveryKeyWithItsType) {
  GPtr<GMainContext> context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  GPtr<GVariant> seen;
  // Subscribed before the edit, or the signal could pass unseen. As with asynchronous calls, the
  // callback runs in the context pushed above, which wait_until then iterates.
  const guint subscription = g_dbus_connection_signal_subscribe(
      test::control_connection(), "com.vemo.Taloq", "com.vemo.Taloq", "Event", "/com/vemo/Taloq", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *params,
         gpointer data) {
        auto *out = static_cast<GPtr<GVariant> *>(data);
        // Keeps the first event only. The child value is a reference of its own and so outlives
        // the signal's parameters.
        if (!*out) out->reset(g_variant_get_child_value(params, 0));
      },
      &seen, nullptr);
  // nas-1 is used because it is bound to a share; for a storage without one the event lacks
  // DiskBoundShareId and the set of keys would be smaller.
  expect_sim_ok("ChangeStorage", g_variant_new_parsed("('nas-1', {'DiskExiting': <true>})"));
  EXPECT_TRUE(test::wait_until([&] { return seen != nullptr; }, 5000, context.get()));
  // The callback writes to `seen` by address, so the subscription must end before that variable
  // goes out of scope.
  g_dbus_connection_signal_unsubscribe(test::control_connection(), subscription);
  g_main_context_pop_thread_default(context.get());
  ASSERT_TRUE(seen);

  std::map<std::string, std::string> types;
  GVariantIter iter;
  const char *key;
  GVariant *raw;
  g_variant_iter_init(&iter, seen.get());
  // "v" unpacks the variant, so the type recorded for a key is that of the value inside and not
  // "v" itself.
  while (g_variant_iter_next(&iter, "{&sv}", &key, &raw)) {
    GPtr<GVariant> value(raw);
    types[key] = g_variant_get_type_string(value.get());
  }
  // Compared as a whole, so a key too many fails just as a missing one does. Flags travel as
  // strings, and DiskType is the only integer.
  const std::map<std::string, std::string> expected = {
      {"Category", "s"},        {"EventName", "s"},       {"DiskID", "s"},          {"FriendlyName", "s"},
      {"DiskMountPoint", "s"},  {"DiskStatus", "s"},      {"DiskType", "i"},        {"DiskDisruption", "s"},
      {"DiskAvailable", "s"},   {"DiskRemoved", "s"},     {"DiskLocked", "s"},      {"DiskFull", "s"},
      {"DiskReadOnly", "s"},    {"DiskStorageDisk", "s"}, {"DiskRecipientDisk", "s"},
      {"DiskReadWriteFailure", "s"}, {"DiskBoundShareId", "s"}};
  EXPECT_EQ(types, expected) << print(seen.get());

  // The consumer hears the same event, the flags in words.
  taloq_event_t *event = received().wait_for(1);
  ASSERT_NE(event, nullptr);
  // DiskAvailable reads "Exiting" although the record's available flag is still true, since the
  // exiting flag takes its place in the event.
  expect_values(event, {{"Category", "Storage"},
                        {"EventName", "StorageStatus"},
                        {"DiskID", "nas-1"},
                        {"FriendlyName", "Office NAS"},
                        {"DiskMountPoint", "/media/nas-1"},
                        {"DiskStatus", "mounted"},
                        {"DiskType", "3"},
                        {"DiskDisruption", "no"},
                        {"DiskAvailable", "Exiting"},
                        {"DiskRemoved", "no"},
                        {"DiskLocked", "no"},
                        {"DiskFull", "no"},
                        {"DiskReadOnly", "yes"},
                        {"DiskStorageDisk", "no"},
                        {"DiskRecipientDisk", "no"},
                        {"DiskReadWriteFailure", "no"},
                        {"DiskBoundShareId", "share-1"}});
  // The text form above gives "3"; this reads the same key as the integer it was sent as.
  gint32 type = 0;
  EXPECT_TRUE(event_get_typed_value(event, "DiskType", &type));
  EXPECT_EQ(type, 3);
}

// One event per successful edit, in the order of the edits, and none for a
// refused one: the n-th event is always that of the n-th accepted edit.
TEST_F(SimTestEvents, EveryEditPublishesTheStorageAsItNowIs) {
  struct Case {
    const char *method;
    const char *params;  // GVariant text
    gint32 disk_type;
    std::map<std::string, std::string> values;
  };
  // The rows build on each other and there is no reset in between. The third row still expects the
  // DiskReadWriteFailure set by the second, and the fourth finds DiskAvailable at "yes" because
  // the third set it and the exiting flag is now cleared.
  const Case cases[] = {
      {"AddStorage",
       "({'DiskID': <'usb-2'>, 'FriendlyName': <'Second'>, 'DiskType': <-4>, 'DiskFull': <true>},)",
       -4,
       {{"DiskID", "usb-2"}, {"FriendlyName", "Second"}, {"DiskMountPoint", ""}, {"DiskStatus", ""},
        {"DiskFull", "yes"}, {"DiskAvailable", "no"}, {"DiskRemoved", "no"}, {"DiskBoundShareId", "<missing>"}}},
      {"ChangeStorage", "('usb-1', {'DiskAvailable': <false>, 'DiskReadWriteFailure': <true>})", 1,
       {{"DiskID", "usb-1"}, {"DiskAvailable", "no"}, {"DiskReadWriteFailure", "yes"}, {"DiskStorageDisk", "yes"},
        {"DiskBoundShareId", "<missing>"}}},
      // Exiting wins over available.
      {"ChangeStorage", "('usb-1', {'DiskAvailable': <true>, 'DiskExiting': <true>, 'DiskLocked': <true>})", 1,
       {{"DiskAvailable", "Exiting"}, {"DiskLocked", "yes"}, {"DiskReadWriteFailure", "yes"}}},
      {"ChangeStorage", "('usb-1', {'DiskExiting': <false>, 'DiskDisruption': <true>})", 1,
       {{"DiskAvailable", "yes"}, {"DiskDisruption", "yes"}}},
      // A removal reports the storage one last time, flagged removed.
      {"RemoveStorage", "('sata-1',)", 2,
       {{"DiskID", "sata-1"}, {"DiskRemoved", "yes"}, {"DiskAvailable", "yes"}, {"DiskFull", "yes"},
        {"DiskRecipientDisk", "yes"}, {"FriendlyName", "Internal Disk"}}},
      {"RemoveStorage", "('nas-1',)", 3, {{"DiskID", "nas-1"}, {"DiskRemoved", "yes"}, {"DiskBoundShareId", "share-1"}}},
  };
  // Number of accepted edits so far. Raised just before each wait, it picks the event of this row;
  // an event from a refused edit would take that place and fail the comparison.
  size_t published = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    // Refused edits in between publish nothing.
    EXPECT_NE(call_sim("ChangeStorage", g_variant_new_parsed("('nope', @a{sv} {})")).error_name, "");
    EXPECT_NE(call_sim("AddStorage", g_variant_new_parsed("({'DiskID': <'usb-1'>},)")).error_name, "");
    expect_sim_ok(c.method, g_variant_new_parsed(c.params));
    taloq_event_t *event = received().wait_for(++published);
    ASSERT_NE(event, nullptr);
    expect_values(event, c.values);
    expect_values(event, {{"Category", "Storage"}, {"EventName", "StorageStatus"}});
    gint32 type = 0;
    EXPECT_TRUE(event_get_typed_value(event, "DiskType", &type));
    EXPECT_EQ(type, c.disk_type);
  }
  // The removed storages are gone from the service.
  EXPECT_EQ(call_service("GetStorageInfo", g_variant_new("(s)", "sata-1")).error_name,
            "com.vemo.Storage.Error.NotFound");
}

// A reported failure is a change of the storage like any other.
TEST_F(SimTestEvents, ReadWriteFailurePublishesTheMarkedStorage) {
  EXPECT_EQ(call_service("ReadWriteFailure", g_variant_new("(s)", "nas-1")).error_name, "");
  // A refused report publishes nothing.
  EXPECT_NE(call_service("ReadWriteFailure", g_variant_new("(s)", "nope")).error_name, "");
  // The first event is that of the accepted report. The refused one was made in between and would
  // otherwise appear in the log below.
  taloq_event_t *event = received().wait_for(1);
  ASSERT_NE(event, nullptr);
  expect_values(event, {{"EventName", "StorageStatus"}, {"DiskID", "nas-1"}, {"DiskReadWriteFailure", "yes"},
                        {"DiskReadOnly", "yes"}, {"DiskBoundShareId", "share-1"}});
  // Events go out in order, and a publishing call answers once its own is
  // out: after it, the report's event is in the log.
  expect_sim_ok("PublishRaw", g_variant_new_parsed("({'Category': <'Storage'>, 'Marker': <'after'>},)"));
  const auto events = take_event_log();
  // The report and the marker make two; a third entry would be the refused report.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events[0].second, HasSubstr("'DiskReadWriteFailure': <'yes'>"));
}

TEST_F(SimTestEvents, PublishRemoveOldDeliversTheNamedEventWithItsExtraKeys) {
  // The caller gives the event's name and extra keys; the Category is added by the simulator.
  // Count stays an integer on its way, as the typed read below shows.
  expect_sim_ok("PublishRemoveOld",
                g_variant_new_parsed("('DiskRemoveOld', {'DiskID': <'usb-1'>, 'Count': <3>})"));
  expect_sim_ok("PublishRemoveOld", g_variant_new_parsed("('DiskRemoveOldest', @a{sv} {})"));

  taloq_event_t *old_event = received().wait_for(1);
  ASSERT_NE(old_event, nullptr);
  expect_values(old_event, {{"Category", "Storage"}, {"EventName", "DiskRemoveOld"}, {"DiskID", "usb-1"}});
  gint32 count = 0;
  EXPECT_TRUE(event_get_typed_value(old_event, "Count", &count));
  EXPECT_EQ(count, 3);
  taloq_event_t *oldest = received().wait_for(2);
  ASSERT_NE(oldest, nullptr);
  // No DiskID was given for this event, and none is made up.
  expect_values(oldest, {{"Category", "Storage"}, {"EventName", "DiskRemoveOldest"}, {"DiskID", "<missing>"}});
}

TEST_F(SimTestEvents, PublishRemoveOldRefusesOtherNamesAndValuesAndPublishesNothing) {
  // The first three are names other than the two allowed, with case and the empty string included.
  // Then come a boolean and an unsigned integer as values, and the two keys that the action sets
  // itself.
  const char *const refused[] = {
      "('StorageStatus', @a{sv} {})",
      "('diskremoveold', @a{sv} {})",  // names are exact
      "('', @a{sv} {})",
      "('DiskRemoveOld', {'Flag': <true>})",
      "('DiskRemoveOld', {'Size': <uint32 3>})",
      "('DiskRemoveOld', {'EventName': <'DiskRemoveOldest'>})",
      "('DiskRemoveOld', {'Category': <'Other'>})",
  };
  for (const char *params : refused) {
    SCOPED_TRACE(params);
    EXPECT_EQ(call_sim("PublishRemoveOld", g_variant_new_parsed(params)).error_name,
              "com.vemo.StorageSim.Error.Invalid");
  }
  // Proves that nothing was published without waiting for silence: events arrive in order, so if
  // the first one received is this marker, none came before it.
  expect_sim_ok("PublishRemoveOld", g_variant_new_parsed("('DiskRemoveOldest', {'Marker': <'last'>})"));
  taloq_event_t *event = received().wait_for(1);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(value_of(event, "Marker"), "last");
}

TEST_F(SimTestEvents, PublishRawDeliversTheDictionaryAsGiven) {
  // Odd on purpose: no DiskID, letter case the service would not use, an
  // integer where a word belongs.
  expect_sim_ok("PublishRaw", g_variant_new_parsed("({'Category': <'Storage'>, 'EventName': <'StorageStatus'>, "
                                                   "'DiskAvailable': <'EXITING'>, 'DiskRemoved': <'YeS'>, "
                                                   "'DiskFull': <7>},)"));
  taloq_event_t *event = received().wait_for(1);
  ASSERT_NE(event, nullptr);
  // The words keep their letter case, the integer reads as "7", and no missing key is filled in,
  // in contrast to the events that edits publish.
  expect_values(event, {{"EventName", "StorageStatus"},
                        {"DiskAvailable", "EXITING"},
                        {"DiskRemoved", "YeS"},
                        {"DiskFull", "7"},
                        {"DiskID", "<missing>"},
                        {"DiskType", "<missing>"}});
}

TEST_F(SimTestEvents, PublishRawHandsOnTaloqdsRefusal) {
  const Outcome o =
      call_sim("PublishRaw", g_variant_new_parsed("({'Category': <'Storage'>, 'DiskLocked': <true>},)"));
  // The error keeps taloqd's own name and is not turned into one of the simulator's.
  EXPECT_EQ(o.error_name, TALOQ_DBUS_ERROR_INVALID_EVENT);
  // taloqd's own words, without a prefix picked up on the way.
  EXPECT_THAT(o.error_message, StartsWith("Value of key 'DiskLocked'"));

  // The refused event never reached the bus: the next one is the first.
  expect_sim_ok("PublishRaw", g_variant_new_parsed("({'Category': <'Storage'>, 'Marker': <'after'>},)"));
  taloq_event_t *event = received().wait_for(1);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(value_of(event, "Marker"), "after");
}

// The log holds what reached the bus, in order, and nothing that did not.
TEST_F(SimTestEvents, EventLogListsThePublishedEventsInOrderAndIsTaken) {
  // From here six calls are made, of which two are refused: the change of an unknown disk and the
  // raw event with a boolean. The other four make up the log, in this order.
  expect_sim_ok("ChangeStorage", g_variant_new_parsed("('usb-1', {'DiskFull': <true>})"));
  EXPECT_NE(call_sim("ChangeStorage", g_variant_new_parsed("('nope', @a{sv} {})")).error_name, "");
  expect_sim_ok("PublishRemoveOld", g_variant_new_parsed("('DiskRemoveOld', {'DiskID': <'usb-1'>})"));
  EXPECT_NE(call_sim("PublishRaw", g_variant_new_parsed("({'Category': <'Storage'>, 'Bad': <true>},)")).error_name,
            "");
  expect_sim_ok("PublishRaw", g_variant_new_parsed("({'Category': <'Storage'>, 'Marker': <'raw'>},)"));
  expect_sim_ok("RemoveStorage", g_variant_new("(s)", "sata-1"));

  const auto events = take_event_log();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].first, "StorageStatus");
  EXPECT_THAT(events[0].second, HasSubstr("'DiskID': <'usb-1'>"));
  EXPECT_THAT(events[0].second, HasSubstr("'DiskFull': <'yes'>"));
  EXPECT_THAT(events[0].second, HasSubstr("'Category': <'Storage'>"));
  EXPECT_EQ(events[1].first, "DiskRemoveOld");
  EXPECT_THAT(events[1].second, HasSubstr("'DiskID': <'usb-1'>"));
  // The name is empty because the raw dictionary had no EventName. The whole text can be compared,
  // as nothing was added to what was given.
  EXPECT_EQ(events[2], std::make_pair(std::string(""), std::string("{'Category': <'Storage'>, 'Marker': <'raw'>}")));
  EXPECT_EQ(events[3].first, "StorageStatus");
  EXPECT_THAT(events[3].second, HasSubstr("'DiskRemoved': <'yes'>"));
  EXPECT_TRUE(take_event_log().empty());

  // Reset empties it as well.
  expect_sim_ok("ChangeStorage", g_variant_new_parsed("('usb-1', {'DiskLocked': <true>})"));
  test::sim_reset();
  EXPECT_TRUE(take_event_log().empty());
}

// Without taloqd an edit still succeeds (its event is lost), and publishing
// resumes once the broker is back.
TEST_F(SimTestEvents, EditsSucceedWhileTaloqdIsDown) {
  // The consumer made in SetUp stays as it is. The test does not subscribe again, so the event
  // received at the end also shows that the subscription outlasts a restart of the broker.
  test::stop_taloqd();
  expect_sim_ok("ChangeStorage", g_variant_new_parsed("('usb-1', {'DiskStatus': <'lost'>})"));
  EXPECT_THAT(call_service("GetStorageInfo", g_variant_new("(s)", "usb-1")).value, HasSubstr("'lost'"));
  // A publishing call reports the failure instead.
  EXPECT_NE(call_sim("PublishRemoveOld", g_variant_new_parsed("('DiskRemoveOld', @a{sv} {})")).error_name, "");

  test::start_taloqd();
  expect_sim_ok("ChangeStorage", g_variant_new_parsed("('usb-1', {'DiskStatus': <'back'>})"));
  // The first event to arrive is that of the second edit, so the one for 'lost' was not kept back
  // and sent later.
  taloq_event_t *event = received().wait_for(1);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(value_of(event, "DiskStatus"), "back");
}

// A scenario can wait until an application listens: taloqd knows what its
// consumers subscribed to. The subscription comes after the scenario
// started, and hears the step that follows the wait.
TEST_F(SimTest, WaitForSubscriberWaitsUntilASubscriptionWouldHearTheDisk) {
  if (!test::have_taloqd()) GTEST_SKIP() << "taloqd is not built";
  struct Case {
    const char *step;
    std::vector<std::pair<const char *, const char *>> conditions;  // besides Category = Storage
    const char *heard;                                              // the disk changed next; null: none comes
  };
  const Case cases[] = {
      {"wait-for subscriber usb-1", {{"EventName", "StorageStatus"}, {"DiskID", "usb-1"}}, "usb-1"},
      {"wait-for subscriber", {{"EventName", "StorageStatus"}, {"DiskID", "sata-1"}}, "sata-1"},
      {"wait-for subscriber", {}, "usb-1"},
      {"wait-for subscriber nas-1", {{"EventName", "StorageStatus"}, {"DiskBoundShareId", "share-1"}}, "nas-1"},
      {"wait-for subscriber usb-1 timeout=300", {{"EventName", "StorageStatus"}, {"DiskID", "usb-2"}}, nullptr},
      {"wait-for subscriber timeout=300", {{"EventName", "DiskRemoveOld"}}, nullptr},
  };
  static guint generation = 1000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.step);
    test::sim_reset();
    const std::string text = std::string("0 ") + c.step + "\n+0 change " + (c.heard ? c.heard : "usb-1") +
                             " FriendlyName=Heard\n";
    ASSERT_EQ(play(text.c_str()).error_message, "");
    EXPECT_EQ(wait_scenario(0).first, "playing");

    received().start(++generation);
    taloq_consumer_t *consumer = event_consumer_new("sim_test");
    ASSERT_NE(consumer, nullptr);
    taloq_expression_t *expression = subscribe_expression_new();
    subscribe_expression_add_key_value(expression, "Category", "Storage");
    for (const auto &[key, value] : c.conditions) subscribe_expression_add_key_value(expression, key, value);
    EXPECT_NE(event_consumer_subscribe(consumer, expression, on_event, GUINT_TO_POINTER(generation)), 0u);
    subscribe_expression_free(expression);

    const auto [state, detail] = wait_scenario(5000);
    if (c.heard) {
      EXPECT_EQ(state, "played") << detail;
      taloq_event_t *event = received().wait_for(1);
      ASSERT_NE(event, nullptr);
      EXPECT_EQ(value_of(event, "DiskID"), c.heard);
      EXPECT_EQ(value_of(event, "FriendlyName"), "Heard");
    } else {
      EXPECT_EQ(state, "failed");
      EXPECT_THAT(detail, HasSubstr("t:1: no subscriber came within 300 ms"));
    }
    event_consumer_free(consumer);
  }
}

}  // namespace
