// SPDX-License-Identifier: LGPL-2.1-or-later
// The storages present at the start become add steps at time 0; then each
// status event becomes a step with the fields it changed (add for a storage
// not seen before, remove for one reported removed, with what else its last
// event changed), and each removed-old event a remove-old or remove-oldest
// step with every key it carried, at the time it came. A call whose outcome
// the service chose (an error, a late or a held reply) becomes the fault
// steps that give the same call the same outcome, placed just before it:
// after the call of the same method before it, which the scenario waits
// for, since a one-shot fault applies to the next call. Once the
// applications call, every step waits for the last call before it, so that
// the replay keeps the order of calls and steps whatever the pace.
#include "recorder.hh"

#include <cstdio>
#include <cstring>
#include <memory>

#include "output.hh"

namespace storagectl {
namespace {

// A reply this late (ms) is recorded as a delay.
constexpr gint64 kLateMs = 200;

using Fields = std::vector<std::pair<std::string, std::string>>;

// One field of a storage, named as the fixture format names it, with its
// value as a step writes it, and whether an add step leaves it out.
struct Field {
  const char *name;
  std::string value;
  bool is_default;
};

std::vector<Field> fields_of(const Storage &storage) {
  const storage_info_t &info = *storage.info;
  const auto text = [](const char *name, const char *value) {
    return Field{name, value ? value : "", value == nullptr || *value == '\0'};
  };
  const auto flag = [](const char *name, gboolean value) { return Field{name, value ? "yes" : "no", !value}; };
  return {text("FriendlyName", info.friendly_name),
          text("DiskMountPoint", info.mount_point),
          text("DiskStatus", info.status),
          text("DiskBoundShareId", storage.share.c_str()),
          {"DiskType", std::to_string(info.disk_type), info.disk_type == 0},
          flag("DiskDisruption", info.disruption),
          flag("DiskAvailable", info.available),
          flag("DiskRemoved", info.removed),
          flag("DiskLocked", info.locked),
          flag("DiskFull", info.full),
          flag("DiskReadOnly", info.read_only),
          flag("DiskExiting", info.exiting),
          flag("DiskStorageDisk", info.storage_disk),
          flag("DiskRecipientDisk", info.recipient_disk),
          flag("DiskReadWriteFailure", info.read_write_failure)};
}

// The keys of a status event that are fields of a storage (or name the
// event), and so no extra keys.
bool status_key(const std::string &key) {
  static const char *const kKeys[] = {"Category",       "EventName",      "DiskID",          "FriendlyName",
                                      "DiskMountPoint", "DiskStatus",     "DiskBoundShareId", "DiskType",
                                      "DiskDisruption", "DiskAvailable",  "DiskRemoved",     "DiskLocked",
                                      "DiskFull",       "DiskReadOnly",   "DiskStorageDisk", "DiskRecipientDisk",
                                      "DiskReadWriteFailure"};
  for (const char *known : kKeys)
    if (key == known) return true;
  return false;
}

// A word as the scenario reader, which splits a line as a POSIX shell
// does, reads it back.
std::string word(const std::string &text) {
  static const char kPlain[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-/:@%+,";
  if (!text.empty() && text.find_first_not_of(kPlain) == std::string::npos) return text;
  return glib::GCharPtr(g_shell_quote(text.c_str())).get();
}

// Texts that a step can hold: a scenario has one step a line and no escapes,
// and a recording is for people to read too, so a text with a line break,
// another control or a bidirectional control stays out of it.
bool recordable(const std::string &text) { return shows_as_is(text.c_str()); }

// Whether the scenario reader plays the text of an extra key as an integer:
// a text that is one ("42", "-7", "007") cannot be played as the text it is.
bool read_as_number(const std::string &text) {
  const size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
  if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos) return false;
  return g_ascii_string_to_signed(text.c_str(), 10, G_MININT32, G_MAXINT32, nullptr, nullptr);
}

std::string padded(const std::string &time) {
  char text[32];
  std::snprintf(text, sizeof text, "%-6s ", time.c_str());
  return text;
}

// The first arguments of a call that a reader wants to see: its strings and flags.
std::string arguments(GVariant *params) {
  std::string text;
  for (gsize i = 0; params && i < g_variant_n_children(params); ++i) {
    glib::GPtr<GVariant> value(g_variant_get_child_value(params, i));
    if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) {
      const char *arg = g_variant_get_string(value.get(), nullptr);
      text += " " + (recordable(arg) ? word(arg) : std::string("?"));
    } else if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) {
      text += g_variant_get_boolean(value.get()) ? " true" : " false";
    }
  }
  return text;
}

}  // namespace

Keys keys_of(GVariant *event) {
  Keys keys;
  GVariantIter iter;
  const char *key;
  GVariant *raw;
  g_variant_iter_init(&iter, event);
  while (g_variant_iter_next(&iter, "{&sv}", &key, &raw)) {
    glib::GPtr<GVariant> value(raw);
    if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING))
      keys[key] = {g_variant_get_string(value.get(), nullptr), false};
    else if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32))
      keys[key] = {std::to_string(g_variant_get_int32(value.get())), true};
    else
      keys[key] = {std::string("(type ") + g_variant_get_type_string(value.get()) + ")", false};
  }
  return keys;
}

// Read as the library reads it: the flags are words that match in any case,
// and DiskAvailable "Exiting" stands for a storage on its way out, and so
// not available.
Storage storage_of(const Keys &event) {
  const auto text = [&event](const char *key) -> const char * {
    auto found = event.find(key);
    return found == event.end() || found->second.number ? nullptr : found->second.text.c_str();
  };
  const auto is = [&](const char *key, const char *flag) {
    const char *value = text(key);
    return value != nullptr && g_ascii_strcasecmp(value, flag) == 0;
  };
  gint32 type = 0;
  auto found = event.find("DiskType");
  if (found != event.end() && found->second.number) type = std::stoi(found->second.text);
  const char *share = text("DiskBoundShareId");
  return {InfoPtr(storage_info_create(text("DiskID"), text("FriendlyName"), text("DiskMountPoint"), text("DiskStatus"),
                                      type, is("DiskDisruption", "yes"), is("DiskAvailable", "yes"),
                                      is("DiskRemoved", "yes"), is("DiskLocked", "yes"), is("DiskFull", "yes"),
                                      is("DiskReadOnly", "yes"), is("DiskAvailable", "Exiting"),
                                      is("DiskStorageDisk", "yes"), is("DiskRecipientDisk", "yes"),
                                      is("DiskReadWriteFailure", "yes"))),
          share ? share : ""};
}

// ---- output ----

void Recorder::write(const std::string &text) {
  if (blocks_.empty()) {
    session_.out->write(text);
    return;
  }
  if (!blocks_.back().ready) blocks_.emplace_back();
  blocks_.back().text += text;
}

void Recorder::comment(const std::string &text) { write("# " + text + "\n"); }

Recorder::BlockRef Recorder::reserve() {
  blocks_.push_back({false, ""});
  return std::prev(blocks_.end());
}

void Recorder::fill(BlockRef block, const std::string &text) {
  block->text = text + block->text;
  block->ready = true;
  flush_ready();
}

void Recorder::flush_ready() {
  while (!blocks_.empty() && blocks_.front().ready) {
    session_.out->write(blocks_.front().text);
    blocks_.pop_front();
  }
  session_.out->flush();
}

void Recorder::defer(std::function<void()> item) { early_.push_back(std::move(item)); }

void Recorder::write_header() {
  glib::GPtr<GDateTime> now(g_date_time_new_now_local());
  const glib::GCharPtr when(g_date_time_format_iso8601(now.get()));
  write("# The storage service, recorded by storagectl record from\n# " + std::string(when ? when.get() : "its start") +
        " on; times in milliseconds from then. Play it on a fixture\n"
        "# without these storages: sandbox --fixture empty.storages --scenario FILE\n"
        "# COMMAND (storage-scenario(5)).\n");
}

std::string Recorder::time_word(gint64 ms) {
  const gint64 from = relative_ ? previous_ms_ : 0;
  const std::string time = (relative_ ? "+" : "") + std::to_string(ms > from ? ms - from : 0);
  previous_ms_ = ms;
  return padded(time);
}

void Recorder::step_recorded() {
  for (auto &entry : calls_) entry.second.step_since = true;
}

std::string Recorder::step_line(gint64 ms, const std::string &action, const std::string &note) {
  std::string text;
  if (last_call_) {
    // Waits long enough for an application twice as slow as the recorded one.
    const gint64 timeout = std::min<gint64>(86400000, 10000 + 2 * (last_call_->ms - previous_ms_));
    text = time_word(previous_ms_) + "wait-for " + last_call_->method + " nth=" + std::to_string(last_call_->nth) +
           " timeout=" + std::to_string(timeout) + "\n";
    previous_ms_ = last_call_->ms;
    last_call_.reset();
  }
  step_recorded();
  return text + time_word(ms) + action + (note.empty() ? "" : "  # " + note) + "\n";
}

// TIME ACTION DISK FIELD=VALUE...; the fields that a step cannot hold
// are named in a comment before it.
void Recorder::step(gint64 ms, const char *action, const std::string &disk, const Fields &fields, const char *note) {
  std::string words;
  for (const auto &[name, value] : fields) {
    if (!recordable(value)) {
      comment("left out of the next step: " + name + "='" + escaped(value.c_str()) + "', which a scenario cannot hold");
      continue;
    }
    words += " " + name + "=" + word(value);
  }
  // A change must name a field: an event that changed nothing (or only
  // what was left out) restates one, and is published again all the same.
  if (words.empty() && std::string(action) == "change") {
    words = " DiskRemoved=no";
    if (note == nullptr) note = "the event changed nothing that a scenario holds";
  }
  write(step_line(ms, action + (" " + word(disk)) + words, note ? note : ""));
}

// ---- events ----

void Recorder::start(storage_info_t *const *infos) {
  write_header();
  for (storage_info_t *const *slot = infos; *slot; ++slot)
    write_status(0, Storage{InfoPtr(storage_info_copy(*slot)), ""});
  flush_ready();
  started_ = true;
  std::vector<std::function<void()>> early;
  early.swap(early_);
  for (auto &item : early) {
    if (session_.lines.done) break;
    item();
  }
}

void Recorder::status(gint64 ms, const Keys &event) {
  if (!started_) {
    // Likely in the answer already: the event came before it.
    return defer([this, ms, event] {
      Storage storage = storage_of(event);
      const char *disk = storage.info->disk_id;
      auto known = known_.find(disk ? disk : "");
      if (known != known_.end() && same_record(known->second.info.get(), storage.info.get()) &&
          known->second.share == storage.share)
        return;
      status(ms, event);
    });
  }
  for (const auto &[key, value] : event) {
    if (!status_key(key))
      comment("left out of the next step: the key " + (recordable(key) ? key : "'" + escaped(key.c_str()) + "'") +
              ", which is no field of a storage");
  }
  write_status(ms, storage_of(event));
  line_written(session_);
}

void Recorder::write_status(gint64 ms, Storage storage) {
  const storage_info_t &info = *storage.info;
  const std::string disk = info.disk_id ? info.disk_id : "";
  if (disk.empty() || !recordable(disk)) {
    comment("left out: a status event of the disk '" + escaped(disk.c_str()) + "', whose id a scenario cannot hold");
    return;
  }
  auto known = known_.find(disk);
  Fields fields;
  if (known == known_.end()) {
    if (info.removed) {
      comment("left out: a status event reported " + disk + " removed, which was not there");
      return;
    }
    for (Field &field : fields_of(storage))
      if (!field.is_default) fields.emplace_back(field.name, std::move(field.value));
    step(ms, "add", disk, fields);
    known_[disk] = std::move(storage);
    return;
  }
  // A removal's last event may change other fields too; remove says them.
  const std::vector<Field> before = fields_of(known->second);
  std::vector<Field> now = fields_of(storage);
  for (size_t i = 0; i < now.size(); ++i) {
    if (info.removed && std::strcmp(now[i].name, "DiskRemoved") == 0) continue;
    if (now[i].value != before[i].value) fields.emplace_back(now[i].name, std::move(now[i].value));
  }
  if (info.removed) {
    known_.erase(known);
    return step(ms, "remove", disk, fields);
  }
  step(ms, "change", disk, fields);
  known->second = std::move(storage);
}

void Recorder::removed_old(gint64 ms, const std::string &event_name, const Keys &event) {
  if (!started_) return defer([this, ms, event_name, event] { removed_old(ms, event_name, event); });
  const char *action = event_name == "DiskRemoveOldest" ? "remove-oldest" : "remove-old";
  std::string words;
  for (const auto &[key, value] : event) {
    if (key == "Category" || key == "EventName") continue;
    // A value that reads as an integer is played as one: an integer's text
    // plays as that integer, a text that reads as one cannot be played.
    if (!recordable(key) || key.find('=') != std::string::npos || !recordable(value.text)) {
      comment("left out of the next step: " + escaped(key.c_str()) + "='" + escaped(value.text.c_str()) +
              "', which a scenario cannot hold");
      continue;
    }
    if (!value.number && read_as_number(value.text)) {
      comment("left out of the next step: " + key + "='" + value.text +
              "', a text that a scenario would play as a number");
      continue;
    }
    words += " " + (word(key) == key ? key + "=" + word(value.text) : word(key + "=" + value.text));
  }
  write(step_line(ms, action + words));
  line_written(session_);
}

// ---- calls ----

void Recorder::call(gint64 ms, const std::string &caller, guint32 serial, const std::string &method, GVariant *params,
                    bool answer_expected) {
  if (!started_) {
    std::shared_ptr<GVariant> kept(params ? g_variant_ref(params) : nullptr,
                                   [](GVariant *value) { if (value) g_variant_unref(value); });
    return defer([=] { call(ms, caller, serial, method, kept.get(), answer_expected); });
  }
  // Refused by the bus: the replay's restart refuses it the same way.
  if (!present_) return;
  relative_ = true;
  const guint nth = ++counts_[method];
  Call record{method, nth, ms, reserve(), false};
  record.block->text = "# " + method + arguments(params) + " (call " + std::to_string(nth) + " of " + method + ")\n";
  if (!answer_expected) {
    fill(record.block, "");
  } else {
    calls_.emplace(std::make_pair(caller, serial), std::move(record));
  }
  last_call_ = LastCall{method, nth, ms};
}

void Recorder::reply(gint64 ms, const std::string &caller, guint32 reply_serial, bool from_bus,
                     const char *error_name, const std::string &message) {
  if (!started_) {
    const std::optional<std::string> name = error_name ? std::optional<std::string>(error_name) : std::nullopt;
    return defer([=] { reply(ms, caller, reply_serial, from_bus, name ? name->c_str() : nullptr, message); });
  }
  auto found = calls_.find({caller, reply_serial});
  if (found == calls_.end()) return;
  Call call = std::move(found->second);
  calls_.erase(found);
  if (from_bus) {
    // The service went without answering: it held the call.
    const bool gone = error_name && std::strcmp(error_name, "org.freedesktop.DBus.Error.NoReply") == 0;
    return resolve(call, ms, gone, false, nullptr, "");
  }
  resolve(call, ms, call.step_since, call.step_since, error_name, message);
}

// The fault steps go where the call came, after the call of the same
// method before it: a one-shot fault applies to the next call.
void Recorder::resolve(Call &call, gint64 ms, bool held, bool let_go, const char *error_name,
                       const std::string &message) {
  std::vector<std::string> faults;
  const gint64 late = ms - call.ms;
  if (held) faults.push_back("hold " + call.method);
  if (!held && late >= kLateMs) faults.push_back("delay " + call.method + " " + std::to_string(late));
  std::string text;
  if (error_name) {
    if (recordable(error_name) && recordable(message) && g_dbus_is_interface_name(error_name)) {
      faults.push_back("fail " + call.method + " " + error_name + (message.empty() ? "" : " " + word(message)));
    } else {
      text += "# left out: the error " + escaped(error_name) + " '" + escaped(message.c_str()) +
              "', which a scenario cannot hold\n";
    }
  }
  if (!faults.empty() && call.nth > 1) {
    text += padded("+0") + "wait-for " + call.method + " nth=" + std::to_string(call.nth - 1) + " timeout=" +
            std::to_string(std::min<gint64>(86400000, 10000 + 2 * (call.ms - previous_ms_))) + "\n";
  }
  for (const std::string &fault : faults) text += padded("+0") + fault + "\n";
  fill(call.block, text);
  // The held call was answered now: the hold ends here.
  if (let_go) write(step_line(ms, "let-go " + call.method));
}

void Recorder::all_held(gint64 ms) {
  auto calls = std::move(calls_);
  calls_.clear();
  for (auto &entry : calls) resolve(entry.second, ms, true, false, nullptr, "");
}

void Recorder::owner_changed(gint64 ms, bool had_owner, bool has_owner) {
  if (!started_) return defer([=] { owner_changed(ms, had_owner, has_owner); });
  if (had_owner) {
    // A service that goes leaves its callers unanswered.
    present_ = false;
    all_held(ms);
    if (!away_) {
      // The step's place and time now, its time away once it is back.
      std::string prefix = step_line(ms, "restart");
      prefix.resize(prefix.size() - std::strlen("restart\n"));
      away_ = Away{reserve(), ms, std::move(prefix)};
    }
  }
  if (has_owner) {
    present_ = true;
    if (away_) {
      fill(away_->block, away_->prefix + "restart " + std::to_string(ms - away_->ms) + " keep\n");
      away_.reset();
    }
  }
}

void Recorder::finish() {
  if (!started_) return;
  const gint64 ms = now_ms();
  all_held(ms);
  if (away_) {
    fill(away_->block, away_->prefix + "restart " + std::to_string(ms - away_->ms) +
                           " keep  # the service was not back when the recording ended\n");
    away_.reset();
  }
  flush_ready();
}

}  // namespace storagectl
