// storagectl: ask the storage service about its storages, set them up,
// release them, and watch their status events, through libstorage_manager's
// public interface only.
//
// Exit codes: 0 success, 1 the request failed, 2 bad usage, 124 timed out,
// 130 interrupted by SIGINT.
#include <glib-unix.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib_storage_manager.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTimedOut = 124;
constexpr int kExitInterrupted = 130;

// Tiny RAII for the few GLib objects the tool owns.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T *p) const noexcept {
    Free(p);
  }
};
using LoopPtr = std::unique_ptr<GMainLoop, Deleter<g_main_loop_unref>>;
using CancellablePtr = std::unique_ptr<GCancellable, Deleter<g_object_unref>>;
using ErrorPtr = std::unique_ptr<GError, Deleter<g_error_free>>;
using InfoPtr = std::unique_ptr<storage_info_t, Deleter<storage_info_dispose>>;
using InfoArrayPtr = std::unique_ptr<storage_info_t *, Deleter<storage_info_dispose_array>>;
using DateTimePtr = std::unique_ptr<GDateTime, Deleter<g_date_time_unref>>;
using CharPtr = std::unique_ptr<gchar, Deleter<g_free>>;

// The kinds of status change, indexed by storage_event_id_t.
const char *const kKindNames[] = {"any",     "disruption", "available",
                                  "full",    "locked",     "removed",
                                  "exiting", "read-only",  "read-write-failure"};
constexpr int kKindCount = sizeof kKindNames / sizeof kKindNames[0];

// -------------------------------------------------------------------------
// Records: fields, JSON, snapshots and differences
// -------------------------------------------------------------------------

std::string json_string(const char *text) {
  if (text == nullptr) return "null";
  std::string out = "\"";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    switch (*p) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (*p < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", *p);
          out += buf;
        } else {
          out += static_cast<char>(*p);
        }
    }
  }
  return out + "\"";
}

const char *or_dash(const char *text) { return text && *text ? text : "-"; }

struct Flag {
  const char *name;
  gboolean storage_info_t::*field;
};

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

const struct {
  const char *name;
  gchar *storage_info_t::*field;
} kTexts[] = {
    {"friendly_name", &storage_info_t::friendly_name},
    {"mount_point", &storage_info_t::mount_point},
    {"status", &storage_info_t::status},
};

std::string info_json(const storage_info_t *info) {
  std::string out = "{\"disk_id\":" + json_string(info->disk_id);
  for (const auto &text : kTexts) {
    out += ",\"" + std::string(text.name) + "\":" + json_string(info->*(text.field));
  }
  out += ",\"disk_type\":" + std::to_string(info->disk_type);
  for (const Flag &flag : kFlags) {
    out += ",\"" + std::string(flag.name) + "\":" + (info->*(flag.field) ? "true" : "false");
  }
  return out + "}";
}

std::string set_flags(const storage_info_t *info) {
  std::string out;
  for (const Flag &flag : kFlags) {
    if (info->*(flag.field)) out += (out.empty() ? "" : ",") + std::string(flag.name);
  }
  return out.empty() ? "-" : out;
}

// What a watch remembers of the last record it printed for a disk: a plain
// copy, so that no library call is needed inside a subscriber callback.
struct Snapshot {
  std::string texts[sizeof kTexts / sizeof kTexts[0]];
  gint disk_type = 0;
  bool flags[sizeof kFlags / sizeof kFlags[0]] = {};
};

Snapshot snapshot_of(const storage_info_t *info) {
  Snapshot snapshot;
  for (size_t i = 0; i < std::size(kTexts); ++i) {
    const gchar *text = info->*(kTexts[i].field);
    snapshot.texts[i] = text ? text : "";
  }
  snapshot.disk_type = info->disk_type;
  for (size_t i = 0; i < std::size(kFlags); ++i) snapshot.flags[i] = info->*(kFlags[i].field);
  return snapshot;
}

// One field that differs between two records.
struct Change {
  std::string name, before, after;  // as text, for people
  std::string json;                 // the new value, as JSON
};

std::vector<Change> changes_between(const Snapshot &before, const storage_info_t *now) {
  const Snapshot after = snapshot_of(now);
  std::vector<Change> changes;
  for (size_t i = 0; i < std::size(kTexts); ++i) {
    if (before.texts[i] != after.texts[i]) {
      changes.push_back({kTexts[i].name, or_dash(before.texts[i].c_str()),
                         or_dash(after.texts[i].c_str()), json_string(after.texts[i].c_str())});
    }
  }
  if (before.disk_type != after.disk_type) {
    changes.push_back({"disk_type", std::to_string(before.disk_type),
                       std::to_string(after.disk_type), std::to_string(after.disk_type)});
  }
  for (size_t i = 0; i < std::size(kFlags); ++i) {
    if (before.flags[i] != after.flags[i]) {
      changes.push_back({kFlags[i].name, before.flags[i] ? "yes" : "no",
                         after.flags[i] ? "yes" : "no", after.flags[i] ? "true" : "false"});
    }
  }
  return changes;
}

// Local time as HH:MM:SS.mmm.
std::string now_text() {
  DateTimePtr now(g_date_time_new_now_local());
  CharPtr clock(g_date_time_format(now.get(), "%H:%M:%S"));
  char out[32];
  std::snprintf(out, sizeof out, "%s.%03d", clock.get(),
                g_date_time_get_microsecond(now.get()) / 1000);
  return out;
}

// -------------------------------------------------------------------------
// Output: one implementation per format
// -------------------------------------------------------------------------

class Output {
 public:
  virtual ~Output() = default;
  virtual void storages(storage_info_t **list) = 0;
  virtual void storage(const storage_info_t *info) = 0;
  virtual void set_up(const char *disk_id, const char *result) = 0;
  virtual void released(const char *disk_id) = 0;
  virtual void reported(const char *disk_id) = 0;
  // `before` is the last record printed for this disk, or null.
  virtual void status(const char *kind, const storage_info_t *info, const Snapshot *before) = 0;
  virtual void removed_old(const char *event_name, const char *disk_id) = 0;
};

class TextOutput : public Output {
 public:
  void storages(storage_info_t **list) override {
    // Columns as wide as their widest entry.
    int width[4] = {4, 4, 11, 6};
    for (storage_info_t **slot = list; *slot; ++slot) {
      const char *texts[4] = {(*slot)->disk_id, (*slot)->friendly_name, (*slot)->mount_point,
                              (*slot)->status};
      for (int i = 0; i < 4; ++i) {
        width[i] = std::max(width[i], static_cast<int>(std::strlen(or_dash(texts[i]))));
      }
    }
    std::printf("%-*s  %-*s  %-*s  %-*s  %4s  %s\n", width[0], "DISK", width[1], "NAME", width[2],
                "MOUNT POINT", width[3], "STATUS", "TYPE", "FLAGS");
    for (storage_info_t **slot = list; *slot; ++slot) {
      const storage_info_t *info = *slot;
      std::printf("%-*s  %-*s  %-*s  %-*s  %4d  %s\n", width[0], or_dash(info->disk_id), width[1],
                  or_dash(info->friendly_name), width[2], or_dash(info->mount_point), width[3],
                  or_dash(info->status), info->disk_type, set_flags(info).c_str());
    }
  }

  void storage(const storage_info_t *info) override {
    std::printf("%-19s %s\n", "disk_id:", or_dash(info->disk_id));
    for (const auto &text : kTexts) {
      std::printf("%-19s %s\n", (std::string(text.name) + ":").c_str(),
                  or_dash(info->*(text.field)));
    }
    std::printf("%-19s %d\n", "disk_type:", info->disk_type);
    for (const Flag &flag : kFlags) {
      std::printf("%-19s %s\n", (std::string(flag.name) + ":").c_str(),
                  info->*(flag.field) ? "yes" : "no");
    }
  }

  void set_up(const char *disk_id, const char *result) override {
    std::printf("set up %s: %s\n", disk_id, or_dash(result));
  }
  void released(const char *disk_id) override { std::printf("released %s\n", disk_id); }
  void reported(const char *disk_id) override {
    std::printf("reported a read/write failure of %s\n", disk_id);
  }

  void status(const char *kind, const storage_info_t *info, const Snapshot *before) override {
    std::string what;
    if (before == nullptr) {
      what = std::string("first seen (") + or_dash(info->status) + "): " + set_flags(info);
    } else {
      for (const Change &change : changes_between(*before, info)) {
        what +=
            (what.empty() ? "" : ", ") + change.name + ": " + change.before + " -> " + change.after;
      }
      if (what.empty()) what = "unchanged";
    }
    std::printf("%s %s %s %s\n", now_text().c_str(), kind, or_dash(info->disk_id), what.c_str());
    std::fflush(stdout);
  }

  void removed_old(const char *event_name, const char *disk_id) override {
    std::printf("%s %s%s%s\n", now_text().c_str(), or_dash(event_name), disk_id ? " " : "",
                disk_id ? disk_id : "");
    std::fflush(stdout);
  }
};

class JsonOutput : public Output {
 public:
  void storages(storage_info_t **list) override {
    std::string out = "[";
    for (storage_info_t **slot = list; *slot; ++slot) {
      out += (slot == list ? "" : ",") + info_json(*slot);
    }
    std::printf("%s]\n", out.c_str());
  }
  void storage(const storage_info_t *info) override {
    std::printf("%s\n", info_json(info).c_str());
  }
  void set_up(const char *disk_id, const char *result) override {
    std::printf("{\"disk_id\":%s,\"result\":%s}\n", json_string(disk_id).c_str(),
                json_string(result).c_str());
  }
  void released(const char *disk_id) override {
    std::printf("{\"released\":%s}\n", json_string(disk_id).c_str());
  }
  void reported(const char *disk_id) override {
    std::printf("{\"reported_read_write_failure\":%s}\n", json_string(disk_id).c_str());
  }

  void status(const char *kind, const storage_info_t *info, const Snapshot *before) override {
    std::string changed;
    if (before == nullptr) {
      changed = "\"first_seen\":true";
      for (const Flag &flag : kFlags) {
        if (info->*(flag.field)) changed += ",\"" + std::string(flag.name) + "\":true";
      }
    } else {
      for (const Change &change : changes_between(*before, info)) {
        changed += (changed.empty() ? "\"" : ",\"") + change.name + "\":" + change.json;
      }
    }
    std::printf("{\"time\":%s,\"kind\":%s,\"disk_id\":%s,\"changed\":{%s},\"info\":%s}\n",
                json_string(now_text().c_str()).c_str(), json_string(kind).c_str(),
                json_string(info->disk_id).c_str(), changed.c_str(), info_json(info).c_str());
    std::fflush(stdout);
  }

  void removed_old(const char *event_name, const char *disk_id) override {
    std::printf("{\"time\":%s,\"event_name\":%s,\"disk_id\":%s}\n",
                json_string(now_text().c_str()).c_str(), json_string(event_name).c_str(),
                json_string(disk_id).c_str());
    std::fflush(stdout);
  }
};

int report_error(const char *what, const GError *error) {
  std::fprintf(stderr, "storagectl: %s failed%s%s\n", what, error ? ": " : "",
               error ? error->message : "");
  return kExitFailed;
}

// -------------------------------------------------------------------------
// The main loop, shared by every command that waits
// -------------------------------------------------------------------------

struct Wait {
  const char *what;                     // the command, for messages
  GCancellable *cancellable = nullptr;  // cancelled on SIGINT or timeout
  guint seconds = 0;                    // 0: no time limit
  bool timeout_fails = true;            // --timeout (124) rather than --for (0)
};

// Touched by the main thread only.
struct Session {
  GMainLoop *loop = nullptr;
  const Wait *wait = nullptr;
  bool finished = false;
  int status = kExitOk;
} session;

// Ends the wait with `status`; the first call wins.
void finish(int status) {
  if (session.loop == nullptr || session.finished) return;
  session.finished = true;
  session.status = status;
  g_main_loop_quit(session.loop);
}

// The library never calls the callback of a cancelled request, so the loop
// is ended here, right after cancelling.
void cancel_and_finish(int status, const std::string &message) {
  if (session.finished) return;
  if (session.wait->cancellable != nullptr) g_cancellable_cancel(session.wait->cancellable);
  if (!message.empty())
    std::fprintf(stderr, "storagectl: %s %s\n", session.wait->what, message.c_str());
  finish(status);
}

gboolean on_sigint(gpointer) {
  // Ending a watch with Ctrl-C is normal; cancelling a request is worth a word.
  cancel_and_finish(kExitInterrupted, session.wait->cancellable ? "cancelled" : "");
  return G_SOURCE_CONTINUE;
}

gboolean on_time_limit(gpointer) {
  if (session.wait->timeout_fails) {
    cancel_and_finish(kExitTimedOut,
                      "timed out after " + std::to_string(session.wait->seconds) + " s");
  } else {
    cancel_and_finish(kExitOk, "");
  }
  return G_SOURCE_CONTINUE;
}

// Runs the default main context until a callback calls finish(), SIGINT
// arrives or the time limit passes; returns the exit status.
int run_main_loop(const Wait &wait) {
  LoopPtr loop(g_main_loop_new(nullptr, FALSE));
  session = Session{loop.get(), &wait, false, kExitOk};
  const guint sigint = g_unix_signal_add(SIGINT, on_sigint, nullptr);
  const guint timer =
      wait.seconds ? g_timeout_add(wait.seconds * 1000u, on_time_limit, nullptr) : 0;
  g_main_loop_run(loop.get());
  g_source_remove(sigint);
  if (timer != 0) g_source_remove(timer);
  session.loop = nullptr;
  return session.status;
}

// Wakes the main loop from another thread: an idle on the default context.
gboolean finish_ok_idle(gpointer) {
  finish(kExitOk);
  return G_SOURCE_REMOVE;
}

// Counts the lines of a watch, from the event bus thread. The object lives
// for the whole process: a removed-old callback may still be running after
// its unsubscription returns.
struct Lines {
  std::mutex mutex;
  guint limit = 0;  // 0: no limit
  guint printed = 0;
  bool done = false;  // no more lines once the limit is reached or the wait ended

  // Caller holds `mutex` and has just printed a line.
  void count_one() {
    if (limit != 0 && ++printed >= limit) {
      done = true;
      g_idle_add(finish_ok_idle, nullptr);
    }
  }
  void stop() {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
} lines;

// -------------------------------------------------------------------------
// Arguments
// -------------------------------------------------------------------------

struct Option {
  const char *name;   // "--timeout"
  const char *value;  // "SECONDS", or null for a flag
  const char *help;
};

struct Args {
  Output *out = nullptr;
  std::vector<std::string> operands;
  std::multimap<std::string, std::string> options;  // name -> value ("" for flags)

  bool has(const char *name) const { return options.count(name) != 0; }
  // The last value given, or null.
  const std::string *value(const char *name) const {
    auto range = options.equal_range(name);
    return range.first == range.second ? nullptr : &std::prev(range.second)->second;
  }
  std::vector<std::string> values(const char *name) const {
    std::vector<std::string> out;
    for (auto range = options.equal_range(name); range.first != range.second; ++range.first) {
      out.push_back(range.first->second);
    }
    return out;
  }
};

struct Command {
  const char *name;
  const char *synopsis;
  const char *summary;  // one line
  const char *details;  // more for COMMAND --help, or null
  std::vector<Option> options;
  size_t min_operands, max_operands;
  int (*run)(const Args &);
};

const Command *current_command = nullptr;

int usage_error(const std::string &message) {
  std::fprintf(stderr, "storagectl: %s\nTry 'storagectl %s%s--help'.\n", message.c_str(),
               current_command ? current_command->name : "", current_command ? " " : "");
  return kExitUsage;
}

// A whole number from 1 to `max`, or a usage error.
bool parse_count(const Args &args, const char *option, guint max, guint *out, int *status) {
  const std::string *text = args.value(option);
  if (text == nullptr) return true;
  guint64 number = 0;
  if (!g_ascii_string_to_unsigned(text->c_str(), 10, 1, max, &number, nullptr)) {
    *status = usage_error(std::string(option) + " takes a whole number from 1 to " +
                          std::to_string(max) + ", not '" + *text + "'");
    return false;
  }
  *out = static_cast<guint>(number);
  return true;
}

// The library, started once a command's arguments are known to be good, so
// that bad usage is told as such even without a bus.
class Library {
 public:
  Library() : started_(init_lib_storage_manager()) {
    if (!started_)
      std::fprintf(stderr,
                   "storagectl: cannot start libstorage_manager (is the system bus reachable?)\n");
  }
  ~Library() {
    if (started_) uninit_lib_storage_manager();
  }
  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;
  bool started() const { return started_; }

 private:
  bool started_;
};

// Seconds go to a millisecond timer: a day at most.
constexpr guint kMaxSeconds = 86400;

// -------------------------------------------------------------------------
// Commands
// -------------------------------------------------------------------------

int command_list(const Args &args) {
  Library library;
  if (!library.started()) return kExitFailed;
  GError *raw = nullptr;
  InfoArrayPtr list(storage_get_all(&raw));
  ErrorPtr error(raw);
  if (!list) return report_error("list", error.get());
  args.out->storages(list.get());
  return kExitOk;
}

int command_get(const Args &args) {
  Library library;
  if (!library.started()) return kExitFailed;
  GError *raw = nullptr;
  const char *id = args.operands[0].c_str();
  InfoPtr info(args.has("--share") ? storage_get_from_share(id, &raw) : storage_get(id, &raw));
  ErrorPtr error(raw);
  if (!info) return report_error("get", error.get());
  args.out->storage(info.get());
  return kExitOk;
}

// What a setup or release callback needs.
struct Request {
  const Args *args;
  const char *what;
};

void on_setup_done(gboolean success, const gchar *result, gpointer data, GError *raw) {
  ErrorPtr error(raw);  // the setup callback owns its error
  auto *request = static_cast<Request *>(data);
  if (!success) {
    finish(report_error(request->what, error.get()));
    return;
  }
  request->args->out->set_up(request->args->operands[0].c_str(), result);
  finish(kExitOk);
}

void on_release_done(gboolean success, gpointer data, GError *raw) {
  ErrorPtr error(raw);  // the release callback owns its error
  auto *request = static_cast<Request *>(data);
  if (!success) {
    finish(report_error(request->what, error.get()));
    return;
  }
  request->args->out->released(request->args->operands[0].c_str());
  finish(kExitOk);
}

int command_setup_or_release(const Args &args, bool setup) {
  Wait wait{setup ? "setup" : "release"};
  int status = kExitOk;
  if (!parse_count(args, "--timeout", kMaxSeconds, &wait.seconds, &status)) return status;
  Library library;
  if (!library.started()) return kExitFailed;
  CancellablePtr cancellable(g_cancellable_new());
  wait.cancellable = cancellable.get();
  Request request{&args, wait.what};
  const char *disk = args.operands[0].c_str();
  const char *app = args.operands[1].c_str();
  const char *user = args.operands[2].c_str();
  gboolean sent;
  if (!setup) {
    sent = storage_release_async(disk, app, user, on_release_done, cancellable.get(), &request);
  } else if (args.has("--provider")) {
    sent =
        storage_setup_provider_async(disk, app, user, on_setup_done, cancellable.get(), &request);
  } else {
    sent = storage_setup_async(disk, app, user, on_setup_done, cancellable.get(), &request);
  }
  if (!sent) return report_error(wait.what, nullptr);
  return run_main_loop(wait);
}

int command_setup(const Args &args) { return command_setup_or_release(args, true); }
int command_release(const Args &args) { return command_setup_or_release(args, false); }

void on_reported(gboolean success, storage_info_t **, gpointer data, GError *error) {
  // Replies come in order on one connection: this one follows the report's.
  auto *args = static_cast<const Args *>(data);
  if (!success) {
    std::fprintf(stderr, "storagectl: report-failure: the service did not answer: %s\n",
                 error ? error->message : "unknown error");
    finish(kExitFailed);
    return;
  }
  args->out->reported(args->operands[0].c_str());
  finish(kExitOk);
}

int command_report_failure(const Args &args) {
  Library library;
  if (!library.started()) return kExitFailed;
  if (!storage_notify_read_write_error(args.operands[0].c_str())) {
    return report_error("report-failure", nullptr);
  }
  // The report has no callback; a query issued after it completes after it.
  if (!storage_get_all_async(on_reported, const_cast<Args *>(&args))) {
    return report_error("report-failure", nullptr);
  }
  return run_main_loop(Wait{"report-failure"});
}

// Status watch. Subscriber callbacks run on the event bus thread with the
// library's event lock held: they only print and remember, under a mutex.
struct StatusWatch {
  Output *out = nullptr;
  std::map<std::string, Snapshot> last_printed;  // by disk id; under lines.mutex
  struct Subscriber {
    StatusWatch *watch;
    int kind;
  } subscribers[kKindCount];
} status_watch;

void on_status(storage_info_t *info, gpointer data) {
  auto *subscriber = static_cast<StatusWatch::Subscriber *>(data);
  StatusWatch &watch = *subscriber->watch;
  std::lock_guard<std::mutex> lock(lines.mutex);
  if (lines.done) return;
  const std::string disk = info->disk_id ? info->disk_id : "";
  auto it = watch.last_printed.find(disk);
  watch.out->status(kKindNames[subscriber->kind], info,
                    it == watch.last_printed.end() ? nullptr : &it->second);
  watch.last_printed[disk] = snapshot_of(info);
  lines.count_one();
}

bool parse_watch_limits(const Args &args, Wait *wait, int *status) {
  wait->timeout_fails = false;
  return parse_count(args, "--count", G_MAXUINT, &lines.limit, status) &&
         parse_count(args, "--for", kMaxSeconds, &wait->seconds, status);
}

int command_watch(const Args &args) {
  Wait wait{"watch"};
  int status = kExitOk;
  if (!parse_watch_limits(args, &wait, &status)) return status;
  if (args.has("--disk") && args.has("--share"))
    return usage_error("give --disk or --share, not both");
  bool wanted[kKindCount] = {};
  const std::vector<std::string> kinds = args.values("--kind");
  for (const std::string &name : kinds) {
    const char *const *found = std::find_if(std::begin(kKindNames), std::end(kKindNames),
                                            [&](const char *kind) { return name == kind; });
    if (found == std::end(kKindNames)) return usage_error("unknown kind '" + name + "'");
    wanted[found - std::begin(kKindNames)] = true;
  }
  if (kinds.empty()) std::fill(std::begin(wanted), std::end(wanted), true);

  const bool by_share = args.has("--share");
  const std::string *id = by_share ? args.value("--share") : args.value("--disk");
  const char *identifier = id ? id->c_str() : "";

  Library library;
  if (!library.started()) return kExitFailed;
  status_watch.out = args.out;
  std::vector<guint> ids;
  std::string watched;
  for (int kind = 0; kind < kKindCount; ++kind) {
    if (!wanted[kind]) continue;
    status_watch.subscribers[kind] = {&status_watch, kind};
    GError *raw = nullptr;
    const auto event_kind = static_cast<storage_event_id_t>(kind);
    const guint subscription =
        by_share ? storage_subscribe_share_id(identifier, event_kind, on_status,
                                              &status_watch.subscribers[kind], &raw)
                 : storage_subscribe(identifier, event_kind, on_status,
                                     &status_watch.subscribers[kind], &raw);
    ErrorPtr error(raw);
    if (subscription == 0) {
      status = report_error("watch", error.get());
      break;
    }
    ids.push_back(subscription);
    watched += (watched.empty() ? "" : ", ") + std::string(kKindNames[kind]);
  }
  if (status == kExitOk) {
    const std::string what =
        !*identifier ? "every storage" : std::string(by_share ? "share " : "disk ") + identifier;
    std::fprintf(stderr, "storagectl: watching %s for %s\n", what.c_str(), watched.c_str());
    status = run_main_loop(wait);
  }
  lines.stop();
  for (guint subscription : ids) {
    GError *raw = nullptr;
    if (!storage_unsubscribe(subscription, &raw)) {
      ErrorPtr error(raw);
      std::fprintf(stderr, "storagectl: unsubscribe failed: %s\n", error ? error->message : "");
    }
  }
  return status;
}

Output *removed_old_out = nullptr;

void on_removed_old(taloq_event_t *event, gpointer) {
  {
    std::lock_guard<std::mutex> lock(lines.mutex);
    if (!lines.done) {
      removed_old_out->removed_old(event_get_value(event, "EventName"),
                                   event_get_value(event, "DiskID"));
      lines.count_one();
    }
  }
  event_free(event);  // the callback owns the raw event
}

int command_watch_removed_old(const Args &args) {
  Wait wait{"watch-removed-old"};
  int status = kExitOk;
  if (!parse_watch_limits(args, &wait, &status)) return status;
  const bool oldest = args.has("--oldest");
  Library library;
  if (!library.started()) return kExitFailed;
  removed_old_out = args.out;
  GError *raw = nullptr;
  const guint subscription = storage_subscribe_to_removed_old(
      oldest ? STORAGE_REMOVE_OLDEST : STORAGE_REMOVE_OLD, on_removed_old, nullptr, &raw);
  ErrorPtr error(raw);
  if (subscription == 0) return report_error("watch-removed-old", error.get());
  std::fprintf(stderr, "storagectl: watching %s events\n",
               oldest ? "DiskRemoveOldest" : "DiskRemoveOld");
  status = run_main_loop(wait);
  lines.stop();
  if (!storage_unsubscribe_to_removed_old(subscription, &raw)) {
    error.reset(raw);
    std::fprintf(stderr, "storagectl: unsubscribe failed: %s\n", error ? error->message : "");
  }
  return status;
}

const Option kTimeout{"--timeout", "SECONDS",
                      "give up after SECONDS (exit 124); the request is cancelled"};
const Option kCount{"--count", "N", "stop after N lines (exit 0)"};
const Option kFor{"--for", "SECONDS", "stop after SECONDS (exit 0)"};

const Command kCommands[] = {
    {"list", "list", "Show every storage.", nullptr, {}, 0, 0, command_list},
    {"get",
     "get DISK | get --share SHARE",
     "Show one storage, by disk id or by the id of its bound share.",
     nullptr,
     {{"--share", nullptr, "the operand is a share id"}},
     1,
     1,
     command_get},
    {"setup",
     "setup [--provider] DISK APP USER [--timeout SECONDS]",
     "Set a storage up for APP and USER, and print the service's answer.",
     "SIGINT or --timeout cancels the request.",
     {{"--provider", nullptr, "as the storage's provider rather than a user"}, kTimeout},
     3,
     3,
     command_setup},
    {"release",
     "release DISK APP USER [--timeout SECONDS]",
     "Release a storage for APP and USER.",
     "SIGINT or --timeout cancels the request.",
     {kTimeout},
     3,
     3,
     command_release},
    {"report-failure",
     "report-failure DISK",
     "Report a read/write failure of a storage to the service.",
     "Waits until the service has handled the report.",
     {},
     1,
     1,
     command_report_failure},
    {"watch",
     "watch [--disk ID | --share ID] [--kind NAME]... [--count N] [--for SECONDS]",
     "Print each status change of the storages, until SIGINT, --count or --for.",
     "One line per call of a subscriber: local time, kind, disk id, and the fields\n"
     "changed since the last line for that disk (the first time: \"first seen\",\n"
     "the status and the set flags). Without --disk or --share: every storage.\n"
     "Kinds: any disruption available full locked removed exiting read-only\n"
     "read-write-failure; without --kind, every kind, each its own subscription.\n"
     "\"storagectl: watching ...\" goes to stderr once subscribed.",
     {{"--disk", "ID", "only the storage with this disk id"},
      {"--share", "ID", "only the storage bound to this share id"},
      {"--kind", "NAME", "one kind of change; repeat for more"},
      kCount,
      kFor},
     0,
     0,
     command_watch},
    {"watch-removed-old",
     "watch-removed-old [--oldest] [--count N] [--for SECONDS]",
     "Print each request of the service to remove old data, until SIGINT, --count or --for.",
     "One line per DiskRemoveOld (or DiskRemoveOldest) event: local time, event name,\n"
     "and the disk id if the event has one.\n"
     "\"storagectl: watching ...\" goes to stderr once subscribed.",
     {{"--oldest", nullptr, "DiskRemoveOldest events instead"}, kCount, kFor},
     0,
     0,
     command_watch_removed_old},
};

void print_common_options() {
  std::printf("  %-20s %s\n  %-20s %s\n", "--json",
              "print JSON (one object or array; one object per line for watches)", "--help, -h",
              "show this help");
}

void print_help() {
  std::printf(
      "Usage: storagectl [--json] COMMAND [ARGS...]\n"
      "       storagectl COMMAND --help\n\n"
      "Talks to the storage service on the D-Bus system bus\n"
      "(DBUS_SYSTEM_BUS_ADDRESS selects another bus) and to the event bus.\n\nCommands:\n");
  for (const Command &command : kCommands) {
    std::printf("  %s\n      %s\n", command.synopsis, command.summary);
  }
  std::printf("\nOptions:\n");
  print_common_options();
  std::printf(
      "\nExit status: 0 success, 1 the request failed, 2 bad usage,\n"
      "124 timed out (--timeout), 130 interrupted (SIGINT).\n");
}

void print_command_help(const Command &command) {
  std::printf("Usage: storagectl [--json] %s\n\n%s\n", command.synopsis, command.summary);
  if (command.details != nullptr) std::printf("%s\n", command.details);
  std::printf("\nOptions:\n");
  for (const Option &option : command.options) {
    const std::string name =
        std::string(option.name) + (option.value ? std::string(" ") + option.value : "");
    std::printf("  %-20s %s\n", name.c_str(), option.help);
  }
  print_common_options();
}

const Command *find_command(const std::string &name) {
  for (const Command &command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  bool json = false;
  bool help = false;
  Args args;
  const Command *&command = current_command;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      if (command == nullptr) {
        print_help();
        return kExitOk;
      }
      help = true;
    } else if (arg == "--json") {
      json = true;
    } else if (command == nullptr) {
      command = find_command(arg);
      if (command == nullptr) {
        return usage_error(arg[0] == '-' ? "unknown option '" + arg + "'"
                                         : "unknown command '" + arg + "'");
      }
    } else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      // --name VALUE or --name=VALUE
      const size_t equals = arg.find('=');
      const std::string name = arg.substr(0, equals);
      const auto &options = command->options;
      const auto known = std::find_if(options.begin(), options.end(),
                                      [&](const Option &option) { return name == option.name; });
      if (known == options.end())
        return usage_error("unknown option '" + name + "' for " + command->name);
      std::string value;
      if (known->value == nullptr) {
        if (equals != std::string::npos) return usage_error(name + " takes no value");
      } else if (equals != std::string::npos) {
        value = arg.substr(equals + 1);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        return usage_error(name + " needs " + known->value);
      }
      args.options.emplace(name, value);
    } else {
      args.operands.push_back(arg);
    }
  }
  if (command == nullptr) return usage_error("no command given");
  if (help) {
    print_command_help(*command);
    return kExitOk;
  }
  if (args.operands.size() < command->min_operands ||
      args.operands.size() > command->max_operands) {
    return usage_error(std::string("usage: storagectl ") + command->synopsis);
  }

  std::unique_ptr<Output> out;
  if (json) {
    out = std::make_unique<JsonOutput>();
  } else {
    out = std::make_unique<TextOutput>();
  }
  args.out = out.get();
  return command->run(args);
}
