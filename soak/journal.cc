// SPDX-License-Identifier: LGPL-2.1-or-later
#include "journal.hh"

#include <cstdarg>
#include <cstdio>

namespace soak {

namespace {

// Formats log lines, keeps the newest in a ring beside the file, and gathers counters and breaches
// for later queries. Text is formatted before the mutex is taken, and append_locked() then feeds
// both file and ring under it. The queries return copies, so callers can walk them without holding
// the lock.
constexpr size_t kRingLines = 400;
constexpr long kPrintedBreaches = 8;

// Starts at 1, which leaves 0 free to mean that no moment was recorded.
std::atomic<uint64_t> seq_counter{1};
const gint64 start_us = g_get_monotonic_time();

std::string vformat(const char *format, va_list args) {
  gchar *text = g_strdup_vprintf(format, args);
  std::string result(text);
  g_free(text);
  return result;
}

}  // namespace

uint64_t next_seq() { return seq_counter.fetch_add(1, std::memory_order_seq_cst); }

// The monotonic clock keeps intervals right when the wall clock is set; 2,500,000 µs after the
// start gives 2.5.
double now_s() { return static_cast<double>(g_get_monotonic_time() - start_us) / 1e6; }

Journal &journal() {
  static Journal instance;
  return instance;
}

void Journal::open(const std::string &path, guint64 seed) {
  std::lock_guard<std::mutex> lock(mutex_);
  seed_ = seed;
  file_ = std::fopen(path.c_str(), "w");
  // Line by line: a process that dies leaves its journal up to its end.
  if (file_) std::setvbuf(file_, nullptr, _IOLBF, 0);
}

void Journal::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

// The caller must hold mutex_; it is not recursive, so taking it again here would deadlock.
void Journal::append_locked(const std::string &line) {
  if (file_) {
    std::fputs(line.c_str(), file_);
    std::fputc('\n', file_);
  }
  ring_.push_back(line);
  if (ring_.size() > kRingLines) ring_.pop_front();
}

void Journal::log(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  gchar *line = g_strdup_printf("%9.3f %s", now_s(), text.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  append_locked(line);
  g_free(line);
}

void Journal::count(const std::string &group, const std::string &key, long n) {
  std::lock_guard<std::mutex> lock(mutex_);
  counters_[group][key] += n;
}

void Journal::breach(const std::string &invariant, const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  gchar *line = g_strdup_printf("%9.3f BREACH [%s] %s", now_s(), invariant.c_str(), text.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  append_locked(line);
  // Flushed at once, so that the breach is in the file even if the process dies soon after.
  if (file_) std::fflush(file_);
  breaches_[invariant]++;
  // The limit is shared by all invariants; later breaches are still counted and logged.
  if (printed_++ < kPrintedBreaches) {
    std::fprintf(stderr, "soak: BREACH of '%s' (seed %" G_GUINT64_FORMAT "): %s\n", invariant.c_str(), seed_,
                 text.c_str());
    std::fprintf(stderr, "soak: the log before it:\n");
    // With 400 lines in the ring the excerpt starts at index 370, and its last line is the breach
    // just appended.
    size_t first = ring_.size() > 30 ? ring_.size() - 30 : 0;
    for (size_t i = first; i < ring_.size(); ++i) std::fprintf(stderr, "  | %s\n", ring_[i].c_str());
  }
  g_free(line);
}

long Journal::breaches() const {
  std::lock_guard<std::mutex> lock(mutex_);
  long total = 0;
  for (const auto &entry : breaches_) total += entry.second;
  return total;
}

std::map<std::string, std::map<std::string, long>> Journal::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

std::map<std::string, long> Journal::breach_counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return breaches_;
}

std::string Journal::excerpt(size_t lines) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string result;
  size_t first = ring_.size() > lines ? ring_.size() - lines : 0;
  for (size_t i = first; i < ring_.size(); ++i) result += "  | " + ring_[i] + "\n";
  return result;
}

}  // namespace soak
