// SPDX-License-Identifier: LGPL-2.1-or-later
// The decoders of the storage service's replies, two ways from each input:
// - as arbitrary GVariant bytes under an arbitrary type string, which must
//   give a record, an array or an error, never a crash;
// - as the values of well-formed replies (a record, an array of records),
//   which must decode to exactly those values, field by field.
//
// Input: the contents of the reply's tuple type ("ssssibbbbbbbbbbbb" for a
// storage record), a newline, then the serialised reply. A D-Bus reply is
// always a tuple, so the type is the tuple of those contents. The same
// bytes also feed the values of the well-formed replies.
#include <fuzzer/FuzzedDataProvider.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib_storage_manager.h"
#include "lib_storage_manager_dbus.h"

namespace {

void decode_anything(GVariant *reply) {
  GError *error = nullptr;
  storage_info_dispose(sm::decode_record_reply("GetStorageInfo", reply, &error));
  g_clear_error(&error);
  storage_info_dispose(sm::decode_record_reply("GetStorageInfoShareId", reply, &error));
  g_clear_error(&error);
  storage_info_t **all = sm::decode_all_reply(reply, &error);
  if ((all == nullptr) == (error == nullptr)) __builtin_trap();  // exactly one of the two
  storage_info_dispose_array(all);
  g_clear_error(&error);
}

void fuzz_raw_reply(const uint8_t *data, size_t size) {
  const auto *newline = static_cast<const uint8_t *>(std::memchr(data, '\n', size));
  if (newline == nullptr) return;
  const std::string type = "(" + std::string(reinterpret_cast<const char *>(data), newline - data) + ")";
  // Values only come in definite types ("*" and "?" are patterns).
  if (!g_variant_type_string_is_valid(type.c_str()) || !g_variant_type_is_definite(G_VARIANT_TYPE(type.c_str()))) {
    return;
  }
  const size_t offset = newline + 1 - data;
  // GBytes copies into heap memory, which GVariant's alignment needs.
  GBytes *bytes = g_bytes_new(data + offset, size - offset);
  GVariant *reply = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type.c_str()), bytes, FALSE));
  g_bytes_unref(bytes);
  decode_anything(reply);
  g_variant_unref(reply);
}

// The values of one wire record: four strings, the type, twelve booleans
// (the last two are on the wire but in no field).
struct WireRecord {
  std::array<std::string, 4> texts;
  gint32 disk_type = 0;
  std::array<bool, 12> flags{};
};

// A D-Bus string: UTF-8 without NUL.
std::string wire_string(FuzzedDataProvider &input) {
  std::string text = input.ConsumeRandomLengthString(64);
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  gchar *valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  text = valid;
  g_free(valid);
  return text;
}

WireRecord wire_record(FuzzedDataProvider &input) {
  WireRecord record;
  for (std::string &text : record.texts) text = wire_string(input);
  record.disk_type = input.ConsumeIntegral<gint32>();
  for (bool &flag : record.flags) flag = input.ConsumeBool();
  return record;
}

GVariant *to_variant(const WireRecord &r) {
  const std::array<bool, 12> &f = r.flags;
  return g_variant_new("(ssssibbbbbbbbbbbb)", r.texts[0].c_str(), r.texts[1].c_str(), r.texts[2].c_str(),
                       r.texts[3].c_str(), r.disk_type, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8],
                       f[9], f[10], f[11]);
}

[[noreturn]] void mismatch(const char *field, const std::string &sent, const std::string &decoded) {
  std::fprintf(stderr, "decoded %s is \"%s\", the reply held \"%s\"\n", field, decoded.c_str(), sent.c_str());
  __builtin_trap();
}

void expect_text(const char *field, const std::string &sent, const gchar *decoded) {
  if (decoded == nullptr || sent != decoded) mismatch(field, sent, decoded ? decoded : "(null)");
}

// Every field, in the record's field order; a swapped pair of fields fails.
void expect_record(const WireRecord &sent, const storage_info_t *info) {
  if (info == nullptr) mismatch("record", "a record", "(null)");
  expect_text("disk_id", sent.texts[0], info->disk_id);
  expect_text("friendly_name", sent.texts[1], info->friendly_name);
  expect_text("mount_point", sent.texts[2], info->mount_point);
  expect_text("status", sent.texts[3], info->status);
  if (info->disk_type != sent.disk_type) {
    mismatch("disk_type", std::to_string(sent.disk_type), std::to_string(info->disk_type));
  }
  const gboolean storage_info_t::*const flags[] = {
      &storage_info_t::disruption, &storage_info_t::available,    &storage_info_t::removed,
      &storage_info_t::locked,     &storage_info_t::full,         &storage_info_t::read_only,
      &storage_info_t::exiting,    &storage_info_t::storage_disk, &storage_info_t::recipient_disk,
      &storage_info_t::read_write_failure};
  const char *const names[] = {"disruption", "available",    "removed",        "locked",
                               "full",       "read_only",    "exiting",        "storage_disk",
                               "recipient_disk", "read_write_failure"};
  for (size_t i = 0; i < std::size(flags); ++i) {
    if ((info->*flags[i] != FALSE) != sent.flags[i]) {
      mismatch(names[i], sent.flags[i] ? "true" : "false", info->*flags[i] ? "true" : "false");
    }
  }
}

void fuzz_record_reply(FuzzedDataProvider &input) {
  const WireRecord sent = wire_record(input);
  GVariant *reply = g_variant_ref_sink(to_variant(sent));
  GError *error = nullptr;
  storage_info_t *info = sm::decode_record_reply("GetStorageInfo", reply, &error);
  if (error != nullptr) mismatch("reply", "a record", error->message);
  expect_record(sent, info);
  storage_info_dispose(info);
  g_variant_unref(reply);
}

void fuzz_all_reply(FuzzedDataProvider &input) {
  std::vector<WireRecord> sent(input.ConsumeIntegralInRange<size_t>(0, 4));
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ssssibbbbbbbbbbbb)"));
  for (WireRecord &record : sent) {
    record = wire_record(input);
    g_variant_builder_add_value(&builder, to_variant(record));
  }
  GVariant *reply = g_variant_ref_sink(g_variant_new("(a(ssssibbbbbbbbbbbb))", &builder));
  GError *error = nullptr;
  storage_info_t **all = sm::decode_all_reply(reply, &error);
  if (error != nullptr) mismatch("reply", "an array", error->message);
  for (size_t i = 0; i < sent.size(); ++i) expect_record(sent[i], all[i]);
  if (all[sent.size()] != nullptr) mismatch("array", std::to_string(sent.size()) + " records", "more");
  storage_info_dispose_array(all);
  g_variant_unref(reply);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // A critical or a warning from GLib is a fault of the caller: make it one.
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_raw_reply(data, size);
  FuzzedDataProvider input(data, size);
  fuzz_record_reply(input);
  fuzz_all_reply(input);
  return 0;
}
