// SPDX-License-Identifier: LGPL-2.1-or-later
/**
 * @file storage_manager_testbed.hpp
 * @brief The testbed in C++17: a scoped storage::testbed::Testbed whose
 * failures are exceptions.
 *
 * Header-only, over storage_manager_testbed.h; the conventions stated
 * there hold (one thread, deadlines, storages as "a{sv}"). Every call
 * throws storage::testbed::Error, carrying the GError's domain, code and
 * message, where the C call returns FALSE. Storages and changes are given
 * as GVariant text, e.g.
 *
 *     storage::testbed::Testbed testbed;  // started; stopped at the end of the scope
 *     testbed.add_storage("{'DiskID': <'usb-new'>, 'DiskType': <1>, 'DiskAvailable': <true>}");
 *     testbed.change_storage("usb-new", "{'DiskFull': <true>}");
 *     testbed.fail_next("SetupStorage", "com.vemo.Storage.Error.Busy", "try later");
 *     EXPECT_THAT(testbed.take_call_log(), Contains(StartsWith("SetupStorage ('usb-new'")));
 *
 * One testbed for the whole test program (a GoogleTest environment, or
 * SetUpTestSuite), reset() between tests, is the quicker; a fresh testbed
 * per test works as well, with the library under test stopped before its
 * testbed goes. One testbed runs at a time.
 */
#ifndef STORAGE_MANAGER_TESTBED_HPP
#define STORAGE_MANAGER_TESTBED_HPP

#include <storage_manager_testbed.h>

#include <stdexcept>
#include <string>
#include <vector>

/** The C++ interface of the testbed, beside the library's own. */
namespace storage {
namespace testbed {

/** A failure of the testbed or of the simulator, as a C++ exception. */
class Error : public std::runtime_error {
 public:
  /** An error of this domain and code, with this message. */
  Error(GQuark domain, int code, const std::string &message)
      : std::runtime_error(message), domain_(domain), code_(code) {}
  /** The GError domain: #STORAGE_TESTBED_ERROR, or GIO's for the simulator's
   * answers. */
  GQuark domain() const noexcept { return domain_; }
  /** The GError code within domain(). */
  int code() const noexcept { return code_; }

 private:
  GQuark domain_;
  int code_;
};

/** The programs of a testbed. */
enum class Program {
  bus = STORAGE_TESTBED_BUS,             /**< the private dbus-daemon */
  taloqd = STORAGE_TESTBED_TALOQD,       /**< the event broker */
  simulator = STORAGE_TESTBED_SIMULATOR, /**< storage-sim */
};

namespace detail {

/** Throws the error that a C call set, and frees it. */
[[noreturn]] inline void raise(GError *error) {
  Error e = error != nullptr ? Error(error->domain, error->code, error->message)
                             : Error(STORAGE_TESTBED_ERROR, STORAGE_TESTBED_ERROR_INVALID, "failed without saying why");
  g_clear_error(&error);
  throw e;
}

/** Calls `call(GError **)` and throws if it returned FALSE. */
template <typename F>
void checked(F &&call) {
  GError *error = nullptr;
  if (!call(&error)) raise(error);
}

/** A GVariant of `type` from its text form, owned; throws on bad text. */
class Parsed {
 public:
  /** Parses `text` as a value of `type`; throws Error on bad text. */
  Parsed(const std::string &text, const char *type) {
    GError *error = nullptr;
    value_ = g_variant_parse(G_VARIANT_TYPE(type), text.c_str(), nullptr, nullptr, &error);
    if (value_ == nullptr) raise(error);
  }
  ~Parsed() { g_variant_unref(value_); }
  Parsed(const Parsed &) = delete;
  Parsed &operator=(const Parsed &) = delete;
  /** The value, which the C calls take a reference of. */
  GVariant *get() const noexcept { return value_; }

 private:
  GVariant *value_;
};

}  // namespace detail

/**
 * A running testbed: started by the constructor, stopped by the
 * destructor (see storage_testbed_new() and storage_testbed_dispose()).
 */
class Testbed {
 public:
  /** Starts the installed stand-ins, or those of $STORAGE_TESTBED_BUILD_DIR. */
  Testbed() : Testbed(std::string()) {}
  /** Starts the stand-ins of a build tree ("" as the default constructor). */
  explicit Testbed(const std::string &build_dir) {
    GError *error = nullptr;
    testbed_ = storage_testbed_new(build_dir.empty() ? nullptr : build_dir.c_str(), &error);
    if (testbed_ == nullptr) detail::raise(error);
  }
  ~Testbed() { storage_testbed_dispose(testbed_); }
  Testbed(const Testbed &) = delete;
  Testbed &operator=(const Testbed &) = delete;

  /** The C testbed, for the calls of the C interface. */
  storage_testbed_t *get() const noexcept { return testbed_; }
  /** The D-Bus address of the testbed's bus. */
  std::string bus_address() const { return storage_testbed_get_bus_address(testbed_); }
  /** What the program has logged so far. */
  std::string log(Program program) const {
    gchar *text = storage_testbed_get_log(testbed_, static_cast<storage_testbed_program_t>(program));
    std::string result = text != nullptr ? text : "";
    g_free(text);
    return result;
  }

  /** storage_testbed_stop() */
  void stop(Program program) {
    detail::checked([&](GError **e) { return storage_testbed_stop(testbed_, c(program), e); });
  }
  /** storage_testbed_restart() */
  void restart(Program program) {
    detail::checked([&](GError **e) { return storage_testbed_restart(testbed_, c(program), e); });
  }

  /** storage_testbed_load_fixture() */
  void load_fixture(const std::string &path) {
    detail::checked([&](GError **e) { return storage_testbed_load_fixture(testbed_, path.c_str(), e); });
  }
  /** storage_testbed_load_storages() */
  void load_storages(const std::string &text) {
    detail::checked([&](GError **e) { return storage_testbed_load_storages(testbed_, text.c_str(), e); });
  }
  /** storage_testbed_reset() */
  void reset() {
    detail::checked([&](GError **e) { return storage_testbed_reset(testbed_, e); });
  }
  /** storage_testbed_reset_empty(). */
  void reset_empty() {
    detail::checked([&](GError **e) { return storage_testbed_reset_empty(testbed_, e); });
  }
  /** storage_testbed_add_storage(), the storage as "a{sv}" text. */
  void add_storage(const std::string &storage) {
    detail::Parsed value(storage, "a{sv}");
    detail::checked([&](GError **e) { return storage_testbed_add_storage(testbed_, value.get(), e); });
  }
  /** storage_testbed_change_storage(), the changes as "a{sv}" text. */
  void change_storage(const std::string &disk_id, const std::string &changes) {
    detail::Parsed value(changes, "a{sv}");
    detail::checked(
        [&](GError **e) { return storage_testbed_change_storage(testbed_, disk_id.c_str(), value.get(), e); });
  }
  /** storage_testbed_remove_storage() */
  void remove_storage(const std::string &disk_id) {
    detail::checked([&](GError **e) { return storage_testbed_remove_storage(testbed_, disk_id.c_str(), e); });
  }
  /** storage_testbed_publish_remove_old(), the extra keys as "a{sv}" text. */
  void publish_remove_old(const std::string &event_name, const std::string &extra = "{}") {
    detail::Parsed value(extra, "a{sv}");
    detail::checked(
        [&](GError **e) { return storage_testbed_publish_remove_old(testbed_, event_name.c_str(), value.get(), e); });
  }

  /** storage_testbed_fail_next() */
  void fail_next(const std::string &method, const std::string &error_name, const std::string &message) {
    detail::checked([&](GError **e) {
      return storage_testbed_fail_next(testbed_, method.c_str(), error_name.c_str(), message.c_str(), e);
    });
  }
  /** storage_testbed_delay_next() */
  void delay_next(const std::string &method, unsigned milliseconds) {
    detail::checked([&](GError **e) { return storage_testbed_delay_next(testbed_, method.c_str(), milliseconds, e); });
  }
  /** storage_testbed_wrong_shape_next() */
  void wrong_shape_next(const std::string &method) {
    detail::checked([&](GError **e) { return storage_testbed_wrong_shape_next(testbed_, method.c_str(), e); });
  }
  /** storage_testbed_empty_reply_next() */
  void empty_reply_next(const std::string &method) {
    detail::checked([&](GError **e) { return storage_testbed_empty_reply_next(testbed_, method.c_str(), e); });
  }
  /** storage_testbed_hold_replies() */
  void hold_replies(const std::string &method, bool hold) {
    detail::checked(
        [&](GError **e) { return storage_testbed_hold_replies(testbed_, method.c_str(), hold ? TRUE : FALSE, e); });
  }

  /** storage_testbed_play_scenario() */
  void play_scenario(const std::string &path) {
    detail::checked([&](GError **e) { return storage_testbed_play_scenario(testbed_, path.c_str(), e); });
  }
  /** storage_testbed_play_scenario_text() */
  void play_scenario_text(const std::string &name, const std::string &text) {
    detail::checked(
        [&](GError **e) { return storage_testbed_play_scenario_text(testbed_, name.c_str(), text.c_str(), e); });
  }
  /** storage_testbed_wait_scenario() */
  void wait_scenario(unsigned timeout_ms) {
    detail::checked([&](GError **e) { return storage_testbed_wait_scenario(testbed_, timeout_ms, e); });
  }

  /** storage_testbed_take_call_log_full(): "Method (parameters)" per call;
   *  `dropped`, when given, the number the log let go. */
  std::vector<std::string> take_call_log(unsigned *dropped = nullptr) {
    GError *error = nullptr;
    guint n_dropped = 0;
    gchar **lines = storage_testbed_take_call_log_full(testbed_, &n_dropped, &error);
    if (dropped) *dropped = n_dropped;
    if (lines == nullptr) detail::raise(error);
    std::vector<std::string> calls;
    for (gchar **line = lines; *line != nullptr; ++line) calls.emplace_back(*line);
    g_strfreev(lines);
    return calls;
  }

 private:
  static storage_testbed_program_t c(Program program) noexcept {
    return static_cast<storage_testbed_program_t>(program);
  }
  storage_testbed_t *testbed_ = nullptr;
};

}  // namespace testbed
}  // namespace storage

#endif  // STORAGE_MANAGER_TESTBED_HPP
