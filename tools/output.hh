// SPDX-License-Identifier: LGPL-2.1-or-later
// storagectl's output: records as text for people or as JSON for programs,
// written to stdout with every write error kept for the exit status.
#pragma once

#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "lib_storage_manager.h"

namespace storagectl {

// The kinds of status change, indexed by storage_event_id_t.
constexpr int kKindCount = 9;
extern const char *const kKindNames[kKindCount];

// TRUE when every field of the two records is the same.
bool same_record(const storage_info_t *a, const storage_info_t *b);

// One line of a status watch.
struct StatusLine {
  GDateTime *time;                // when the library called
  std::vector<const char *> kinds;  // what fired, as named in the line
  const storage_info_t *info;     // the record
  const storage_info_t *before;   // the last record printed for its disk, or null
  bool first_seen;                // the library saw no record of the disk before
};

class Output {
 public:
  virtual ~Output() = default;
  virtual void storages(storage_info_t *const *list, bool legend) = 0;
  virtual void storage(const storage_info_t *info) = 0;
  virtual void set_up(const char *disk_id, const char *result) = 0;
  virtual void released(const char *disk_id) = 0;
  virtual void reported(const char *disk_id) = 0;
  virtual void status(const StatusLine &line) = 0;
  virtual void removed_old(GDateTime *time, const char *event_name, const char *disk_id) = 0;

  // Writes `text` to stdout, unless a write has failed before.
  void write(const std::string &text);
  // Writes what is buffered. FALSE once any write has failed; the first
  // failure's errno is in write_error().
  bool flush();
  int write_error() const { return write_error_; }

 private:
  int write_error_ = 0;
};

std::unique_ptr<Output> make_output(bool json);

// `text` as a terminal shows it safely: control characters, backslashes and
// bytes that are not UTF-8 become C-style escapes.
std::string escaped(const char *text);

// TRUE when `text` is UTF-8 with nothing that escaped() would escape but
// the backslash: it shows as it is.
bool shows_as_is(const char *text);

// Writes "storagectl: MESSAGE" to stderr, escaped as text output is: a
// message may quote what a service or a command line said.
void print_error(const std::string &message);

// Columns that `text` takes on a terminal.
size_t display_width(const std::string &text);

}  // namespace storagectl
