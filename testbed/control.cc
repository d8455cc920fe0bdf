// SPDX-License-Identifier: LGPL-2.1-or-later
// The testbed's calls to the simulator's control interface
// ("com.vemo.StorageSim" on /com/vemo/StorageSim), over the testbed's own
// connection. What the simulator answers is the caller's answer.
#include <algorithm>
#include <cstring>

#include "storage_manager_testbed.h"
#include "testbed_internal.hh"

namespace {

using glib::GPtr;

constexpr char kControlPath[] = "/com/vemo/StorageSim";
constexpr char kControlInterface[] = "com.vemo.StorageSim";

// Sinks a floating argument at once, so that every path consumes it.
GPtr<GVariant> adopt(GVariant *value) { return glib::ref_sink(value); }

// An error always goes with false, so callers chain these checks with && and the first failure
// ends the chain with exactly one error set. NULL is refused too. A string given as a storage
// yields: a storage must be of type "a{sv}", not "s".
bool check_type(const char *what, GVariant *value, const char *type, GError **error) {
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE(type))) return true;
  testbed::set_invalid(error, std::string(what) + " must be of type \"" + type + "\", not " +
                                  (value ? "\"" + std::string(g_variant_get_type_string(value)) + "\"" : "NULL"));
  return false;
}

// A string the simulator is sent: D-Bus carries UTF-8 only, and GLib
// would refuse anything else with a critical.
bool check_text(const char *what, const char *text, GError **error) {
  if (text != nullptr && g_utf8_validate(text, -1, nullptr)) return true;
  testbed::set_invalid(error, std::string(what) + (text ? " is not valid UTF-8" : " is NULL"));
  return false;
}

// A call too large for a message of the bus would cost the testbed its
// connection: it is refused before it is sent.
bool check_size(const char *method, GVariant *params, GError **error) {
  const gsize bytes = params != nullptr ? g_variant_get_size(params) : 0;
  if (bytes <= testbed::kMaxArgumentBytes) return true;
  testbed::set_invalid(error, std::string("the arguments of ") + method + " take " + std::to_string(bytes) +
                                  " bytes, more than the " + std::to_string(testbed::kMaxArgumentBytes) +
                                  " a message of the bus carries");
  return false;
}

// A file name is bytes in the file system's encoding; what messages and
// the simulator call it is its UTF-8 display name.
bool check_path(const char *what, const char *path, std::string *display, GError **error) {
  if (path == nullptr) {
    testbed::set_invalid(error, std::string(what) + " is NULL");
    return false;
  }
  *display = glib::GCharPtr(g_filename_display_name(path)).get();
  return true;
}

// The reply (or null with the error); params floating, may be null.
// timeout_ms is how long the simulator may take to answer.
GPtr<GVariant> call(storage_testbed_t *testbed, const char *method, GVariant *params, GError **error,
                    int timeout_ms = testbed::kCallTimeoutMs) {
  GPtr<GVariant> owned = adopt(params);
  if (testbed == nullptr) {
    testbed::set_invalid(error, "no testbed");
    return nullptr;
  }
  if (!check_size(method, owned.get(), error)) return nullptr;
  testbed::ChildProgram &simulator = *testbed->simulator;
  if (!simulator.running()) {
    if (simulator.stopped())
      testbed::set_invalid(error, std::string("cannot call ") + method + ": storage-sim is stopped");
    else
      simulator.set_error(error, STORAGE_TESTBED_ERROR_PROGRAM,
                          std::string("cannot call ") + method + ": " + simulator.describe_end());
    simulator.stop(0, nullptr);  // its end is reported now
    return nullptr;
  }
  return GPtr<GVariant>(g_dbus_connection_call_sync(testbed->control.get(), testbed->simulator_peer.c_str(), kControlPath,
                                                    kControlInterface, method, owned.get(), nullptr,
                                                    G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, error));
}

// For methods whose reply carries nothing of use: the reply is released at once and only success
// counts.
gboolean call_ok(storage_testbed_t *testbed, const char *method, GVariant *params, GError **error) {
  return call(testbed, method, params, error) != nullptr;
}

// On failure *text is left as it was. The length is taken from GLib, not from a terminator, so the
// bytes are copied unchanged.
bool read_file(const std::string &path, std::string *text, GError **error) {
  gchar *contents = nullptr;
  gsize length = 0;
  glib::Error read_error;
  if (!g_file_get_contents(path.c_str(), &contents, &length, read_error)) {
    g_set_error(error, STORAGE_TESTBED_ERROR, STORAGE_TESTBED_ERROR_FILE, "cannot read %s", read_error->message);
    return false;
  }
  text->assign(contents, length);
  g_free(contents);
  return true;
}

// GLib writes a temporary file and renames it over the path, so a reader meets either the old text
// or the new one, not half of each.
bool write_file(const std::string &path, const std::string &text, GError **error) {
  glib::Error write_error;
  if (g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), write_error)) return true;
  g_set_error(error, STORAGE_TESTBED_ERROR, STORAGE_TESTBED_ERROR_FILE, "cannot write %s", write_error->message);
  return false;
}

std::string replaced(std::string text, const std::string &from, const std::string &to) {
  // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
  // again: with "a" to "aa", the text "a-a" becomes "aa-aa" and the loop ends. `from` must not be
  // empty, as an empty string is found at every position.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The simulator reloads its fixture file on Reset, and refuses a bad one
// keeping its storages: so a load rewrites that file and resets, and puts
// the old text back when the new one is refused. Its error names the file
// it read; `name` is what the caller knows it by.
bool load_text(storage_testbed_t *testbed, const std::string &text, const std::string &name, GError **error) {
  // call() checks this as well, but storages_path is read before it is reached.
  if (testbed == nullptr) {
    testbed::set_invalid(error, "no testbed");
    return false;
  }
  std::string old_text;
  // The old text must be in hand before the file is overwritten, as it is the only copy to go back
  // to.
  if (!read_file(testbed->storages_path, &old_text, error) || !write_file(testbed->storages_path, text, error))
    return false;
  glib::Error reset_error;
  if (call_ok(testbed, "Reset", nullptr, reset_error)) return true;
  // Any failed Reset comes here, a timeout as well as a refusal. An error in writing back is
  // dropped so that the caller learns why the load failed.
  write_file(testbed->storages_path, old_text, nullptr);
  // Domain and code are passed on unchanged, so a caller can still match on them; only the message
  // is reworded.
  g_set_error(error, reset_error->domain, reset_error->code, "cannot load %s: %s", name.c_str(),
              replaced(reset_error->message, testbed->storages_path, name).c_str());
  return false;
}

}  // namespace

gboolean storage_testbed_load_fixture(storage_testbed_t *testbed, const gchar *path, GError **error) {
  std::string text, name;
  return check_path("the fixture's path", path, &name, error) && read_file(path, &text, error) &&
         load_text(testbed, text, name, error);
}

gboolean storage_testbed_load_storages(storage_testbed_t *testbed, const gchar *text, GError **error) {
  return check_text("the storages", text, error) && load_text(testbed, text, "the storages given", error);
}

gboolean storage_testbed_reset(storage_testbed_t *testbed, GError **error) {
  return call_ok(testbed, "Reset", nullptr, error);
}

gboolean storage_testbed_reset_empty(storage_testbed_t *testbed, GError **error) {
  return load_text(testbed, "", "no storages", error);
}

gboolean storage_testbed_add_storage(storage_testbed_t *testbed, GVariant *storage, GError **error) {
  // Adopted before any check, so a floating argument is consumed even when the call is refused.
  // The "@" in the format puts the existing value into the tuple, which takes its own reference.
  // The tuple is built only after the checks pass, so a refusal leaves no floating tuple behind.
  GPtr<GVariant> owned = adopt(storage);
  return check_type("a storage", owned.get(), "a{sv}", error) &&
         call_ok(testbed, "AddStorage", g_variant_new("(@a{sv})", owned.get()), error);
}

gboolean storage_testbed_change_storage(storage_testbed_t *testbed, const gchar *disk_id, GVariant *changes,
                                        GError **error) {
  GPtr<GVariant> owned = adopt(changes);
  return check_text("the disk id", disk_id, error) && check_type("the changes", owned.get(), "a{sv}", error) &&
         call_ok(testbed, "ChangeStorage", g_variant_new("(s@a{sv})", disk_id, owned.get()), error);
}

gboolean storage_testbed_remove_storage(storage_testbed_t *testbed, const gchar *disk_id, GError **error) {
  return check_text("the disk id", disk_id, error) &&
         call_ok(testbed, "RemoveStorage", g_variant_new("(s)", disk_id), error);
}

gboolean storage_testbed_publish_remove_old(storage_testbed_t *testbed, const gchar *event_name, GVariant *extra,
                                            GError **error) {
  // NULL means no extra keys. The element type is spelled out because an array without children
  // has nothing to infer it from; the result is an empty a{sv} and passes the check below.
  GPtr<GVariant> owned = extra ? adopt(extra) : adopt(g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
  return check_text("the event name", event_name, error) && check_type("the extra keys", owned.get(), "a{sv}", error) &&
         call_ok(testbed, "PublishRemoveOld", g_variant_new("(s@a{sv})", event_name, owned.get()), error);
}

gboolean storage_testbed_fail_next(storage_testbed_t *testbed, const gchar *method, const gchar *error_name,
                                   const gchar *message, GError **error) {
  return check_text("the method", method, error) && check_text("the error name", error_name, error) &&
         check_text("the message", message, error) &&
         call_ok(testbed, "FailNext", g_variant_new("(sss)", method, error_name, message), error);
}

gboolean storage_testbed_delay_next(storage_testbed_t *testbed, const gchar *method, guint milliseconds,
                                    GError **error) {
  return check_text("the method", method, error) &&
         call_ok(testbed, "DelayNext", g_variant_new("(su)", method, milliseconds), error);
}

gboolean storage_testbed_wrong_shape_next(storage_testbed_t *testbed, const gchar *method, GError **error) {
  return check_text("the method", method, error) &&
         call_ok(testbed, "WrongShapeNext", g_variant_new("(s)", method), error);
}

gboolean storage_testbed_empty_reply_next(storage_testbed_t *testbed, const gchar *method, GError **error) {
  return check_text("the method", method, error) &&
         call_ok(testbed, "EmptyReplyNext", g_variant_new("(s)", method), error);
}

gboolean storage_testbed_hold_replies(storage_testbed_t *testbed, const gchar *method, gboolean hold,
                                      GError **error) {
  return check_text("the method", method, error) &&
         call_ok(testbed, "HoldReplies", g_variant_new("(sb)", method, hold), error);
}

gboolean storage_testbed_play_scenario(storage_testbed_t *testbed, const gchar *path, GError **error) {
  std::string text, name;
  return check_path("the scenario's path", path, &name, error) && read_file(path, &text, error) &&
         storage_testbed_play_scenario_text(testbed, name.c_str(), text.c_str(), error);
}

gboolean storage_testbed_play_scenario_text(storage_testbed_t *testbed, const gchar *name, const gchar *text,
                                            GError **error) {
  return check_text("the scenario's name", name, error) && check_text("the scenario", text, error) &&
         call_ok(testbed, "PlayScenario", g_variant_new("(ss)", name, text), error);
}

gboolean storage_testbed_wait_scenario(storage_testbed_t *testbed, guint timeout_ms, GError **error) {
  // The simulator answers when the scenario ends or timeout_ms have passed.
  const guint wait_ms = std::min<guint>(timeout_ms, G_MAXINT - testbed::kCallTimeoutMs);
  // The D-Bus timeout exceeds the simulator's own wait by kCallTimeoutMs, so a "playing" answer
  // can arrive before the call gives up. The cap on wait_ms keeps the sum within int: a timeout_ms
  // of G_MAXUINT gives exactly G_MAXINT.
  GPtr<GVariant> reply = call(testbed, "WaitScenario", g_variant_new("(u)", wait_ms), error,
                              static_cast<int>(wait_ms) + testbed::kCallTimeoutMs);
  if (!reply) return FALSE;
  const char *state = "", *detail = "";
  // Both strings point into the reply, which has to outlive their use. With a reply of another
  // type they stay empty and the last branch below reports the error.
  if (g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(ss)"))) g_variant_get(reply.get(), "(&s&s)", &state, &detail);
  const std::string said = *detail ? std::string(": ") + detail : "";
  if (std::strcmp(state, "played") == 0) return TRUE;
  if (std::strcmp(state, "playing") == 0)
    g_set_error(error, STORAGE_TESTBED_ERROR, STORAGE_TESTBED_ERROR_TIMEOUT, "the scenario still plays after %u ms%s",
                timeout_ms, said.c_str());
  else if (std::strcmp(state, "none") == 0)
    testbed::set_invalid(error, "no scenario was played since the last load or reset");
  else
    g_set_error(error, STORAGE_TESTBED_ERROR, STORAGE_TESTBED_ERROR_SCENARIO, "the scenario %s%s", state,
                said.c_str());
  return FALSE;
}

gchar **storage_testbed_take_call_log(storage_testbed_t *testbed, GError **error) {
  return storage_testbed_take_call_log_full(testbed, nullptr, error);
}

gchar **storage_testbed_take_call_log_full(storage_testbed_t *testbed, guint *n_dropped, GError **error) {
  GPtrArray *lines = g_ptr_array_new_with_free_func(g_free);
  guint dropped = 0;
  // The simulator answers a page at a time; `more` asks for the next.
  for (gboolean more = TRUE; more;) {
    GPtr<GVariant> reply = call(testbed, "TakeCallLog", nullptr, error);
    if (reply && !g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(a(sv)ub)"))) {
      testbed::set_invalid(error, std::string("storage-sim answered TakeCallLog with \"") +
                                      g_variant_get_type_string(reply.get()) + "\"");
      reply.reset();
    }
    if (!reply) {
      g_ptr_array_unref(lines);
      return nullptr;
    }
    GVariantIter *calls = nullptr;
    guint32 page_dropped = 0;
    g_variant_get(reply.get(), "(a(sv)ub)", &calls, &page_dropped, &more);
    dropped = page_dropped > G_MAXUINT - dropped ? G_MAXUINT : dropped + page_dropped;
    const char *method = nullptr;
    GVariant *raw = nullptr;
    while (g_variant_iter_next(calls, "(&sv)", &method, &raw)) {
      GPtr<GVariant> params(raw);
      // A call without parameters is logged as an empty "av".
      const bool none = g_variant_is_of_type(raw, G_VARIANT_TYPE("av")) && g_variant_n_children(raw) == 0;
      GPtr<char> text(none ? g_strdup("()") : g_variant_print(raw, FALSE));
      g_ptr_array_add(lines, g_strconcat(method, " ", text.get(), nullptr));
    }
    g_variant_iter_free(calls);
  }
  if (n_dropped) *n_dropped = dropped;
  g_ptr_array_add(lines, nullptr);
  return reinterpret_cast<gchar **>(g_ptr_array_free(lines, FALSE));
}
