// SPDX-License-Identifier: LGPL-2.1-or-later
// Status subscriptions and the dispatch of status events, through the real
// bus, taloqd and the library's own consumer; removed-old subscriptions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "case_name.hh"
#include "gerror_matcher.hh"
#include "library_test.hh"
#include "glib_ptr.hh"
#include "lib_storage_manager.h"
#include "raw_kinds.h"
#include "syslog_capture.hh"
#include "taloq_internal.h"
#include "test_env.hh"

namespace {

using test::operator<<;  // cases print as their names

using ::testing::ElementsAre;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using glib::GPtr;
using glib::take;

// One call of a subscriber.
struct Heard {
  std::string who;  // the subscriber's label
  std::string disk_id;
  std::string friendly_name;
  storage_info_t info;  // flat copy; strings not kept
  guint64 pass;         // storage_dispatch_pass() in the call
};

// Collects every subscriber call of a test, in order.
class Ear {
 public:
  struct Label {
    Ear *ear;
    std::string who;
  };

  // A subscriber user data that records calls under `who`.
  Label *label(const std::string &who) {
    labels_.push_back(std::make_unique<Label>(Label{this, who}));
    return labels_.back().get();
  }

  static void callback(storage_info_t *info, gpointer data) {
    auto *label = static_cast<Label *>(data);
    Ear *ear = label->ear;
    // Notified under the lock: a waiter that wakes may end the Ear's life.
    std::lock_guard<std::mutex> lock(ear->mutex_);
    ear->heard_.push_back({label->who, info->disk_id ? info->disk_id : "",
                           info->friendly_name ? info->friendly_name : "", *info,
                           storage_dispatch_pass()});
    ear->cond_.notify_all();
  }

  // Waits until `who` has been called for a record named `friendly_name`.
  bool wait_for_name(const std::string &who, const std::string &friendly_name,
                     int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (const Heard &h : heard_) {
        if (h.who == who && h.friendly_name == friendly_name) return true;
      }
      return false;
    });
  }

  std::vector<Heard> take_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(heard_, {});
  }
  std::vector<std::string> take_who() {
    std::vector<std::string> who;
    for (const Heard &h : take_all()) who.push_back(h.who);
    return who;
  }
  size_t count(const std::string &who) {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_locked(who);
  }

 private:
  size_t count_locked(const std::string &who) const {
    size_t n = 0;
    for (const Heard &h : heard_) n += h.who == who;
    return n;
  }

  std::mutex mutex_;
  std::condition_variable cond_;  // signalled by every call
  std::vector<Heard> heard_;
  std::vector<std::unique_ptr<Label>> labels_;
};

using Keys = std::map<std::string, std::string>;

// A status event of one disk: every flag "no" unless given.
Keys status(const std::string &disk_id, Keys overrides = {}) {
  Keys keys = {{"Category", "Storage"},     {"EventName", "StorageStatus"},
               {"DiskID", disk_id},          {"FriendlyName", "Disk " + disk_id},
               {"DiskMountPoint", "/media/" + disk_id}, {"DiskStatus", "mounted"},
               {"DiskDisruption", "no"},     {"DiskAvailable", "yes"},
               {"DiskRemoved", "no"},        {"DiskLocked", "no"},
               {"DiskFull", "no"},           {"DiskReadOnly", "no"},
               {"DiskStorageDisk", "yes"},   {"DiskRecipientDisk", "no"},
               {"DiskReadWriteFailure", "no"}};
  for (auto &[key, value] : overrides) {
    if (value.empty() && key != "DiskBoundShareId") {
      keys.erase(key);  // "" removes a key
    } else {
      keys[key] = value;
    }
  }
  return keys;
}

class SubscriptionTest : public test::LibraryTest {
 protected:
  void before_start() override {
    if (!test::have_taloqd()) GTEST_SKIP() << "built without taloqd";
  }
  void SetUp() override {
    test::LibraryTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    glib::Error error;
    publisher_ = taloq_publisher_new(error);
    ASSERT_NE(publisher_, nullptr) << test::describe_error(error);
    // The marker: a subscriber that tells when the library has handled
    // everything published before it.
    marker_id_ = subscribe("marker-disk", STORAGE_EVENT_ANY, "marker");
    ASSERT_NE(marker_id_, 0u);
  }
  void TearDown() override {
    if (event_inited && marker_id_) storage_unsubscribe(marker_id_, nullptr);
    test::LibraryTest::TearDown();
    taloq_publisher_free(publisher_);
  }

  guint subscribe(const char *disk_id, int kind, const std::string &who) {
    GError *error = nullptr;
    const guint id = storage_subscribe(disk_id, static_cast<storage_event_id_t>(kind),
                                       Ear::callback, ear_.label(who), &error);
    EXPECT_EQ(error, nullptr) << test::describe_error(error);
    g_clear_error(&error);
    return id;
  }
  guint subscribe_share(const char *share_id, int kind, const std::string &who) {
    GError *error = nullptr;
    const guint id = storage_subscribe_share_id(share_id, static_cast<storage_event_id_t>(kind),
                                                Ear::callback, ear_.label(who), &error);
    EXPECT_EQ(error, nullptr) << test::describe_error(error);
    g_clear_error(&error);
    return id;
  }

  void publish(const Keys &keys, std::map<std::string, gint32> integers = {{"DiskType", 1}}) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    for (const auto &[key, value] : keys) {
      g_variant_builder_add(&builder, "{sv}", key.c_str(), g_variant_new_string(value.c_str()));
    }
    for (const auto &[key, value] : integers) {
      g_variant_builder_add(&builder, "{sv}", key.c_str(), g_variant_new_int32(value));
    }
    GError *error = nullptr;
    ASSERT_TRUE(taloq_publish(publisher_, g_variant_builder_end(&builder), &error))
        << test::describe_error(error);
  }

  // Publishes a marker event of its own name and waits until the library
  // handled it: by then every event published before it has been handled
  // too. The name tells it from an earlier marker, whose later passes (one
  // per subscription it meets) may still be running.
  void settle() {
    const std::string name = "marker " + std::to_string(++markers_);
    publish(status("marker-disk", {{"FriendlyName", name}}));
    ASSERT_TRUE(ear_.wait_for_name("marker", name));
    // Subscriptions for every storage hear the marker's events too.
    std::vector<Heard> rest;
    for (Heard &h : ear_.take_all()) {
      if (h.disk_id != "marker-disk") rest.push_back(h);
    }
    held_ = std::move(rest);
  }

  // What the subscribers heard of events other than the marker's.
  std::vector<std::string> heard() {
    settle();
    std::vector<std::string> who;
    for (const Heard &h : held_) who.push_back(h.who);
    return who;
  }

  taloq_publisher_t *publisher_ = nullptr;
  guint marker_id_ = 0;
  int markers_ = 0;
  Ear ear_;
  std::vector<Heard> held_;
};

struct KindCase {
  const char *name;
  storage_event_id_t kind;
  const char *key;
  const char *changed_value;
};

const KindCase kKindCases[] = {
    {"disruption", STORAGE_EVENT_DISRUPTION, "DiskDisruption", "yes"},
    {"available", STORAGE_EVENT_AVAILABLE, "DiskAvailable", "no"},
    {"full", STORAGE_EVENT_FULL, "DiskFull", "yes"},
    {"locked", STORAGE_EVENT_LOCKED, "DiskLocked", "yes"},
    {"removed", STORAGE_EVENT_REMOVED, "DiskRemoved", "yes"},
    {"exiting", STORAGE_EVENT_EXITING, "DiskAvailable", "Exiting"},
    {"read_only", STORAGE_EVENT_READ_ONLY, "DiskReadOnly", "yes"},
    {"read_write_failure", STORAGE_EVENT_READ_WRITE_FAILURE, "DiskReadWriteFailure", "yes"},
};

class SubscriptionKindTest : public SubscriptionTest, public ::testing::WithParamInterface<KindCase> {};

// Every status subscription is an event-bus subscription of its own, and an
// event reaches the library once for each subscription it meets. The cases
// below that look at the change rules therefore give each disk a single
// subscriber.
TEST_P(SubscriptionKindTest, HearsTheFirstEventAndThenOnlyItsChange) {
  const KindCase &c = GetParam();
  const std::string disk = "disk-" + std::to_string(c.kind);
  const guint id = subscribe(disk.c_str(), c.kind, "kind");
  publish(status(disk));  // the first event of a disk fires every kind
  EXPECT_THAT(heard(), ElementsAre("kind"));
  publish(status(disk));  // the same again
  EXPECT_TRUE(heard().empty());
  publish(status(disk, {{"DiskStatus", "busy"}, {"FriendlyName", "renamed"}, {"DiskStorageDisk", "no"}}));
  EXPECT_TRUE(heard().empty());
  publish(status(disk, {{c.key, c.changed_value}}));
  EXPECT_THAT(heard(), ElementsAre("kind"));
  EXPECT_TRUE(storage_unsubscribe(id, nullptr));
}

INSTANTIATE_TEST_SUITE_P(, SubscriptionKindTest, ::testing::ValuesIn(kKindCases), test::CaseName());

TEST_F(SubscriptionTest, AnyKindHearsEveryEvent) {
  subscribe("usb-1", STORAGE_EVENT_ANY, "any");
  publish(status("usb-1"));
  publish(status("usb-1"));
  publish(status("usb-1", {{"DiskStatus", "busy"}}));
  publish(status("usb-1", {{"DiskFull", "yes"}}));
  EXPECT_THAT(heard(), ElementsAre("any", "any", "any", "any"));
}

TEST_F(SubscriptionTest, RemovedDiskCountsAsNewOnItsNextEvent) {
  subscribe("usb-1", STORAGE_EVENT_FULL, "full");
  publish(status("usb-1"));
  EXPECT_THAT(heard(), ElementsAre("full"));
  publish(status("usb-1", {{"DiskRemoved", "yes"}}));  // full did not change
  EXPECT_TRUE(heard().empty());
  // The cache forgot the removed disk: its next event fires every kind,
  // even when it reports the disk removed again.
  publish(status("usb-1", {{"DiskRemoved", "yes"}}));
  EXPECT_THAT(heard(), ElementsAre("full"));
  publish(status("usb-1"));
  EXPECT_THAT(heard(), ElementsAre("full"));
  publish(status("usb-1"));
  EXPECT_TRUE(heard().empty());
}

TEST_F(SubscriptionTest, AvailabilityWordsIgnoreLetterCase) {
  subscribe("", STORAGE_EVENT_ANY, "all");
  const struct {
    const char *value;
    gboolean available, exiting;
  } cases[] = {{"yes", TRUE, FALSE},     {"YeS", TRUE, FALSE},    {"Exiting", FALSE, TRUE},
               {"eXITING", FALSE, TRUE}, {"no", FALSE, FALSE},    {"exit", FALSE, FALSE}};
  for (const auto &c : cases) {
    publish(status("usb-1", {{"DiskAvailable", c.value}, {"DiskFull", "YES"}}));
  }
  settle();
  ASSERT_EQ(held_.size(), G_N_ELEMENTS(cases));
  for (size_t i = 0; i < held_.size(); ++i) {
    SCOPED_TRACE(cases[i].value);
    EXPECT_EQ(held_[i].info.available, cases[i].available);
    EXPECT_EQ(held_[i].info.exiting, cases[i].exiting);
    EXPECT_TRUE(held_[i].info.full);
  }
}

std::vector<std::string> repeated(const std::vector<std::string> &pass, int times) {
  std::vector<std::string> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), pass.begin(), pass.end());
  return out;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(SubscriptionTest, CallOrderWithinAndAcrossKinds) {
  subscribe("usb-1", STORAGE_EVENT_REMOVED, "disk/removed");
  subscribe_share("share-1", STORAGE_EVENT_ANY, "share/any");
  subscribe("", STORAGE_EVENT_ANY, "all/any");
  subscribe("usb-1", STORAGE_EVENT_ANY, "disk/any");
  subscribe("", STORAGE_EVENT_REMOVED, "all/removed");
  // All five subscriptions meet this event: five passes. The first fires
  // every kind (kinds ascending; disk id, then "", then share id within a
  // kind); the other four find its record and fire kind 0 only.
  publish(status("usb-1", {{"DiskBoundShareId", "share-1"}}));
  EXPECT_EQ(heard(), (std::vector<std::string>{"disk/any", "all/any", "share/any",
                                               "disk/removed", "all/removed"}) +
                         repeated({"disk/any", "all/any", "share/any"}, 4));
  // No bound share id: four subscriptions meet it, no share subscriber is
  // called. The first pass fires kinds 0 and 5 and forgets the disk, so the
  // other three fire every kind again.
  publish(status("usb-1", {{"DiskRemoved", "yes"}}));
  EXPECT_EQ(heard(), repeated({"disk/any", "all/any", "disk/removed", "all/removed"}, 4));
}

TEST_F(SubscriptionTest, ShareSubscriptionsMeetOnlyTheirShare) {
  subscribe_share("share-1", STORAGE_EVENT_ANY, "share-1");
  subscribe("share-1", STORAGE_EVENT_ANY, "disk named share-1");
  publish(status("nas-1", {{"DiskBoundShareId", "share-1"}}));
  EXPECT_THAT(heard(), ElementsAre("share-1"));
  publish(status("share-1"));
  EXPECT_THAT(heard(), ElementsAre("disk named share-1"));
  // "" as share id subscribes to every event, and hears those whose bound
  // share id is the empty string.
  subscribe_share("", STORAGE_EVENT_ANY, "empty share");
  publish(status("nas-2", {{"DiskBoundShareId", ""}}));
  publish(status("nas-3"));
  EXPECT_THAT(heard(), ElementsAre("empty share"));
}

TEST_F(SubscriptionTest, OneEventMatchingTwoSubscriptionsIsHandledTwice) {
  // The second pass finds the record of the first and fires kind 0 only.
  subscribe("usb-1", STORAGE_EVENT_ANY, "disk");
  subscribe("", STORAGE_EVENT_FULL, "all/full");
  publish(status("usb-1", {{"DiskFull", "yes"}}));
  EXPECT_THAT(heard(), ElementsAre("disk", "all/full", "disk"));
  publish(status("usb-1", {{"DiskFull", "no"}}));
  EXPECT_THAT(heard(), ElementsAre("disk", "all/full", "disk"));
}

TEST_F(SubscriptionTest, EveryCallOfAPassSeesItsNumberAndEachPassHasANewOne) {
  // Each event makes one pass per subscription, and each pass calls both.
  subscribe("usb-1", STORAGE_EVENT_ANY, "a");
  subscribe("usb-1", STORAGE_EVENT_ANY, "b");
  publish(status("usb-1"));
  publish(status("usb-1", {{"DiskRemoved", "yes"}}));
  publish(status("usb-1"));
  settle();
  EXPECT_EQ(storage_dispatch_pass(), 0u) << "outside a callback";
  ASSERT_EQ(held_.size(), 12u);
  for (size_t i = 0; i < held_.size(); i += 2) {
    EXPECT_NE(held_[i].pass, 0u);
    EXPECT_EQ(held_[i + 1].pass, held_[i].pass) << "call " << i + 1;
    if (i > 0) {
      EXPECT_GT(held_[i].pass, held_[i - 1].pass) << "call " << i;
    }
  }
}

TEST_F(SubscriptionTest, SharedSetsAndUnsubscribing) {
  const guint first = subscribe("usb-1", STORAGE_EVENT_ANY, "first");
  const guint second = subscribe("usb-1", STORAGE_EVENT_ANY, "second");
  EXPECT_NE(first, second);
  publish(status("usb-1"));  // meets both: two passes over one shared set
  auto who = heard();
  std::sort(who.begin(), who.end());
  EXPECT_THAT(who, ElementsAre("first", "first", "second", "second"));
  EXPECT_TRUE(storage_unsubscribe(first, nullptr));
  publish(status("usb-1"));
  EXPECT_THAT(heard(), ElementsAre("second"));
  EXPECT_TRUE(storage_unsubscribe(second, nullptr));
  publish(status("usb-1"));
  EXPECT_TRUE(heard().empty());

  // Unknown ids: the event bus's error decides, and it is logged.
  test::syslog_clear();
  GError *error = nullptr;
  EXPECT_FALSE(storage_unsubscribe(second, &error));
  ASSERT_NE(error, nullptr);
  const std::string message = error->message;
  g_error_free(error);
  EXPECT_EQ(test::syslog_count(LOG_WARNING,
                               "lib_storage_manager : Failed to unsubscribe to event: " + message),
            1u);
}

void count_removed_old(taloq_event_t *event, gpointer data);

std::string expression_of(guint id) {
  glib::GCharPtr text = take(taloq_consumer_describe_subscription(event_consumer, id));
  return text ? text.get() : "(none)";
}

constexpr char kStatusExpression[] = "Category=Storage,EventName=StorageStatus";

struct ExpressionCase {
  const char *name;
  std::function<guint()> subscribe;
  std::string expression;
};

const ExpressionCase kExpressionCases[] = {
    {"disk id", [] { return storage_subscribe("usb-1", STORAGE_EVENT_FULL, Ear::callback, nullptr, nullptr); },
     std::string(kStatusExpression) + ",DiskID=usb-1"},
    {"every disk", [] { return storage_subscribe("", STORAGE_EVENT_ANY, Ear::callback, nullptr, nullptr); },
     kStatusExpression},
    {"share id",
     [] { return storage_subscribe_share_id("share-1", STORAGE_EVENT_LOCKED, Ear::callback, nullptr, nullptr); },
     std::string(kStatusExpression) + ",DiskBoundShareId=share-1"},
    {"empty share id",
     [] { return storage_subscribe_share_id("", STORAGE_EVENT_ANY, Ear::callback, nullptr, nullptr); },
     kStatusExpression},
    {"remove old",
     [] { return storage_subscribe_to_removed_old(STORAGE_REMOVE_OLD, count_removed_old, nullptr, nullptr); },
     "Category=Storage,EventName=DiskRemoveOld"},
    {"remove oldest",
     [] { return storage_subscribe_to_removed_old(STORAGE_REMOVE_OLDEST, count_removed_old, nullptr, nullptr); },
     "Category=Storage,EventName=DiskRemoveOldest"},
};

class SubscriptionExpressionTest : public SubscriptionTest,
                                   public ::testing::WithParamInterface<ExpressionCase> {};

TEST_P(SubscriptionExpressionTest, FilesTheExpectedCondition) {
  const guint id = GetParam().subscribe();
  ASSERT_NE(id, 0u);
  EXPECT_EQ(expression_of(id), GetParam().expression);
}

INSTANTIATE_TEST_SUITE_P(, SubscriptionExpressionTest, ::testing::ValuesIn(kExpressionCases),
                         test::CaseName());

struct InvalidKindCase {
  const char *name;
  guint kind;
};

const InvalidKindCase kInvalidStatusKinds[] = {{"9", 9u}, {"minus 1", static_cast<guint>(-1)}, {"max", G_MAXUINT}};
const InvalidKindCase kInvalidRemovedOldKinds[] = {
    {"2", 2u}, {"minus 1", static_cast<guint>(-1)}, {"max", G_MAXUINT}};

class InvalidKindTest : public SubscriptionTest, public ::testing::WithParamInterface<InvalidKindCase> {
 protected:
  std::string shown() const { return std::to_string(static_cast<int>(GetParam().kind)); }
};
class InvalidStatusKindTest : public InvalidKindTest {};
class InvalidRemovedOldKindTest : public InvalidKindTest {};

TEST_P(InvalidStatusKindTest, IsRefusedAndLogged) {
  const guint subscriptions_before = taloq_consumer_subscription_count(event_consumer);
  test::syslog_clear();
  GError *error = nullptr;
  EXPECT_EQ(raw_kind_subscribe("usb-1", GetParam().kind, Ear::callback, nullptr, &error), 0u);
  ASSERT_THAT(error, test::GErrorIs(STORAGE_LIBRARY_ERROR, STORAGE_LIBRARY_ERROR_FAILED,
                                    "Invalid storage_event_id_t in storage_subscribe call (" + shown() + ")"));
  g_clear_error(&error);
  EXPECT_EQ(raw_kind_subscribe_share_id("s", GetParam().kind, Ear::callback, nullptr, &error), 0u);
  g_clear_error(&error);
  const auto lines = test::syslog_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message,
            "lib_storage_manager : Invalid storage_event_id_t in storage_subscribe call (" + shown() + ")");
  // Nothing reached the event bus.
  EXPECT_EQ(taloq_consumer_subscription_count(event_consumer), subscriptions_before);
}

TEST_P(InvalidRemovedOldKindTest, IsRefused) {
  const guint subscriptions_before = taloq_consumer_subscription_count(event_consumer);
  GError *error = nullptr;
  EXPECT_EQ(raw_kind_subscribe_to_removed_old(GetParam().kind, count_removed_old, nullptr, &error), 0u);
  ASSERT_THAT(error, test::GErrorIs(STORAGE_LIBRARY_ERROR, STORAGE_LIBRARY_ERROR_FAILED,
                                    "Invalid storage_remove_old_event_id_t in storage_subscribe_to_removed_old call (" +
                                        shown() + ")"));
  g_clear_error(&error);
  EXPECT_EQ(taloq_consumer_subscription_count(event_consumer), subscriptions_before);
}

INSTANTIATE_TEST_SUITE_P(, InvalidStatusKindTest, ::testing::ValuesIn(kInvalidStatusKinds), test::CaseName());
INSTANTIATE_TEST_SUITE_P(, InvalidRemovedOldKindTest, ::testing::ValuesIn(kInvalidRemovedOldKinds),
                         test::CaseName());

// An error the caller left set is kept, as GLib keeps it: the library's own
// is dropped with a warning under the prefix of the module that made it
// (the removed-old module logs nothing), and nothing leaks (the sanitizer
// and memcheck runs see to that).
struct SetErrorCase {
  const char *name;
  std::function<guint(GError **)> fail;
  const char *module;  // nullptr: nothing is logged
  const char *dropped;
};

const SetErrorCase kSetErrorCases[] = {
    {"status subscription",
     [](GError **error) { return raw_kind_subscribe("usb-1", 9, Ear::callback, nullptr, error); },
     "lib_storage_manager", "Invalid storage_event_id_t in storage_subscribe call (9)"},
    {"blocking request",
     [](GError **error) {
       storage_info_dispose(storage_get(nullptr, error));
       return 0u;
     },
     "lib_storage_manager_dbus", "GetStorageInfo: argument 'identifier' is NULL"},
    {"removed-old subscription",
     [](GError **error) { return raw_kind_subscribe_to_removed_old(7, count_removed_old, nullptr, error); },
     nullptr, nullptr},
};

class SetErrorTest : public SubscriptionTest, public ::testing::WithParamInterface<SetErrorCase> {};

TEST_P(SetErrorTest, AnErrorAlreadySetIsKept) {
  const SetErrorCase &c = GetParam();
  test::syslog_clear();
  GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_BUSY, "the caller's own");
  GError *const first = error;
  EXPECT_EQ(c.fail(&error), 0u);
  ASSERT_EQ(error, first);
  EXPECT_STREQ(error->message, "the caller's own");
  g_clear_error(&error);
  if (c.module == nullptr) {
    EXPECT_TRUE(test::syslog_lines().empty());
    return;
  }
  EXPECT_EQ(test::syslog_count(LOG_WARNING, std::string(c.module) +
                                                " : An error was set over an earlier one, which "
                                                "is kept; dropped: " +
                                                c.dropped),
            1u);
}

INSTANTIATE_TEST_SUITE_P(, SetErrorTest, ::testing::ValuesIn(kSetErrorCases), test::CaseName());

// The event bus refuses a condition it can never meet (the stand-in takes
// at most TALOQ_MAX_TEXT_BYTES of a value). A subscription without it would
// hear every status event, and make every other subscriber hear each event
// once more; it fails instead, and nothing of it stays.
using SubscribeFunction = guint (*)(const gchar *, storage_event_id_t, storage_subscribe_callback_t, gpointer,
                                    GError **) noexcept;

struct IdentifierCase {
  const char *name;
  SubscribeFunction subscribe;
  size_t identifier_bytes;
  const char *refused_key;  // nullptr: the subscription is made
};

const IdentifierCase kIdentifierCases[] = {
    {"disk id of 5000 bytes", storage_subscribe, 5000, "DiskID"},
    {"share id of 5000 bytes", storage_subscribe_share_id, 5000, "DiskBoundShareId"},
    {"disk id at the limit", storage_subscribe, TALOQ_MAX_TEXT_BYTES, nullptr},
    {"share id at the limit", storage_subscribe_share_id, TALOQ_MAX_TEXT_BYTES, nullptr},
};

class IdentifierTest : public SubscriptionTest, public ::testing::WithParamInterface<IdentifierCase> {};

TEST_P(IdentifierTest, IsFiledOnlyWhenTheEventBusCanCarryIt) {
  const IdentifierCase &c = GetParam();
  const guint all = subscribe("", STORAGE_EVENT_ANY, "all");
  const std::string identifier(c.identifier_bytes, 'd');
  const guint subscriptions_before = taloq_consumer_subscription_count(event_consumer);
  GError *error = nullptr;
  const guint id = c.subscribe(identifier.c_str(), STORAGE_EVENT_ANY, Ear::callback, ear_.label(c.name), &error);
  if (c.refused_key == nullptr) {
    EXPECT_NE(id, 0u);
    EXPECT_EQ(error, nullptr);
    EXPECT_TRUE(storage_unsubscribe(id, nullptr));
    g_clear_error(&error);
  } else {
    EXPECT_EQ(id, 0u);
    ASSERT_THAT(error, test::GErrorIs(STORAGE_LIBRARY_ERROR, STORAGE_LIBRARY_ERROR_FAILED,
                                      std::string("Failed to subscribe to StorageStatus: the event bus refused "
                                                  "the condition on ") +
                                          c.refused_key));
    g_clear_error(&error);
    EXPECT_EQ(taloq_consumer_subscription_count(event_consumer), subscriptions_before);
    publish(status("usb-1"));
    EXPECT_THAT(heard(), ElementsAre("all"));
  }
  // Nothing was filed: with its own subscriptions gone, the last stop finds
  // nothing left.
  storage_unsubscribe(marker_id_, nullptr);
  marker_id_ = 0;
  storage_unsubscribe(all, nullptr);
  test::syslog_clear();
  ASSERT_TRUE(uninit_lib_storage_manager());
  EXPECT_TRUE(test::syslog_lines().empty());
}

INSTANTIATE_TEST_SUITE_P(, IdentifierTest, ::testing::ValuesIn(kIdentifierCases), test::CaseName());

TEST_F(SubscriptionTest, NullArgumentsSubscribeNothing) {
  GError *error = nullptr;
  EXPECT_EQ(storage_subscribe(nullptr, STORAGE_EVENT_ANY, Ear::callback, nullptr, &error), 0u);
  ASSERT_THAT(error, test::GErrorIs(STORAGE_LIBRARY_ERROR, STORAGE_LIBRARY_ERROR_FAILED));
  g_clear_error(&error);
  EXPECT_EQ(storage_subscribe_share_id("s", STORAGE_EVENT_ANY, nullptr, nullptr, &error), 0u);
  ASSERT_NE(error, nullptr);
  g_clear_error(&error);
  // Nothing was filed: the last stop finds only the marker.
  storage_unsubscribe(marker_id_, nullptr);
  marker_id_ = 0;
  test::syslog_clear();
  ASSERT_TRUE(uninit_lib_storage_manager());
  EXPECT_TRUE(test::syslog_lines().empty());
}

// Once the library is stopped there is no event-side state and no consumer:
// each status request is refused with a library error, the unsubscribe
// included, whatever the id.
struct StoppedCase {
  const char *name;
  std::function<bool(guint former_id, GError **)> refused;
};

const StoppedCase kStoppedCases[] = {
    {"storage_subscribe",
     [](guint, GError **e) { return storage_subscribe("usb-1", STORAGE_EVENT_ANY, Ear::callback, nullptr, e) == 0; }},
    {"storage_subscribe_share_id",
     [](guint, GError **e) {
       return storage_subscribe_share_id("s", STORAGE_EVENT_ANY, Ear::callback, nullptr, e) == 0;
     }},
    {"storage_unsubscribe of a former id", [](guint id, GError **e) { return !storage_unsubscribe(id, e); }},
    {"storage_unsubscribe of 0", [](guint, GError **e) { return !storage_unsubscribe(0, e); }},
};

class StoppedTest : public SubscriptionTest, public ::testing::WithParamInterface<StoppedCase> {};

TEST_P(StoppedTest, StatusRequestIsRefused) {
  const guint id = marker_id_;
  marker_id_ = 0;
  ASSERT_TRUE(uninit_lib_storage_manager());
  glib::Error error;
  EXPECT_TRUE(GetParam().refused(id, error));
  EXPECT_THAT(error, test::GErrorIs(STORAGE_LIBRARY_ERROR, STORAGE_LIBRARY_ERROR_FAILED, HasSubstr("not started")));
}

INSTANTIATE_TEST_SUITE_P(, StoppedTest, ::testing::ValuesIn(kStoppedCases), test::CaseName());

TEST_F(SubscriptionTest, EventsWithMissingKeys) {
  subscribe("", STORAGE_EVENT_ANY, "all");
  // No DiskID: dropped with a warning, nothing else happens.
  publish(status("usb-1", {{"DiskID", ""}}));
  settle();
  EXPECT_TRUE(held_.empty());
  EXPECT_EQ(test::syslog_count(LOG_WARNING,
                               "lib_storage_manager : Dropped a StorageStatus event without DiskID"),
            1u);
  // Missing flags are FALSE, a missing DiskType is 0, missing strings NULL.
  publish({{"Category", "Storage"}, {"EventName", "StorageStatus"}, {"DiskID", "bare"}}, {});
  settle();
  ASSERT_EQ(held_.size(), 1u);
  const storage_info_t &info = held_[0].info;
  EXPECT_EQ(info.disk_type, 0);
  EXPECT_FALSE(info.available || info.full || info.removed || info.exiting || info.locked);
  EXPECT_EQ(held_[0].disk_id, "bare");
}

TEST_F(SubscriptionTest, DiskSubscriptionsFilterOnTheEventBus) {
  // An event of another disk never reaches the library: afterwards the same
  // event counts as the first one seen for that disk.
  publish(status("sata-1", {{"DiskFull", "yes"}}));
  settle();
  subscribe("", STORAGE_EVENT_FULL, "all/full");
  publish(status("sata-1", {{"DiskFull", "yes"}}));
  EXPECT_THAT(heard(), ElementsAre("all/full"));
}

// Two subscribers in one set; whichever the library calls first makes one
// call into the library from its callback, inside the dispatch pass.
struct Reentry {
  // The call, given the caller's own id and its partner's.
  std::function<guint(guint self, guint partner, GError **error)> call;
  guint ids[2] = {0, 0};

  std::mutex mutex;
  int actor = -1;  // which of the two made the call
  int heard_after[2] = {0, 0};  // calls each got once the call was made
  bool returned = false;  // guarded by mutex, signalled by `done`
  std::condition_variable done;
  guint result = 0;
  std::string error;

  bool wait_returned() {
    std::unique_lock<std::mutex> lock(mutex);
    return done.wait_for(lock, std::chrono::seconds(5), [&] { return returned; });
  }

  struct Side {
    Reentry *reentry;
    int index;
  } sides[2] = {{this, 0}, {this, 1}};

  static void callback(storage_info_t *, gpointer data) {
    auto *side = static_cast<Side *>(data);
    Reentry *r = side->reentry;
    {
      std::lock_guard<std::mutex> lock(r->mutex);
      if (r->actor >= 0) {
        ++r->heard_after[side->index];
        return;
      }
      r->actor = side->index;
    }
    GError *error = nullptr;
    const guint result = r->call(r->ids[side->index], r->ids[1 - side->index], &error);
    {
      std::lock_guard<std::mutex> lock(r->mutex);
      r->result = result;
      if (error != nullptr) r->error = error->message;
      r->returned = true;
      r->done.notify_all();
    }
    g_clear_error(&error);
  }
};

// A one-shot subscriber that unsubscribes itself, or another of its set,
// from its callback; and the calls a callback is refused, at once, because
// the pass holds the event lock.
constexpr char kRefusedInCallback[] = " called from a status subscriber's callback";

struct ReentryCase {
  const char *name;
  std::function<guint(guint, guint, GError **)> call;
  guint result;
  const char *function;  // the refused function; nullptr when the call works
  int gone;              // who hears nothing more: 0 the actor, 1 its partner, -1 nobody
};

const ReentryCase kReentryCases[] = {
    {"unsubscribe itself", [](guint self, guint, GError **error) { return guint(storage_unsubscribe(self, error)); },
     TRUE, nullptr, 0},
    {"unsubscribe another of its set",
     [](guint, guint partner, GError **error) { return guint(storage_unsubscribe(partner, error)); }, TRUE, nullptr,
     1},
    {"subscribe",
     [](guint, guint, GError **error) {
       return storage_subscribe("usb-2", STORAGE_EVENT_ANY, Ear::callback, nullptr, error);
     },
     0, "storage_subscribe", -1},
    {"subscribe by share id",
     [](guint, guint, GError **error) {
       return storage_subscribe_share_id("share-2", STORAGE_EVENT_ANY, Ear::callback, nullptr, error);
     },
     0, "storage_subscribe_share_id", -1},
    {"stop", [](guint, guint, GError **) { return guint(uninit_lib_storage_manager()); }, FALSE,
     "uninit_lib_storage_manager", -1},
};

class ReentryTest : public SubscriptionTest, public ::testing::WithParamInterface<ReentryCase> {};

TEST_P(ReentryTest, CallFromInsideASubscribersCallback) {
  const ReentryCase &c = GetParam();
  const std::string refused = kRefusedInCallback;
  const std::string disk = std::string("reentry ") + c.name;
  Reentry reentry;
  reentry.call = c.call;
  for (int i = 0; i < 2; ++i) {
    reentry.ids[i] = storage_subscribe(disk.c_str(), STORAGE_EVENT_ANY, Reentry::callback,
                                       &reentry.sides[i], nullptr);
    ASSERT_NE(reentry.ids[i], 0u);
  }
  const guint subscriptions_before = taloq_consumer_subscription_count(event_consumer);
  test::syslog_clear();

  publish(status(disk));
  ASSERT_TRUE(reentry.wait_returned())
      << "the call from the callback did not return";
  publish(status(disk));
  settle();

  {
    // Released before the unsubscribes below: a callback takes it under the
    // library's event lock.
    std::lock_guard<std::mutex> lock(reentry.mutex);
    EXPECT_EQ(reentry.result, c.result);
    const int actor = reentry.actor;
    for (int who : {actor, 1 - actor}) {
      const bool gone = c.gone >= 0 && who == (c.gone == 0 ? actor : 1 - actor);
      // Not called again, not even later in the pass that made the call.
      if (gone) EXPECT_EQ(reentry.heard_after[who], 0) << "subscriber " << who;
      else EXPECT_GT(reentry.heard_after[who], 0) << "subscriber " << who;
    }
    if (c.function == nullptr) {
      EXPECT_EQ(reentry.error, "");
      EXPECT_TRUE(test::syslog_lines().empty());
      EXPECT_EQ(taloq_consumer_subscription_count(event_consumer), subscriptions_before - 1);
    } else {
      // The stop has no error to set; the subscribe functions set one.
      const bool has_error = std::string(c.function) != "uninit_lib_storage_manager";
      EXPECT_EQ(reentry.error, has_error ? c.function + refused : "");
      EXPECT_EQ(test::syslog_count(LOG_WARNING, "lib_storage_manager : " +
                                                    std::string(c.function) + refused +
                                                    "; refused"),
                1u);
      EXPECT_EQ(taloq_consumer_subscription_count(event_consumer), subscriptions_before);
      EXPECT_TRUE(event_inited);
    }
  }
  for (guint id : reentry.ids) storage_unsubscribe(id, nullptr);
}

INSTANTIATE_TEST_SUITE_P(, ReentryTest, ::testing::ValuesIn(kReentryCases), test::CaseName());

// The names of the raw events a removed-old subscriber received.
struct RawEvents {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> names;
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(names, {});
  }
  bool wait_any() {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(5), [&] { return !names.empty(); });
  }
};

void count_removed_old(taloq_event_t *event, gpointer data) {
  if (data != nullptr) {
    const gchar *name = event_get_value(event, "EventName");
    auto *seen = static_cast<RawEvents *>(data);
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->names.push_back(name ? name : "");
    seen->arrived.notify_all();
  }
  event_free(event);
}

TEST_F(SubscriptionTest, RemovedOldSubscriptionsPassThrough) {
  RawEvents seen;
  GError *error = nullptr;
  const guint oldest =
      storage_subscribe_to_removed_old(STORAGE_REMOVE_OLDEST, count_removed_old, &seen, &error);
  ASSERT_NE(oldest, 0u) << test::describe_error(error);
  publish({{"Category", "Storage"}, {"EventName", "DiskRemoveOld"}}, {});
  publish({{"Category", "Storage"}, {"EventName", "DiskRemoveOldest"}}, {});
  publish({{"Category", "Other"}, {"EventName", "DiskRemoveOldest"}}, {});
  ASSERT_TRUE(seen.wait_any());
  settle();
  EXPECT_THAT(seen.take(), ElementsAre("DiskRemoveOldest"));

  EXPECT_EQ(storage_subscribe_to_removed_old(static_cast<storage_remove_old_event_id_t>(2),
                                             count_removed_old, &seen, &error),
            0u);
  ASSERT_THAT(error, test::GErrorIs(STORAGE_LIBRARY_ERROR, STORAGE_LIBRARY_ERROR_FAILED,
                                    "Invalid storage_remove_old_event_id_t in storage_subscribe_to_removed_old call (2)"));
  g_clear_error(&error);
  // The event bus refuses a subscription without a callback.
  EXPECT_EQ(storage_subscribe_to_removed_old(STORAGE_REMOVE_OLD, nullptr, nullptr, &error), 0u);
  ASSERT_THAT(error, test::GErrorIs(STORAGE_LIBRARY_ERROR, STORAGE_LIBRARY_ERROR_FAILED,
                                    "Failed to subscribe to DiskRemoveOld"));
  g_clear_error(&error);
  EXPECT_EQ(storage_subscribe_to_removed_old(STORAGE_REMOVE_OLD, nullptr, nullptr, nullptr), 0u);

  // A removed-old id given to storage_unsubscribe finds no record but
  // leaves the event bus.
  EXPECT_TRUE(storage_unsubscribe(oldest, nullptr));
  EXPECT_FALSE(storage_unsubscribe_to_removed_old(oldest, nullptr));
  EXPECT_TRUE(test::syslog_lines().empty());
}

// The last stop with subscriptions left, through a consumer of the test's
// own so that what the stop removed can be checked afterwards.
class LeftoverTest : public test::BusTest {
 protected:
  void SetUp() override {
    test::BusTest::SetUp();
    consumer_ = event_consumer_new("leftover test");
    ASSERT_NE(consumer_, nullptr);
    ASSERT_TRUE(init_lib_storage_manager_event_consumer(consumer_));
  }
  void TearDown() override {
    event_consumer_free(consumer_);
  }
  taloq_consumer_t *consumer_ = nullptr;
};

TEST_F(LeftoverTest, LastStopRemovesWhatIsLeftAndSaysHowMany) {
  std::vector<guint> ids;
  for (const char *disk : {"a", "b", "c"}) {
    ids.push_back(storage_subscribe(disk, STORAGE_EVENT_FULL, Ear::callback, nullptr, nullptr));
  }
  const guint removed_old =
      storage_subscribe_to_removed_old(STORAGE_REMOVE_OLD, count_removed_old, nullptr, nullptr);
  ASSERT_TRUE(uninit_lib_storage_manager());
  EXPECT_EQ(test::syslog_lines().size(), 1u);
  EXPECT_EQ(test::syslog_count(LOG_WARNING, "lib_storage_manager : There exist 3 unsubscribed events"),
            1u);
  for (guint id : ids) EXPECT_FALSE(event_consumer_unsubscribe(consumer_, id, nullptr));
  // Removed-old subscriptions are not the library's to remove.
  EXPECT_EQ(taloq_consumer_subscription_count(consumer_), 1u);
  EXPECT_TRUE(event_consumer_unsubscribe(consumer_, removed_old, nullptr));
}

TEST_F(LeftoverTest, OneFailingRemovalDoesNotStopTheOthers) {
  std::vector<guint> ids;
  for (const char *disk : {"a", "b", "c"}) {
    ids.push_back(storage_subscribe(disk, STORAGE_EVENT_ANY, Ear::callback, nullptr, nullptr));
  }
  // Taken off the event bus behind the library's back.
  ASSERT_TRUE(storage_unsubscribe_to_removed_old(ids[1], nullptr));
  ASSERT_TRUE(uninit_lib_storage_manager());
  const auto lines = test::syslog_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "lib_storage_manager : There exist 3 unsubscribed events");
  EXPECT_THAT(lines[1].message, AllOf(StartsWith("lib_storage_manager : Failed to unsubscribe to event: "),
                                      HasSubstr(std::to_string(ids[1]))));
  EXPECT_FALSE(event_consumer_unsubscribe(consumer_, ids[0], nullptr));
  EXPECT_FALSE(event_consumer_unsubscribe(consumer_, ids[2], nullptr));
}

TEST_F(LeftoverTest, LastStopWithNothingLeftIsQuiet) {
  const guint id = storage_subscribe("a", STORAGE_EVENT_ANY, Ear::callback, nullptr, nullptr);
  EXPECT_TRUE(storage_unsubscribe(id, nullptr));
  ASSERT_TRUE(uninit_lib_storage_manager());
  EXPECT_TRUE(test::syslog_lines().empty());
}

TEST_F(LeftoverTest, AnUnsubscribeRemovesEveryRecordOfAReissuedId) {
  // The application takes a subscription off its own consumer behind the
  // library's back, and the event bus hands the id out again.
  const guint stale = storage_subscribe("a", STORAGE_EVENT_ANY, Ear::callback, nullptr, nullptr);
  ASSERT_TRUE(event_consumer_unsubscribe(consumer_, stale, nullptr));
  taloq_consumer_reissue_id(consumer_, stale);
  ASSERT_EQ(storage_subscribe("b", STORAGE_EVENT_ANY, Ear::callback, nullptr, nullptr), stale);
  EXPECT_TRUE(storage_unsubscribe(stale, nullptr));
  // Nothing is left for the last stop to count or remove.
  ASSERT_TRUE(uninit_lib_storage_manager());
  EXPECT_TRUE(test::syslog_lines().empty());
}

}  // namespace
