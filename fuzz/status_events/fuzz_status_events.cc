// SPDX-License-Identifier: LGPL-2.1-or-later
// Status events with arbitrary keys and values, pushed through the event
// bus consumer's real signal handling (its sender check, decoding and
// expression matching) into the library's dispatch, while this thread
// subscribes and unsubscribes and some subscribers unsubscribe themselves
// from their callbacks. A private system bus with taloqd on it is started
// once; the events come as if taloqd had sent them.
//
// An input is a program, one operation after another, each chosen by a
// byte:
//   0  subscribe by disk id      kind byte (9 and up are refused), identifier byte
//   1  subscribe by share id     the same
//   2  one-shot subscription     the same; it unsubscribes itself when called
//   3  unsubscribe               index byte into this input's ids
//   4  status event              count byte, then that many pairs (below),
//                                after "Category" and "EventName"
//   5  raw event                 the same, without those two
//   6  event from another sender the same as 4; the consumer drops it
// A pair is a key byte (one of the event's keys, or text from the input)
// and a value byte (a known word, text from the input, or an integer).
// After the program, an event of a marker subscription is sent and waited
// for: by then every event of the input has been handled. Then everything
// the input subscribed is unsubscribed, and a second marker makes sure that
// no callback of the input is still running.
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "glib_ptr.hh"
#include "lib_storage_manager.h"
#include "syslog_capture.hh"
#include "taloq_internal.h"
#include "test_env.hh"

namespace {

const char *const kKeys[] = {
    "Category",       "EventName",        "DiskID",         "FriendlyName",
    "DiskMountPoint", "DiskStatus",       "DiskType",       "DiskDisruption",
    "DiskAvailable",  "DiskRemoved",      "DiskLocked",     "DiskFull",
    "DiskReadOnly",   "DiskStorageDisk",  "DiskRecipientDisk", "DiskReadWriteFailure",
    "DiskBoundShareId"};
const char *const kWords[] = {"yes", "no", "Exiting", "YES", "eXiting", "", "d0", "d1", "s0", "s1",
                              "Storage", "StorageStatus"};
const char *const kIdentifiers[] = {"", "d0", "d1", "s0", "s1"};
constexpr char kMarkerDisk[] = "fuzz-marker";
// The library is restarted now and then, so the info cache, which keeps
// every disk id it has seen, stays small.
constexpr unsigned kInputsPerStart = 2048;
constexpr auto kMarkerDeadline = std::chrono::seconds(20);

class Reader {
 public:
  Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::string text() {
    const size_t length = std::min<size_t>(byte() % 48, size_ - pos_);
    std::string s(reinterpret_cast<const char *>(data_ + pos_), length);
    pos_ += length;
    return s;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

std::string taloqd_owner;
std::mutex marker_mutex;
std::condition_variable marker_heard;
// The friendly name of the last marker sent, and of the last one heard: an
// input's own events may name the marker's disk, never this.
guint64 marker_sent = 0;
std::string marker_name_heard;
guint marker_id = 0;
unsigned inputs_in_this_start = 0;

std::string marker_name(guint64 seq) { return "\x01marker " + std::to_string(seq); }

void on_marker(storage_info_t *info, gpointer) {
  std::lock_guard<std::mutex> lock(marker_mutex);
  if (info->friendly_name != nullptr) marker_name_heard = info->friendly_name;
  marker_heard.notify_all();
}

// Reads what a subscriber may read of the record (into a sum nobody uses,
// so the reads stay).
std::atomic<size_t> read_sum{0};

void on_status(storage_info_t *info, gpointer) {
  size_t sum = 0;
  for (const gchar *text : {info->disk_id, info->friendly_name, info->mount_point, info->status}) {
    if (text != nullptr) sum += std::strlen(text);
  }
  read_sum += sum + info->disk_type + info->removed + info->exiting;
}

// A subscriber that unsubscribes itself the first time it is called.
struct OneShot {
  std::atomic<guint> id{0};
};

void on_one_shot(storage_info_t *info, gpointer data) {
  on_status(info, nullptr);
  const guint id = static_cast<OneShot *>(data)->id.exchange(0);
  if (id != 0) storage_unsubscribe(id, nullptr);
}

void start_library() {
  if (!init_lib_storage_manager()) {
    std::fprintf(stderr, "fuzz_status_events: the library did not start\n");
    std::abort();
  }
  marker_id = storage_subscribe(kMarkerDisk, STORAGE_EVENT_ANY, on_marker, nullptr, nullptr);
  if (marker_id == 0) std::abort();
}

void inject(GVariantBuilder *pairs, const char *sender) {
  GVariant *dict = g_variant_builder_end(pairs);
  taloq_consumer_inject_event(event_consumer, sender, g_variant_new_tuple(&dict, 1));
}

void add_pairs(Reader &in, GVariantBuilder *builder) {
  const unsigned count = in.byte() % 20;
  for (unsigned i = 0; i < count && !in.done(); ++i) {
    const uint8_t key_choice = in.byte();
    const std::string key =
        key_choice < 0xF0 ? kKeys[key_choice % G_N_ELEMENTS(kKeys)] : in.text();
    const uint8_t value_choice = in.byte();
    GVariant *value = nullptr;
    switch (value_choice % 3) {
      case 0:
        value = g_variant_new_string(kWords[(value_choice / 3) % G_N_ELEMENTS(kWords)]);
        break;
      case 1: {
        const std::string text = in.text();
        if (!g_utf8_validate(text.data(), text.size(), nullptr)) continue;  // not a D-Bus string
        value = g_variant_new_string(text.c_str());
        break;
      }
      default: {
        gint32 number = 0;
        for (int b = 0; b < 4; ++b) number = (number << 8) | in.byte();
        value = g_variant_new_int32(number);
      }
    }
    if (!g_utf8_validate(key.data(), key.size(), nullptr) ||
        key.find('\0') != std::string::npos) {
      g_variant_unref(g_variant_ref_sink(value));
      continue;
    }
    g_variant_builder_add(builder, "{sv}", key.c_str(), value);
  }
}

void wait_for_marker() {
  const std::string name = marker_name(++marker_sent);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "Category", g_variant_new_string("Storage"));
  g_variant_builder_add(&builder, "{sv}", "EventName", g_variant_new_string("StorageStatus"));
  g_variant_builder_add(&builder, "{sv}", "DiskID", g_variant_new_string(kMarkerDisk));
  g_variant_builder_add(&builder, "{sv}", "FriendlyName", g_variant_new_string(name.c_str()));
  inject(&builder, taloqd_owner.c_str());
  std::unique_lock<std::mutex> lock(marker_mutex);
  if (!marker_heard.wait_for(lock, kMarkerDeadline, [&] { return marker_name_heard == name; })) {
    std::fprintf(stderr, "fuzz_status_events: the events of an input were not handled in time\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  test::init_environment();
  test::start_taloqd();
  glib::GPtr<GVariant> reply = glib::take(g_dbus_connection_call_sync(
      test::control_connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", TALOQ_BUS_NAME),
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  if (!reply) std::abort();
  const gchar *owner = nullptr;
  g_variant_get(reply.get(), "(&s)", &owner);
  taloqd_owner = owner;
  start_library();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (++inputs_in_this_start > kInputsPerStart) {
    storage_unsubscribe(marker_id, nullptr);
    uninit_lib_storage_manager();
    start_library();
    inputs_in_this_start = 1;
  }
  Reader in(data, size);
  std::vector<guint> ids;
  std::vector<std::unique_ptr<OneShot>> one_shots;
  while (!in.done()) {
    const uint8_t op = in.byte() % 7;
    switch (op) {
      case 0:
      case 1:
      case 2: {
        const auto kind = static_cast<storage_event_id_t>(in.byte() % 10);
        const char *identifier = kIdentifiers[in.byte() % G_N_ELEMENTS(kIdentifiers)];
        if (op == 2) {
          one_shots.push_back(std::make_unique<OneShot>());
          OneShot *one_shot = one_shots.back().get();
          one_shot->id = storage_subscribe(identifier, kind, on_one_shot, one_shot, nullptr);
        } else {
          const guint id = op == 0
                               ? storage_subscribe(identifier, kind, on_status, nullptr, nullptr)
                               : storage_subscribe_share_id(identifier, kind, on_status, nullptr,
                                                            nullptr);
          if (id != 0) ids.push_back(id);
        }
        break;
      }
      case 3: {
        const uint8_t index = in.byte();
        if (!ids.empty()) {
          storage_unsubscribe(ids[index % ids.size()], nullptr);
          ids.erase(ids.begin() + index % ids.size());
        }
        break;
      }
      default: {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
        if (op != 5) {
          g_variant_builder_add(&builder, "{sv}", "Category", g_variant_new_string("Storage"));
          g_variant_builder_add(&builder, "{sv}", "EventName",
                                g_variant_new_string("StorageStatus"));
        }
        add_pairs(in, &builder);
        inject(&builder, op == 6 ? ":1.4242" : taloqd_owner.c_str());
      }
    }
  }
  wait_for_marker();
  for (guint id : ids) storage_unsubscribe(id, nullptr);
  for (auto &one_shot : one_shots) {
    const guint id = one_shot->id.exchange(0);
    if (id != 0) storage_unsubscribe(id, nullptr);
  }
  wait_for_marker();
  test::syslog_clear();
  return 0;
}
