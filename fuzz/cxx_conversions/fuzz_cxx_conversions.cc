// SPDX-License-Identifier: LGPL-2.1-or-later
// The C++ layer's conversions of C values, from arbitrary fields:
// - storage::Info::from() keeps every field of a record (a NULL text as "",
//   any non-zero boolean as true), and Info's == tells apart two records
//   that differ in any one field;
// - storage::Error::from_gerror() keeps a GError's domain, code and
//   message, and the D-Bus error name of a service's error;
// - the blocking calls, given any string while the library is stopped,
//   throw a storage::Error of the library's domain, nothing else.
#include <fuzzer/FuzzedDataProvider.h>
#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "storage_manager.hpp"

namespace {

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  __builtin_trap();
}

gchar *storage_info_t::*const kTexts[] = {&storage_info_t::disk_id, &storage_info_t::friendly_name,
                                          &storage_info_t::mount_point, &storage_info_t::status};
gboolean storage_info_t::*const kFlags[] = {
    &storage_info_t::disruption, &storage_info_t::available,    &storage_info_t::removed,
    &storage_info_t::locked,     &storage_info_t::full,         &storage_info_t::read_only,
    &storage_info_t::exiting,    &storage_info_t::storage_disk, &storage_info_t::recipient_disk,
    &storage_info_t::read_write_failure};

std::string storage::Info::*const kInfoTexts[] = {&storage::Info::disk_id, &storage::Info::friendly_name,
                                                  &storage::Info::mount_point, &storage::Info::status};
bool storage::Info::*const kInfoFlags[] = {
    &storage::Info::disruption, &storage::Info::available,    &storage::Info::removed,
    &storage::Info::locked,     &storage::Info::full,         &storage::Info::read_only,
    &storage::Info::exiting,    &storage::Info::storage_disk, &storage::Info::recipient_disk,
    &storage::Info::read_write_failure};

// A record of arbitrary fields: texts of any bytes or NULL, any integers
// as booleans (the C interface stores them unchanged).
storage_info_t *arbitrary_record(FuzzedDataProvider &input) {
  std::string texts[4];
  for (std::string &text : texts) text = input.ConsumeRandomLengthString(32);
  bool null[4];
  for (bool &n : null) n = input.ConsumeIntegralInRange<int>(0, 5) == 0;
  auto text = [&](int i) { return null[i] ? nullptr : texts[i].c_str(); };
  gboolean flags[10];
  for (gboolean &flag : flags) flag = input.ConsumeBool() ? input.ConsumeIntegral<gint>() : FALSE;
  return storage_info_create(text(0), text(1), text(2), text(3), input.ConsumeIntegral<gint>(), flags[0],
                             flags[1], flags[2], flags[3], flags[4], flags[5], flags[6], flags[7], flags[8],
                             flags[9]);
}

void expect_info_keeps(const storage_info_t &record, const storage::Info &info) {
  for (size_t i = 0; i < std::size(kTexts); ++i) {
    const gchar *text = record.*kTexts[i];
    if (info.*kInfoTexts[i] != (text != nullptr ? text : "")) fail("text field " + std::to_string(i) + " changed");
  }
  if (info.disk_type != record.disk_type) fail("disk_type changed");
  for (size_t i = 0; i < std::size(kFlags); ++i) {
    if (info.*kInfoFlags[i] != (record.*kFlags[i] != FALSE)) fail("flag " + std::to_string(i) + " changed");
  }
}

// Changes one field of `record` so that its value differs.
void change_one_field(storage_info_t *record, size_t field) {
  if (field < std::size(kTexts)) {
    gchar *&text = record->*kTexts[field];
    gchar *changed = g_strconcat(text != nullptr ? text : "", "+", nullptr);
    g_free(text);
    text = changed;
  } else if (field == std::size(kTexts)) {
    record->disk_type = record->disk_type == G_MAXINT ? 0 : record->disk_type + 1;
  } else {
    gboolean &flag = record->*kFlags[field - std::size(kTexts) - 1];
    flag = flag ? FALSE : TRUE;
  }
}

void check_info(FuzzedDataProvider &input) {
  storage_info_t *record = arbitrary_record(input);
  const storage::Info info = storage::Info::from(*record);
  expect_info_keeps(*record, info);
  storage_info_t *copy = storage_info_copy(record);
  if (!(storage::Info::from(*copy) == info)) fail("a copy's value differs");
  const size_t field = input.ConsumeIntegralInRange<size_t>(0, std::size(kTexts) + std::size(kFlags));
  change_one_field(copy, field);
  const storage::Info other = storage::Info::from(*copy);
  if (other == info || !(other != info)) fail("a change of field " + std::to_string(field) + " is not seen");
  storage_info_dispose(copy);
  storage_info_dispose(record);
}

void expect_error_keeps(const GError *error, const storage::Error &converted, const std::string &remote) {
  if (converted.domain() != error->domain || converted.code() != error->code) fail("domain or code changed");
  if (std::string(converted.what()) != error->message) fail("message changed");
  if (!converted.matches(error->domain, error->code)) fail("matches() denies its own domain and code");
  if (converted.remote_name() != remote) fail("remote name is \"" + converted.remote_name() + "\", not \"" + remote + "\"");
}

// A D-Bus error name: dot-separated elements of [A-Za-z0-9_], not starting
// with a digit.
std::string error_name(FuzzedDataProvider &input) {
  std::string name = "com.example";
  const std::string element = input.ConsumeRandomLengthString(12);
  std::string cleaned = "E";
  for (char c : element) cleaned += g_ascii_isalnum(c) || c == '_' ? c : '_';
  return name + "." + cleaned;
}

void check_error(FuzzedDataProvider &input) {
  // Quarks live for the process: a few domains, not one per input.
  const GQuark domains[] = {STORAGE_LIBRARY_ERROR, G_IO_ERROR, G_DBUS_ERROR, g_quark_from_static_string("fuzz")};
  const GQuark domain = domains[input.ConsumeIntegralInRange<size_t>(0, std::size(domains) - 1)];
  const gint code = input.ConsumeIntegral<gint>();
  const std::string message = input.ConsumeRandomLengthString(64);
  // Any message, also one that starts like a service's error: GIO then
  // reads a name out of it, or none.
  GError *local = g_error_new_literal(domain, code, message.c_str());
  gchar *parsed = g_dbus_error_is_remote_error(local) ? g_dbus_error_get_remote_error(local) : nullptr;
  const std::string parsed_name = parsed != nullptr ? parsed : "";
  g_free(parsed);
  expect_error_keeps(local, storage::Error::from_gerror(local), parsed_name);
  g_error_free(local);

  const std::string name = error_name(input);
  GError *remote = g_dbus_error_new_for_dbus_error(name.c_str(), message.c_str());
  expect_error_keeps(remote, storage::Error::from_gerror(remote), name);
  g_error_free(remote);

  const storage::Error none = storage::Error::from_gerror(nullptr);
  if (none.domain() != STORAGE_LIBRARY_ERROR) fail("a missing GError is not a library error");
}

template <typename Call>
void expect_library_error(const char *what, Call &&call) {
  try {
    call();
  } catch (const storage::Error &error) {
    if (error.domain() != STORAGE_LIBRARY_ERROR) fail(std::string(what) + " threw an error of another domain");
    return;
  }
  fail(std::string(what) + " returned while the library is stopped");
}

void check_stopped_calls(FuzzedDataProvider &input) {
  const std::string text = input.ConsumeRandomLengthString(32);  // NUL bytes and all
  expect_library_error("storage::get", [&] { storage::get(text); });
  expect_library_error("storage::get_from_share", [&] { storage::get_from_share(text); });
  expect_library_error("storage::release", [&] { storage::release(text, text, text); });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider input(data, size);
  check_info(input);
  check_error(input);
  check_stopped_calls(input);
  return 0;
}
