// SPDX-License-Identifier: LGPL-2.1-or-later
// storagectl record: what the storage service does, written as a scenario
// that the simulator plays again (storage-scenario(5)). The storages present
// at the start become add steps at time 0; then each status event becomes a
// step with the fields it changed (add for a storage not seen before, remove
// for one reported removed), and each removed-old event a remove-old or
// remove-oldest step, at the time it came. The storages come from the
// library, the events from the event bus itself: a recording is of what the
// service published, bound share ids included, which the library's records
// do not carry. So it records any service that speaks the interface, the
// real one included.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib_storage_manager.h"
#include "session.hh"
#include "storagectl.hh"

namespace storagectl {
namespace {

// One field of a step, named as the fixture format names it, with its
// value as a step writes it.
struct Field {
  const char *name;
  std::string value;
  bool is_default;  // what an add step leaves out: empty, 0 or no
};

// A storage as the recording knows it: its record and the share it is bound
// to ("" for none, and for the storages at the start, whose records do not
// say).
struct Storage {
  InfoPtr info;
  std::string share;
};

bool same_storage(const Storage &a, const Storage &b) {
  return same_record(a.info.get(), b.info.get()) && a.share == b.share;
}

std::vector<Field> fields_of(const Storage &storage) {
  const storage_info_t &info = *storage.info;
  const auto text = [](const char *name, const char *value) {
    return Field{name, value ? value : "", value == nullptr || *value == '\0'};
  };
  const auto flag = [](const char *name, gboolean value) {
    return Field{name, value ? "yes" : "no", !value};
  };
  return {text("FriendlyName", info.friendly_name),
          text("DiskMountPoint", info.mount_point),
          text("DiskStatus", info.status),
          text("DiskBoundShareId", storage.share.c_str()),
          {"DiskType", std::to_string(info.disk_type), info.disk_type == 0},
          flag("DiskDisruption", info.disruption),
          flag("DiskAvailable", info.available),
          flag("DiskRemoved", info.removed),
          flag("DiskLocked", info.locked),
          flag("DiskFull", info.full),
          flag("DiskReadOnly", info.read_only),
          flag("DiskExiting", info.exiting),
          flag("DiskStorageDisk", info.storage_disk),
          flag("DiskRecipientDisk", info.recipient_disk),
          flag("DiskReadWriteFailure", info.read_write_failure)};
}

// A status event read as the library reads it: the flags are words that
// match in any case, and DiskAvailable "Exiting" stands for a storage on
// its way out, and so not available.
Storage storage_of(taloq_event_t *event) {
  const auto is = [event](const char *key, const char *word) {
    const char *value = event_get_value(event, key);
    return value != nullptr && g_ascii_strcasecmp(value, word) == 0;
  };
  gint32 type = 0;
  if (!event_get_typed_value(event, "DiskType", &type)) type = 0;
  const char *share = event_get_value(event, "DiskBoundShareId");
  return {InfoPtr(storage_info_create(
              event_get_value(event, "DiskID"), event_get_value(event, "FriendlyName"),
              event_get_value(event, "DiskMountPoint"), event_get_value(event, "DiskStatus"), type,
              is("DiskDisruption", "yes"), is("DiskAvailable", "yes"), is("DiskRemoved", "yes"),
              is("DiskLocked", "yes"), is("DiskFull", "yes"), is("DiskReadOnly", "yes"),
              is("DiskAvailable", "Exiting"), is("DiskStorageDisk", "yes"),
              is("DiskRecipientDisk", "yes"), is("DiskReadWriteFailure", "yes"))),
          share ? share : ""};
}

// A word as the scenario reader, which splits a line as a POSIX shell
// does, reads it back.
std::string word(const std::string &text) {
  static const char kPlain[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-/:@%+,";
  if (!text.empty() && text.find_first_not_of(kPlain) == std::string::npos) return text;
  return glib::GCharPtr(g_shell_quote(text.c_str())).get();
}

// Texts that a step can hold: a scenario has one step a line and no escapes,
// and a recording is for people to read too, so a text with a line break,
// another control or a bidirectional control stays out of it.
bool recordable(const std::string &text) { return shows_as_is(text.c_str()); }

// An event that came before the storages present at the start were written.
struct Early {
  gint64 ms;
  std::optional<Storage> status;       // a status event's
  std::string event_name;              // a removed-old event's
  std::optional<std::string> disk_id;  // a removed-old event's, if it has one
};

}  // namespace

// Writes the steps. Everything but the constructor runs with lines.mutex
// held: the status and removed-old events come on the event bus thread,
// the storages present at the start in the main thread.
class Recorder {
 public:
  explicit Recorder(Session &session) : session_(session), start_us_(g_get_monotonic_time()) {}

  // The answer of get-all: the storages at the start, then the early events.
  void start(storage_info_t *const *infos) {
    write_header();
    for (storage_info_t *const *slot = infos; *slot; ++slot) {
      write_status(0, Storage{InfoPtr(storage_info_copy(*slot)), ""});
    }
    session_.out->flush();
    started_ = true;
    for (Early &early : early_) {
      if (session_.lines.done) break;
      if (early.status) {
        // Likely in the answer already: the event came before it.
        const char *disk = early.status->info->disk_id;
        auto known = known_.find(disk ? disk : "");
        if (known != known_.end() && same_storage(known->second, *early.status)) continue;
        write_status(early.ms, std::move(*early.status));
      } else {
        const char *disk_id = early.disk_id ? early.disk_id->c_str() : nullptr;
        write_removed_old(early.ms, early.event_name, disk_id);
      }
      line_written(session_);
    }
    early_.clear();
  }

  void status(Storage storage) {
    if (!started_) {
      early_.push_back({now_ms(), std::move(storage), "", std::nullopt});
      return;
    }
    write_status(now_ms(), std::move(storage));
    line_written(session_);
  }

  void removed_old(const char *event_name, const char *disk_id) {
    const std::string name = event_name ? event_name : "";
    if (!started_) {
      early_.push_back({now_ms(), std::nullopt, name,
                        disk_id ? std::optional<std::string>(disk_id) : std::nullopt});
      return;
    }
    write_removed_old(now_ms(), name, disk_id);
    line_written(session_);
  }

  size_t storages() const { return known_.size(); }

 private:
  gint64 now_ms() const { return (g_get_monotonic_time() - start_us_) / 1000; }

  void write_header() {
    glib::GPtr<GDateTime> now(g_date_time_new_now_local());
    const glib::GCharPtr when(g_date_time_format_iso8601(now.get()));
    write("# The storage service, recorded by storagectl record from\n# " +
          std::string(when ? when.get() : "its start") +
          " on; times in milliseconds from then. Play it on a fixture\n"
          "# without these storages: sandbox --fixture empty.storages --scenario FILE\n"
          "# COMMAND (storage-scenario(5)).\n");
  }

  void write(const std::string &text) { session_.out->write(text); }

  void comment(const std::string &text) { write("# " + text + "\n"); }

  // TIME ACTION DISK FIELD=VALUE...; the fields that a step cannot hold
  // are named in a comment before it.
  void step(gint64 ms, const char *action, const std::string &disk, std::vector<Field> fields,
            const char *note = nullptr) {
    std::string words;
    for (const Field &field : fields) {
      if (!recordable(field.value)) {
        comment(std::string("left out of the next step: ") + field.name + "='" +
                escaped(field.value.c_str()) + "', which a scenario cannot hold");
        continue;
      }
      words += std::string(" ") + field.name + "=" + word(field.value);
    }
    // A change must name a field: an event that changed nothing (or only
    // what was left out) restates one, and is published again all the same.
    if (words.empty() && std::string(action) == "change") {
      words = " DiskRemoved=no";
      if (note == nullptr) note = "the event changed nothing that a scenario holds";
    }
    char time[24];
    std::snprintf(time, sizeof time, "%-6lld ", static_cast<long long>(ms));
    write(time + std::string(action) + " " + word(disk) + words +
          (note ? std::string("  # ") + note : "") + "\n");
  }

  void write_status(gint64 ms, Storage storage) {
    const storage_info_t &info = *storage.info;
    const std::string disk = info.disk_id ? info.disk_id : "";
    if (disk.empty() || !recordable(disk)) {
      comment("left out: a status event of the disk '" + escaped(disk.c_str()) +
              "', whose id a scenario cannot hold");
      return;
    }
    auto known = known_.find(disk);
    if (info.removed) {
      if (known == known_.end()) {
        comment("left out: a status event reported " + disk + " removed, which was not there");
        return;
      }
      known_.erase(known);
      return step(ms, "remove", disk, {});
    }
    std::vector<Field> fields;
    if (known == known_.end()) {
      for (Field &field : fields_of(storage)) {
        if (!field.is_default) fields.push_back(std::move(field));
      }
      step(ms, "add", disk, std::move(fields));
      known_[disk] = std::move(storage);
      return;
    }
    const std::vector<Field> before = fields_of(known->second);
    std::vector<Field> now = fields_of(storage);
    for (size_t i = 0; i < now.size(); ++i) {
      if (now[i].value != before[i].value) fields.push_back(std::move(now[i]));
    }
    step(ms, "change", disk, std::move(fields));
    known->second = std::move(storage);
  }

  void write_removed_old(gint64 ms, const std::string &event_name, const char *disk_id) {
    const char *action = event_name == "DiskRemoveOldest" ? "remove-oldest" : "remove-old";
    std::string words;
    if (disk_id && recordable(disk_id)) {
      words = " DiskID=" + word(disk_id);
    } else if (disk_id) {
      comment(std::string("left out of the next step: DiskID='") + escaped(disk_id) +
              "', which a scenario cannot hold");
    }
    char time[24];
    std::snprintf(time, sizeof time, "%-6lld ", static_cast<long long>(ms));
    write(time + std::string(action) + words + "\n");
  }

  Session &session_;
  const gint64 start_us_;
  bool started_ = false;
  std::vector<Early> early_;
  std::map<std::string, Storage> known_;  // by disk id: each storage present, as last seen
};

namespace {

// The event bus's callback, on its dispatch thread. It reaches the
// recorder through the session, which outlives every callback: one that
// is running when the recording ends finds no recorder and returns.
void on_storage_event(taloq_event_t *event, gpointer data) {
  Session &session = *static_cast<Session *>(data);
  const char *name = event_get_value(event, "EventName");
  {
    std::lock_guard<std::mutex> lock(session.lines.mutex);
    if (!session.lines.done && session.recorder != nullptr && name != nullptr) {
      if (std::strcmp(name, "StorageStatus") == 0) {
        session.recorder->status(storage_of(event));
      } else if (std::strcmp(name, "DiskRemoveOld") == 0 ||
                 std::strcmp(name, "DiskRemoveOldest") == 0) {
        session.recorder->removed_old(name, event_get_value(event, "DiskID"));
      }
    }
  }
  event_free(event);  // the callback owns the event
}

void on_storages(gboolean success, storage_info_t **infos, gpointer data, GError *error) {
  Session &session = *static_cast<Session *>(data);
  if (!success) return finish(session, request_failed(session, error));
  size_t storages;
  {
    std::lock_guard<std::mutex> lock(session.lines.mutex);
    if (session.recorder == nullptr) return;
    session.recorder->start(infos);
    storages = session.recorder->storages();
  }
  print_error("watching every storage and the removed-old events, recording to " +
              session.output_name + " (" + std::to_string(storages) + " storage(s) at the start)");
}

// -o FILE: the recording goes there instead of stdout.
bool open_output(Session &session) {
  const char *path = session.options.output_file;
  if (path == nullptr) return true;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd == -1 || dup2(fd, STDOUT_FILENO) == -1) {
    print_error(std::string("cannot write to ") + path + ": " + g_strerror(errno));
    if (fd != -1) close(fd);
    return false;
  }
  close(fd);
  session.output_name = path;
  return true;
}

}  // namespace

// The event bus's handles, freed as it says.
struct ConsumerDeleter {
  void operator()(taloq_consumer_t *consumer) const noexcept { event_consumer_free(consumer); }
};
struct ExpressionDeleter {
  void operator()(taloq_expression_t *expression) const noexcept {
    subscribe_expression_free(expression);
  }
};

int command_record(Session &session) {
  start_watch_limits(session);
  if (!open_output(session)) return kExitRefused;
  Library library;
  if (!library.started()) return start_failed();
  Recorder recorder(session);
  {
    std::lock_guard<std::mutex> lock(session.lines.mutex);
    session.recorder = &recorder;
  }
  // Every event of the storage category, in the order the bus gives them.
  std::unique_ptr<taloq_consumer_t, ConsumerDeleter> consumer(
      event_consumer_new("storagectl record"));
  int status = kExitOk;
  if (!consumer) {
    print_error("cannot subscribe: the event bus gives no consumer");
    status = kExitRefused;
  } else {
    std::unique_ptr<taloq_expression_t, ExpressionDeleter> expression(
        subscribe_expression_new());
    if (!expression ||
        !subscribe_expression_add_key_value(expression.get(), "Category", "Storage") ||
        !event_consumer_subscribe(consumer.get(), expression.get(), on_storage_event, &session)) {
      print_error("cannot subscribe: the event bus refused the subscription");
      status = kExitRefused;
    }
  }
  // Subscribed first: a change while the answer is on its way is not lost.
  if (status == kExitOk && !storage_get_all_async(on_storages, &session)) {
    status = request_failed(session, nullptr);
  }
  if (status == kExitOk) {
    BrokerWatch broker;
    status = run_main_loop(session);
  }
  {
    std::lock_guard<std::mutex> lock(session.lines.mutex);
    session.lines.done = true;
    session.recorder = nullptr;
  }
  return status;
}

}  // namespace storagectl
