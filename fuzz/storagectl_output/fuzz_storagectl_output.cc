// SPDX-License-Identifier: LGPL-2.1-or-later
// storagectl's output of records whose texts are arbitrary bytes, as a
// storage service might send them:
// - escaped(): valid UTF-8 that holds no character a terminal acts on
//   (controls, line separators, bidirectional controls), and that reads
//   back to exactly the original bytes;
// - text output: valid UTF-8, nothing a terminal acts on but the line
//   ends, one line per record (and one for the legend);
// - JSON output: valid UTF-8, one line per answer or event, a JSON value
//   that keeps every field (a text that is UTF-8 unchanged, any other as a
//   string all the same).
#include <fuzzer/FuzzedDataProvider.h>
#include <glib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "json_reader.hh"
#include "output.hh"

namespace {

[[noreturn]] void fail(const std::string &what, const std::string &output) {
  std::fprintf(stderr, "%s\noutput: %s\n", what.c_str(), output.c_str());
  __builtin_trap();
}

// What a terminal acts on, by the definition of "safe" the tool promises.
bool acts_on_terminal(gunichar c) {
  return c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x200e ||
         c == 0x200f || c == 0x061c;
}

// Valid UTF-8 with no character a terminal acts on, but `allowed`.
void expect_terminal_safe(const std::string &output, const char *what, gunichar allowed = 0xffffffff) {
  if (!g_utf8_validate(output.data(), static_cast<gssize>(output.size()), nullptr)) {
    fail(std::string(what) + " is not UTF-8", output);
  }
  for (const char *p = output.c_str(); *p; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    if (c != allowed && acts_on_terminal(c)) fail(std::string(what) + " holds U+" + std::to_string(c), output);
  }
}

// The bytes that escaped() stands for: the inverse of its C-style escapes.
bool unescape(const std::string &text, std::string &out) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i >= text.size()) return false;
    const char kind = text[i];
    if (kind == '\\') out += '\\';
    else if (kind == 'n') out += '\n';
    else if (kind == 'r') out += '\r';
    else if (kind == 't') out += '\t';
    else if (kind == 'x' || kind == 'u') {
      const size_t digits = kind == 'x' ? 2 : 4;
      unsigned value = 0;
      for (size_t d = 1; d <= digits; ++d) {
        if (i + d >= text.size()) return false;
        const int digit = g_ascii_xdigit_value(text[i + d]);
        if (digit < 0) return false;
        value = value * 16 + static_cast<unsigned>(digit);
      }
      i += digits;
      if (kind == 'x') {
        out += static_cast<char>(value);
      } else {
        char buf[6];
        out.append(buf, g_unichar_to_utf8(value, buf));
      }
    } else {
      return false;
    }
  }
  return true;
}

void check_escaped(const std::string &text) {
  const std::string shown = storagectl::escaped(text.c_str());
  expect_terminal_safe(shown, "escaped text");
  std::string back;
  if (!unescape(shown, back) || back != text) fail("escaped text does not read back as \"" + text + "\"", shown);
}

// What the calls of `write` print to stdout.
std::string captured(const std::function<void(storagectl::Output &)> &write, bool json) {
  char *buffer = nullptr;
  size_t size = 0;
  FILE *saved = stdout;
  stdout = open_memstream(&buffer, &size);
  if (stdout == nullptr) std::abort();
  {
    std::unique_ptr<storagectl::Output> output = storagectl::make_output(json);
    write(*output);
    if (!output->flush()) std::abort();
  }
  std::fclose(stdout);
  stdout = saved;
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

std::vector<std::string> lines_of(const std::string &output) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(output.substr(start, end - start));
  }
  if (start != output.size()) fail("output does not end with a line end", output);
  return lines;
}

// A record whose texts are the input's bytes; a text may be NULL.
struct Record {
  std::array<std::string, 4> texts;
  std::array<bool, 4> present{};
  storage_info_t info{};

  explicit Record(FuzzedDataProvider &input) {
    gchar *storage_info_t::*const fields[] = {&storage_info_t::disk_id, &storage_info_t::friendly_name,
                                              &storage_info_t::mount_point, &storage_info_t::status};
    for (size_t i = 0; i < texts.size(); ++i) {
      present[i] = input.ConsumeIntegralInRange<int>(0, 7) != 0;
      texts[i] = input.ConsumeRandomLengthString(48);
      texts[i] = texts[i].c_str();  // a C string ends at its first NUL
      info.*fields[i] = present[i] ? texts[i].data() : nullptr;
    }
    info.disk_type = input.ConsumeIntegral<gint>();
    gboolean storage_info_t::*const flags[] = {
        &storage_info_t::disruption, &storage_info_t::available,    &storage_info_t::removed,
        &storage_info_t::locked,     &storage_info_t::full,         &storage_info_t::read_only,
        &storage_info_t::exiting,    &storage_info_t::storage_disk, &storage_info_t::recipient_disk,
        &storage_info_t::read_write_failure};
    // Any non-zero value is true, as the C interface allows.
    for (auto flag : flags) info.*flag = input.ConsumeBool() ? input.ConsumeIntegralInRange<gint>(1, 3) : FALSE;
  }
  Record(const Record &) = delete;
  Record &operator=(const Record &) = delete;
};

// A JSON string member that keeps `text`: null for NULL, the text itself
// when it is UTF-8, a string all the same when not.
void expect_kept(const json::Value &object, const char *name, const char *text, const std::string &line) {
  const json::Value *value = object.member(name);
  if (value == nullptr) fail(std::string("no ") + name, line);
  if (text == nullptr) {
    if (value->type != json::Value::Type::kNull) fail(std::string(name) + " of NULL is not null", line);
    return;
  }
  if (value->type != json::Value::Type::kString) fail(std::string(name) + " is not a string", line);
  if (g_utf8_validate(text, -1, nullptr) && value->text != text) {
    fail(std::string(name) + " is not \"" + text + "\"", line);
  }
}

void expect_record_json(const json::Value &object, const storage_info_t &info, const std::string &line) {
  if (object.type != json::Value::Type::kObject) fail("a record is not an object", line);
  expect_kept(object, "disk_id", info.disk_id, line);
  expect_kept(object, "friendly_name", info.friendly_name, line);
  expect_kept(object, "mount_point", info.mount_point, line);
  expect_kept(object, "status", info.status, line);
  const json::Value *type = object.member("disk_type");
  if (type == nullptr || type->text != std::to_string(info.disk_type)) fail("disk_type is not kept", line);
  const json::Value *full = object.member("full");
  if (full == nullptr || full->type != json::Value::Type::kBool || full->boolean != (info.full != FALSE)) {
    fail("full is not kept", line);
  }
}

json::Value read_json_line(const std::string &line) {
  std::optional<json::Value> value = json::Reader(line).read();
  if (!value) fail("not one JSON value", line);
  return *value;
}

void check_json(const Record &a, const Record &b, GDateTime *time) {
  const std::string one = captured([&](storagectl::Output &out) { out.storage(&a.info); }, true);
  expect_terminal_safe(one, "JSON output", '\n');
  std::vector<std::string> lines = lines_of(one);
  if (lines.size() != 1) fail("one record is not one line", one);
  expect_record_json(read_json_line(lines[0]), a.info, lines[0]);

  storage_info_t *list[] = {const_cast<storage_info_t *>(&a.info), const_cast<storage_info_t *>(&b.info), nullptr};
  const std::string all = captured([&](storagectl::Output &out) { out.storages(list, true); }, true);
  expect_terminal_safe(all, "JSON output", '\n');
  lines = lines_of(all);
  if (lines.size() != 1) fail("a list is not one line", all);
  const json::Value array = read_json_line(lines[0]);
  if (array.type != json::Value::Type::kArray || array.items.size() != 2) fail("a list is not two records", all);
  expect_record_json(array.items[0], a.info, all);
  expect_record_json(array.items[1], b.info, all);

  const storagectl::StatusLine status{time, {"full", "any"}, &b.info, &a.info, false};
  const std::string events = captured(
      [&](storagectl::Output &out) {
        out.status(status);
        out.removed_old(time, a.info.status, a.info.disk_id);
        out.set_up(a.info.disk_id, b.info.status);
      },
      true);
  expect_terminal_safe(events, "JSON output", '\n');
  lines = lines_of(events);
  if (lines.size() != 3) fail("three answers are not three lines", events);
  const json::Value event = read_json_line(lines[0]);
  expect_kept(event, "disk_id", b.info.disk_id, lines[0]);
  const json::Value *info = event.member("info");
  if (info == nullptr) fail("a status line has no info", lines[0]);
  expect_record_json(*info, b.info, lines[0]);
  expect_kept(read_json_line(lines[1]), "disk_id", a.info.disk_id, lines[1]);
  expect_kept(read_json_line(lines[2]), "disk_id", a.info.disk_id, lines[2]);
}

void check_text(const Record &a, const Record &b, GDateTime *time) {
  storage_info_t *list[] = {const_cast<storage_info_t *>(&a.info), const_cast<storage_info_t *>(&b.info), nullptr};
  const std::string table = captured([&](storagectl::Output &out) { out.storages(list, true); }, false);
  expect_terminal_safe(table, "text output", '\n');
  if (lines_of(table).size() != 3) fail("a legend and two records are not three lines", table);

  const storagectl::StatusLine status{time, {"full"}, &b.info, &a.info, false};
  const storagectl::StatusLine first{time, {"any"}, &a.info, nullptr, true};
  const std::string events = captured(
      [&](storagectl::Output &out) {
        out.status(status);
        out.status(first);
        out.removed_old(time, b.info.status, b.info.disk_id);
        out.released(a.info.disk_id);
      },
      false);
  expect_terminal_safe(events, "text output", '\n');
  if (lines_of(events).size() != 4) fail("four events are not four lines", events);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider input(data, size);
  const Record a(input);
  const Record b(input);
  for (const std::string &text : a.texts) check_escaped(text);
  GDateTime *time = g_date_time_new_from_unix_utc(1766000000);
  check_json(a, b, time);
  check_text(a, b, time);
  g_date_time_unref(time);
  return 0;
}
