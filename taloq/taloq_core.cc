// SPDX-License-Identifier: LGPL-2.1-or-later
#include "taloq_core.hh"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <utility>

namespace taloq {

const Field *EventData::find(const char *key) const noexcept {
  for (const Field &field : fields) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

bool decode_event(GVariant *dict, EventData *out) {
  out->fields.clear();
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
    if (!ok || out->find(key) != nullptr) {
      out->fields.clear();
      return false;
    }
    out->fields.push_back(std::move(field));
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

std::size_t Matcher::bucket_size(const Condition &condition) const {
  auto by_key = index_.find(condition.key);
  if (by_key == index_.end()) return 0;
  auto bucket = by_key->second.find(condition.value);
  return bucket == by_key->second.end() ? 0 : bucket->second.size();
}

void Matcher::add(guint id, std::vector<Condition> conditions, taloq_event_callback_t callback,
                  gpointer user_data) {
  Subscription subscription;
  subscription.callback = callback;
  subscription.user_data = user_data;
  if (conditions.empty()) {
    unconditional_.insert(id);
  } else {
    // Smallest bucket wins; on a tie the later condition, which in practice
    // is the more specific one (a disk id after the category).
    std::size_t best = 0;
    std::size_t best_size = bucket_size(conditions[0]);
    for (std::size_t i = 1; i < conditions.size(); ++i) {
      const std::size_t size = bucket_size(conditions[i]);
      if (size <= best_size) {
        best = i;
        best_size = size;
      }
    }
    subscription.filed_under = best;
    Bucket &bucket = index_[conditions[best].key][conditions[best].value];
    subscription.slot = bucket.size();
    bucket.push_back(id);
  }
  subscription.conditions = std::move(conditions);
  subscriptions_.emplace(id, std::move(subscription));
}

bool Matcher::remove(guint id) {
  auto it = subscriptions_.find(id);
  if (it == subscriptions_.end()) return false;
  const Subscription &subscription = it->second;
  if (subscription.filed_under == kNone) {
    unconditional_.erase(id);
  } else {
    const Condition &filed = subscription.conditions[subscription.filed_under];
    auto by_key = index_.find(filed.key);
    auto bucket = by_key->second.find(filed.value);
    Bucket &ids = bucket->second;
    const guint moved = ids.back();
    ids[subscription.slot] = moved;
    subscriptions_.at(moved).slot = subscription.slot;
    ids.pop_back();
    if (ids.empty()) by_key->second.erase(bucket);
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

bool Matcher::meets(const Subscription &subscription, const EventData &event) {
  for (const Condition &condition : subscription.conditions) {
    const Field *field = event.find(condition.key.c_str());
    if (field == nullptr || field->text != condition.value) return false;
  }
  return true;
}

void Matcher::match(const EventData &event, std::vector<guint> *ids) const {
  ids->clear();
  // The event's keys are distinct and each subscription sits in one bucket,
  // so no id is gathered twice.
  for (const Field &field : event.fields) {
    auto by_key = index_.find(field.key);
    if (by_key == index_.end()) continue;
    auto bucket = by_key->second.find(field.text);
    if (bucket == by_key->second.end()) continue;
    for (guint id : bucket->second) {
      if (meets(subscriptions_.at(id), event)) ids->push_back(id);
    }
  }
  ids->insert(ids->end(), unconditional_.begin(), unconditional_.end());
  std::sort(ids->begin(), ids->end());
}

}  // namespace taloq
