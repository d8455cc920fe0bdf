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

struct EventData {
  std::vector<Field> fields;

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

// Subscriptions of one consumer. Each is filed under one of its conditions
// (the one whose bucket is smallest when it arrives), so an event only
// visits the buckets of its own key/value pairs and the cost per event does
// not grow with subscriptions that cannot match. Not locked: the consumer's
// lock guards it.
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

  // Replaces *ids with the ids, ascending, of the subscriptions whose every
  // condition the event meets. Each id appears at most once.
  void match(const EventData &event, std::vector<guint> *ids) const;

 private:
  // A compact vector: most buckets hold one id. Removal moves the last id
  // into the freed slot, so it costs the same however full the bucket is.
  using Bucket = std::vector<guint>;
  std::size_t bucket_size(const Condition &condition) const;
  static bool meets(const Subscription &subscription, const EventData &event);

  std::unordered_map<guint, Subscription> subscriptions_;
  // key -> value -> ids filed under that pair
  std::unordered_map<std::string, std::unordered_map<std::string, Bucket>> index_;
  // subscriptions without conditions: candidates for every event
  std::set<guint> unconditional_;
};

}  // namespace taloq
