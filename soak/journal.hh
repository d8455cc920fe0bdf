// SPDX-License-Identifier: LGPL-2.1-or-later
// The soak's journal: a timestamped log (a file and a ring of recent lines),
// the counters of the summary, and the breaches of the invariants, each
// reported with the seed and an excerpt of the log.
#pragma once

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace soak {

// A process-wide order of moments: values taken by different threads
// compare as the moments they were taken at.
uint64_t next_seq();
// Seconds since the soak began.
double now_s();

class Journal {
 public:
  void open(const std::string &path, guint64 seed);
  void close();
  void log(const char *format, ...) G_GNUC_PRINTF(2, 3);
  // Adds to the counter `group`/`key` of the summary.
  void count(const std::string &group, const std::string &key, long n = 1);
  // One broken invariant: counted, logged, and the first few printed with
  // an excerpt of the log.
  void breach(const std::string &invariant, const char *format, ...) G_GNUC_PRINTF(3, 4);

  long breaches() const;
  std::map<std::string, std::map<std::string, long>> counters() const;
  std::map<std::string, long> breach_counts() const;
  std::string excerpt(size_t lines) const;
  guint64 seed() const { return seed_; }

 private:
  void append_locked(const std::string &line);

  mutable std::mutex mutex_;
  FILE *file_ = nullptr;
  std::deque<std::string> ring_;
  std::map<std::string, std::map<std::string, long>> counters_;
  std::map<std::string, long> breaches_;
  long printed_ = 0;
  guint64 seed_ = 0;
};

Journal &journal();

}  // namespace soak
