// SPDX-License-Identifier: LGPL-2.1-or-later
// Writes the seed corpora of the reply-decoder and publish-check targets:
// serialised GVariants of the shapes those targets read, from well-formed
// ones to the edge cases that found faults. Run by hand from the build tree:
//   fuzz/fuzz_make_seeds <source>/fuzz
#include <glib.h>
#include <glib/gstdio.h>

#include <cstdio>
#include <string>

namespace {

std::string dir;

void write(const std::string &target, const std::string &name, const std::string &prefix,
           GVariant *value) {
  g_variant_ref_sink(value);
  std::string bytes = prefix;
  bytes.append(static_cast<const char *>(g_variant_get_data(value)), g_variant_get_size(value));
  g_variant_unref(value);
  const std::string path = dir + "/" + target + "/corpus/" + name;
  GError *error = nullptr;
  if (!g_file_set_contents(path.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), &error)) {
    std::fprintf(stderr, "%s\n", error->message);
    g_error_free(error);
  }
}

GVariant *record(const char *disk_id) {
  return g_variant_new("(ssssibbbbbbbbbbbb)", disk_id, "USB Stick", "/media/usb-1", "mounted", 1,
                       FALSE, TRUE, FALSE, FALSE, TRUE, FALSE, FALSE, TRUE, FALSE, FALSE, FALSE,
                       FALSE);
}

// The contents of a tuple type, as the decoder target reads it.
void reply(const std::string &name, const char *contents, GVariant *tuple) {
  write("reply_decoders", name, std::string(contents) + "\n", tuple);
}

GVariant *event(std::initializer_list<std::pair<std::string, GVariant *>> pairs) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  for (const auto &[key, value] : pairs) g_variant_builder_add(&builder, "{sv}", key.c_str(), value);
  return g_variant_builder_end(&builder);
}

// Raw bytes, for the targets that read their input with
// FuzzedDataProvider: its strings end at a backslash that does not
// precede another one, and its numbers and booleans come from the end.
void raw(const std::string &target, const std::string &name, const std::string &bytes) {
  const std::string path = dir + "/" + target + "/corpus/" + name;
  GError *error = nullptr;
  if (!g_file_set_contents(path.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), &error)) {
    std::fprintf(stderr, "%s\n", error->message);
    g_error_free(error);
  }
}

// Texts as FuzzedDataProvider reads them, then the bytes its numbers and
// booleans take from the end.
std::string texts(std::initializer_list<std::string> values, const std::string &tail) {
  std::string bytes;
  for (const std::string &value : values) {
    for (char c : value) bytes += c == '\\' ? std::string("\\\\") : std::string(1, c);
    bytes += "\\x";
  }
  return bytes + tail;
}

std::string accented(size_t characters) {
  std::string key = "a";
  for (size_t i = 0; i < characters; ++i) key += "\u00e9";
  return key;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FUZZ_SOURCE_DIR\n", argv[0]);
    return 2;
  }
  dir = argv[1];

  reply("record", "ssssibbbbbbbbbbbb", record("usb-1"));
  GVariantBuilder records;
  g_variant_builder_init(&records, G_VARIANT_TYPE("a(ssssibbbbbbbbbbbb)"));
  g_variant_builder_add_value(&records, record("usb-1"));
  g_variant_builder_add_value(&records, record("nas-1"));
  reply("all", "a(ssssibbbbbbbbbbbb)", g_variant_new("(@a(ssssibbbbbbbbbbbb))",
                                                     g_variant_builder_end(&records)));
  reply("all-empty", "a(ssssibbbbbbbbbbbb)",
        g_variant_new("(@a(ssssibbbbbbbbbbbb))",
                      g_variant_new_array(G_VARIANT_TYPE("(ssssibbbbbbbbbbbb)"), nullptr, 0)));
  reply("none", "", g_variant_new("()"));
  reply("string", "s", g_variant_new("(s)", "usb-1"));
  reply("record-short", "ssssibbbbbbbbbbb",
        g_variant_new("(ssssibbbbbbbbbbb)", "usb-1", "", "", "", 0, FALSE, FALSE, FALSE, FALSE,
                      FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE));
  reply("all-then-string", "a(ssssibbbbbbbbbbbb)s",
        g_variant_new("(@a(ssssibbbbbbbbbbbb)s)",
                      g_variant_new_array(G_VARIANT_TYPE("(ssssibbbbbbbbbbbb)"), nullptr, 0), "x"));
  reply("variant", "v", g_variant_new("(v)", record("usb-1")));

  // Records of texts that a terminal or a JSON reader would act on.
  const std::string all_set(40, '\x01');
  raw("storagectl_output", "plain",
      texts({"usb-1", "USB Stick", "/media/usb-1", "mounted", "nas-1", "NAS", "/srv/nas", "idle"}, all_set));
  raw("storagectl_output", "escapes",
      texts({"x\x1b[2J\x1b]0;title\a\rFORGED", "tab\there\nnext", "back\\slash \"quoted\"",
             "\x7f\xc2\x85 C1"},
            all_set));
  raw("storagectl_output", "not-utf8",
      texts({"\xff\xfe", "\xc3", "\xe2\x80", "\xed\xa0\x80 surrogate"}, all_set));
  raw("storagectl_output", "bidi-and-separators",
      texts({"\xe2\x80\xae" "evil\xe2\x80\xac", "\xe2\x81\xa6iso\xe2\x81\xa9", "line\xe2\x80\xa8sep",
             "\xe2\x80\x8f\xd8\x9c marks"},
            all_set));
  raw("storagectl_output", "wide", texts({"\xe6\x97\xa5\xe6\x9c\xac", "e\xcc\x81", "\xf0\x9f\x92\xbe", ""}, all_set));
  raw("storagectl_output", "null-texts", std::string(16, '\\') + std::string(40, '\0'));

  raw("cxx_conversions", "record", texts({"usb-1", "USB Stick", "/media/usb-1", "mounted"}, all_set));
  raw("cxx_conversions", "remote-error",
      texts({"usb-1", "", "", "", "Busy", "try later"}, std::string(24, '\x02')));
  raw("cxx_conversions", "message-like-a-service-error",
      texts({"", "", "", "", "GDBus.Error:com.vemo.Storage.Error.Busy: try later", "x"}, std::string(24, '\x01')));
  raw("cxx_conversions", "nul-in-argument", texts({"a", "b", "c", "d", "m", "n"}, std::string("usb\0-1\\x") + all_set));

  write("publish_check", "status", "",
        event({{"Category", g_variant_new_string("Storage")},
               {"EventName", g_variant_new_string("StorageStatus")},
               {"DiskID", g_variant_new_string("usb-1")},
               {"DiskType", g_variant_new_int32(1)},
               {"DiskAvailable", g_variant_new_string("yes")}}));
  write("publish_check", "unsigned", "", event({{"k", g_variant_new_uint32(1)}}));
  write("publish_check", "repeated-key", "",
        event({{"k", g_variant_new_string("a")}, {"k", g_variant_new_string("b")}}));
  write("publish_check", "empty-key", "", event({{"", g_variant_new_string("v")}}));
  // Long keys of two-byte characters: a refusal's message cuts them.
  write("publish_check", "long-key-wrong-type", "",
        event({{accented(30), g_variant_new_uint32(1)}}));
  write("publish_check", "key-too-long", "", event({{accented(2048), g_variant_new_string("v")}}));
  write("publish_check", "value-too-long", "",
        event({{accented(30), g_variant_new_string(std::string(4097, 'v').c_str())}}));
  return 0;
}
