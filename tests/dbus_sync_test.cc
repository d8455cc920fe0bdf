// SPDX-License-Identifier: LGPL-2.1-or-later
// The bus connection, the pending-call registry and the blocking requests,
// against a private system bus and the storage service simulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "case_name.hh"
#include "gerror_matcher.hh"
#include "library_test.hh"
#include "glib_ptr.hh"
#include "lib_storage_manager.h"
#include "record_ptr.hh"
#include "lib_storage_manager_dbus_internal.h"
#include "sm_error.hh"
#include "syslog_capture.hh"
#include "test_env.hh"

namespace {

using test::operator<<;  // cases print as their names

using ::testing::ElementsAre;
using ::testing::AllOf;
using ::testing::HasSubstr;

using test::Array;
using test::Record;

using glib::GPtr;
using glib::take;


// The array ends at its first null pointer, which is not counted, so an array holding only the
// terminator gives 0. The array pointer itself must not be null.
size_t array_length(storage_info_t **array) {
  size_t n = 0;
  while (array[n] != nullptr) ++n;
  return n;
}

// "Method(parameters)" of every service call since the last look.
std::vector<std::string> take_call_log() {
  // The logged parameters already carry their parentheses, so joining the two parts is enough:
  // "GetStorageInfo" and "('usb-1',)" become "GetStorageInfo('usb-1',)". The comma before the
  // closing parenthesis is how GVariant prints a tuple of one element, and a call without
  // arguments ends in "()".
  std::vector<std::string> calls;
  for (const test::SimCall &call : test::sim_take_call_log()) {
    calls.push_back(call.method + call.params);
  }
  return calls;
}

// Adds nothing to the base fixture; it gives these tests their suite name and is the common base
// of the parameterised fixtures below.
class DbusTest : public test::LibraryTest {};

TEST_F(DbusTest, GetDecodesEveryFieldOfTheRecord) {
  GError *error = nullptr;
  Record usb(storage_get("usb-1", &error));
  ASSERT_NE(usb, nullptr) << test::describe_error(error);
  EXPECT_STREQ(usb->disk_id, "usb-1");
  EXPECT_STREQ(usb->friendly_name, "USB Stick");
  EXPECT_STREQ(usb->mount_point, "/media/usb-1");
  EXPECT_STREQ(usb->status, "mounted");
  EXPECT_EQ(usb->disk_type, 1);
  EXPECT_TRUE(usb->available);
  EXPECT_TRUE(usb->storage_disk);
  EXPECT_FALSE(usb->full);
  EXPECT_FALSE(usb->read_only);

  test::sim_ok("ChangeStorage", g_variant_new_parsed(
                           "('usb-1', {'DiskDisruption': <true>, 'DiskRemoved': <true>, "
                           "'DiskLocked': <true>, 'DiskFull': <true>, 'DiskReadOnly': <true>, "
                           "'DiskExiting': <true>, 'DiskRecipientDisk': <true>, "
                           "'DiskReadWriteFailure': <true>, 'DiskAvailable': <false>, "
                           "'DiskStorageDisk': <false>, 'DiskType': <-5>})"));
  Record changed(storage_get("usb-1", nullptr));
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->disk_type, -5);
  const gboolean flags[] = {changed->disruption, changed->available,    changed->removed,
                            changed->locked,     changed->full,         changed->read_only,
                            changed->exiting,    changed->storage_disk, changed->recipient_disk,
                            changed->read_write_failure};
  const gboolean expected[] = {TRUE, FALSE, TRUE, TRUE, TRUE, TRUE, TRUE, FALSE, TRUE, TRUE};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(flags[i], expected[i]) << "flag " << i;
  EXPECT_THAT(take_call_log(), ElementsAre("GetStorageInfo('usb-1',)",
                                           "GetStorageInfo('usb-1',)"));
}

TEST_F(DbusTest, TheTwoTrailingBooleansAreDiscarded) {
  Record before(storage_get("usb-1", nullptr));
  // The reply carries twelve booleans but the record exposes ten flags. Only the two surplus ones
  // change between the two gets, so the decoded records must stay equal.
  test::sim_ok("ChangeStorage", g_variant_new_parsed("('usb-1', {'Spare1': <true>, 'Spare2': <true>})"));
  Record after(storage_get("usb-1", nullptr));
  ASSERT_NE(before, nullptr);
  ASSERT_NE(after, nullptr);
  // From disk_type to the last flag, no padding lies between the fields.
  const size_t span = offsetof(storage_info_t, read_write_failure) + sizeof(gboolean) -
                      offsetof(storage_info_t, disk_type);
  // The comparison begins at disk_type because two separately allocated records hold their strings
  // at different addresses even when the text is the same.
  EXPECT_EQ(0, memcmp(&before->disk_type, &after->disk_type, span));
}

TEST_F(DbusTest, GetFromShareFindsTheBoundStorage) {
  GError *error = nullptr;
  Record nas(storage_get_from_share("share-1", &error));
  ASSERT_NE(nas, nullptr) << test::describe_error(error);
  EXPECT_STREQ(nas->disk_id, "nas-1");
  EXPECT_TRUE(nas->read_only);
  EXPECT_THAT(take_call_log(), ElementsAre("GetStorageInfoShareId('share-1',)"));
}

TEST_F(DbusTest, GetAllReturnsTheServiceOrder) {
  Array all(storage_get_all(nullptr));
  ASSERT_NE(all, nullptr);
  // A fatal check, since the lines below index three elements and would read past the end of a
  // shorter array.
  ASSERT_EQ(array_length(all.get()), 3u);
  EXPECT_STREQ(all.get()[0]->disk_id, "usb-1");
  EXPECT_STREQ(all.get()[1]->disk_id, "sata-1");
  EXPECT_STREQ(all.get()[2]->disk_id, "nas-1");
  EXPECT_TRUE(all.get()[1]->full);
  EXPECT_THAT(take_call_log(), ElementsAre("GetAllStoragesInfo()"));
}

TEST_F(DbusTest, GetAllWithNoStoragesIsAnEmptyArray) {
  // An empty array, and a reply with no value at all, both mean no storages.
  for (const char *id : {"usb-1", "sata-1", "nas-1"}) {
    test::sim_ok("RemoveStorage", g_variant_new("(s)", id));
  }
  Array empty(storage_get_all(nullptr));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty.get()[0], nullptr);

  test::sim_ok("Reset");
  test::sim_ok("EmptyReplyNext", g_variant_new("(s)", "GetAllStoragesInfo"));
  GError *error = nullptr;
  Array no_value(storage_get_all(&error));
  ASSERT_NE(no_value, nullptr) << test::describe_error(error);
  EXPECT_EQ(no_value.get()[0], nullptr);
}

TEST_F(DbusTest, ServiceErrorsAreHandedOnUnchanged) {
  test::sim_ok("FailNext", g_variant_new("(sss)", "GetStorageInfo", "com.vemo.Storage.Error.Busy",
                                "busy right now"));
  GError *error = nullptr;
  EXPECT_EQ(storage_get("usb-1", &error), nullptr);
  ASSERT_THAT(error, test::GErrorIs(G_IO_ERROR, G_IO_ERROR_DBUS_ERROR, HasSubstr("busy right now")));
  EXPECT_TRUE(g_dbus_error_is_remote_error(error));
  glib::GCharPtr name = take(g_dbus_error_get_remote_error(error));
  EXPECT_STREQ(name.get(), "com.vemo.Storage.Error.Busy");
  g_clear_error(&error);

  // Unknown storages are the service's own error, and a NULL error
  // argument just means nobody hears about it.
  EXPECT_EQ(storage_get("no-such-disk", &error), nullptr);
  ASSERT_NE(error, nullptr);
  glib::GCharPtr not_found = take(g_dbus_error_get_remote_error(error));
  EXPECT_STREQ(not_found.get(), "com.vemo.Storage.Error.NotFound");
  g_clear_error(&error);
  EXPECT_EQ(storage_get("no-such-disk", nullptr), nullptr);
  test::sim_ok("FailNext", g_variant_new("(sss)", "ReleaseStorage", "com.vemo.Storage.Error.Busy", "x"));
  EXPECT_FALSE(storage_release("usb-1", "app", "user", nullptr));
  EXPECT_TRUE(test::syslog_lines().empty());
}

// One blocking request whose reply will have the wrong type. The request returns true if it
// produced a result, and expected_type is the type text that the error message must quote.
struct WrongShapeCase {
  const char *name;  // the method
  bool (*request)(GError **);
  const char *expected_type;
};

// Each lambda wraps the returned pointer in its owner before comparing it with null, so a result
// that should not have come is still freed.
const WrongShapeCase kWrongShapeCases[] = {
    {"GetStorageInfo",
     [](GError **e) { return Record(storage_get("usb-1", e)) != nullptr; },
     "(ssssibbbbbbbbbbbb)"},
    {"GetStorageInfoShareId",
     [](GError **e) { return Record(storage_get_from_share("share-1", e)) != nullptr; },
     "(ssssibbbbbbbbbbbb)"},
    {"GetAllStoragesInfo",
     [](GError **e) { return Array(storage_get_all(e)) != nullptr; },
     "(a(ssssibbbbbbbbbbbb))"},
};

class WrongShapeTest : public DbusTest, public ::testing::WithParamInterface<WrongShapeCase> {};

TEST_P(WrongShapeTest, ReplyIsALibraryError) {
  const WrongShapeCase &c = GetParam();
  test::sim_ok("WrongShapeNext", g_variant_new("(s)", c.name));
  GError *error = nullptr;
  EXPECT_FALSE(c.request(&error));
  ASSERT_THAT(error, test::GErrorIs(STORAGE_LIBRARY_ERROR, STORAGE_LIBRARY_ERROR_FAILED,
                                    AllOf(HasSubstr(c.name), HasSubstr("'(i)'"),
                                          HasSubstr(std::string("'") + c.expected_type + "'"))));
  g_error_free(error);
}

INSTANTIATE_TEST_SUITE_P(, WrongShapeTest, ::testing::ValuesIn(kWrongShapeCases), test::CaseName());

// One storage record array, as the service sends it.
GVariant *one_record_array() {
  // Builds a floating value, which the "@" in the callers' format strings takes over. The variadic
  // arguments must match the type string exactly: four strings, one integer and twelve booleans.
  // The second and the eighth boolean are true, the places of available and storage_disk.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ssssibbbbbbbbbbbb)"));
  g_variant_builder_add(&builder, "(ssssibbbbbbbbbbbb)", "usb-1", "USB Stick", "/media/usb-1",
                        "mounted", 1, FALSE, TRUE, FALSE, FALSE, FALSE, FALSE, FALSE, TRUE, FALSE,
                        FALSE, FALSE, FALSE);
  return g_variant_builder_end(&builder);
}

// A possible reply body for GetAllStoragesInfo. It is kept as a function and not as a value
// because a floating GVariant is used up by the container that takes it, so each run has to build
// its own.
struct GetAllReplyCase {
  const char *name;
  GVariant *(*body)();  // floating
  bool accepted;
};

const GetAllReplyCase kGetAllReplyCases[] = {
    {"the array", [] { return g_variant_new("(@a(ssssibbbbbbbbbbbb))", one_record_array()); }, true},
    {"array and a string", [] { return g_variant_new("(@a(ssssibbbbbbbbbbbb)s)", one_record_array(), "x"); },
     false},
    {"two arrays",
     [] {
       return g_variant_new("(@a(ssssibbbbbbbbbbbb)@a(ssssibbbbbbbbbbbb))", one_record_array(), one_record_array());
     },
     false},
    {"a bare record",
     [] {
       // Valid as a single record, but it lacks the array around it, so it must be refused
       // although its fields are the right ones.
       return g_variant_new("(ssssibbbbbbbbbbbb)", "usb-1", "", "", "", 1, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE,
                            FALSE, FALSE, FALSE, FALSE, FALSE, FALSE);
     },
     false},
};

class GetAllReplyTest : public DbusTest, public ::testing::WithParamInterface<GetAllReplyCase> {};

// (A reply with no value at all is the EmptyReplyNext case above.)
TEST_P(GetAllReplyTest, AcceptsExactlyOneArrayOfRecords) {
  const GetAllReplyCase &c = GetParam();
  GVariant *body = c.body();
  const std::string type = g_variant_get_type_string(body);
  test::sim_ok("ReplyNext", g_variant_new("(sv)", "GetAllStoragesInfo", body));
  GError *error = nullptr;
  Array all(storage_get_all(&error));
  if (c.accepted) {
    ASSERT_NE(all, nullptr) << test::describe_error(error);
    EXPECT_EQ(array_length(all.get()), 1u);
    return;
  }
  EXPECT_EQ(all, nullptr);
  ASSERT_THAT(error, test::GErrorIs(STORAGE_LIBRARY_ERROR, STORAGE_LIBRARY_ERROR_FAILED,
                                    "GetAllStoragesInfo: received a reply of type '" + type +
                                        "', expected '(a(ssssibbbbbbbbbbbb))'"));
  g_error_free(error);
}

INSTANTIATE_TEST_SUITE_P(, GetAllReplyTest, ::testing::ValuesIn(kGetAllReplyCases), test::CaseName());

TEST_F(DbusTest, ReleaseCountsAnyReplyAsSuccess) {
  GError *error = nullptr;
  // An empty user is a valid argument and reaches the service as '', unlike NULL, which the bad
  // argument cases below expect to be refused.
  EXPECT_TRUE(storage_release("usb-1", "app", "", &error));
  EXPECT_EQ(error, nullptr);
  // Release has no result to decode, so even a reply of an unexpected type counts as success and
  // sets no error.
  test::sim_ok("WrongShapeNext", g_variant_new("(s)", "ReleaseStorage"));
  EXPECT_TRUE(storage_release("usb-1", "app", "user", &error));
  EXPECT_EQ(error, nullptr);
  EXPECT_THAT(take_call_log(), ElementsAre("ReleaseStorage('usb-1', 'app', '')",
                                           "ReleaseStorage('usb-1', 'app', 'user')"));
}

// One request with one bad string argument.
struct BadArgumentCase {
  std::string name;
  const char *bad;
  // Takes the bad string as a parameter so that each request can put it in a different argument
  // position. It returns true if the request succeeded.
  std::function<bool(const char *bad, GError **)> request;
};

// Combines each bad string with each request: 2 strings and 5 requests give 10 cases, with names
// such as "storage_release third invalid UTF-8".
std::vector<BadArgumentCase> bad_argument_cases() {
  // The bytes 0xff and 0xfe cannot occur in UTF-8, and D-Bus strings must be valid UTF-8.
  const std::pair<const char *, const char *> bad_strings[] = {{"NULL", nullptr},
                                                                {"invalid UTF-8", "\xff\xfe not UTF-8"}};
  const std::pair<const char *, std::function<bool(const char *, GError **)>> requests[] = {
      {"storage_get", [](const char *bad, GError **e) { return Record(storage_get(bad, e)) != nullptr; }},
      {"storage_get_from_share",
       [](const char *bad, GError **e) { return Record(storage_get_from_share(bad, e)) != nullptr; }},
      {"storage_release first", [](const char *bad, GError **e) { return storage_release(bad, "a", "b", e); }},
      {"storage_release second", [](const char *bad, GError **e) { return storage_release("a", bad, "b", e); }},
      {"storage_release third", [](const char *bad, GError **e) { return storage_release("a", "b", bad, e); }},
  };
  std::vector<BadArgumentCase> cases;
  for (const auto &[what, bad] : bad_strings) {
    for (const auto &[name, request] : requests) cases.push_back({name + std::string(" ") + what, bad, request});
  }
  return cases;
}

class BadArgumentTest : public DbusTest, public ::testing::WithParamInterface<BadArgumentCase> {};

TEST_P(BadArgumentTest, SendsNothing) {
  const BadArgumentCase &c = GetParam();
  GError *error = nullptr;
  EXPECT_FALSE(c.request(c.bad, &error));
  ASSERT_THAT(error, test::GErrorIs(STORAGE_LIBRARY_ERROR, STORAGE_LIBRARY_ERROR_FAILED));
  g_error_free(error);
  EXPECT_FALSE(c.request(c.bad, nullptr));
  EXPECT_TRUE(take_call_log().empty());
}

INSTANTIATE_TEST_SUITE_P(, BadArgumentTest, ::testing::ValuesIn(bad_argument_cases()), test::CaseName());

// One request whose string arguments take one byte more than a request
// may carry: `blocking` requests report a library error, the others
// refuse with a warning. Strings of a third of the bound each are over it
// together, though each alone is not.
struct OversizeCase {
  std::string name;
  bool blocking;
  std::function<bool(const std::string &id, const std::string &third, GError **)> request;
};

void never_record(gboolean, storage_info_t *, gpointer, GError *) noexcept { ADD_FAILURE(); }
void never_setup(gboolean, const gchar *, gpointer, GError *) noexcept { ADD_FAILURE(); }
void never_release(gboolean, gpointer, GError *) noexcept { ADD_FAILURE(); }

const OversizeCase kOversizeCases[] = {
    {"storage_get", true,
     [](const std::string &id, const std::string &, GError **e) {
       return Record(storage_get(id.c_str(), e)) != nullptr;
     }},
    {"storage_get_from_share", true,
     [](const std::string &id, const std::string &, GError **e) {
       return Record(storage_get_from_share(id.c_str(), e)) != nullptr;
     }},
    {"storage_release", true,
     [](const std::string &, const std::string &t, GError **e) {
       return storage_release(t.c_str(), t.c_str(), t.c_str(), e) == TRUE;
     }},
    {"storage_get_async", false,
     [](const std::string &id, const std::string &, GError **) {
       return storage_get_async(id.c_str(), never_record, nullptr) == TRUE;
     }},
    {"storage_get_from_share_async", false,
     [](const std::string &id, const std::string &, GError **) {
       return storage_get_from_share_async(id.c_str(), never_record, nullptr) == TRUE;
     }},
    {"storage_setup_async", false,
     [](const std::string &, const std::string &t, GError **) {
       return storage_setup_async(t.c_str(), t.c_str(), t.c_str(), never_setup, nullptr, nullptr) == TRUE;
     }},
    {"storage_setup_provider_async", false,
     [](const std::string &, const std::string &t, GError **) {
       return storage_setup_provider_async(t.c_str(), t.c_str(), t.c_str(), never_setup, nullptr, nullptr) ==
              TRUE;
     }},
    {"storage_release_async", false,
     [](const std::string &, const std::string &t, GError **) {
       return storage_release_async(t.c_str(), t.c_str(), t.c_str(), never_release, nullptr, nullptr) == TRUE;
     }},
    {"storage_notify_read_write_error", false,
     [](const std::string &id, const std::string &, GError **) {
       return storage_notify_read_write_error(id.c_str()) == TRUE;
     }},
};

class OversizeTest : public DbusTest, public ::testing::WithParamInterface<OversizeCase> {};

// A message larger than the bus carries would make dbus-daemon drop the
// process's connection (and GIO then end the process): it is never sent.
TEST_P(OversizeTest, IsRefusedBeforeItIsSentAndTheConnectionStaysOpen) {
  const OversizeCase &c = GetParam();
  const std::string id(sm::kMaxArgumentBytes + 1, 'x');
  const std::string third(sm::kMaxArgumentBytes / 3 + 1, 'x');
  const std::string bound = "more than the " + std::to_string(sm::kMaxArgumentBytes) + " a request may carry";
  GError *error = nullptr;
  EXPECT_FALSE(c.request(id, third, &error));
  if (c.blocking) {
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, STORAGE_LIBRARY_ERROR);
    EXPECT_THAT(error->message, HasSubstr(bound));
    g_error_free(error);
  } else {
    ASSERT_EQ(test::syslog_lines().size(), 1u);
    EXPECT_THAT(test::syslog_lines()[0].message,
                AllOf(HasSubstr("lib_storage_manager_dbus : " + c.name + ": "), HasSubstr(bound)));
  }
  EXPECT_TRUE(take_call_log().empty());

  GError *after = nullptr;
  EXPECT_NE(Record(storage_get("usb-1", &after)), nullptr) << after->message;
  EXPECT_FALSE(g_dbus_connection_is_closed(dbus_connection));
  EXPECT_THAT(take_call_log(), ElementsAre("GetStorageInfo('usb-1',)"));
}

INSTANTIATE_TEST_SUITE_P(, OversizeTest, ::testing::ValuesIn(kOversizeCases), test::CaseName());

// The bound leaves room enough for the message's header and framing: a
// blocking request whose strings take exactly the bound is sent, and the
// service's own answer (no such storage) comes back on an open connection.
TEST_F(DbusTest, ARequestAtTheSizeBoundIsSentAndAnswered) {
  const std::string id(sm::kMaxArgumentBytes, 'x');
  const std::string third(sm::kMaxArgumentBytes / 3, 'x');
  for (const OversizeCase &c : kOversizeCases) {
    if (!c.blocking) continue;
    GError *error = nullptr;
    EXPECT_FALSE(c.request(id, third, &error)) << c.name;
    ASSERT_NE(error, nullptr) << c.name;
    EXPECT_TRUE(g_dbus_error_is_remote_error(error)) << c.name << ": " << error->message;
    g_error_free(error);
    EXPECT_FALSE(g_dbus_connection_is_closed(dbus_connection)) << c.name;
  }
  test::sim_reset();  // its call log holds the long strings
  GError *after = nullptr;
  EXPECT_NE(Record(storage_get("usb-1", &after)), nullptr) << after->message;
}

TEST_F(DbusTest, SecondInitChangesNothingAndUninitIsIdempotent) {
  // Moves the id counter from 1 to 2 first, so a second init that reset the counter would be
  // noticed below.
  EXPECT_EQ(dbus_async_callback_add(nullptr, nullptr, nullptr), 1u);
  GDBusConnection *connection = dbus_connection;
  GDBusProxy *proxy = dbus_proxy;
  GRecMutex *mutex = dbus_mutex;
  GHashTable *registry = dbus_async_callback_info;
  EXPECT_TRUE(init_dbus());
  EXPECT_EQ(dbus_connection, connection);
  EXPECT_EQ(dbus_proxy, proxy);
  EXPECT_EQ(dbus_mutex, mutex);
  EXPECT_EQ(dbus_async_callback_info, registry);
  EXPECT_EQ(dbus_async_callback_id, 2u);

  EXPECT_TRUE(uninit_dbus());
  EXPECT_FALSE(dbus_inited);
  EXPECT_EQ(dbus_connection, nullptr);
  EXPECT_EQ(dbus_proxy, nullptr);
  EXPECT_EQ(dbus_mutex, nullptr);
  EXPECT_EQ(dbus_async_callback_info, nullptr);
  // Stopping a library that is already stopped reports success.
  EXPECT_TRUE(uninit_dbus());
  ASSERT_TRUE(init_dbus());
}

// A failed request does not always come with an error: while the library is stopped the result is
// null or FALSE and the error stays null, so callers must check the pointer before they read a
// message.
TEST_F(DbusTest, RequestsWhileNotInitialisedFailWithoutError) {
  ASSERT_TRUE(uninit_dbus());
  GError *error = nullptr;
  EXPECT_EQ(storage_get("usb-1", &error), nullptr);
  EXPECT_EQ(storage_get_from_share("share-1", &error), nullptr);
  EXPECT_EQ(storage_get_all(&error), nullptr);
  EXPECT_FALSE(storage_release("a", "b", "c", &error));
  EXPECT_EQ(error, nullptr);
  ASSERT_TRUE(init_dbus());
}

TEST_F(DbusTest, CallIdsStartAtOneAfterEveryInit) {
  EXPECT_EQ(dbus_async_callback_add(nullptr, nullptr, nullptr), 1u);
  EXPECT_EQ(dbus_async_callback_add(nullptr, nullptr, nullptr), 2u);
  EXPECT_EQ(dbus_async_callback_add(nullptr, nullptr, nullptr), 3u);
  EXPECT_NE(dbus_async_callback_lookup(2), nullptr);
  dbus_async_callback_remove(2);
  EXPECT_EQ(dbus_async_callback_lookup(2), nullptr);
  dbus_async_callback_remove(2);  // absent: nothing happens
  ASSERT_TRUE(uninit_dbus());
  ASSERT_TRUE(init_dbus());
  EXPECT_EQ(dbus_async_callback_add(nullptr, nullptr, nullptr), 1u);
}

TEST_F(DbusTest, CallIdsWrapPastZeroAndTheNewCallReplacesTheOldOne) {
  EXPECT_EQ(dbus_async_callback_add(nullptr, nullptr, nullptr), 1u);
  dbus_async_callback_id = G_MAXUINT;  // no other thread uses the registry here
  EXPECT_EQ(dbus_async_callback_add(nullptr, nullptr, nullptr), G_MAXUINT);
  int user_data = 0;
  EXPECT_EQ(dbus_async_callback_add(nullptr, &user_data, nullptr), 1u);
  const dbus_async_callback_t *pending = dbus_async_callback_lookup(1);
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(pending->user_data, &user_data);
  EXPECT_EQ(dbus_async_callback_lookup(0), nullptr);
}

// Reads GObject's reference count directly. In these tests 1 means that only the test holds the
// cancellable, and a pending call made with it accounts for one more.
guint cancellable_refs(GCancellable *cancellable) {
  return g_atomic_int_get(&G_OBJECT(cancellable)->ref_count);
}

// Before the first start the registry does not exist, and after a stop it
// is gone: its operations enter, find and forget nothing, and connect no
// cancel handler, with a cancellable or without, cancelled or not.
void expect_no_registry() {
  GPtr<GCancellable> cancellable = take(g_cancellable_new());
  GPtr<GCancellable> cancelled = take(g_cancellable_new());
  g_cancellable_cancel(cancelled.get());
  EXPECT_EQ(dbus_async_callback_add(nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(dbus_async_callback_add(nullptr, nullptr, cancellable.get()), 0u);
  EXPECT_EQ(dbus_async_callback_add(nullptr, nullptr, cancelled.get()), 0u);
  EXPECT_EQ(cancellable_refs(cancellable.get()), 1u);
  EXPECT_EQ(cancellable_refs(cancelled.get()), 1u);
  EXPECT_EQ(dbus_async_callback_lookup(1), nullptr);
  dbus_async_callback_remove(1);
  EXPECT_EQ(dbus_mutex, nullptr);
  EXPECT_EQ(dbus_async_callback_info, nullptr);
}

TEST(RegistryBeforeAnyStartTest, OperationsDoNothing) { expect_no_registry(); }

TEST_F(DbusTest, RegistryOperationsAfterAStopDoNothing) {
  const guint id = dbus_async_callback_add(nullptr, nullptr, nullptr);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(uninit_dbus());
  expect_no_registry();
  ASSERT_TRUE(init_dbus());
  EXPECT_EQ(dbus_async_callback_lookup(id), nullptr);  // the stop dropped it
  EXPECT_EQ(dbus_async_callback_add(nullptr, nullptr, nullptr), 1u);
}

TEST_F(DbusTest, CancellingForgetsThePendingCall) {
  GPtr<GCancellable> cancellable = take(g_cancellable_new());
  const guint id = dbus_async_callback_add(nullptr, nullptr, cancellable.get());
  dbus_async_callback_t *pending = dbus_async_callback_lookup(id);
  ASSERT_NE(pending, nullptr);
  EXPECT_NE(pending->handler_id, 0u);
  EXPECT_EQ(cancellable_refs(cancellable.get()), 2u);

  // Cancelling runs the connected handlers in this thread before it returns, so the result can be
  // checked at once. The entry leaves the registry here, so pending must not be used afterwards.
  g_cancellable_cancel(cancellable.get());
  EXPECT_EQ(dbus_async_callback_lookup(id), nullptr);
  EXPECT_EQ(cancellable_refs(cancellable.get()), 1u);

  // The handler stays connected; a second emission finds nothing.
  g_cancellable_reset(cancellable.get());
  g_cancellable_cancel(cancellable.get());
  EXPECT_EQ(cancellable_refs(cancellable.get()), 1u);
}

TEST_F(DbusTest, AlreadyCancelledCallIsGoneWhenAddReturns) {
  GPtr<GCancellable> cancellable = take(g_cancellable_new());
  g_cancellable_cancel(cancellable.get());
  const guint id = dbus_async_callback_add(nullptr, nullptr, cancellable.get());
  // The id is used up even though the call is already gone: the caller gets 1, a lookup of 1 finds
  // nothing, and the next call gets 2.
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(dbus_async_callback_lookup(id), nullptr);
  EXPECT_EQ(cancellable_refs(cancellable.get()), 1u);
  EXPECT_EQ(dbus_async_callback_add(nullptr, nullptr, nullptr), 2u);
}

TEST_F(DbusTest, RemovalDisconnectsTheCancelHandler) {
  GPtr<GCancellable> cancellable = take(g_cancellable_new());
  const guint first = dbus_async_callback_add(nullptr, nullptr, cancellable.get());
  const guint second = dbus_async_callback_add(nullptr, nullptr, cancellable.get());
  dbus_async_callback_remove(first);
  // Both calls share one cancellable, so the count goes from 3 to 2 when the first is removed, and
  // to 1 when cancelling forgets the second.
  EXPECT_EQ(cancellable_refs(cancellable.get()), 2u);
  g_cancellable_cancel(cancellable.get());
  EXPECT_EQ(dbus_async_callback_lookup(second), nullptr);
  EXPECT_EQ(cancellable_refs(cancellable.get()), 1u);
}

TEST_F(DbusTest, UninitFreesPendingCallsAndTheirHandlers) {
  // Holds the cancellables past the stop, so that their counts can be read and they can be
  // cancelled once the registry is gone.
  std::vector<GPtr<GCancellable>> cancellables;
  for (int i = 0; i < 3; ++i) {
    cancellables.push_back(take(g_cancellable_new()));
    dbus_async_callback_add(nullptr, nullptr, cancellables.back().get());
  }
  // A call without a cancellable has no handler to disconnect, and the stop has to cope with that
  // kind too.
  dbus_async_callback_add(nullptr, nullptr, nullptr);
  ASSERT_TRUE(uninit_dbus());
  for (auto &cancellable : cancellables) {
    EXPECT_EQ(cancellable_refs(cancellable.get()), 1u);
    g_cancellable_cancel(cancellable.get());  // disconnected: nothing runs
  }
  ASSERT_TRUE(init_dbus());
}

TEST_F(DbusTest, StaleCancelHandlerLeavesTheNextInitAlone) {
  // A handler that fired once stays connected to its cancellable; after a
  // restart the ids begin at 1 again, and a second emission must not hit the
  // new call 1.
  GPtr<GCancellable> old_cancellable = take(g_cancellable_new());
  EXPECT_EQ(dbus_async_callback_add(nullptr, nullptr, old_cancellable.get()), 1u);
  g_cancellable_cancel(old_cancellable.get());
  ASSERT_TRUE(uninit_dbus());
  ASSERT_TRUE(init_dbus());
  // The new call gets the very id that the old handler was connected for, so a handler that went
  // by the id alone would remove it.
  EXPECT_EQ(dbus_async_callback_add(nullptr, nullptr, nullptr), 1u);
  g_cancellable_reset(old_cancellable.get());
  g_cancellable_cancel(old_cancellable.get());
  EXPECT_NE(dbus_async_callback_lookup(1), nullptr);
}

// The service not running is not the bus not running.
class ServiceDownTest : public DbusTest {
 protected:
  void before_start() override { test::stop_simulator(); }
  // The simulator comes back only after the base fixture has finished, so that the tests that
  // follow find the service on the bus again.
  void TearDown() override {
    DbusTest::TearDown();
    test::start_simulator();
  }
};

TEST_F(ServiceDownTest, InitSucceedsAndRequestsFailWithGioError) {
  EXPECT_TRUE(dbus_inited);
  GError *error = nullptr;
  EXPECT_EQ(storage_get("usb-1", &error), nullptr);
  ASSERT_THAT(error, test::GErrorIs(G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN));
  g_error_free(error);
  EXPECT_TRUE(test::syslog_lines().empty());
}

}  // namespace
