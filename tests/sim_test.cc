// SPDX-License-Identifier: LGPL-2.1-or-later
// storage-sim and the test fixture itself: the service's interface and
// answers, the control interface's faults and edits.
#include "bus_test.hh"
#include "glib_ptr.hh"
#include "test_env.hh"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <taloq.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace glib {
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

std::string print(GVariant *v) { return v ? GCharPtr(g_variant_print(v, FALSE)).get() : "<null>"; }

// A call's outcome: the printed reply with its type, or the D-Bus error.
struct Outcome {
  std::string type;
  std::string value;
  std::string error_name;
  std::string error_message;
};

Outcome outcome(GVariant *reply, GError *error) {
  Outcome o;
  if (reply) {
    o.type = g_variant_get_type_string(reply);
    o.value = print(reply);
    g_variant_unref(reply);
  }
  if (error) {
    GCharPtr remote(g_dbus_error_get_remote_error(error));
    o.error_name = remote ? remote.get() : "";
    g_dbus_error_strip_remote_error(error);
    o.error_message = error->message;
    g_error_free(error);
  }
  return o;
}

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

void expect_sim_ok(const char *method, GVariant *params) {
  const Outcome o = call_sim(method, params);
  EXPECT_EQ(o.error_name, "") << method << ": " << o.error_message;
}

const char kUsb1[] =
    "('usb-1', 'USB Stick', '/media/usb-1', 'mounted', 1, false, true, false, false, false, false, false, true, "
    "false, false, false, false)";
const char kSata1[] =
    "('sata-1', 'Internal Disk', '/media/sata-1', 'mounted', 2, false, true, false, false, true, false, false, "
    "false, true, false, false, false)";
const char kNas1[] =
    "('nas-1', 'Office NAS', '/media/nas-1', 'mounted', 3, false, true, false, false, false, true, false, false, "
    "false, false, false, false)";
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
      {"/com/vemo/StorageSim", "com.vemo.StorageSim", "TakeCallLog", "", "a(sv)"},
      {"/com/vemo/StorageSim", "com.vemo.StorageSim", "TakeEventLog", "", "a(sa{sv})"},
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
    ASSERT_TRUE(reply) << error->message;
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
  EXPECT_EQ(o.value, std::string("([") + kUsb1 + ", " + kSata1 + ", " + kNas1 + "],)");
}

TEST_F(SimTest, GetAllStoragesInfoOfNoStoragesIsAnEmptyArray) {
  for (const char *id : {"usb-1", "sata-1", "nas-1"}) expect_sim_ok("RemoveStorage", g_variant_new("(s)", id));
  const Outcome o = call_service("GetAllStoragesInfo", nullptr);
  EXPECT_EQ(o.type, "(a" + kRecordType + ")");
  EXPECT_EQ(o.value, "([],)");
}

TEST_F(SimTest, SingleStorageQueries) {
  struct Case {
    const char *method, *id, *value, *error_message;
  };
  const Case cases[] = {
      {"GetStorageInfo", "usb-1", kUsb1, nullptr},
      {"GetStorageInfo", "nas-1", kNas1, nullptr},
      {"GetStorageInfo", "nope", nullptr, "No storage with disk id 'nope'"},
      {"GetStorageInfo", "", nullptr, "No storage with disk id ''"},
      {"GetStorageInfoShareId", "share-1", kNas1, nullptr},
      {"GetStorageInfoShareId", "usb-1", nullptr, "No storage bound to share id 'usb-1'"},
      {"GetStorageInfoShareId", "", nullptr, "No storage bound to share id ''"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.id);
    const Outcome o = call_service(c.method, g_variant_new("(s)", c.id));
    if (c.value) {
      EXPECT_EQ(o.type, kRecordType);
      EXPECT_EQ(o.value, c.value);
      EXPECT_EQ(o.error_name, "");
    } else {
      EXPECT_EQ(o.error_name, "com.vemo.Storage.Error.NotFound");
      EXPECT_EQ(o.error_message, c.error_message);
    }
  }
}

TEST_F(SimTest, RequestsWithoutRecordsReply) {
  struct Case {
    const char *method;
    GVariant *params;
    const char *value;
  };
  const Case cases[] = {
      {"ReleaseStorage", g_variant_new("(sss)", "usb-1", "app", "user"), "()"},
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

TEST_F(SimTest, OneShotFaultsShapeTheNextCallOnly) {
  struct Case {
    const char *fault;
    GVariant *fault_params;
    const char *method;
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
    test::sim_reset();
    expect_sim_ok(c.fault, c.fault_params);
    auto params = [&]() -> GVariant * {
      if (std::string(c.method) == "GetAllStoragesInfo") return nullptr;
      if (std::string(c.method) == "ReleaseStorage") return g_variant_new("(sss)", "usb-1", "a", "u");
      return g_variant_new("(s)", "usb-1");
    };
    // Another method is not affected.
    EXPECT_EQ(call_service("SetupStorage", g_variant_new("(sssb)", "usb-1", "a", "u", FALSE)).error_name, "");

    const Outcome faulted = call_service(c.method, params());
    EXPECT_EQ(faulted.type, c.type);
    EXPECT_EQ(faulted.value, c.value);
    EXPECT_EQ(faulted.error_name, c.error_name);
    EXPECT_EQ(faulted.error_message, c.error_message);

    const Outcome next = call_service(c.method, params());
    EXPECT_EQ(next.error_name, "") << next.error_message;
    EXPECT_NE(next.value, c.value);
  }
}

TEST_F(SimTest, ResetClearsFaults) {
  expect_sim_ok("FailNext", g_variant_new("(sss)", "GetStorageInfo", "com.example.Error.Broken", "x"));
  test::sim_reset();
  EXPECT_EQ(call_service("GetStorageInfo", g_variant_new("(s)", "usb-1")).value, kUsb1);
}

struct AsyncReply {
  bool done = false;
  int order = 0;
  Outcome outcome;
};

void start_async(GDBusConnection *c, const char *method, GVariant *params, AsyncReply *reply, int *finished) {
  struct Data {
    AsyncReply *reply;
    int *finished;
  };
  g_dbus_connection_call(
      c, "com.vemo.Storage", "/com/vemo/Storage", "com.vemo.Storage", method, params, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      [](GObject *source, GAsyncResult *result, gpointer data) {
        std::unique_ptr<Data> d(static_cast<Data *>(data));
        GError *error = nullptr;
        GVariant *value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        d->reply->outcome = outcome(value, error);
        d->reply->order = ++*d->finished;
        d->reply->done = true;
      },
      new Data{reply, finished});
}

TEST_F(SimTest, DelayedReplyKeepsTheServiceResponsiveAndCombinesWithFaults) {
  GPtr<GMainContext> context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  expect_sim_ok("DelayNext", g_variant_new("(su)", "GetStorageInfo", 400u));
  expect_sim_ok("FailNext", g_variant_new("(sss)", "GetStorageInfo", "com.example.Error.Late", "late"));

  int finished = 0;
  AsyncReply delayed, quick;
  start_async(test::control_connection(), "GetStorageInfo", g_variant_new("(s)", "usb-1"), &delayed, &finished);
  start_async(test::control_connection(), "GetAllStoragesInfo", nullptr, &quick, &finished);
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
  call_service("SetupStorage", g_variant_new("(sssb)", "d", "a", "u", TRUE));
  call_sim("ChangeStorage", g_variant_new_parsed("('usb-1', @a{sv} {})"));  // control calls do not

  const std::vector<test::SimCall> calls = test::sim_take_call_log();
  ASSERT_EQ(calls.size(), 4u);
  const std::pair<const char *, const char *> expected[] = {{"GetStorageInfo", "('usb-1',)"},
                                                            {"GetStorageInfo", "('missing',)"},
                                                            {"GetAllStoragesInfo", "()"},
                                                            {"SetupStorage", "('d', 'a', 'u', true)"}};
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].method, expected[i].first);
    EXPECT_EQ(calls[i].params, expected[i].second);
  }
  EXPECT_TRUE(test::sim_take_call_log().empty());
}

TEST_F(SimTest, AddChangeAndRemoveStorages) {
  expect_sim_ok("AddStorage", g_variant_new_parsed("({'DiskID': <'usb-2'>, 'FriendlyName': <'Second'>, "
                                                   "'DiskType': <1>, 'DiskLocked': <true>, "
                                                   "'DiskBoundShareId': <'share-2'>},)"));
  EXPECT_EQ(call_service("GetStorageInfoShareId", g_variant_new("(s)", "share-2")).value,
            "('usb-2', 'Second', '', '', 1, false, false, false, true, false, false, false, false, false, false, "
            "false, false)");

  expect_sim_ok("ChangeStorage",
                g_variant_new_parsed("('usb-1', {'DiskStatus': <'unmounted'>, 'Spare2': <true>})"));
  EXPECT_EQ(call_service("GetStorageInfo", g_variant_new("(s)", "usb-1")).value,
            "('usb-1', 'USB Stick', '/media/usb-1', 'unmounted', 1, false, true, false, false, false, false, false, "
            "true, false, false, false, true)");

  expect_sim_ok("RemoveStorage", g_variant_new("(s)", "sata-1"));
  const Outcome all = call_service("GetAllStoragesInfo", nullptr);
  EXPECT_THAT(all.value, Not(HasSubstr("sata-1")));
  EXPECT_THAT(all.value, ContainsRegex("usb-1.*nas-1.*usb-2"));  // added ones come last

  test::sim_reset();
  EXPECT_EQ(call_service("GetStorageInfo", g_variant_new("(s)", "sata-1")).value, kSata1);
  EXPECT_EQ(call_service("GetStorageInfo", g_variant_new("(s)", "usb-2")).error_name,
            "com.vemo.Storage.Error.NotFound");
}

TEST_F(SimTest, ControlErrors) {
  struct Case {
    const char *method;
    const char *params;  // GVariant text
    const char *error_name;
  };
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
  EXPECT_EQ(call_service("GetStorageInfo", g_variant_new("(s)", "usb-1")).value, kUsb1);
}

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
  GPtr<GVariant> all(test::service_call("GetAllStoragesInfo", nullptr));
  ASSERT_TRUE(all);
  GPtr<GVariant> array(g_variant_get_child_value(all.get(), 0));
  EXPECT_EQ(g_variant_n_children(array.get()), 5u);
}

// ---- events on the event bus ----

// The events the running test's consumer received, in order. It lives for
// the whole process, because a callback may still be finishing after its
// consumer was freed; each test subscribes with a generation of its own and
// what arrives for an older one is dropped.
class Received {
 public:
  void start(guint generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    generation_ = generation;
    events_.clear();
  }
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
    if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return events_.size() >= n; }))
      return nullptr;
    return events_[n - 1].get();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  guint generation_ = 0;
  std::vector<GPtr<taloq_event_t>> events_;
};

Received &received() {
  static Received instance;
  return instance;
}

void on_event(taloq_event_t *event, gpointer generation) { received().add(GPOINTER_TO_UINT(generation), event); }

std::string value_of(taloq_event_t *event, const char *key) {
  const char *value = event_get_value(event, key);
  return value ? value : "<missing>";
}

// A consumer subscribed to "Category" = "Storage" for the length of a test.
class SimTestEvents : public test::BusTest {
 protected:
  void SetUp() override {
    test::BusTest::SetUp();
    if (!test::have_taloqd()) GTEST_SKIP() << "taloqd is not built";
    static guint generation = 0;
    received().start(++generation);
    consumer_ = event_consumer_new("sim_test");
    ASSERT_NE(consumer_, nullptr);
    taloq_expression_t *expression = subscribe_expression_new();
    ASSERT_TRUE(subscribe_expression_add_key_value(expression, "Category", "Storage"));
    const guint id = event_consumer_subscribe(consumer_, expression, on_event, GUINT_TO_POINTER(generation));
    subscribe_expression_free(expression);
    ASSERT_NE(id, 0u);
  }
  void TearDown() override {
    event_consumer_free(consumer_);
  }

  // Checks each key's text; "<missing>" for a key the event must lack.
  static void expect_values(taloq_event_t *event, const std::map<std::string, std::string> &expected) {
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
  const guint subscription = g_dbus_connection_signal_subscribe(
      test::control_connection(), "com.vemo.Taloq", "com.vemo.Taloq", "Event", "/com/vemo/Taloq", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *params,
         gpointer data) {
        auto *out = static_cast<GPtr<GVariant> *>(data);
        if (!*out) out->reset(g_variant_get_child_value(params, 0));
      },
      &seen, nullptr);
  expect_sim_ok("ChangeStorage", g_variant_new_parsed("('nas-1', {'DiskExiting': <true>})"));
  EXPECT_TRUE(test::wait_until([&] { return seen != nullptr; }, 5000, context.get()));
  g_dbus_connection_signal_unsubscribe(test::control_connection(), subscription);
  g_main_context_pop_thread_default(context.get());
  ASSERT_TRUE(seen);

  std::map<std::string, std::string> types;
  GVariantIter iter;
  const char *key;
  GVariant *raw;
  g_variant_iter_init(&iter, seen.get());
  while (g_variant_iter_next(&iter, "{&sv}", &key, &raw)) {
    GPtr<GVariant> value(raw);
    types[key] = g_variant_get_type_string(value.get());
  }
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

TEST_F(SimTestEvents, PublishRemoveOldDeliversTheNamedEventWithItsExtraKeys) {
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
  expect_values(oldest, {{"Category", "Storage"}, {"EventName", "DiskRemoveOldest"}, {"DiskID", "<missing>"}});
}

TEST_F(SimTestEvents, PublishRemoveOldRefusesOtherNamesAndValuesAndPublishesNothing) {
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
  EXPECT_EQ(o.error_name, TALOQ_DBUS_ERROR_INVALID_EVENT);
  // taloqd's own words, without a prefix picked up on the way.
  EXPECT_THAT(o.error_message, StartsWith("Value of key 'DiskLocked'"));

  // The refused event never reached the bus: the next one is the first.
  expect_sim_ok("PublishRaw", g_variant_new_parsed("({'Category': <'Storage'>, 'Marker': <'after'>},)"));
  taloq_event_t *event = received().wait_for(1);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(value_of(event, "Marker"), "after");
}

// (event name, printed event) of each entry of TakeEventLog.
std::vector<std::pair<std::string, std::string>> take_event_log() {
  const Outcome o = call_sim("TakeEventLog", nullptr);
  EXPECT_EQ(o.error_name, "") << o.error_message;
  EXPECT_EQ(o.type, "(a(sa{sv}))");
  std::vector<std::pair<std::string, std::string>> events;
  GPtr<GVariant> reply(g_variant_parse(G_VARIANT_TYPE("(a(sa{sv}))"), o.value.c_str(), nullptr, nullptr, nullptr));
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

// The log holds what reached the bus, in order, and nothing that did not.
TEST_F(SimTestEvents, EventLogListsThePublishedEventsInOrderAndIsTaken) {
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
  test::stop_taloqd();
  expect_sim_ok("ChangeStorage", g_variant_new_parsed("('usb-1', {'DiskStatus': <'lost'>})"));
  EXPECT_THAT(call_service("GetStorageInfo", g_variant_new("(s)", "usb-1")).value, HasSubstr("'lost'"));
  // A publishing call reports the failure instead.
  EXPECT_NE(call_sim("PublishRemoveOld", g_variant_new_parsed("('DiskRemoveOld', @a{sv} {})")).error_name, "");

  test::start_taloqd();
  expect_sim_ok("ChangeStorage", g_variant_new_parsed("('usb-1', {'DiskStatus': <'back'>})"));
  taloq_event_t *event = received().wait_for(1);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(value_of(event, "DiskStatus"), "back");
}

}  // namespace
