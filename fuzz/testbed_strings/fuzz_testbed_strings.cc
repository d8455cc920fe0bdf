// SPDX-License-Identifier: LGPL-2.1-or-later
// Every string argument of the testbed's C interface, fed any bytes: text
// that is not UTF-8, huge text, controls, quotes and other odd characters.
// A call never crashes, never raises a GLib warning or critical (they are
// fatal here), and either succeeds or fails with an error of the testbed's
// domain or the simulator's D-Bus error, whose message is UTF-8. A text
// that is not UTF-8 is always refused as invalid, and so is one too long
// for a message of the bus; a path is a file name, which need not be
// UTF-8: a file that is there is read, and one that is not is a file
// error. After every input the testbed still works: the simulator
// answers, and a load of no storages succeeds.
//
// An input is one call: byte 0 chooses the entry point, byte 1 how long to
// make its first string (as given, or repeated past 4 KiB, 1 MiB or the
// bus's message size); the rest, split at NUL bytes, gives the strings.
// The testbed made once, on this build tree's stand-ins, is made again
// after the call that asks for another.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "glib_ptr.hh"
#include "storage_manager_testbed.h"

namespace {

storage_testbed_t *testbed = nullptr;

// What the bus carries in one message at most (dbus-daemon's default).
constexpr size_t kBusMessageBytes = 32 * 1024 * 1024;
constexpr size_t kLengths[] = {0, 4 * 1024 + 1, 1024 * 1024 + 1, kBusMessageBytes + 1};

[[noreturn]] void fail(const std::string &what) {
  // A message may quote a huge argument.
  std::fprintf(stderr, "fuzz_testbed_strings: %.2000s\n", what.c_str());
  if (testbed != nullptr) {
    glib::GCharPtr log(storage_testbed_get_log(testbed, STORAGE_TESTBED_SIMULATOR));
    const size_t length = log ? std::strlen(log.get()) : 0;
    std::fprintf(stderr, "the end of storage-sim's log:\n%s\n", log ? log.get() + (length > 4000 ? length - 4000 : 0) : "");
  }
  __builtin_trap();
}

void make_testbed() {
  glib::Error error;
  testbed = storage_testbed_new(SM_BUILD_DIR, error);
  if (testbed == nullptr) fail(std::string("no testbed: ") + error->message);
}

struct Input {
  uint8_t entry = 0;
  std::vector<std::string> strings;
  // The i-th string; "" when the input has fewer.
  const char *at(size_t i) const { return i < strings.size() ? strings[i].c_str() : ""; }
};

Input read_input(const uint8_t *data, size_t size) {
  Input in;
  if (size < 2) return in;
  in.entry = data[0];
  in.strings.emplace_back();
  for (size_t i = 2; i < size && in.strings.size() <= 4; ++i) {
    if (data[i] == '\0')
      in.strings.emplace_back();
    else
      in.strings.back() += static_cast<char>(data[i]);
  }
  const size_t length = kLengths[data[1] % G_N_ELEMENTS(kLengths)];
  std::string &first = in.strings.front();
  if (length > 0) {
    if (first.empty()) first = "x";
    std::string grown;
    grown.reserve(length + first.size());
    while (grown.size() < length) grown += first;
    first = std::move(grown);
  }
  return in;
}

bool utf8(const std::string &text) { return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr); }

// A directory of this target's own.
std::string files_dir;

// A string, without its '/', names a file in files_dir: a call never reads
// a device or a file elsewhere.
std::string file_name(const std::string &text) {
  std::string name = text.empty() ? "empty" : text;
  for (char &c : name) {
    if (c == '/') c = '_';
  }
  if (name == "." || name == "..") name += "_";
  return files_dir + "/" + name;
}

// Writes `contents` to the file the name is for; FALSE when the name
// cannot name a file (too long): the call must then fail on its own.
bool write_file(const std::string &name, const std::string &contents) {
  return g_file_set_contents(name.c_str(), contents.data(), static_cast<gssize>(contents.size()), nullptr);
}

// What a call was given: its texts, and the path of a file it was to
// read, if it was written.
struct Arguments {
  std::vector<std::string> texts;
  bool in_message = true;  // FALSE: the texts go to the simulator in a file, of any size
  bool file_written = false;
};

// Calls an entry point that reads the file `name`, written with
// `contents` first.
gboolean call_with_file(gboolean (*entry)(storage_testbed_t *, const gchar *, GError **), const std::string &name,
                        const std::string &contents, Arguments *arguments, GError **error) {
  arguments->file_written = write_file(name, contents);
  const gboolean ok = entry(testbed, name.c_str(), error);
  unlink(name.c_str());
  return ok;
}

// The call, with its string arguments; `arguments` gets what it passed.
gboolean call(const Input &in, Arguments *arguments, GError **error) {
  const char *a = in.at(0), *b = in.at(1), *c = in.at(2);
  std::vector<std::string> *strings = &arguments->texts;
  switch (in.entry % 13) {
    case 0: {
      // The testbed in this process goes first: one at a time. A build
      // tree's path is a file name, which need not be UTF-8.
      storage_testbed_dispose(testbed);
      testbed = storage_testbed_new(a, error);
      const gboolean made = testbed != nullptr;
      if (!made) make_testbed();
      return made;
    }
    case 1: return call_with_file(storage_testbed_load_fixture, file_name(a), b, arguments, error);
    case 2:
      *strings = {a};
      arguments->in_message = false;
      return storage_testbed_load_storages(testbed, a, error);
    case 3: {
      *strings = {a};
      GVariant *changes = g_variant_new_parsed("{'FriendlyName': <'fuzz'>}");
      return storage_testbed_change_storage(testbed, a, changes, error);
    }
    case 4: *strings = {a}; return storage_testbed_remove_storage(testbed, a, error);
    case 5: *strings = {a}; return storage_testbed_publish_remove_old(testbed, a, nullptr, error);
    case 6: *strings = {a, b, c}; return storage_testbed_fail_next(testbed, a, b, c, error);
    case 7: *strings = {a}; return storage_testbed_delay_next(testbed, a, 10, error);
    case 8: *strings = {a}; return storage_testbed_wrong_shape_next(testbed, a, error);
    case 9: *strings = {a}; return storage_testbed_empty_reply_next(testbed, a, error);
    case 10: *strings = {a}; return storage_testbed_hold_replies(testbed, a, TRUE, error);
    case 11: return call_with_file(storage_testbed_play_scenario, file_name(a), b, arguments, error);
    default: *strings = {a, b}; return storage_testbed_play_scenario_text(testbed, a, b, error);
  }
}

void check_outcome(gboolean ok, const Arguments &arguments, const GError *error) {
  bool odd = false;
  for (const std::string &text : arguments.texts)
    odd = odd || !utf8(text) || (arguments.in_message && text.size() > kBusMessageBytes);
  if (ok) {
    if (error != nullptr) fail("an error with success");
    if (odd) fail("a string that is not UTF-8, or too long for the bus, was taken");
    return;
  }
  if (error == nullptr) fail("a failure without an error");
  if (!g_utf8_validate(error->message, -1, nullptr)) fail("an error message that is not UTF-8");
  // The simulator's errors are D-Bus errors (G_IO_ERROR_DBUS_ERROR for
  // names GIO does not know); a load names what it loaded before them.
  if (error->domain != STORAGE_TESTBED_ERROR && error->domain != G_DBUS_ERROR &&
      !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_DBUS_ERROR))
    fail(std::string("an error of another domain: ") + error->message);
  if (odd && !g_error_matches(error, STORAGE_TESTBED_ERROR, STORAGE_TESTBED_ERROR_INVALID))
    fail(std::string("an odd string was not refused as invalid: ") + error->message);
  if (arguments.file_written && g_error_matches(error, STORAGE_TESTBED_ERROR, STORAGE_TESTBED_ERROR_FILE))
    fail(std::string("a file that is there was not read: ") + error->message);
}

// The testbed still works, back to no storages, no faults and no scenario.
void check_testbed() {
  glib::Error error;
  gchar **calls = storage_testbed_take_call_log(testbed, error);
  if (calls == nullptr) fail(std::string("the simulator does not answer: ") + error->message);
  g_strfreev(calls);
  if (!storage_testbed_load_storages(testbed, "", error))
    fail(std::string("no storages cannot be loaded: ") + error->message);
  // An empty scenario stops the one that an input may have started.
  if (!storage_testbed_play_scenario_text(testbed, "stop", "", error))
    fail(std::string("the empty scenario cannot be played: ") + error->message);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  glib::GCharPtr dir(g_dir_make_tmp("fuzz-testbed-XXXXXX", nullptr));
  if (!dir) fail("no directory of its own");
  files_dir = dir.get();
  make_testbed();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const Input in = read_input(data, size);
  if (in.strings.empty()) return 0;
  Arguments arguments;
  glib::Error error;
  const gboolean ok = call(in, &arguments, error);
  check_outcome(ok, arguments, error.get());
  check_testbed();
  return 0;
}
