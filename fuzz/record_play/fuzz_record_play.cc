// SPDX-License-Identifier: LGPL-2.1-or-later
// storagectl record's scenario, played again by the simulator's own parser
// and model: storages at the start, status events and removed-old events,
// in any order and with any keys, are recorded; the recording must be a
// scenario the simulator reads, whose steps all play on an empty fixture.
// When every text is one a scenario can hold, the replay ends with the
// same records (each storage as the library last read it, with its bound
// share; none that the events removed) and the same removed-old events
// with the same keys, in order.
//
// An input: byte 0 (bit 0) lets texts hold anything a D-Bus string can,
// controls included, which the recording leaves out; then the number of
// storages at the start, each a record; then operations: 0 a status event
// (a record), 1 a removed-old event (bit 0 of the next byte: the oldest;
// then up to four extra keys), 2 time passes (a byte of milliseconds). A
// record is a disk byte and up to eight fields, each a key byte and a value.
#include <gio/gio.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lib_storage_manager_dbus.h"
#include "output.hh"
#include "recorder.hh"
#include "scenario.hh"
#include "storage_model.hh"
#include "storage_xml.hh"

namespace {

using storagectl::Keys;
using storagectl::Value;

[[noreturn]] void fail(const std::string &what, const std::string &recording) {
  std::fprintf(stderr, "fuzz_record_play: %s\nthe recording:\n%.8000s\n", what.c_str(), recording.c_str());
  __builtin_trap();
}

GDBusInterfaceInfo *service_interface() {
  static GDBusNodeInfo *const node = g_dbus_node_info_new_for_xml(sim::kStorageIntrospectionXml, nullptr);
  return node->interfaces[0];
}

const char *const kDisks[] = {"d0", "d1", "usb-new", "nas 1"};
const char *const kTextKeys[] = {"FriendlyName", "DiskMountPoint", "DiskStatus", "DiskBoundShareId"};
const char *const kFlagKeys[] = {"DiskDisruption", "DiskAvailable",    "DiskRemoved",       "DiskLocked",
                                 "DiskFull",       "DiskReadOnly",     "DiskStorageDisk",   "DiskRecipientDisk",
                                 "DiskReadWriteFailure"};
const char *const kFlagWords[] = {"yes", "no", "YES", "Exiting", "maybe", ""};
const char *const kWords[] = {"", "USB disk", "/media/usb", "mounted", "s0", "it's \"quoted\"", "é ü", "a=b", "#x", "0042", "-7"};
const char *const kExtraKeys[] = {"DiskID", "Reason", "Count", "Free"};

class Reader {
 public:
  Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Text of the input: UTF-8 always (it came as a D-Bus string), and
  // without controls unless `odd`.
  std::string text(bool odd) {
    const size_t length = std::min<size_t>(byte() % 24, size_ - pos_);
    std::string raw(reinterpret_cast<const char *>(data_ + pos_), length);
    pos_ += length;
    glib::GCharPtr valid(g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size())));
    std::string s = valid.get();
    if (!odd) {
      for (char &c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
      }
      if (!storagectl::shows_as_is(s.c_str())) s = "plain";
    }
    return s;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

Value text_value(Reader &in, bool odd, const char *const *words, size_t count) {
  const uint8_t choice = in.byte();
  return {choice < 0xE0 ? words[choice % count] : in.text(odd), false};
}

// A status event's keys.
Keys record(Reader &in, bool odd) {
  Keys keys{{"Category", {"Storage", false}}, {"EventName", {"StorageStatus", false}}};
  const uint8_t disk = in.byte();
  keys["DiskID"] = {disk < 0xF0 ? kDisks[disk % G_N_ELEMENTS(kDisks)] : in.text(odd), false};
  const unsigned count = in.byte() % 9;
  for (unsigned i = 0; i < count && !in.done(); ++i) {
    const uint8_t key = in.byte();
    switch (key % 4) {
      case 0: keys[kTextKeys[(key / 4) % G_N_ELEMENTS(kTextKeys)]] = text_value(in, odd, kWords, G_N_ELEMENTS(kWords)); break;
      case 1:
      case 2:
        keys[kFlagKeys[(key / 4) % G_N_ELEMENTS(kFlagKeys)]] =
            text_value(in, odd, kFlagWords, G_N_ELEMENTS(kFlagWords));
        break;
      default: {
        // DiskType as an integer, or a key the storage does not have.
        if (key & 4) {
          keys["DiskType"] = {std::to_string(static_cast<gint8>(in.byte())), true};
        } else {
          keys["Odd" + std::to_string(key / 8)] = {"x", false};
        }
      }
    }
  }
  return keys;
}

// Whether the scenario reader reads a remove-old value as an integer.
bool read_as_number(const std::string &text) {
  const size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
  if (text.size() == sign) return false;
  for (size_t i = sign; i < text.size(); ++i) {
    if (!g_ascii_isdigit(text[i])) return false;
  }
  gint64 number = 0;
  return g_ascii_string_to_signed(text.c_str(), 10, G_MININT32, G_MAXINT32, &number, nullptr);
}

// What the replay must end with: the storages, as the library read them.
struct Expected {
  std::map<std::string, storagectl::Storage> storages;
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> removed_old;

  void status(storagectl::Storage storage) {
    const char *disk = storage.info->disk_id;
    if (disk == nullptr || *disk == '\0') return;
    if (storage.info->removed)
      storages.erase(disk);
    else
      storages[disk] = std::move(storage);
  }
};

// A record's fields as text, NULL and "" alike, the share after them.
std::string fields(const storage_info_t &i, const std::string &share) {
  auto t = [](const char *s) { return std::string(s ? s : "") + "|"; };
  return t(i.disk_id) + t(i.friendly_name) + t(i.mount_point) + t(i.status) + std::to_string(i.disk_type) + "|" +
         std::to_string(!!i.disruption) + std::to_string(!!i.available) + std::to_string(!!i.removed) +
         std::to_string(!!i.locked) + std::to_string(!!i.full) + std::to_string(!!i.read_only) +
         std::to_string(!!i.exiting) + std::to_string(!!i.storage_disk) + std::to_string(!!i.recipient_disk) +
         std::to_string(!!i.read_write_failure) + "|" + share;
}

// What storagectl record writes for this input, and what the replay must give.
std::string record_input(Reader &in, Expected *expected, bool odd) {
  char *buffer = nullptr;
  size_t length = 0;
  FILE *memory = open_memstream(&buffer, &length);
  FILE *saved = stdout;
  stdout = memory;  // the Output writes to stdout
  {
    storagectl::Session session;
    session.out = storagectl::make_output(false);
    storagectl::Recorder recorder(session);
    std::vector<storage_info_t *> start;
    const unsigned count = in.byte() % 4;
    for (unsigned i = 0; i < count; ++i) {
      storagectl::Storage storage = storagectl::storage_of(record(in, odd));
      start.push_back(storage_info_copy(storage.info.get()));
      storage.share.clear();  // the start's records do not say
      expected->status(std::move(storage));
    }
    start.push_back(nullptr);
    recorder.start(start.data());
    for (storage_info_t *info : start) storage_info_dispose(info);
    gint64 ms = 0;
    for (unsigned op = 0; op < 64 && !in.done(); ++op) {
      switch (in.byte() % 3) {
        case 0: {
          const Keys keys = record(in, odd);
          expected->status(storagectl::storage_of(keys));
          recorder.status(ms, keys);
          break;
        }
        case 1: {
          const std::string name = in.byte() & 1 ? "DiskRemoveOldest" : "DiskRemoveOld";
          Keys keys{{"Category", {"Storage", false}}, {"EventName", {name, false}}};
          std::map<std::string, std::string> extra;
          const unsigned extras = in.byte() % 5;
          for (unsigned i = 0; i < extras; ++i) {
            const uint8_t choice = in.byte();
            const std::string key = kExtraKeys[choice % G_N_ELEMENTS(kExtraKeys)];
            const Value value = choice & 0x80 ? Value{std::to_string(static_cast<gint8>(in.byte())), true}
                                              : text_value(in, odd, kWords, G_N_ELEMENTS(kWords));
            keys[key] = value;
            // A text that the scenario reads as a number stays out.
            if (value.number || !read_as_number(value.text))
              extra[key] = value.text;
            else
              extra.erase(key);
          }
          expected->removed_old.emplace_back(name, extra);
          recorder.removed_old(ms, name, keys);
          break;
        }
        default: ms += in.byte();
      }
    }
    recorder.finish();
    session.out->flush();
  }
  stdout = saved;
  std::fclose(memory);
  std::string text(buffer, length);
  free(buffer);
  return text;
}

std::string value_text(GVariant *value) {
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) return std::to_string(g_variant_get_int32(value));
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return g_variant_get_string(value, nullptr);
  return glib::GCharPtr(g_variant_print(value, TRUE)).get();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader in(data, size);
  const bool odd = in.byte() & 1;
  Expected expected;
  const std::string recording = record_input(in, &expected, odd);

  sim::Scenario scenario;
  std::string error;
  if (!sim::parse_scenario("recording", recording, service_interface(), &scenario, &error))
    fail("the simulator does not read the recording: " + error, recording);
  sim::StorageModel model;
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> removed_old;
  for (const sim::Step &step : scenario.steps) {
    glib::Error failure;
    sim::Storage result;
    bool ok = true;
    switch (step.kind) {
      case sim::Step::kAdd: ok = model.add(step.dict.get(), &result, failure); break;
      case sim::Step::kChange: ok = model.change(step.disk, step.dict.get(), &result, failure); break;
      case sim::Step::kRemove:
        ok = (g_variant_n_children(step.dict.get()) == 0 || model.change(step.disk, step.dict.get(), &result, failure)) &&
             model.remove(step.disk, &result, failure);
        break;
      case sim::Step::kRemoveOld:
      case sim::Step::kRemoveOldest: {
        std::map<std::string, std::string> extra;
        GVariantIter iter;
        const char *key;
        GVariant *raw;
        g_variant_iter_init(&iter, step.dict.get());
        while (g_variant_iter_next(&iter, "{&sv}", &key, &raw)) {
          glib::GPtr<GVariant> value(raw);
          extra[key] = value_text(value.get());
        }
        removed_old.emplace_back(step.kind == sim::Step::kRemoveOld ? "DiskRemoveOld" : "DiskRemoveOldest", extra);
        break;
      }
      default: fail("a recording of events holds a step of another kind: " + step.text, recording);
    }
    if (!ok) fail("the step '" + step.text + "' does not play: " + failure->message, recording);
  }
  if (odd) return 0;

  std::map<std::string, std::string> replayed;
  for (const sim::Storage &storage : model.storages()) {
    glib::GPtr<GVariant> wire(g_variant_ref_sink(sim::storage_to_variant(storage)));
    glib::GPtr<storage_info_t> info(storage_info_from_variant(wire.get()));
    replayed[storage.disk_id] = fields(*info, storage.bound_share_id);
  }
  std::map<std::string, std::string> wanted;
  for (const auto &[disk, storage] : expected.storages) wanted[disk] = fields(*storage.info, storage.share);
  if (replayed != wanted) {
    std::string says = "the replay ends with other storages:";
    for (const auto &[disk, text] : wanted) says += "\n  wanted   " + text;
    for (const auto &[disk, text] : replayed) says += "\n  replayed " + text;
    fail(says, recording);
  }
  if (removed_old != expected.removed_old) fail("the replay has other removed-old events", recording);
  return 0;
}
