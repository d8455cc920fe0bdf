// SPDX-License-Identifier: LGPL-2.1-or-later
// The simulator's fixture parser (a key file of storages), fed any file. A
// refusal names the file, in UTF-8, and leaves the model as it was; a
// fixture it takes has distinct disk ids, each found again, and records of
// the service's reply type.
#include <gio/gio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "glib_ptr.hh"
#include "storage_model.hh"

namespace {

// One file for every input, rewritten each time.
const std::string &fixture_path() {
  static const std::string path = [] {
    gchar *name = nullptr;
    const int fd = g_file_open_tmp("fuzz-fixture-XXXXXX.storages", &name, nullptr);
    if (fd < 0) __builtin_trap();
    close(fd);
    std::string result = name;
    g_free(name);
    return result;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &path = fixture_path();
  if (!g_file_set_contents(path.c_str(), reinterpret_cast<const char *>(data), static_cast<gssize>(size), nullptr))
    __builtin_trap();
  sim::StorageModel model;
  GError *error = nullptr;
  if (!model.load_file(path, &error)) {
    if (error == nullptr || !model.storages().empty()) __builtin_trap();
    const std::string message = error->message;
    if (message.rfind(path, 0) != 0 || !g_utf8_validate(message.data(), message.size(), nullptr)) __builtin_trap();
    g_error_free(error);
    return 0;
  }
  for (const sim::Storage &storage : model.storages()) {
    if (model.find(storage.disk_id) != &storage) __builtin_trap();
    glib::GPtr<GVariant> record(g_variant_ref_sink(sim::storage_to_variant(storage)));
    if (!g_variant_is_of_type(record.get(), G_VARIANT_TYPE("(ssssibbbbbbbbbbbb)"))) __builtin_trap();
  }
  return 0;
}
