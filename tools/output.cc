// SPDX-License-Identifier: LGPL-2.1-or-later
// storagectl's two output formats. Text is for people: columns aligned by
// the width a terminal gives each character, and every name escaped so that
// a storage cannot move the cursor or forge a line. JSON is for programs:
// one value per answer, one object per line for the watches.
#include "output.hh"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "glib_ptr.hh"

namespace storagectl {

// The array takes its size from the header, so an extra name fails to compile, while a missing one
// would leave a null pointer at the end. A name's position is its index, so the order must not
// change on its own.
const char *const kKindNames[kKindCount] = {
    "any", "disruption", "available", "full", "locked",
    "removed", "exiting", "read-only", "read-write-failure"};

namespace {

// Pairs a printed name with a pointer to member, so one loop can read the same flag from whichever
// record it is given.
struct Flag {
  const char *name;
  gboolean storage_info_t::*field;
};

// Flag order here is output order in both formats. The table also drives same_record() and
// changes_between(), so a flag added here is printed, compared and reported as a change without
// further edits, while one left out goes unnoticed by all of them.
const Flag kFlags[] = {
    {"disruption", &storage_info_t::disruption},
    {"available", &storage_info_t::available},
    {"removed", &storage_info_t::removed},
    {"locked", &storage_info_t::locked},
    {"full", &storage_info_t::full},
    {"read_only", &storage_info_t::read_only},
    {"exiting", &storage_info_t::exiting},
    {"storage_disk", &storage_info_t::storage_disk},
    {"recipient_disk", &storage_info_t::recipient_disk},
    {"read_write_failure", &storage_info_t::read_write_failure},
};

struct Text {
  const char *name;
  gchar *storage_info_t::*field;
};

// disk_id and disk_type are in neither table, so each function that walks the tables has to deal
// with those two itself.
const Text kTexts[] = {
    {"friendly_name", &storage_info_t::friendly_name},
    {"mount_point", &storage_info_t::mount_point},
    {"status", &storage_info_t::status},
};

// The format must consume exactly one unsigned. Sixteen bytes hold the longest result that the
// formats used here can give: a prefix of two characters and eight hex digits, or a point and ten
// decimal digits.
std::string printed(const char *format, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

// Characters that change how the rest of a line shows: C0 and C1 controls,
// DEL, the line and paragraph separators, and the bidirectional controls
// (embeddings, overrides, isolates and the three marks).
bool is_unsafe(gunichar c) {
  // The upper bound of the C1 range is exclusive: U+009F is caught, while U+00A0, the no-break
  // space, passes. The highest value caught is U+2069, so four hex digits are enough for every
  // escape built from this test.
  return c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x200e ||
         c == 0x200f || c == 0x061c;
}

// Returns a complete JSON value, quotes included, so callers must not add their own. Null becomes
// the bare word null and an empty string becomes "", which keeps the two apart for programs,
// unlike or_dash().
std::string json_string(const char *text) {
  if (text == nullptr) return "null";
  std::string out = "\"";
  const char *p = text;
  const char *end = p + std::strlen(p);
  while (p < end) {
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      out += "\\ufffd";  // JSON must be UTF-8: a stray byte becomes U+FFFD
      ++p;
      continue;
    }
    // g_utf8_next_char() trusts the lead byte and checks nothing, so it may only run after the
    // validation above.
    const char *next = g_utf8_next_char(p);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (is_unsafe(c)) {
      // Also what JSON allows raw but a terminal or an editor acts on.
      out += printed("\\u%04x", c);
    } else {
      out.append(p, next);
    }
    p = next;
  }
  return out + "\"";
}

// Null and empty both become "-", so a column or a field in a line never vanishes. Anything else
// comes back escaped, ready to print.
std::string or_dash(const char *text) { return text && *text ? escaped(text) : "-"; }

std::string info_json(const storage_info_t *info) {
  std::string out = "{\"disk_id\":" + json_string(info->disk_id);
  for (const Text &text : kTexts) {
    out += ",\"" + std::string(text.name) + "\":" + json_string(info->*(text.field));
  }
  out += ",\"disk_type\":" + std::to_string(info->disk_type);
  for (const Flag &flag : kFlags) {
    out += ",\"" + std::string(flag.name) + "\":" + (info->*(flag.field) ? "true" : "false");
  }
  return out + "}";
}

// Names follow table order, not the order in which flags were set: a record that is full and
// available gives "available,full".
std::string set_flags(const storage_info_t *info) {
  std::string out;
  for (const Flag &flag : kFlags) {
    if (info->*(flag.field)) out += (out.empty() ? "" : ",") + std::string(flag.name);
  }
  return out.empty() ? "-" : out;
}

// One field that differs between two records.
struct Change {
  std::string name, before, after;  // as text, for people
  std::string json;                 // the new value, as JSON
};

// Lists changes in a fixed order: texts, then disk_type, then flags. disk_id is not compared, as
// both records are meant to describe the same disk.
std::vector<Change> changes_between(const storage_info_t *before, const storage_info_t *now) {
  std::vector<Change> changes;
  for (const Text &text : kTexts) {
    const char *old_value = before->*(text.field);
    const char *new_value = now->*(text.field);
    // g_strcmp0() accepts null and treats it as different from "", so going from one to the other
    // counts as a change even though or_dash() shows both as "-".
    if (g_strcmp0(old_value, new_value) != 0) {
      changes.push_back({text.name, or_dash(old_value), or_dash(new_value), json_string(new_value)});
    }
  }
  if (before->disk_type != now->disk_type) {
    changes.push_back({"disk_type", std::to_string(before->disk_type),
                       std::to_string(now->disk_type), std::to_string(now->disk_type)});
  }
  for (const Flag &flag : kFlags) {
    // A gboolean is an int, so converting to bool first makes two different non-zero values
    // compare as equal.
    const bool old_value = before->*(flag.field);
    const bool new_value = now->*(flag.field);
    if (old_value != new_value) {
      changes.push_back({flag.name, old_value ? "yes" : "no", new_value ? "yes" : "no",
                         new_value ? "true" : "false"});
    }
  }
  return changes;
}

// The division drops the remainder instead of rounding, so 999999 microseconds give ".999" and
// never a fourth digit. The zero padding turns 5000 microseconds into ".005".
std::string milliseconds(GDateTime *time) {
  return printed(".%03u", static_cast<unsigned>(g_date_time_get_microsecond(time) / 1000));
}

// g_date_time_format() can return null, from which a std::string must not be built, so a failure
// gives an empty text.
std::string formatted(GDateTime *time, const char *format) {
  const glib::GCharPtr text(g_date_time_format(time, format));
  return text ? text.get() : "";
}

// Local time of day, HH:MM:SS.mmm, for people.
std::string clock_text(GDateTime *time) {
  return formatted(time, "%H:%M:%S") + milliseconds(time);
}

// ISO 8601 with the zone, for programs: 2026-12-22T17:30:31.629+01:00.
std::string iso_time(GDateTime *time) {
  // The milliseconds belong between the seconds and the zone, hence two separate format calls
  // around them.
  return formatted(time, "%Y-%m-%dT%H:%M:%S") + milliseconds(time) + formatted(time, "%:z");
}

// Pads by terminal columns, not bytes. A text already wider than the column is returned whole;
// without the comparison the unsigned subtraction would wrap to a huge count.
std::string padded(const std::string &text, size_t width) {
  const size_t shown = display_width(text);
  return text + std::string(width > shown ? width - shown : 0, ' ');
}

class TextOutput : public Output {
 public:
  void storages(storage_info_t *const *list, bool legend) override {
    static const char *const kHeadings[] = {"DISK", "NAME", "MOUNT POINT", "STATUS", "TYPE",
                                            "FLAGS"};
    constexpr size_t kColumns = std::size(kHeadings);
    // All rows are collected before any is written, because a column's width depends on its widest
    // cell. The headings go in as an ordinary row and so count towards the widths.
    std::vector<std::vector<std::string>> rows;
    if (legend) rows.emplace_back(std::begin(kHeadings), std::end(kHeadings));
    // The list ends with a null pointer; no count is passed.
    for (storage_info_t *const *slot = list; *slot; ++slot) {
      const storage_info_t *info = *slot;
      rows.push_back({or_dash(info->disk_id), or_dash(info->friendly_name),
                      or_dash(info->mount_point), or_dash(info->status),
                      std::to_string(info->disk_type), set_flags(info)});
    }
    size_t width[kColumns] = {};
    for (const auto &row : rows) {
      for (size_t i = 0; i < kColumns; ++i) width[i] = std::max(width[i], display_width(row[i]));
    }
    constexpr size_t kType = 4;  // numbers align right
    for (const auto &row : rows) {
      std::string line;
      for (size_t i = 0; i + 1 < kColumns; ++i) {
        if (i == kType) {
          // This subtraction cannot wrap: width[i] is the maximum over these same rows, this one
          // included.
          line += std::string(width[i] - display_width(row[i]), ' ') + row[i];
        } else {
          line += padded(row[i], width[i]);
        }
        line += "  ";
      }
      // The last column is left unpadded so that lines do not end in spaces.
      write(line + row[kColumns - 1] + "\n");
    }
  }

  void storage(const storage_info_t *info) override {
    // Twenty columns leave one space after the longest label, "read_write_failure:", which takes
    // 19. A longer name in the tables would need a larger number here and below.
    write(padded("disk_id:", 20) + or_dash(info->disk_id) + "\n");
    for (const Text &text : kTexts) {
      write(padded(std::string(text.name) + ":", 20) + or_dash(info->*(text.field)) + "\n");
    }
    write(padded("disk_type:", 20) + std::to_string(info->disk_type) + "\n");
    for (const Flag &flag : kFlags) {
      write(padded(std::string(flag.name) + ":", 20) + (info->*(flag.field) ? "yes" : "no") +
            "\n");
    }
  }

  void set_up(const char *disk_id, const char *result) override {
    write("set up " + escaped(disk_id) + ": " + or_dash(result) + "\n");
  }
  void released(const char *disk_id) override { write("released " + escaped(disk_id) + "\n"); }
  void reported(const char *disk_id) override {
    write("reported a read/write failure of " + escaped(disk_id) + "\n");
  }

  // Reads line.before only when first_seen is false. A disk whose full flag has just been set
  // gives a line such as "17:30:31.629 full disk1 full: no -> yes".
  void status(const StatusLine &line) override {
    std::string what;
    if (line.first_seen) {
      what = "first seen (" + or_dash(line.info->status) + "): " + set_flags(line.info);
    } else {
      for (const Change &change : changes_between(line.before, line.info)) {
        what += (what.empty() ? "" : ", ") + change.name + ": " + change.before + " -> " +
                change.after;
      }
      if (what.empty()) what = "unchanged";
    }
    std::string kinds;
    for (const char *kind : line.kinds) kinds += (kinds.empty() ? "" : ",") + std::string(kind);
    write(clock_text(line.time) + " " + kinds + " " + or_dash(line.info->disk_id) + " " + what +
          "\n");
  }

  void removed_old(GDateTime *time, const char *event_name, const char *disk_id) override {
    // A null disk_id drops the field altogether, while an empty one is shown as "-".
    write(clock_text(time) + " " + or_dash(event_name) + (disk_id ? " " + or_dash(disk_id) : "") +
          "\n");
  }
};

class JsonOutput : public Output {
 public:
  void storages(storage_info_t *const *list, bool) override {
    std::string out = "[";
    for (storage_info_t *const *slot = list; *slot; ++slot) {
      // Comparing with the start of the list finds the first element, which takes no comma. An
      // empty list comes out as "[]".
      out += (slot == list ? "" : ",") + info_json(*slot);
    }
    write(out + "]\n");
  }
  void storage(const storage_info_t *info) override { write(info_json(info) + "\n"); }
  void set_up(const char *disk_id, const char *result) override {
    write("{\"disk_id\":" + json_string(disk_id) + ",\"result\":" + json_string(result) + "}\n");
  }
  void released(const char *disk_id) override {
    write("{\"released\":" + json_string(disk_id) + "}\n");
  }
  void reported(const char *disk_id) override {
    write("{\"reported_read_write_failure\":" + json_string(disk_id) + "}\n");
  }

  void status(const StatusLine &line) override {
    std::string changed;
    if (line.first_seen) {
      changed = "\"first_seen\":true";
      for (const Flag &flag : kFlags) {
        // For a new disk only the flags that are set are listed, each as true; the full record
        // follows under "info" anyway.
        if (line.info->*(flag.field)) changed += ",\"" + std::string(flag.name) + "\":true";
      }
    } else {
      for (const Change &change : changes_between(line.before, line.info)) {
        changed += (changed.empty() ? "\"" : ",\"") + change.name + "\":" + change.json;
      }
    }
    std::string kinds;
    for (const char *kind : line.kinds) kinds += (kinds.empty() ? "" : ",") + json_string(kind);
    // The "kind" member repeats the first entry of "kinds". front() needs a non-empty vector, so a
    // StatusLine must carry at least one kind.
    write("{\"time\":" + json_string(iso_time(line.time).c_str()) +
          ",\"kind\":" + json_string(line.kinds.front()) + ",\"kinds\":[" + kinds +
          "],\"disk_id\":" + json_string(line.info->disk_id) + ",\"changed\":{" + changed +
          "},\"info\":" + info_json(line.info) + "}\n");
  }

  void removed_old(GDateTime *time, const char *event_name, const char *disk_id) override {
    write("{\"time\":" + json_string(iso_time(time).c_str()) +
          ",\"event_name\":" + json_string(event_name) + ",\"disk_id\":" + json_string(disk_id) +
          "}\n");
  }
};

}  // namespace

bool same_record(const storage_info_t *a, const storage_info_t *b) {
  for (const Text &text : kTexts) {
    if (g_strcmp0(a->*(text.field), b->*(text.field)) != 0) return false;
  }
  for (const Flag &flag : kFlags) {
    // The negations reduce each gboolean to 0 or 1, so this agrees with changes_between() on what
    // counts as a changed flag.
    if (!(a->*(flag.field)) != !(b->*(flag.field))) return false;
  }
  return g_strcmp0(a->disk_id, b->disk_id) == 0 && a->disk_type == b->disk_type;
}

// After the first failure later text is dropped, so write_error_ keeps the original cause. stdout
// may be buffered, so a full disk can show up only in flush(); success here does not mean that the
// text has arrived.
void Output::write(const std::string &text) {
  if (write_error_ != 0) return;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) write_error_ = errno;
}

bool Output::flush() {
  if (write_error_ == 0 && std::fflush(stdout) != 0) write_error_ = errno;
  return write_error_ == 0;
}

std::unique_ptr<Output> make_output(bool json) {
  if (json) return std::make_unique<JsonOutput>();
  return std::make_unique<TextOutput>();
}

std::string escaped(const char *text) {
  std::string out;
  if (text == nullptr) return out;
  const char *p = text;
  const char *end = p + std::strlen(p);
  while (p < end) {
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      // Where char is signed, a byte such as 0xFF would be sign-extended and print as ffffffff
      // without the cast.
      out += printed("\\x%02x", static_cast<unsigned char>(*p));
      ++p;
      continue;
    }
    const char *next = g_utf8_next_char(p);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x80 && is_unsafe(c)) {
          out += printed("\\x%02x", c);
        } else if (is_unsafe(c)) {
          out += printed("\\u%04x", c);
        } else {
          out.append(p, next);
        }
    }
    p = next;
  }
  return out;
}

bool shows_as_is(const char *text) {
  // Validation has to come first: g_utf8_get_char() and g_utf8_next_char() in the loop assume
  // well-formed text.
  if (!g_utf8_validate(text, -1, nullptr)) return false;
  for (const char *p = text; *p; p = g_utf8_next_char(p)) {
    if (is_unsafe(g_utf8_get_char(p))) return false;
  }
  return true;
}

// Escapes the whole message itself, so callers pass raw text; a part escaped beforehand would have
// its backslashes doubled.
void print_error(const std::string &message) {
  std::fprintf(stderr, "storagectl: %s\n", escaped(message.c_str()).c_str());
}

// Adds two columns for a wide character, none for a zero-width one and one for the rest: two CJK
// ideographs give 4, and "e" followed by a combining accent gives 1. Text should be escaped before
// it is measured, since a control character takes no predictable width.
size_t display_width(const std::string &text) {
  size_t width = 0;
  const char *p = text.data();
  const char *end = p + text.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      ++width;  // a stray byte shows as one replacement character
      ++p;
      continue;
    }
    if (!g_unichar_iszerowidth(c)) width += g_unichar_iswide(c) ? 2 : 1;
    p = g_utf8_next_char(p);
  }
  return width;
}

}  // namespace storagectl
