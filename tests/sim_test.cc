// storage-sim and the test fixture itself: the service's interface and
// answers, the control interface's faults and edits, and syslog capture.
#include "bus_test.hh"
#include "syslog_capture.hh"
#include "test_env.hh"

#include <gio/gio.h>
#include <syslog.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct VariantUnref {
  void operator()(GVariant *v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
struct ErrorFree {
  void operator()(GError *e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
using CharPtr = std::unique_ptr<gchar, GFreeDeleter>;
struct NodeInfoUnref {
  void operator()(GDBusNodeInfo *n) const { g_dbus_node_info_unref(n); }
};
struct ContextUnref {
  void operator()(GMainContext *c) const { g_main_context_unref(c); }
};

std::string print(GVariant *v) { return v ? CharPtr(g_variant_print(v, FALSE)).get() : "<null>"; }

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
    CharPtr remote(g_dbus_error_get_remote_error(error));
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
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.method);
    GError *error = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(test::control_connection(), "com.vemo.Storage", c.path,
                                                 "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                                                 G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                 &error));
    ErrorPtr owned(error);
    ASSERT_TRUE(reply) << error->message;
    const char *xml = nullptr;
    g_variant_get(reply.get(), "(&s)", &xml);
    std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> node(g_dbus_node_info_new_for_xml(xml, nullptr));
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
  std::unique_ptr<GMainContext, ContextUnref> context(g_main_context_new());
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
  EXPECT_EQ(all.value.find("sata-1"), std::string::npos);
  EXPECT_LT(all.value.find("usb-1"), all.value.find("nas-1"));
  EXPECT_LT(all.value.find("nas-1"), all.value.find("usb-2"));  // added ones come last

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
  EXPECT_EQ(o.value.find("('nas-office', "), 0u);
  // Reset reloads the fixture the simulator was started on.
  test::sim_reset();
  VariantPtr all(test::service_call("GetAllStoragesInfo", nullptr));
  ASSERT_TRUE(all);
  VariantPtr array(g_variant_get_child_value(all.get(), 0));
  EXPECT_EQ(g_variant_n_children(array.get()), 5u);
}

TEST(SyslogCapture, RecordsEveryEntryPoint) {
  test::syslog_clear();
  syslog(LOG_WARNING, "mod : %d storages", 3);
  syslog(LOG_USER | LOG_ERR, "mod : %s", "failed");
  test::syslog_clear();  // clearing drops earlier lines
  syslog(LOG_WARNING, "mod : %d storages", 3);
  syslog(LOG_USER | LOG_ERR, "mod : %s", "failed");
  EXPECT_EQ(test::syslog_count(LOG_WARNING, "mod : 3 storages"), 1u);
  EXPECT_EQ(test::syslog_count(LOG_ERR, "mod : failed"), 1u);
  EXPECT_EQ(test::syslog_count(LOG_WARNING, "mod : failed"), 0u);
  ASSERT_EQ(test::syslog_lines().size(), 2u);
  EXPECT_EQ(test::syslog_lines()[0].message, "mod : 3 storages");
}

TEST(SyslogCapture, WaitsForALineFromAnotherThread) {
  test::syslog_clear();
  GThread *thread = g_thread_new(
      "logger",
      [](gpointer) -> gpointer {
        syslog(LOG_WARNING, "from %s", "thread");
        return nullptr;
      },
      nullptr);
  EXPECT_TRUE(test::syslog_wait_for(LOG_WARNING, "from thread"));
  g_thread_join(thread);
  EXPECT_FALSE(test::syslog_wait_for(LOG_WARNING, "never logged", 50));
}

}  // namespace
