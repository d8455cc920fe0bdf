// SPDX-License-Identifier: LGPL-2.1-or-later
// The decoders of the storage service's replies, fed arbitrary GVariant
// bytes under arbitrary type strings.
//
// Input: the contents of the reply's tuple type ("ssssibbbbbbbbbbbb" for a
// storage record), a newline, then the serialised reply. A D-Bus reply is
// always a tuple, so the type is the tuple of those contents.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "lib_storage_manager.h"
#include "lib_storage_manager_dbus.h"

namespace {

void decode(GVariant *reply) {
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // A critical or a warning from GLib is a fault of the caller: make it one.
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const auto *newline = static_cast<const uint8_t *>(std::memchr(data, '\n', size));
  if (newline == nullptr) return 0;
  const std::string type =
      "(" + std::string(reinterpret_cast<const char *>(data), newline - data) + ")";
  // Values only come in definite types ("*" and "?" are patterns).
  if (!g_variant_type_string_is_valid(type.c_str()) ||
      !g_variant_type_is_definite(G_VARIANT_TYPE(type.c_str()))) {
    return 0;
  }
  const size_t offset = newline + 1 - data;
  // GBytes copies into heap memory, which GVariant's alignment needs.
  GBytes *bytes = g_bytes_new(data + offset, size - offset);
  GVariant *reply =
      g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type.c_str()), bytes, FALSE));
  g_bytes_unref(bytes);
  decode(reply);
  g_variant_unref(reply);
  return 0;
}
