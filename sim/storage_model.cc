// SPDX-License-Identifier: LGPL-2.1-or-later
#include "storage_model.hh"

#include "glib_ptr.hh"

#include <cstring>
#include <string>
#include <vector>

namespace sim {

namespace {

// The keys shared by the fixture file and the control interface. DiskID is
// not here: in a file it is the group name, and only AddStorage takes it.
struct Field {
  const char *key;
  char type;                       // 's', 'i' or 'b'
  std::string Storage::*text;      // for 's'
  // Index into Storage::flags; the -1 of the other rows must not be used as one, so code looks at
  // type first.
  int flag;                        // for 'b'
};

// The table drives reading, checking and printing of fields, and its order is the order of the
// words describe_fields writes. An 'i' row names no member because the switches below go straight
// to disk_type, so a second integer field would need changes there too.
const Field kFields[] = {
    {"FriendlyName", 's', &Storage::friendly_name, -1},
    {"DiskMountPoint", 's', &Storage::mount_point, -1},
    {"DiskStatus", 's', &Storage::status, -1},
    {"DiskBoundShareId", 's', &Storage::bound_share_id, -1},
    {"DiskType", 'i', nullptr, -1},
    {"DiskDisruption", 'b', nullptr, kDisruption},
    {"DiskAvailable", 'b', nullptr, kAvailable},
    {"DiskRemoved", 'b', nullptr, kRemoved},
    {"DiskLocked", 'b', nullptr, kLocked},
    {"DiskFull", 'b', nullptr, kFull},
    {"DiskReadOnly", 'b', nullptr, kReadOnly},
    {"DiskExiting", 'b', nullptr, kExiting},
    {"DiskStorageDisk", 'b', nullptr, kStorageDisk},
    {"DiskRecipientDisk", 'b', nullptr, kRecipientDisk},
    {"DiskReadWriteFailure", 'b', nullptr, kReadWriteFailure},
    {"Spare1", 'b', nullptr, kSpare1},
    {"Spare2", 'b', nullptr, kSpare2},
};

// Exact, case-sensitive match; null for a key outside the table, DiskID included. The pointer is
// into the static table and needs no freeing.
const Field *find_field(const char *key) {
  for (const Field &f : kFields)
    if (std::strcmp(f.key, key) == 0) return &f;
  return nullptr;
}

// Where each group and key of a fixture file is: GKeyFile keeps no line
// numbers, and merges what it sees twice.
struct FixtureKey {
  std::string name;
  int line;
};
// Groups stay in file order, which load_file turns into the order of the storages.
struct FixtureGroup {
  std::string name;
  int line;
  std::vector<FixtureKey> keys;
};

// The end also loses '\r', so "[disk1]\r" from a file with CRLF line ends still ends in ']' for
// the check in scan_fixture.
std::string trimmed(const std::string &text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// What a refusal quotes of a fixture's UTF-8 text: its start. A line may be
// huge, and the refusal goes back in a message of the bus, which carries
// 32 MiB at most and costs the sender its connection if it is larger.
std::string quoted(const std::string &text) {
  constexpr size_t kShown = 200;
  if (text.size() <= kShown) return text;
  size_t end = kShown;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "...";
}

// Checks the file's lines (GKeyFile's syntax, each disk and key once, known
// keys) and lists its groups and keys with their lines.
bool scan_fixture(const std::string &path, const char *text, gsize length, std::vector<FixtureGroup> *groups,
                  GError **error) {
  auto refuse = [&](int line, const std::string &what) {
    g_set_error(error, model_error_quark(), kModelErrorInvalid, "%s:%d: %s", path.c_str(), line, what.c_str());
    return false;
  };
  int number = 0;
  const char *end = text + length;
  for (const char *p = text; p < end;) {
    const char *eol = static_cast<const char *>(std::memchr(p, '\n', end - p));
    if (!eol) eol = end;
    const std::string line = trimmed(std::string(p, eol));
    p = eol + 1;
    ++number;
    if (!g_utf8_validate(line.data(), line.size(), nullptr)) return refuse(number, "not UTF-8 text");
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.back() != ']') return refuse(number, "'" + quoted(line) + "' lacks its closing ']'");
      const std::string name = line.substr(1, line.size() - 2);
      if (name.empty()) return refuse(number, "[] names no disk");
      for (const FixtureGroup &g : *groups)
        if (g.name == name)
          return refuse(number, "[" + quoted(name) + "] again (first on line " + std::to_string(g.line) + ")");
      groups->push_back({name, number, {}});
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return refuse(number, "'" + quoted(line) + "' is neither [DISK] nor KEY=VALUE");
    if (groups->empty()) return refuse(number, "a key before the first [DISK]");
    const std::string key = trimmed(line.substr(0, equals));
    FixtureGroup &group = groups->back();
    if (!find_field(key.c_str()))
      return refuse(number, "unknown key '" + quoted(key) + "' in [" + quoted(group.name) + "]");
    for (const FixtureKey &k : group.keys)
      if (k.name == key)
        return refuse(number, "'" + key + "' again in [" + quoted(group.name) + "] (first on line " +
                                  std::to_string(k.line) + ")");
    group.keys.push_back({key, number});
  }
  return true;
}

// Reads one key of a fixture group into the storage, by the key's type.
bool read_fixture_value(GKeyFile *file, const std::string &group, const std::string &key, Storage *s,
                        GError **error) {
  const Field *f = find_field(key.c_str());
  glib::Error failure;
  switch (f->type) {
    case 's': {
      glib::GCharPtr text(g_key_file_get_string(file, group.c_str(), key.c_str(), failure));
      if (text) s->*(f->text) = text.get();
      break;
    }
    case 'i': s->disk_type = g_key_file_get_integer(file, group.c_str(), key.c_str(), failure); break;
    default: s->flags[f->flag] = g_key_file_get_boolean(file, group.c_str(), key.c_str(), failure); break;
  }
  if (!failure) return true;
  glib::GCharPtr value(g_key_file_get_value(file, group.c_str(), key.c_str(), nullptr));
  const char *wanted = f->type == 's' ? "a string" : f->type == 'i' ? "an integer" : "true or false";
  g_set_error(error, model_error_quark(), kModelErrorInvalid, "%s needs %s, not '%s'", key.c_str(), wanted,
              quoted(value ? value.get() : "").c_str());
  return false;
}

// Applies one a{sv} entry; the caller has handled DiskID.
bool apply_entry(Storage &s, const char *key, GVariant *value, GError **error) {
  const Field *f = find_field(key);
  if (!f) {
    g_set_error(error, model_error_quark(), kModelErrorInvalid, "Unknown key '%s'", key);
    return false;
  }
  // The table's type letters are also GVariant type strings, so one comparison checks the value.
  // The match is exact: a DiskType sent as 'u' is refused, not converted.
  const char want[2] = {f->type, '\0'};
  if (std::strcmp(g_variant_get_type_string(value), want) != 0) {
    g_set_error(error, model_error_quark(), kModelErrorInvalid, "Key '%s' must be of type '%s', not '%s'",
                key, want, g_variant_get_type_string(value));
    return false;
  }
  switch (f->type) {
    case 's': s.*(f->text) = g_variant_get_string(value, nullptr); break;
    case 'i': s.disk_type = g_variant_get_int32(value); break;
    default: s.flags[f->flag] = g_variant_get_boolean(value); break;
  }
  return true;
}

// Writes entries into `s` as it goes and stops at the first bad one, leaving the earlier ones
// applied. Callers therefore pass a scratch storage and keep it only on success. If a key comes
// twice, the later value wins.
bool apply_dict(Storage &s, GVariant *dict, bool allow_id, GError **error) {
  if (!g_variant_is_of_type(dict, G_VARIANT_TYPE_VARDICT)) {
    g_set_error(error, model_error_quark(), kModelErrorInvalid, "Expected a{sv}, got '%s'",
                g_variant_get_type_string(dict));
    return false;
  }
  GVariantIter iter;
  const char *key;
  GVariant *raw;
  g_variant_iter_init(&iter, dict);
  // "&s" borrows the key from the dictionary, while "v" hands over a new reference; the GPtr below
  // releases that one on the early returns too.
  while (g_variant_iter_next(&iter, "{&sv}", &key, &raw)) {
    glib::GPtr<GVariant> value(raw);
    if (std::strcmp(key, "DiskID") == 0) {
      // Refused even if the id given is the present one.
      if (!allow_id) {
        g_set_error(error, model_error_quark(), kModelErrorInvalid, "DiskID cannot be changed");
        return false;
      }
      continue;  // read by add()
    }
    if (!apply_entry(s, key, value.get(), error)) return false;
  }
  return true;
}

}  // namespace

GQuark model_error_quark() { return g_quark_from_static_string("storage-sim-model-error"); }

// Returns a floating tuple of four strings, the integer and twelve booleans. The arguments go
// through varargs, so their order and count must follow the format string by hand, and
// all_to_variant must name the same type. The bound share id is not part of it.
GVariant *storage_to_variant(const Storage &s) {
  const auto &f = s.flags;
  return g_variant_new("(ssssibbbbbbbbbbbb)", s.disk_id.c_str(), s.friendly_name.c_str(), s.mount_point.c_str(),
                       s.status.c_str(), s.disk_type, f[kDisruption], f[kAvailable], f[kRemoved], f[kLocked],
                       f[kFull], f[kReadOnly], f[kExiting], f[kStorageDisk], f[kRecipientDisk],
                       f[kReadWriteFailure], f[kSpare1], f[kSpare2]);
}

namespace {

// A word of a scenario step: quoted when the shell would split or change it.
std::string step_word(const std::string &text) {
  // Empty text is quoted too, since a bare KEY= would leave the word without a visible value; it
  // comes out as ''.
  if (!text.empty() && text.find_first_of(" \t\n'\"\\#$`*?[]{}()<>|&;~") == std::string::npos) return text;
  return glib::GCharPtr(g_shell_quote(text.c_str())).get();
}

// Writes a value in the form parse_field reads, once the shell quoting is taken off.
std::string field_text(const Storage &s, const Field &f) {
  switch (f.type) {
    case 's': return step_word(s.*(f.text));
    case 'i': return std::to_string(s.disk_type);
    default: return s.flags[f.flag] ? "yes" : "no";
  }
}

}  // namespace

// Lists the fields whose text differs, as KEY=VALUE words. If just DiskFull went from false to
// true, the result is "DiskFull=yes"; with no difference it is empty. A null `before` compares
// with a default Storage, so a new storage shows what was set apart from the defaults. The disk id
// is not in the table and so does not appear.
std::string describe_fields(const Storage &after, const Storage *before) {
  const Storage empty;
  if (!before) before = &empty;
  std::string words;
  for (const Field &f : kFields) {
    const std::string value = field_text(after, f);
    if (value == field_text(*before, f)) continue;
    if (!words.empty()) words += ' ';
    words += std::string(f.key) + "=" + value;
  }
  return words;
}

// Returns a floating value of the type apply_entry demands for that key, or null with *error set.
// On success *error is left as it was.
GVariant *parse_field(const char *field, const char *text, std::string *error) {
  const Field *f = find_field(field);
  if (!f || std::strcmp(field, "DiskID") == 0) {
    *error = std::string("unknown field '") + field + "'";
    return nullptr;
  }
  switch (f->type) {
    case 's': return g_variant_new_string(text);
    case 'i': {
      gint64 number = 0;
      // The whole text must be a decimal number within the bounds, which keeps the cast below
      // lossless: 2147483648 is refused rather than wrapped.
      if (!g_ascii_string_to_signed(text, 10, G_MININT32, G_MAXINT32, &number, nullptr)) {
        *error = std::string("'") + field + "' needs an integer, not '" + text + "'";
        return nullptr;
      }
      return g_variant_new_int32(static_cast<gint32>(number));
    }
    default:
      for (const char *yes : {"yes", "true"})
        if (std::strcmp(text, yes) == 0) return g_variant_new_boolean(TRUE);
      for (const char *no : {"no", "false"})
        if (std::strcmp(text, no) == 0) return g_variant_new_boolean(FALSE);
      *error = std::string("'") + field + "' needs yes or no, not '" + text + "'";
      return nullptr;
  }
}

// Builds the new list aside and swaps it in at the end, so a file that fails at some step leaves
// the present storages as they were.
bool StorageModel::load_file(const std::string &path, GError **error) {
  gchar *raw = nullptr;
  gsize length = 0;
  glib::Error failure;
  if (!g_file_get_contents(path.c_str(), &raw, &length, failure)) {
    g_set_error(error, model_error_quark(), kModelErrorInvalid, "%s", failure->message);
    return false;
  }
  glib::GCharPtr text(raw);
  std::vector<FixtureGroup> groups;
  // Must precede GKeyFile, which would silently merge a repeated group or key.
  if (!scan_fixture(path, text.get(), length, &groups, error)) return false;

  glib::GPtr<GKeyFile> file(g_key_file_new());
  if (!g_key_file_load_from_data(file.get(), text.get(), length, G_KEY_FILE_NONE, failure)) {
    g_set_error(error, model_error_quark(), kModelErrorInvalid, "%s: %s", path.c_str(), failure->message);
    return false;
  }
  std::vector<Storage> loaded;
  for (const FixtureGroup &group : groups) {
    Storage s;
    s.disk_id = group.name;
    for (const FixtureKey &key : group.keys) {
      if (!read_fixture_value(file.get(), group.name, key.name, &s, failure)) {
        g_set_error(error, model_error_quark(), kModelErrorInvalid, "%s:%d: %s", path.c_str(), key.line,
                    failure->message);
        return false;
      }
    }
    loaded.push_back(std::move(s));
  }
  storages_ = std::move(loaded);
  return true;
}

// The pointer is into the vector: adding, removing or loading may leave it dangling, so copy what
// must outlast that.
const Storage *StorageModel::find(const std::string &disk_id) const {
  for (const Storage &s : storages_)
    if (s.disk_id == disk_id) return &s;
  return nullptr;
}

Storage *StorageModel::find_mutable(const std::string &disk_id) {
  return const_cast<Storage *>(find(disk_id));
}

// An empty id finds nothing; otherwise it would match the first storage that has no share bound.
// If several have the same share, the first in the list is returned.
const Storage *StorageModel::find_by_share(const std::string &share_id) const {
  if (share_id.empty()) return nullptr;
  for (const Storage &s : storages_)
    if (s.bound_share_id == share_id) return &s;
  return nullptr;
}

bool StorageModel::add(GVariant *dict, Storage *result, GError **error) {
  Storage s;
  if (!apply_dict(s, dict, true, error)) return false;
  // Safe to look up now, as apply_dict has made sure this is an a{sv}. It skipped DiskID
  // unchecked, so presence, type and emptiness are tested here.
  glib::GPtr<GVariant> id(g_variant_lookup_value(dict, "DiskID", nullptr));
  if (!id || !g_variant_is_of_type(id.get(), G_VARIANT_TYPE_STRING) || !*g_variant_get_string(id.get(), nullptr)) {
    g_set_error(error, model_error_quark(), kModelErrorInvalid, "DiskID (a non-empty string) is required");
    return false;
  }
  s.disk_id = g_variant_get_string(id.get(), nullptr);
  // Together with the duplicate check on loading and the ban on changing DiskID, this keeps disk
  // ids unique, which find and remove rely on by stopping at the first match.
  if (find(s.disk_id)) {
    g_set_error(error, model_error_quark(), kModelErrorExists, "Storage '%s' exists already", s.disk_id.c_str());
    return false;
  }
  // The list takes a copy first; `s` is moved out to the caller afterwards and is not usable from
  // then on.
  storages_.push_back(s);
  *result = std::move(s);
  return true;
}

bool StorageModel::change(const std::string &disk_id, GVariant *dict, Storage *result, GError **error) {
  Storage *target = find_mutable(disk_id);
  if (!target) {
    g_set_error(error, model_error_quark(), kModelErrorNotFound, "No storage with disk id '%s'", disk_id.c_str());
    return false;
  }
  Storage changed = *target;  // all or nothing
  // On a bad entry just the copy is half changed; the stored storage and *result stay untouched.
  if (!apply_dict(changed, dict, false, error)) return false;
  *target = changed;
  *result = std::move(changed);
  return true;
}

bool StorageModel::remove(const std::string &disk_id, Storage *result, GError **error) {
  for (auto it = storages_.begin(); it != storages_.end(); ++it) {
    if (it->disk_id != disk_id) continue;
    *result = std::move(*it);
    // Set on the copy handed out, so that the caller can announce the storage as removed; the
    // list's own entry is erased next.
    result->flags[kRemoved] = true;
    // Invalidates `it`, hence the return straight after.
    storages_.erase(it);
    return true;
  }
  g_set_error(error, model_error_quark(), kModelErrorNotFound, "No storage with disk id '%s'", disk_id.c_str());
  return false;
}

bool StorageModel::mark_read_write_failure(const std::string &disk_id, Storage *result, GError **error) {
  Storage *target = find_mutable(disk_id);
  if (!target) {
    g_set_error(error, model_error_quark(), kModelErrorNotFound, "No storage with disk id '%s'", disk_id.c_str());
    return false;
  }
  // Written in place, as nothing can fail after the lookup. Marking twice is harmless, and the
  // flag stays until a change sets DiskReadWriteFailure to false.
  target->flags[kReadWriteFailure] = true;
  *result = *target;
  return true;
}

GVariant *StorageModel::all_to_variant() const {
  GVariantBuilder builder;
  // The element type is spelled out because an empty list has no element to infer it from.
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ssssibbbbbbbbbbbb)"));
  for (const Storage &s : storages_) g_variant_builder_add_value(&builder, storage_to_variant(s));
  // Wraps the array in a one-element tuple, the shape GDBus wants for a method's return value; '@'
  // takes the finished array as it is.
  return g_variant_new("(@a(ssssibbbbbbbbbbbb))", g_variant_builder_end(&builder));
}

}  // namespace sim
