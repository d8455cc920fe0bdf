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
