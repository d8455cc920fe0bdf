// SPDX-License-Identifier: LGPL-2.1-or-later
// Inside of the taloq consumer, shared with taloqd and the benchmark: the
// decoded form of an event and the subscription index. Not part of taloq.h.
#pragma once

#include <glib.h>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <set>
#include <vector>

#include "taloq.h"

namespace taloq {

// One key of an event. `text` is the string value, or the decimal text of an
// integer value, so that matching and event_get_value need no conversion.
struct Field {
  std::string key;
  std::string text;
  bool is_int = false;
  gint32 number = 0;
};

// A decoded event: its fields in the order they came, and an index of them
// by key, so that a subscriber that reads a dozen keys of a twenty-key event
// (the library reads sixteen per dispatch pass) does not scan it each time.
// Never changed once decoded: every callback of one event shares it.
struct EventData {
  std::vector<Field> fields;
  std::vector<std::size_t> by_key;  // indices into fields, sorted by key
  // Looked up by scanning the fields instead: what each lookup cost before
  // the index, for the benchmark's baseline (taloq_consumer_set_plain_events).
  bool scan = false;

  const Field *find(const char *key) const noexcept;
};

// Reads an a{sv} event. False when a value is neither "s" nor "i" or a key
// repeats; such an event is never delivered.
bool decode_event(GVariant *dict, EventData *out);

// Why taloqd refuses an event (a{sv}), or "" when it is well-formed.
std::string check_event(GVariant *dict);

struct Condition {
  std::string key;
  std::string value;
};

// Subscriptions of one consumer. Each is filed under one of its conditions,
// so an event only visits the buckets of its own key/value pairs and the
// cost per event does not grow with subscriptions that cannot match it.
// A subscription goes under its most specific condition: the one that the
// fewest subscriptions carry (on a tie the later one, in practice a disk id
// after the category). Where that tells nothing (every subscription names
// the same disk), the events tell: an event that reaches a subscription
// and misses one of its conditions moves it under that condition, so
// events like it pass it by from then on. Not locked: the consumer's lock
// guards it.
class Matcher {
 public:
  struct Subscription {
    std::vector<Condition> conditions;
    taloq_event_callback_t callback = nullptr;
    gpointer user_data = nullptr;
    std::size_t filed_under = kNone;  // index into conditions, or kNone
    std::size_t slot = 0;             // its place in that condition's bucket
  };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // `id` must not be in use.
  void add(guint id, std::vector<Condition> conditions, taloq_event_callback_t callback,
           gpointer user_data);
  bool remove(guint id);
  const Subscription *find(guint id) const;
  void clear();
  std::size_t size() const { return subscriptions_.size(); }
  template <typename F>
  void for_each(F f) const {
    for (const auto &entry : subscriptions_) f(entry.first, entry.second);
  }

  // Replaces *ids with the ids, ascending, of the subscriptions whose every
  // condition the event meets. Each id appears at most once. Not const: it
  // moves the subscriptions the event reaches but does not meet.
  void match(const EventData &event, std::vector<guint> *ids);

 private:
  // The subscriptions carrying one key/value condition, and those of them
  // filed under it. The bucket is a compact vector (most hold one id);
  // removal moves the last id into the freed slot, so it costs the same
  // however full the bucket is.
  struct Entry {
    std::size_t carriers = 0;
    std::vector<guint> bucket;
  };
  Entry *entry(const std::string &key, const std::string &value);
  std::vector<guint> &bucket_of(const Subscription &subscription, std::size_t condition);
  static std::size_t most_specific(const std::vector<Condition> &conditions,
                                   const std::vector<std::size_t> &carriers);
  static std::size_t first_missed(const Subscription &subscription, const EventData &event);
  // Files it under `condition`, out of the bucket it was in.
  void file(guint id, Subscription *subscription, std::size_t condition);
  void unfile(const Subscription &subscription);

  std::unordered_map<guint, Subscription> subscriptions_;
  // key -> value -> entry; an entry lives while a subscription carries it
  std::unordered_map<std::string, std::unordered_map<std::string, Entry>> index_;
  // subscriptions without conditions: candidates for every event
  std::set<guint> unconditional_;
};

}  // namespace taloq
