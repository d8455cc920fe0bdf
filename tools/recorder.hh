// SPDX-License-Identifier: LGPL-2.1-or-later
// What storagectl record writes: the steps of a scenario (storage-scenario(5))
// from what the storage service did, in the order it did it. Its callers
// hold session.lines.mutex for every call.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session.hh"

namespace storagectl {

// An event's keys, each value as text; `number` for an integer.
struct Value {
  std::string text;
  bool number = false;
};
using Keys = std::map<std::string, Value>;

// The keys of an a{sv} event whose values are strings or integers (others
// are left out, named in the text "(type T)").
Keys keys_of(GVariant *event);

// A storage as the recording knows it: its record and the share it is bound
// to ("" for none, and for the storages at the start, whose records do not
// say).
struct Storage {
  InfoPtr info;
  std::string share;
};

class Recorder {
 public:
  explicit Recorder(Session &session) : session_(session), start_us_(g_get_monotonic_time()) {}

  // Milliseconds since the recording began.
  gint64 now_ms() const { return (g_get_monotonic_time() - start_us_) / 1000; }

  // The answer of get-all: the storages at the start, then what came before it.
  void start(storage_info_t *const *infos);
  void status(gint64 ms, const Keys &event);
  void removed_old(gint64 ms, const std::string &event_name, const Keys &event);

  // The calls of the service and how they went, as the bus saw them.
  // `present`: the service's name had an owner, so the call reached it.
  void call(gint64 ms, const std::string &caller, guint32 serial, const std::string &method, GVariant *params,
            bool answer_expected);
  // A reply (error_name null) or an error; from_bus when the bus itself answered.
  void reply(gint64 ms, const std::string &caller, guint32 reply_serial, bool from_bus, const char *error_name,
             const std::string &message);
  // The service's name lost (owner "") or taken.
  void owner_changed(gint64 ms, bool had_owner, bool has_owner);

  // Writes what is still open: calls never answered, a service not back.
  void finish();

  size_t storages() const { return known_.size(); }

 private:
  // A run of output; one that waits for a call's outcome is not ready, and
  // holds back everything after it.
  struct Block {
    bool ready = true;
    std::string text;
  };
  using BlockRef = std::list<Block>::iterator;
  struct Call {
    std::string method;
    guint nth;  // of its method, since the recording began
    gint64 ms;
    BlockRef block;
    bool step_since = false;  // a step was recorded while it waited
  };
  struct LastCall {
    std::string method;
    guint nth;
    gint64 ms;
  };

  void defer(std::function<void()> item);
  void write_header();
  void write(const std::string &text);
  void comment(const std::string &text);
  BlockRef reserve();
  void fill(BlockRef block, const std::string &text);
  void flush_ready();
  std::string time_word(gint64 ms);
  // A step that happened at `ms`, after a wait-for of the last call before
  // it, if calls came since the previous step.
  std::string step_line(gint64 ms, const std::string &action, const std::string &note = "");
  void step_recorded();
  void step(gint64 ms, const char *action, const std::string &disk, const std::vector<std::pair<std::string, std::string>> &fields,
            const char *note = nullptr);
  void write_status(gint64 ms, Storage storage);
  void resolve(Call &call, gint64 ms, bool held, bool let_go, const char *error_name, const std::string &message);
  void all_held(gint64 ms);

  Session &session_;
  const gint64 start_us_;
  bool started_ = false;
  std::vector<std::function<void()>> early_;
  std::map<std::string, Storage> known_;  // by disk id: each storage present, as last seen
  std::list<Block> blocks_;               // what waits to be written, in order

  // The calls.
  bool relative_ = false;           // times count from the previous step (after the first call)
  gint64 previous_ms_ = 0;          // the previous step's time
  std::optional<LastCall> last_call_;  // the last call since the previous step
  std::map<std::string, guint> counts_;  // calls of each method that reached the service
  std::map<std::pair<std::string, guint32>, Call> calls_;  // waiting for their outcome, by caller and serial
  bool present_ = true;             // the service's name has an owner
  struct Away {
    BlockRef block;      // the restart step's place
    gint64 ms;           // when the name went
    std::string prefix;  // the step's wait and time
  };
  std::optional<Away> away_;
};

// The status event's storage, read as the library reads it.
Storage storage_of(const Keys &event);

}  // namespace storagectl
