// SPDX-License-Identifier: LGPL-2.1-or-later
#include "taloq_core.hh"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <utility>

namespace taloq {

const Field *EventData::find(const char *key) const noexcept {
  if (scan) {
    for (const Field &field : fields) {
      if (field.key == key) return &field;
    }
    return nullptr;
  }
  const auto at = std::lower_bound(by_key.begin(), by_key.end(), key, [this](std::size_t i, const char *wanted) {
    return std::strcmp(fields[i].key.c_str(), wanted) < 0;
  });
  if (at == by_key.end() || fields[*at].key != key) return nullptr;
  return &fields[*at];
}

namespace {

// Sorts the index; false when a key repeats.
bool index_fields(EventData *event) {
  event->by_key.resize(event->fields.size());
  for (std::size_t i = 0; i < event->by_key.size(); ++i) event->by_key[i] = i;
  const std::vector<Field> &fields = event->fields;
  std::sort(event->by_key.begin(), event->by_key.end(),
            [&fields](std::size_t a, std::size_t b) { return fields[a].key < fields[b].key; });
  return std::adjacent_find(event->by_key.begin(), event->by_key.end(), [&fields](std::size_t a, std::size_t b) {
           return fields[a].key == fields[b].key;
         }) == event->by_key.end();
}

}  // namespace

bool decode_event(GVariant *dict, EventData *out) {
  out->fields.clear();
  out->by_key.clear();
  if (dict == nullptr || !g_variant_is_of_type(dict, G_VARIANT_TYPE_VARDICT)) return false;
  const gsize n = g_variant_n_children(dict);
  out->fields.reserve(n);
  for (gsize i = 0; i < n; ++i) {
    const gchar *key = nullptr;
    GVariant *value = nullptr;
    g_variant_get_child(dict, i, "{&sv}", &key, &value);
    Field field;
    field.key = key;
    bool ok = true;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      field.text = g_variant_get_string(value, nullptr);
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
      field.is_int = true;
      field.number = g_variant_get_int32(value);
      field.text = std::to_string(field.number);
    } else {
      ok = false;
    }
    g_variant_unref(value);
    if (!ok) {
      out->fields.clear();
      return false;
    }
    out->fields.push_back(std::move(field));
  }
  if (!index_fields(out)) {
    out->fields.clear();
    out->by_key.clear();
    return false;
  }
  return true;
}

namespace {

// Long keys are cut in messages so that an error stays readable. The cut
// falls on a character boundary: the message goes back as a D-Bus string,
// which must be UTF-8 (keys are, as D-Bus strings themselves).
std::string shown(const char *text) {
  constexpr std::size_t kShown = 40;
  const std::size_t length = std::strlen(text);
  if (length <= kShown) return text;
  std::size_t cut = kShown;
  // text[cut] is the first byte left out; while it continues a character,
  // that character is left out whole.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text, cut) + "...";
}

std::string format(const char *fmt, ...) G_GNUC_PRINTF(1, 2);
std::string format(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  gchar *text = g_strdup_vprintf(fmt, args);
  va_end(args);
  std::string s(text);
  g_free(text);
  return s;
}

}  // namespace

std::string check_event(GVariant *dict) {
  if (dict == nullptr || !g_variant_is_of_type(dict, G_VARIANT_TYPE_VARDICT)) {
    return "The event must be a dictionary a{sv}";
  }
  const gsize n = g_variant_n_children(dict);
  if (n > TALOQ_MAX_KEYS) {
    return format("The event has %" G_GSIZE_FORMAT " keys; at most %d are allowed", n,
                  TALOQ_MAX_KEYS);
  }
  std::unordered_set<std::string> seen;
  for (gsize i = 0; i < n; ++i) {
    const gchar *key = nullptr;
    GVariant *value = nullptr;
    g_variant_get_child(dict, i, "{&sv}", &key, &value);
    std::string problem;
    const std::size_t key_len = std::strlen(key);
    if (key_len == 0) {
      problem = "The event has an empty key";
    } else if (key_len > TALOQ_MAX_TEXT_BYTES) {
      problem = format("Key '%s' has %zu bytes; at most %d are allowed", shown(key).c_str(),
                       key_len, TALOQ_MAX_TEXT_BYTES);
    } else if (!seen.insert(key).second) {
      problem = format("Key '%s' appears more than once", shown(key).c_str());
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      gsize len = 0;
      g_variant_get_string(value, &len);
      if (len > TALOQ_MAX_TEXT_BYTES) {
        problem = format("Value of key '%s' has %" G_GSIZE_FORMAT " bytes; at most %d are allowed",
                         shown(key).c_str(), len, TALOQ_MAX_TEXT_BYTES);
      }
    } else if (!g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
      problem = format("Value of key '%s' has type '%s'; only 's' and 'i' are allowed",
                       shown(key).c_str(), g_variant_get_type_string(value));
    }
    g_variant_unref(value);
    if (!problem.empty()) return problem;
  }
  return {};
}

Matcher::Entry *Matcher::entry(const std::string &key, const std::string &value) {
  auto by_key = index_.find(key);
  if (by_key == index_.end()) return nullptr;
  auto by_value = by_key->second.find(value);
  return by_value == by_key->second.end() ? nullptr : &by_value->second;
}

std::size_t Matcher::most_specific(const std::vector<Condition> &conditions,
                                   const std::vector<std::size_t> &carriers) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < conditions.size(); ++i) {
    if (carriers[i] <= carriers[best]) best = i;
  }
  return best;
}

std::vector<guint> &Matcher::bucket_of(const Subscription &subscription, std::size_t condition) {
  // Every condition of a subscription has its entry while it is held.
  const Condition &filed = subscription.conditions[condition];
  return entry(filed.key, filed.value)->bucket;
}

void Matcher::file(guint id, Subscription *subscription, std::size_t condition) {
  std::vector<guint> &bucket = bucket_of(*subscription, condition);
  bucket.push_back(id);
  // Only once the new place is taken (push_back may throw) is the old one
  // given up, so the subscription is never in no bucket at all.
  if (subscription->filed_under != kNone) unfile(*subscription);
  subscription->filed_under = condition;
  subscription->slot = bucket.size() - 1;
}

void Matcher::unfile(const Subscription &subscription) {
  std::vector<guint> &bucket = bucket_of(subscription, subscription.filed_under);
  const guint moved = bucket.back();
  bucket[subscription.slot] = moved;
  subscriptions_.at(moved).slot = subscription.slot;
  bucket.pop_back();
}

void Matcher::add(guint id, std::vector<Condition> conditions, taloq_event_callback_t callback,
                  gpointer user_data) {
  // The counts before this subscription, so that its own conditions weigh
  // alike; then it joins them.
  std::vector<std::size_t> carriers;
  carriers.reserve(conditions.size());
  for (const Condition &condition : conditions) {
    carriers.push_back(index_[condition.key][condition.value].carriers++);
  }
  Subscription &subscription = subscriptions_[id];
  subscription.conditions = std::move(conditions);
  subscription.callback = callback;
  subscription.user_data = user_data;
  if (subscription.conditions.empty()) {
    unconditional_.insert(id);
  } else {
    file(id, &subscription, most_specific(subscription.conditions, carriers));
  }
}

bool Matcher::remove(guint id) {
  auto it = subscriptions_.find(id);
  if (it == subscriptions_.end()) return false;
  Subscription &subscription = it->second;
  if (subscription.filed_under == kNone) {
    unconditional_.erase(id);
  } else {
    unfile(subscription);
  }
  for (const Condition &condition : subscription.conditions) {
    auto by_key = index_.find(condition.key);
    auto by_value = by_key->second.find(condition.value);
    if (--by_value->second.carriers == 0) by_key->second.erase(by_value);
    if (by_key->second.empty()) index_.erase(by_key);
  }
  subscriptions_.erase(it);
  return true;
}

const Matcher::Subscription *Matcher::find(guint id) const {
  auto it = subscriptions_.find(id);
  return it == subscriptions_.end() ? nullptr : &it->second;
}

void Matcher::clear() {
  subscriptions_.clear();
  index_.clear();
  unconditional_.clear();
}

std::size_t Matcher::first_missed(const Subscription &subscription, const EventData &event) {
  for (std::size_t i = 0; i < subscription.conditions.size(); ++i) {
    const Condition &condition = subscription.conditions[i];
    const Field *field = event.find(condition.key.c_str());
    if (field == nullptr || field->text != condition.value) return i;
  }
  return kNone;
}

void Matcher::match(const EventData &event, std::vector<guint> *ids) {
  ids->clear();
  // The event's keys are distinct and each subscription sits in one bucket,
  // so no id is gathered twice. A subscription moved away goes under a
  // condition the event misses, a bucket this event never visits.
  for (const Field &field : event.fields) {
    Entry *visited = entry(field.key, field.text);
    if (visited == nullptr) continue;
    std::vector<guint> &bucket = visited->bucket;
    for (std::size_t i = 0; i < bucket.size();) {
      const guint id = bucket[i];
      Subscription &subscription = subscriptions_.at(id);
      const std::size_t missed = first_missed(subscription, event);
      if (missed == kNone) {
        ids->push_back(id);
        ++i;
      } else {
        // The bucket's last id takes slot i, which is looked at next.
        file(id, &subscription, missed);
      }
    }
  }
  ids->insert(ids->end(), unconditional_.begin(), unconditional_.end());
  std::sort(ids->begin(), ids->end());
}

}  // namespace taloq
