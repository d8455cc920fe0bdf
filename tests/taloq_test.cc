// SPDX-License-Identifier: LGPL-2.1-or-later
// taloq against the private test bus and the real taloqd: delivery,
// matching, event values, unsubscribe and free under load, forged senders,
// refused events and the broker's own life.
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bus_test.hh"
#include "gerror_matcher.hh"
#include "glib_ptr.hh"
#include "syslog_capture.hh"
#include "taloq.h"
#include "taloq_internal.h"
#include "test_env.hh"

namespace glib {
template <>
struct GLibDeleter<taloq_consumer_t> {
  void operator()(taloq_consumer_t *p) const noexcept { event_consumer_free(p); }
};
template <>
struct GLibDeleter<taloq_publisher_t> {
  void operator()(taloq_publisher_t *p) const noexcept { taloq_publisher_free(p); }
};
}  // namespace glib

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int kTimeoutMs = 5000;

using Pairs = std::vector<std::pair<std::string, std::string>>;

using glib::GPtr;

void discard(taloq_event_t *event, gpointer) { event_free(event); }

// Keeps every event delivered to the subscriptions it serves, in order.
class Inbox {
 public:
  ~Inbox() {
    for (taloq_event_t *event : events_) event_free(event);
  }

  static void callback(taloq_event_t *event, gpointer self) {
    static_cast<Inbox *>(self)->take(event);
  }

  void take(taloq_event_t *event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    threads_.insert(std::this_thread::get_id());
    cond_.notify_all();
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }
  // Values of `key` of the events so far ("(none)" where it is missing).
  std::vector<std::string> values(const char *key) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (taloq_event_t *event : events_) {
      const gchar *value = event_get_value(event, key);
      out.push_back(value ? value : "(none)");
    }
    return out;
  }
  taloq_event_t *at(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return i < events_.size() ? events_[i] : nullptr;
  }
  std::set<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  // Waits until an event with Seq = seq has arrived.
  bool wait_for(const std::string &seq) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(kTimeoutMs), [&] {
      for (taloq_event_t *event : events_) {
        if (g_strcmp0(event_get_value(event, "Seq"), seq.c_str()) == 0) return true;
      }
      return false;
    });
  }
  bool wait_size(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, std::chrono::milliseconds(kTimeoutMs),
                          [&] { return events_.size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<taloq_event_t *> events_;
  std::set<std::thread::id> threads_;
};

guint subscribe(taloq_consumer_t *consumer, const Pairs &pairs, taloq_event_callback_t callback,
                gpointer data) {
  taloq_expression_t *expression = subscribe_expression_new();
  for (const auto &[key, value] : pairs) {
    EXPECT_TRUE(subscribe_expression_add_key_value(expression, key.c_str(), value.c_str()));
  }
  const guint id = event_consumer_subscribe(consumer, expression, callback, data);
  subscribe_expression_free(expression);
  return id;
}

guint subscribe(taloq_consumer_t *consumer, const Pairs &pairs, Inbox *inbox) {
  return subscribe(consumer, pairs, Inbox::callback, inbox);
}

GVariant *make_event(const Pairs &pairs) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  for (const auto &[key, value] : pairs) {
    g_variant_builder_add(&builder, "{sv}", key.c_str(), g_variant_new_string(value.c_str()));
  }
  return g_variant_builder_end(&builder);
}

class TaloqTest : public test::BusTest {
 protected:
  void SetUp() override {
    test::BusTest::SetUp();
    if (!test::have_taloqd()) GTEST_SKIP() << "taloqd is not built";
    alive_before_ = taloq_consumers_alive();
    glib::Error error;
    publisher_.reset(taloq_publisher_new(error));
    ASSERT_NE(publisher_, nullptr) << test::describe_error(error);
    consumer_.reset(event_consumer_new("taloq test"));
    ASSERT_NE(consumer_, nullptr);
  }

  void TearDown() override {
    consumer_.reset();
    publisher_.reset();
    // Every dispatch thread of the test has finished with its consumer.
    EXPECT_TRUE(taloq_consumers_wait_alive(alive_before_, kTimeoutMs));
  }

  void publish(const Pairs &pairs) { publish_variant(make_event(pairs)); }
  void publish_variant(GVariant *event) {
    glib::Error error;
    EXPECT_TRUE(taloq_publish(publisher_.get(), event, error));
    EXPECT_EQ(error.get(), nullptr) << test::describe_error(error);
  }

  // Publishes a marker for `inbox` (subscribed to Kind=marker) and waits for
  // it: the consumer has then dispatched everything published before.
  void sync(Inbox &inbox) {
    const std::string seq = "marker-" + std::to_string(++markers_);
    publish({{"Kind", "marker"}, {"Seq", seq}});
    ASSERT_TRUE(inbox.wait_for(seq));
  }

  guint alive_before_ = 0;
  int markers_ = 0;
  GPtr<taloq_publisher_t> publisher_;
  GPtr<taloq_consumer_t> consumer_;
};

TEST_F(TaloqTest, DeliversAcrossProcessesInTheDispatchThread) {
  Inbox inbox;
  const guint id = subscribe(consumer_.get(), {{"Category", "Storage"}}, &inbox);
  ASSERT_NE(id, 0u);
  glib::Error error;
  ASSERT_TRUE(taloq_publish_strings(publisher_.get(), error, "Category", "Storage", "DiskID",
                                    "usb-1", "Seq", "1", nullptr))
      << test::describe_error(error);
  ASSERT_TRUE(inbox.wait_for("1"));
  EXPECT_STREQ(event_get_value(inbox.at(0), "DiskID"), "usb-1");
  EXPECT_STREQ(event_get_value(inbox.at(0), "Category"), "Storage");
  ASSERT_EQ(inbox.threads().size(), 1u);
  EXPECT_NE(*inbox.threads().begin(), std::this_thread::get_id());
}

TEST_F(TaloqTest, EachMatchingSubscriptionGetsAnEventOfItsOwn) {
  Inbox first, second;
  ASSERT_NE(subscribe(consumer_.get(), {{"Kind", "x"}}, &first), 0u);
  ASSERT_NE(subscribe(consumer_.get(), {{"Kind", "x"}, {"Seq", "1"}}, &second), 0u);
  publish({{"Kind", "x"}, {"Seq", "1"}});
  ASSERT_TRUE(first.wait_for("1"));
  ASSERT_TRUE(second.wait_for("1"));
  // Both are still held, so distinct addresses mean distinct events.
  EXPECT_NE(first.at(0), second.at(0));
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(second.size(), 1u);
}

TEST_F(TaloqTest, MatchesOnEveryKeyOfTheExpressionAndOnlyThen) {
  struct Case {
    const char *what;
    Pairs expression;
    GVariant *(*event)();
    bool delivered;
  };
  // Events carry Kind=case so that the marker subscription never sees them.
  const Case cases[] = {
      {"empty expression takes all", {},
       [] { return g_variant_new_parsed("{'Kind': <'case'>, 'Any': <'thing'>}"); }, true},
      {"one key", {{"Category", "Storage"}},
       [] { return g_variant_new_parsed("{'Kind': <'case'>, 'Category': <'Storage'>}"); }, true},
      {"all keys present and equal", {{"Category", "Storage"}, {"EventName", "StorageStatus"}, {"DiskID", "a"}},
       [] {
         return g_variant_new_parsed(
             "{'Kind': <'case'>, 'Category': <'Storage'>, 'EventName': <'StorageStatus'>, "
             "'DiskID': <'a'>, 'Extra': <'x'>}");
       },
       true},
      {"one key differs", {{"Category", "Storage"}, {"DiskID", "a"}},
       [] { return g_variant_new_parsed("{'Kind': <'case'>, 'Category': <'Storage'>, 'DiskID': <'b'>}"); },
       false},
      {"one key missing", {{"Category", "Storage"}, {"DiskID", "a"}},
       [] { return g_variant_new_parsed("{'Kind': <'case'>, 'Category': <'Storage'>}"); }, false},
      {"case matters", {{"DiskID", "USB-1"}},
       [] { return g_variant_new_parsed("{'Kind': <'case'>, 'DiskID': <'usb-1'>}"); }, false},
      {"no prefix match", {{"DiskID", "usb"}},
       [] { return g_variant_new_parsed("{'Kind': <'case'>, 'DiskID': <'usb-1'>}"); }, false},
      {"empty value equals empty value", {{"Share", ""}},
       [] { return g_variant_new_parsed("{'Kind': <'case'>, 'Share': <''>}"); }, true},
      {"empty value needs the key", {{"Share", ""}},
       [] { return g_variant_new_parsed("{'Kind': <'case'>}"); }, false},
      {"integer as decimal text", {{"Count", "-42"}},
       [] { return g_variant_new_parsed("{'Kind': <'case'>, 'Count': <int32 -42>}"); }, true},
      {"integer text is exact", {{"Count", "042"}},
       [] { return g_variant_new_parsed("{'Kind': <'case'>, 'Count': <int32 42>}"); }, false},
      {"same key twice, different values", {{"DiskID", "a"}, {"DiskID", "b"}},
       [] { return g_variant_new_parsed("{'Kind': <'case'>, 'DiskID': <'a'>}"); }, false},
  };
  Inbox marker;
  ASSERT_NE(subscribe(consumer_.get(), {{"Kind", "marker"}}, &marker), 0u);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Inbox inbox;
    const guint id = subscribe(consumer_.get(), c.expression, &inbox);
    ASSERT_NE(id, 0u);
    publish_variant(c.event());
    sync(marker);
    const std::vector<std::string> kinds = inbox.values("Kind");
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "case"), c.delivered ? 1 : 0);
    EXPECT_TRUE(event_consumer_unsubscribe(consumer_.get(), id, nullptr));
  }
}

TEST_F(TaloqTest, OverlappingSubscriptionsEachHearAnEventOnce) {
  // Many subscriptions share pairs, so they sit in shared buckets or in
  // buckets of different keys; each must be called exactly once.
  const Pairs event = {{"Category", "Storage"}, {"EventName", "StorageStatus"}, {"DiskID", "d1"},
                       {"Seq", "1"}};
  const std::vector<std::pair<Pairs, bool>> expressions = {
      {{}, true},
      {{{"Category", "Storage"}}, true},
      {{{"Category", "Storage"}, {"EventName", "StorageStatus"}}, true},
      {{{"Category", "Storage"}, {"EventName", "StorageStatus"}, {"DiskID", "d1"}}, true},
      {{{"DiskID", "d1"}, {"Category", "Storage"}}, true},
      {{{"Category", "Storage"}, {"EventName", "StorageStatus"}, {"DiskID", "d2"}}, false},
      {{{"Category", "Storage"}, {"DiskID", "d2"}}, false},
      {{{"EventName", "Other"}}, false},
  };
  std::vector<std::unique_ptr<Inbox>> inboxes;
  for (int round = 0; round < 3; ++round) {
    for (const auto &[pairs, matches] : expressions) {
      inboxes.push_back(std::make_unique<Inbox>());
      ASSERT_NE(subscribe(consumer_.get(), pairs, inboxes.back().get()), 0u);
    }
  }
  Inbox marker;
  ASSERT_NE(subscribe(consumer_.get(), {{"Kind", "marker"}}, &marker), 0u);
  publish(event);
  sync(marker);
  for (size_t i = 0; i < inboxes.size(); ++i) {
    const bool matches = expressions[i % expressions.size()].second;
    // The empty expression also hears the marker.
    const size_t extra = expressions[i % expressions.size()].first.empty() ? 1 : 0;
    EXPECT_EQ(inboxes[i]->size(), (matches ? 1u : 0u) + extra) << "subscription " << i;
  }
}

// Subscriptions are filed under one condition and move under another when
// an event reaches them and misses one; whichever it is, each hears exactly
// the events that meet all of its conditions, the second time round too.
TEST_F(TaloqTest, SubscriptionsWithSeveralKeysHearExactlyTheirEvents) {
  const Pairs disk_a = {{"Category", "Storage"}, {"EventName", "StorageStatus"}, {"DiskID", "a"}};
  const Pairs disk_a_reordered = {{"DiskID", "a"}, {"EventName", "StorageStatus"}, {"Category", "Storage"}};
  const Pairs disk_b = {{"Category", "Storage"}, {"EventName", "StorageStatus"}, {"DiskID", "b"}};
  const Pairs disk_b_any_event = {{"DiskID", "b"}, {"Category", "Storage"}};
  const Pairs removed_old = {{"Category", "Storage"}, {"EventName", "DiskRemoveOld"}};
  struct Subscriber {
    const char *what;
    Pairs pairs;
    std::vector<std::string> heard;  // the Seq values it is to hear
  };
  std::vector<Subscriber> subscribers = {
      {"disk a", disk_a, {}},          {"disk a, reordered", disk_a_reordered, {}},
      {"disk b", disk_b, {}},          {"disk b again", disk_b, {}},
      {"disk b, once more", disk_b, {}}, {"disk b, any event", disk_b_any_event, {}},
      {"removed-old", removed_old, {}},
  };
  struct Event {
    Pairs pairs;
    std::vector<const char *> heard_by;
  };
  const Event events[] = {
      {disk_a, {"disk a", "disk a, reordered"}},
      {disk_b, {"disk b", "disk b again", "disk b, once more", "disk b, any event"}},
      {{{"Category", "Storage"}, {"EventName", "StorageStatus"}}, {}},
      {{{"Category", "Storage"}, {"EventName", "DiskRemoveOld"}, {"DiskID", "b"}},
       {"disk b, any event", "removed-old"}},
      {{{"Category", "Other"}, {"EventName", "StorageStatus"}, {"DiskID", "a"}}, {}},
      {{{"DiskID", "a"}}, {}},
      {{{"DiskID", "b"}, {"Category", "Storage"}}, {"disk b, any event"}},
  };
  std::vector<std::unique_ptr<Inbox>> inboxes;
  for (const Subscriber &subscriber : subscribers) {
    inboxes.push_back(std::make_unique<Inbox>());
    ASSERT_NE(subscribe(consumer_.get(), subscriber.pairs, inboxes.back().get()), 0u);
  }
  Inbox marker;
  ASSERT_NE(subscribe(consumer_.get(), {{"Kind", "marker"}}, &marker), 0u);
  int seq = 0;
  for (int round = 0; round < 2; ++round) {
    for (const Event &event : events) {
      const std::string tag = std::to_string(++seq);
      Pairs pairs = event.pairs;
      pairs.emplace_back("Seq", tag);
      publish(pairs);
      for (Subscriber &subscriber : subscribers) {
        if (std::find_if(event.heard_by.begin(), event.heard_by.end(), [&](const char *what) {
              return std::string(what) == subscriber.what;
            }) != event.heard_by.end()) {
          subscriber.heard.push_back(tag);
        }
      }
    }
  }
  sync(marker);
  for (size_t i = 0; i < subscribers.size(); ++i) {
    EXPECT_EQ(inboxes[i]->values("Seq"), subscribers[i].heard) << subscribers[i].what;
  }
}

// Subscriptions of several keys come and go while events for their disk,
// for other disks and with only some of their keys keep arriving: none
// hears an event it does not match, each hears while it is held, and none
// is called after its removal but for the one call already under way.
TEST_F(TaloqTest, SubscriptionsComeAndGoWhileEventsFlow) {
  struct Watcher {
    Pairs pairs;
    guint id = 0;
    std::atomic<int> heard{0};
    std::atomic<int> wrong{0};
    int heard_at_removal = -1;
  };
  struct Shared {
    std::mutex mutex;
    std::condition_variable cond;
  } shared;
  struct Target {
    Watcher *watcher;
    Shared *shared;
  };
  auto check = [](taloq_event_t *event, gpointer data) {
    auto *target = static_cast<Target *>(data);
    for (const auto &[key, value] : target->watcher->pairs) {
      if (g_strcmp0(event_get_value(event, key.c_str()), value.c_str()) != 0) {
        ++target->watcher->wrong;
      }
    }
    event_free(event);
    std::lock_guard<std::mutex> lock(target->shared->mutex);
    ++target->watcher->heard;
    target->shared->cond.notify_all();
  };

  // Made here, so that its failure stops the test; the flow only uses it.
  glib::Error error;
  GPtr<taloq_publisher_t> publisher(taloq_publisher_new(error));
  ASSERT_NE(publisher, nullptr) << test::describe_error(error);
  std::atomic<bool> stop{false};
  std::thread flow([&] {
    const char *disks[] = {"a", "b", "c"};
    for (unsigned n = 0; !stop.load(); ++n) {
      const char *disk = disks[n % 3];
      EXPECT_TRUE(taloq_publish_strings(publisher.get(), nullptr, "Category", "Storage",
                                        "EventName", "StorageStatus", "DiskID", disk, nullptr));
      // Events that meet one or two keys of every watcher.
      EXPECT_TRUE(taloq_publish_strings(publisher.get(), nullptr, "Category", "Storage",
                                        "EventName", "StorageStatus", nullptr));
      EXPECT_TRUE(taloq_publish_strings(publisher.get(), nullptr, "DiskID", disk, "EventName",
                                        "Other", nullptr));
    }
  });

  constexpr int kRounds = 5;
  constexpr int kPerRound = 8;
  std::vector<std::unique_ptr<Watcher>> watchers;
  std::vector<std::unique_ptr<Target>> targets;
  auto wait_heard = [&](Watcher *watcher, int n) {
    std::unique_lock<std::mutex> lock(shared.mutex);
    return shared.cond.wait_for(lock, std::chrono::milliseconds(kTimeoutMs),
                                [&] { return watcher->heard.load() >= n; });
  };
  auto remove = [&](Watcher *watcher) {
    EXPECT_TRUE(event_consumer_unsubscribe(consumer_.get(), watcher->id, nullptr));
    watcher->heard_at_removal = watcher->heard.load();
  };
  for (int round = 0; round < kRounds; ++round) {
    const size_t first = watchers.size();
    for (int i = 0; i < kPerRound; ++i) {
      auto watcher = std::make_unique<Watcher>();
      const std::string disk = i % 2 == 0 ? "a" : "b";
      watcher->pairs = i % 4 < 2 ? Pairs{{"Category", "Storage"}, {"EventName", "StorageStatus"}, {"DiskID", disk}}
                                 : Pairs{{"DiskID", disk}, {"EventName", "StorageStatus"}, {"Category", "Storage"}};
      targets.push_back(std::make_unique<Target>(Target{watcher.get(), &shared}));
      watcher->id = subscribe(consumer_.get(), watcher->pairs, check, targets.back().get());
      ASSERT_NE(watcher->id, 0u);
      watchers.push_back(std::move(watcher));
    }
    for (size_t i = first; i < watchers.size(); ++i) {
      EXPECT_TRUE(wait_heard(watchers[i].get(), 2)) << "watcher " << i;
    }
    // Half of this round's go at once, the rest with the next round.
    for (size_t i = first; i < watchers.size(); i += 2) remove(watchers[i].get());
    if (round > 0) {
      for (size_t i = first - kPerRound + 1; i < first; i += 2) remove(watchers[i].get());
    }
  }
  for (size_t i = watchers.size() - kPerRound + 1; i < watchers.size(); i += 2) {
    remove(watchers[i].get());
  }
  stop = true;
  flow.join();

  Inbox marker;
  ASSERT_NE(subscribe(consumer_.get(), {{"Kind", "marker"}}, &marker), 0u);
  sync(marker);
  EXPECT_EQ(taloq_consumer_subscription_count(consumer_.get()), 1u);
  for (size_t i = 0; i < watchers.size(); ++i) {
    EXPECT_EQ(watchers[i]->wrong.load(), 0) << "watcher " << i;
    EXPECT_LE(watchers[i]->heard.load(), watchers[i]->heard_at_removal + 1) << "watcher " << i;
  }
}

TEST_F(TaloqTest, ReadsStringAndIntegerValues) {
  Inbox inbox;
  ASSERT_NE(subscribe(consumer_.get(), {{"Kind", "values"}}, &inbox), 0u);
  publish_variant(g_variant_new_parsed(
      "{'Kind': <'values'>, 'Seq': <'1'>, 'Name': <'disk one'>, 'Count': <int32 -7>, "
      "'Max': <int32 2147483647>, 'Num': <'123'>, 'Min': <'-2147483648'>, "
      "'Big': <'2147483648'>, 'Mixed': <'12a'>, 'Spaced': <' 5'>, 'Empty': <''>}"));
  ASSERT_TRUE(inbox.wait_for("1"));
  taloq_event_t *event = inbox.at(0);

  struct TextCase {
    const char *key;
    const char *text;  // nullptr: absent
  };
  for (const TextCase &c : {TextCase{"Name", "disk one"}, TextCase{"Count", "-7"},
                            TextCase{"Max", "2147483647"}, TextCase{"Empty", ""},
                            TextCase{"Missing", nullptr}}) {
    EXPECT_STREQ(event_get_value(event, c.key), c.text) << c.key;
  }
  EXPECT_EQ(event_get_value(event, nullptr), nullptr);
  EXPECT_EQ(event_get_value(event, "Name"), event_get_value(event, "Name"));  // owned, stable

  struct TypedCase {
    const char *key;
    gboolean ok;
    gint32 value;  // when ok
  };
  const TypedCase typed[] = {
      {"Count", TRUE, -7},      {"Max", TRUE, G_MAXINT32}, {"Num", TRUE, 123},
      {"Min", TRUE, G_MININT32}, {"Big", FALSE, 0},        {"Mixed", FALSE, 0},
      {"Spaced", FALSE, 0},     {"Empty", FALSE, 0},       {"Name", FALSE, 0},
      {"Missing", FALSE, 0},
  };
  for (const TypedCase &c : typed) {
    gint32 value = 99;
    EXPECT_EQ(event_get_typed_value(event, c.key, &value), c.ok) << c.key;
    EXPECT_EQ(value, c.ok ? c.value : 99) << c.key;
  }
  EXPECT_FALSE(event_get_typed_value(event, "Count", nullptr));
  EXPECT_FALSE(event_get_typed_value(event, nullptr, nullptr));
}

TEST_F(TaloqTest, SeveralConsumersInOneProcess) {
  GPtr<taloq_consumer_t> others[] = {glib::take(event_consumer_new("second")),
                                     glib::take(event_consumer_new("third"))};
  Inbox inboxes[3];
  taloq_consumer_t *consumers[3] = {consumer_.get(), others[0].get(), others[1].get()};
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(consumers[i], nullptr);
    ASSERT_NE(subscribe(consumers[i], {{"Kind", "all"}}, &inboxes[i]), 0u);
  }
  publish({{"Kind", "all"}, {"Seq", "1"}});
  std::set<std::thread::id> threads;
  for (Inbox &inbox : inboxes) {
    ASSERT_TRUE(inbox.wait_for("1"));
    const std::set<std::thread::id> seen = inbox.threads();
    threads.insert(seen.begin(), seen.end());
  }
  EXPECT_EQ(threads.size(), 3u);  // a dispatch thread per consumer
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);

  others[0].reset();
  publish({{"Kind", "all"}, {"Seq", "2"}});
  EXPECT_TRUE(inboxes[0].wait_for("2"));
  EXPECT_TRUE(inboxes[2].wait_for("2"));
  EXPECT_EQ(inboxes[1].size(), 1u);
}

TEST_F(TaloqTest, UnsubscribeOfAnUnknownIdFails) {
  const guint id = subscribe(consumer_.get(), {{"Kind", "x"}}, discard, nullptr);
  ASSERT_NE(id, 0u);
  for (guint unknown : {id + 1000, 0u}) {
    glib::Error error;
    EXPECT_FALSE(event_consumer_unsubscribe(consumer_.get(), unknown, error));
    EXPECT_THAT(error, test::GErrorIs(TALOQ_ERROR, TALOQ_ERROR_NO_SUBSCRIPTION,
                                      "No subscription with id " + std::to_string(unknown)));
  }
  EXPECT_TRUE(event_consumer_unsubscribe(consumer_.get(), id, nullptr));
  glib::Error error;
  EXPECT_FALSE(event_consumer_unsubscribe(consumer_.get(), id, error));  // already gone
  EXPECT_THAT(error, test::GErrorIs(TALOQ_ERROR, TALOQ_ERROR_NO_SUBSCRIPTION));
}

TEST_F(TaloqTest, SubscribeRefusesNullArgumentsAndIdsAreNeverZero) {
  taloq_expression_t *expression = subscribe_expression_new();
  EXPECT_EQ(event_consumer_subscribe(consumer_.get(), nullptr, discard, nullptr), 0u);
  EXPECT_EQ(event_consumer_subscribe(consumer_.get(), expression, nullptr, nullptr), 0u);
  std::set<guint> ids;
  for (int i = 0; i < 5; ++i) {
    const guint id = event_consumer_subscribe(consumer_.get(), expression, discard, nullptr);
    EXPECT_NE(id, 0u);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(*ids.begin(), 1u);  // the NULL attempts used no id
  subscribe_expression_free(expression);
  for (guint id : ids) EXPECT_TRUE(event_consumer_unsubscribe(consumer_.get(), id, nullptr));
}

// A callback of an earlier subscription blocks; meanwhile the later
// subscription is removed. It must not be called for the event being
// dispatched, and the removal must not wait for the running callback.
TEST_F(TaloqTest, UnsubscribeDuringDispatchStopsLaterCallbacksOfThatEvent) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable cond;
    bool entered = false;
    bool open = false;
  } gate;
  auto blocking = [](taloq_event_t *event, gpointer data) {
    auto *g = static_cast<Gate *>(data);
    std::unique_lock<std::mutex> lock(g->mutex);
    g->entered = true;
    g->cond.notify_all();
    g->cond.wait(lock, [&] { return g->open; });
    event_free(event);
  };
  const guint first = subscribe(consumer_.get(), {{"Kind", "gate"}}, blocking, &gate);
  Inbox later, marker;
  const guint second = subscribe(consumer_.get(), {{"Kind", "gate"}}, &later);
  ASSERT_LT(first, second);
  ASSERT_NE(subscribe(consumer_.get(), {{"Kind", "marker"}}, &marker), 0u);

  publish({{"Kind", "gate"}, {"Seq", "1"}});
  {
    std::unique_lock<std::mutex> lock(gate.mutex);
    ASSERT_TRUE(gate.cond.wait_for(lock, std::chrono::milliseconds(kTimeoutMs),
                                   [&] { return gate.entered; }));
  }
  EXPECT_TRUE(event_consumer_unsubscribe(consumer_.get(), second, nullptr));
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.open = true;
    gate.cond.notify_all();
  }
  sync(marker);
  EXPECT_EQ(later.size(), 0u);
  EXPECT_TRUE(event_consumer_unsubscribe(consumer_.get(), first, nullptr));
}

TEST_F(TaloqTest, UnsubscribeFromAnotherThreadWhileEventsFlow) {
  // Callback entries in order, as (subscription tag, unsubscribed already).
  struct Log {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::pair<char, bool>> entries;
    std::atomic<bool> unsubscribed{false};
    size_t count(char tag) {
      size_t n = 0;
      for (const auto &e : entries) n += e.first == tag;
      return n;
    }
  } log;
  struct Tagged {
    Log *log;
    char tag;
  };
  auto record = [](taloq_event_t *event, gpointer data) {
    auto *t = static_cast<Tagged *>(data);
    const bool late = t->log->unsubscribed.load();
    {
      std::lock_guard<std::mutex> lock(t->log->mutex);
      t->log->entries.emplace_back(t->tag, late);
      t->log->cond.notify_all();
    }
    event_free(event);
  };
  Tagged removed{&log, 'r'}, kept{&log, 'k'}, mark{&log, 'm'};
  const guint removed_id = subscribe(consumer_.get(), {{"Kind", "flow"}}, record, &removed);
  ASSERT_NE(subscribe(consumer_.get(), {{"Kind", "flow"}}, record, &kept), 0u);
  ASSERT_NE(subscribe(consumer_.get(), {{"Kind", "mark"}}, record, &mark), 0u);

  // Made here, so that its failure stops the test; the flow only uses it.
  glib::Error error;
  GPtr<taloq_publisher_t> publisher(taloq_publisher_new(error));
  ASSERT_NE(publisher, nullptr) << test::describe_error(error);
  std::atomic<bool> stop{false};
  std::thread flow([&] {
    while (!stop.load()) {
      EXPECT_TRUE(taloq_publish_strings(publisher.get(), nullptr, "Kind", "flow", nullptr));
    }
  });
  auto wait_count = [&](char tag, size_t n) {
    std::unique_lock<std::mutex> lock(log.mutex);
    return log.cond.wait_for(lock, std::chrono::milliseconds(kTimeoutMs),
                             [&] { return log.count(tag) >= n; });
  };
  EXPECT_TRUE(wait_count('r', 20));
  EXPECT_TRUE(event_consumer_unsubscribe(consumer_.get(), removed_id, nullptr));
  log.unsubscribed = true;
  publish({{"Kind", "mark"}});
  EXPECT_TRUE(wait_count('m', 1));
  size_t kept_at_marker = 0;
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    kept_at_marker = log.count('k');
  }
  EXPECT_TRUE(wait_count('k', kept_at_marker + 50));  // events keep flowing
  stop = true;
  flow.join();
  // The flow's last events may still be dispatched into `log`: the freed
  // consumer's thread has ended before `log` does.
  consumer_.reset();

  std::lock_guard<std::mutex> lock(log.mutex);
  size_t late = 0;
  bool after_marker = false;
  for (const auto &[tag, was_late] : log.entries) {
    if (tag == 'm') after_marker = true;
    if (tag != 'r') continue;
    EXPECT_FALSE(after_marker) << "a removed subscription was called for a later event";
    late += was_late;
  }
  // The most a removal can meet is the one call the dispatch thread had
  // already committed to; it ran before the marker.
  EXPECT_LE(late, 1u);
}

TEST_F(TaloqTest, FreeWhileACallbackWaitsOnALockTheFreeingThreadHolds) {
  struct Shared {
    std::mutex lock;  // the application's lock, held by the freeing thread
    std::mutex state;
    std::condition_variable cond;
    bool entered = false;
    int calls = 0;
    std::string value_after_free;
  } shared;
  auto callback = [](taloq_event_t *event, gpointer data) {
    auto *s = static_cast<Shared *>(data);
    {
      std::lock_guard<std::mutex> guard(s->state);
      s->entered = true;
      ++s->calls;
      s->cond.notify_all();
    }
    std::lock_guard<std::mutex> app(s->lock);  // blocks until the free is over
    const gchar *value = event_get_value(event, "Seq");
    std::lock_guard<std::mutex> guard(s->state);
    s->value_after_free = value ? value : "";
    event_free(event);
  };
  ASSERT_NE(subscribe(consumer_.get(), {{"Kind", "free"}}, callback, &shared), 0u);

  std::unique_lock<std::mutex> app(shared.lock);
  publish({{"Kind", "free"}, {"Seq", "1"}});
  publish({{"Kind", "free"}, {"Seq", "2"}});  // queued behind the blocked callback
  {
    std::unique_lock<std::mutex> guard(shared.state);
    ASSERT_TRUE(shared.cond.wait_for(guard, std::chrono::milliseconds(kTimeoutMs),
                                     [&] { return shared.entered; }));
  }
  consumer_.reset();  // would deadlock if it waited for the callback
  app.unlock();

  EXPECT_TRUE(taloq_consumers_wait_alive(alive_before_, kTimeoutMs));
  std::lock_guard<std::mutex> guard(shared.state);
  EXPECT_EQ(shared.value_after_free, "1");
  EXPECT_EQ(shared.calls, 1);  // nothing started after the free
}

TEST_F(TaloqTest, FreeFromItsOwnCallback) {
  struct Shared {
    taloq_consumer_t *consumer;
    std::atomic<int> calls{0};
    std::atomic<guint> id_after_free{99};
  } shared{consumer_.release(), {}, {99}};
  auto callback = [](taloq_event_t *event, gpointer data) {
    auto *s = static_cast<Shared *>(data);
    ++s->calls;
    event_consumer_free(s->consumer);
    // The consumer is dead but still in place until this callback returns.
    taloq_expression_t *expression = subscribe_expression_new();
    s->id_after_free = event_consumer_subscribe(s->consumer, expression, discard, nullptr);
    subscribe_expression_free(expression);
    event_free(event);
  };
  ASSERT_NE(subscribe(shared.consumer, {{"Kind", "self"}}, callback, &shared), 0u);
  ASSERT_NE(subscribe(shared.consumer, {{"Kind", "self"}}, callback, &shared), 0u);
  publish({{"Kind", "self"}});
  EXPECT_TRUE(taloq_consumers_wait_alive(alive_before_, kTimeoutMs));
  EXPECT_EQ(shared.calls.load(), 1);  // the second subscription went with the free
  EXPECT_EQ(shared.id_after_free.load(), 0u);
}

TEST_F(TaloqTest, ForgedEventsFromAnotherSenderAreDropped) {
  Inbox inbox;
  ASSERT_NE(subscribe(consumer_.get(), {}, &inbox), 0u);
  GDBusConnection *forger = test::control_connection();
  const gchar *destinations[] = {nullptr, taloq_consumer_get_unique_name(consumer_.get())};
  ASSERT_NE(destinations[1], nullptr);
  for (const gchar *destination : destinations) {
    glib::Error error;
    EXPECT_TRUE(g_dbus_connection_emit_signal(
        forger, destination, TALOQ_OBJECT_PATH, TALOQ_INTERFACE, "Event",
        g_variant_new_parsed("({'Seq': <'forged'>},)"), error));
  }
  // The bus has routed the forged signals once it answers this, so they
  // reach the consumer before the genuine event published next.
  GPtr<GVariant> reply(g_dbus_connection_call_sync(forger, "org.freedesktop.DBus",
                                                   "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                   "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                   kTimeoutMs, nullptr, nullptr));
  ASSERT_NE(reply, nullptr);

  // GDBus drops such signals itself; the consumer's own check must hold
  // without it. Signals handed straight to the dispatch thread: only the one
  // from the broker's current unique name counts.
  GPtr<GVariant> owner_reply(g_dbus_connection_call_sync(
      forger, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new("(s)", TALOQ_BUS_NAME), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr));
  ASSERT_NE(owner_reply, nullptr);
  const gchar *owner = nullptr;
  g_variant_get(owner_reply.get(), "(&s)", &owner);
  const struct {
    const gchar *sender;
    const char *seq;
  } injected[] = {
      {g_dbus_connection_get_unique_name(forger), "forged-unique"},
      {TALOQ_BUS_NAME, "forged-well-known"},
      {"", "forged-empty"},
      {owner, "from-owner"},
  };
  for (const auto &i : injected) {
    taloq_consumer_inject_event(consumer_.get(), i.sender,
                                g_variant_new_parsed("({'Seq': <%s>},)", i.seq));
  }
  publish({{"Seq", "genuine"}});
  ASSERT_TRUE(inbox.wait_for("genuine"));
  EXPECT_THAT(inbox.values("Seq"), ElementsAre("from-owner", "genuine"));
}

TEST_F(TaloqTest, MalformedPublishesAreRefusedAndTaloqdKeepsServing) {
  const std::string big(TALOQ_MAX_TEXT_BYTES + 1, 'x');
  auto many_keys = [](int n) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    for (int i = 0; i < n; ++i) {
      g_variant_builder_add(&builder, "{sv}", ("k" + std::to_string(i)).c_str(),
                            g_variant_new_string("v"));
    }
    return g_variant_builder_end(&builder);
  };
  auto one = [](const std::string &key, GVariant *value) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", key.c_str(), value);
    return g_variant_builder_end(&builder);
  };
  auto twice = [] {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "k", g_variant_new_string("a"));
    g_variant_builder_add(&builder, "{sv}", "k", g_variant_new_string("b"));
    return g_variant_builder_end(&builder);
  };
  // Keys of two-byte characters after one ASCII byte: a cut after 40 bytes
  // would split a character. Messages show the first 39 bytes.
  auto accented = [](size_t characters) {
    std::string key = "a";
    for (size_t i = 0; i < characters; ++i) key += "\u00e9";
    return key;
  };
  const std::string long_key = accented(30);
  const std::string shown_key = "'" + accented(19) + "...'";
  struct Case {
    const char *what;
    GVariant *parameters;  // the whole parameter tuple, floating
    std::string hint;      // part of the error message
  };
  const Case cases[] = {
      {"unsigned value", g_variant_new("(@a{sv})", one("k", g_variant_new_uint32(1))), "type 'u'"},
      {"array value", g_variant_new("(@a{sv})", one("k", g_variant_new_strv(nullptr, 0))), "type 'as'"},
      {"boolean value", g_variant_new("(@a{sv})", one("k", g_variant_new_boolean(TRUE))), "type 'b'"},
      {"65 keys", g_variant_new("(@a{sv})", many_keys(65)), "65 keys"},
      {"key of 4097 bytes", g_variant_new("(@a{sv})", one(big, g_variant_new_string("v"))), "4097 bytes"},
      {"value of 4097 bytes", g_variant_new("(@a{sv})", one("k", g_variant_new_string(big.c_str()))), "4097 bytes"},
      {"empty key", g_variant_new("(@a{sv})", one("", g_variant_new_string("v"))), "empty key"},
      {"repeated key", g_variant_new("(@a{sv})", twice()), "more than once"},
      {"a string instead", g_variant_new("(s)", "event"), "(s)"},
      {"no argument", g_variant_new("()"), "()"},
      {"an extra argument", g_variant_new("(@a{sv}s)", many_keys(1), "x"), "(a{sv}s)"},
      {"a dictionary of strings", g_variant_new_parsed("({'k': 'v'},)"), "(a{ss})"},
      {"long key of 4097 bytes", g_variant_new("(@a{sv})", one(accented(2048), g_variant_new_string("v"))),
       "Key " + shown_key + " has 4097 bytes"},
      {"long key, value of 4097 bytes", g_variant_new("(@a{sv})", one(long_key, g_variant_new_string(big.c_str()))),
       "key " + shown_key + " has 4097 bytes"},
      {"long key, unsigned value", g_variant_new("(@a{sv})", one(long_key, g_variant_new_uint32(1))),
       "key " + shown_key + " has type 'u'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    glib::Error error;
    GPtr<GVariant> reply(g_dbus_connection_call_sync(
        test::control_connection(), TALOQ_BUS_NAME, TALOQ_OBJECT_PATH, TALOQ_INTERFACE, "Publish",
        c.parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs, nullptr, error));
    EXPECT_EQ(reply, nullptr);
    ASSERT_THAT(error, test::GErrorIs(G_IO_ERROR, G_IO_ERROR_DBUS_ERROR, HasSubstr(c.hint)));
    gchar *remote = g_dbus_error_get_remote_error(error.get());
    EXPECT_STREQ(remote, TALOQ_DBUS_ERROR_INVALID_EVENT);
    g_free(remote);
    EXPECT_TRUE(g_utf8_validate(error->message, -1, nullptr));
  }

  // The publisher hands the broker's verdict on unchanged.
  glib::Error error;
  EXPECT_FALSE(taloq_publish(publisher_.get(), one("k", g_variant_new_double(1.0)), error));
  ASSERT_NE(error.get(), nullptr);
  EXPECT_TRUE(g_dbus_error_is_remote_error(error.get()));

  // The limits themselves are fine, and the broker still serves.
  EXPECT_TRUE(test::taloqd_running());
  Inbox inbox;
  ASSERT_NE(subscribe(consumer_.get(), {}, &inbox), 0u);
  const std::string longest(TALOQ_MAX_TEXT_BYTES, 'y');
  publish_variant(many_keys(TALOQ_MAX_KEYS));
  publish({{longest, longest}, {"Seq", "last"}});
  ASSERT_TRUE(inbox.wait_for("last"));
  ASSERT_EQ(inbox.size(), 2u);
  EXPECT_STREQ(event_get_value(inbox.at(0), "k63"), "v");
  EXPECT_STREQ(event_get_value(inbox.at(1), longest.c_str()), longest.c_str());
}

TEST_F(TaloqTest, TaloqdIsIntrospectable) {
  GPtr<GVariant> reply(g_dbus_connection_call_sync(
      test::control_connection(), TALOQ_BUS_NAME, TALOQ_OBJECT_PATH,
      "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr));
  ASSERT_NE(reply, nullptr);
  const gchar *xml = nullptr;
  g_variant_get(reply.get(), "(&s)", &xml);
  GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(xml, nullptr);
  ASSERT_NE(node, nullptr);
  GDBusInterfaceInfo *interface = g_dbus_node_info_lookup_interface(node, TALOQ_INTERFACE);
  ASSERT_NE(interface, nullptr);
  GDBusMethodInfo *publish = g_dbus_interface_info_lookup_method(interface, "Publish");
  ASSERT_NE(publish, nullptr);
  ASSERT_NE(publish->in_args[0], nullptr);
  EXPECT_STREQ(publish->in_args[0]->signature, "a{sv}");
  EXPECT_NE(g_dbus_interface_info_lookup_signal(interface, "Event"), nullptr);
  g_dbus_node_info_unref(node);
}

// A restarted broker has a new unique name; the consumer follows the owner.
TEST_F(TaloqTest, ConsumerFollowsARestartedTaloqd) {
  Inbox inbox;
  ASSERT_NE(subscribe(consumer_.get(), {{"Kind", "restart"}}, &inbox), 0u);
  publish({{"Kind", "restart"}, {"Seq", "1"}});
  ASSERT_TRUE(inbox.wait_for("1"));
  test::stop_taloqd();
  test::start_taloqd();
  // The consumer learns of the new owner through NameOwnerChanged, which the
  // bus sent it before the new broker could emit anything.
  publish({{"Kind", "restart"}, {"Seq", "2"}});
  EXPECT_TRUE(inbox.wait_for("2"));
}

// WaitSubscriber: whether a subscription would hear `event` within
// timeout_ms (keys in `any` match any value).
bool broker_has_subscriber(const Pairs &event, const std::vector<std::string> &any, guint timeout_ms) {
  GVariantBuilder dict, keys;
  g_variant_builder_init(&dict, G_VARIANT_TYPE("a{ss}"));
  for (const auto &[key, value] : event) g_variant_builder_add(&dict, "{ss}", key.c_str(), value.c_str());
  g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
  for (const std::string &key : any) g_variant_builder_add(&keys, "s", key.c_str());
  glib::Error error;
  GPtr<GVariant> reply(g_dbus_connection_call_sync(
      test::control_connection(), "com.vemo.Taloq", "/com/vemo/Taloq", "com.vemo.Taloq", "WaitSubscriber",
      g_variant_new("(a{ss}asu)", &dict, &keys, timeout_ms), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(timeout_ms) + kTimeoutMs, nullptr, error));
  EXPECT_TRUE(reply) << test::describe_error(error);
  gboolean found = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &found);
  return found;
}

// The broker knows what its consumers subscribed to, for as long as they
// hold it: made, dropped, told again to a restarted broker, gone with the
// consumer.
TEST_F(TaloqTest, TheBrokerKnowsTheConsumersSubscriptions) {
  const Pairs heard = {{"Kind", "known"}, {"Disk", "d1"}};
  EXPECT_FALSE(broker_has_subscriber(heard, {}, 0));
  Inbox inbox;
  const guint id = subscribe(consumer_.get(), {{"Kind", "known"}, {"Disk", "d1"}}, &inbox);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(broker_has_subscriber(heard, {}, kTimeoutMs));
  EXPECT_TRUE(broker_has_subscriber({{"Kind", "known"}}, {"Disk"}, kTimeoutMs));  // any disk
  EXPECT_FALSE(broker_has_subscriber({{"Kind", "known"}, {"Disk", "d2"}}, {}, 0));
  EXPECT_FALSE(broker_has_subscriber({{"Kind", "known"}}, {}, 0));  // no disk: it would not hear it

  glib::Error error;
  ASSERT_TRUE(event_consumer_unsubscribe(consumer_.get(), id, error));
  // Unsubscribed went out before this call, on another connection: wait.
  EXPECT_TRUE(test::poll_until([&] { return !broker_has_subscriber(heard, {}, 0); }, kTimeoutMs));

  ASSERT_NE(subscribe(consumer_.get(), {{"Kind", "known"}, {"Disk", "d1"}}, &inbox), 0u);
  test::stop_taloqd();
  test::start_taloqd();
  EXPECT_TRUE(broker_has_subscriber(heard, {}, kTimeoutMs));

  consumer_.reset();
  EXPECT_TRUE(test::poll_until([&] { return !broker_has_subscriber(heard, {}, 0); }, kTimeoutMs));
}

// Waits, with a deadline, for a process of our own to end; its exit status,
// or -1 when it did not exit by itself.
int wait_exit(GSubprocess *process) {
  GMainContext *context = g_main_context_new();
  g_main_context_push_thread_default(context);
  bool done = false;
  g_subprocess_wait_async(
      process, nullptr, [](GObject *, GAsyncResult *, gpointer data) { *static_cast<bool *>(data) = true; },
      &done);
  const bool ended = test::wait_until([&] { return done; }, kTimeoutMs, context);
  if (!ended) g_subprocess_force_exit(process);
  while (!done) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  EXPECT_TRUE(ended) << "the process did not end in time";
  return ended && g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : -1;
}

TEST_F(TaloqTest, ASecondTaloqdExitsAndTheFirstKeepsServing) {
  glib::Error error;
  GSubprocess *second = g_subprocess_new(G_SUBPROCESS_FLAGS_STDERR_SILENCE, error, TALOQD_PATH, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(wait_exit(second), 1);  // the name was taken: no queueing
  g_object_unref(second);

  Inbox inbox;
  ASSERT_NE(subscribe(consumer_.get(), {{"Kind", "first"}}, &inbox), 0u);
  publish({{"Kind", "first"}, {"Seq", "1"}});
  EXPECT_TRUE(inbox.wait_for("1"));
}

TEST_F(TaloqTest, TaloqdQuitsCleanlyOnSigtermAndSigint) {
  test::stop_taloqd();
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    glib::Error error;
    GSubprocess *own = g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, error, TALOQD_PATH, nullptr);
    ASSERT_NE(own, nullptr);
    // It serves: an event goes through.
    Inbox inbox;
    const guint id = subscribe(consumer_.get(), {{"Kind", "own"}}, &inbox);
    ASSERT_TRUE(test::wait_for_name_owner(TALOQ_BUS_NAME, true, kTimeoutMs));
    EXPECT_TRUE(taloq_publish_strings(publisher_.get(), nullptr, "Kind", "own", nullptr));
    EXPECT_TRUE(inbox.wait_size(1));
    EXPECT_TRUE(event_consumer_unsubscribe(consumer_.get(), id, nullptr));
    g_subprocess_send_signal(own, signal_number);
    EXPECT_EQ(wait_exit(own), 0);
    g_object_unref(own);
    // Its name is free again for the next one.
    EXPECT_TRUE(test::wait_for_name_owner(TALOQ_BUS_NAME, false, kTimeoutMs));
    EXPECT_FALSE(taloq_publish_strings(publisher_.get(), nullptr, "Kind", "own", nullptr));
  }
  test::start_taloqd();
}

}  // namespace
