// SPDX-License-Identifier: LGPL-2.1-or-later
// <syslog.h> is deliberately not included: under _FORTIFY_SOURCE it defines
// syslog() inline, which would clash with the definitions here.
#include "syslog_capture.hh"

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace test {
namespace {

// The four C entry points at the end replace glibc's syslog functions and funnel into record(),
// which formats the message and appends it to one process-wide list. The test-side functions read,
// clear or search that list. Both sides take the same mutex, so code under test may log from other
// threads while a test waits.
constexpr int kPriorityMask = 0x07;  // LOG_PRIMASK

struct Capture {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<LogLine> lines;
};

// Never destroyed: libraries may log from their destructors at exit.
Capture &capture() {
  static Capture *c = new Capture;
  return *c;
}

// The caller holds c.mutex; locking here would deadlock, as std::mutex is not recursive.
size_t count_locked(const Capture &c, int priority, const std::string &message) {
  size_t n = 0;
  for (const LogLine &line : c.lines)
    if (line.priority == priority && line.message == message) ++n;
  return n;
}

void record(int priority, const char *format, va_list args) {
  std::string message;
  if (format) {
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length > 0) {
      message.resize(static_cast<size_t>(length) + 1);
      std::vsnprintf(&message[0], message.size(), format, args);
      message.resize(static_cast<size_t>(length));
    }
  }
  Capture &c = capture();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.lines.push_back({priority & kPriorityMask, std::move(message)});
  }
  c.changed.notify_all();
  // A line logged in another thread (GIO's worker completes calls there)
  // announces itself to a test_env wait_until on the default context too.
  g_main_context_wakeup(g_main_context_default());
}

}  // namespace

std::vector<LogLine> syslog_lines() {
  Capture &c = capture();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.lines;
}

void syslog_clear() {
  Capture &c = capture();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.lines.clear();
}

size_t syslog_count(int priority, const std::string &exact_message) {
  Capture &c = capture();
  std::lock_guard<std::mutex> lock(c.mutex);
  return count_locked(c, priority, exact_message);
}

bool syslog_wait_for(int priority, const std::string &exact_message, int timeout_ms) {
  Capture &c = capture();
  std::unique_lock<std::mutex> lock(c.mutex);
  // The predicate is tested before sleeping, so a line logged earlier and not cleared satisfies
  // the wait at once.
  return c.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [&] { return count_locked(c, priority, exact_message) > 0; });
}

}  // namespace test

// Same signatures as glibc's.
extern "C" {

__attribute__((format(printf, 2, 0))) void vsyslog(int priority, const char *format, va_list args) {
  test::record(priority, format, args);
}

__attribute__((format(printf, 2, 3))) void syslog(int priority, const char *format, ...) {
  va_list args;
  va_start(args, format);
  test::record(priority, format, args);
  va_end(args);
}

// Fortified callers arrive here; the flag is dropped, so they record the same line as plain ones.
__attribute__((format(printf, 3, 0))) void __vsyslog_chk(int priority, int /*flag*/, const char *format,
                                                         va_list args) {
  test::record(priority, format, args);
}

__attribute__((format(printf, 3, 4))) void __syslog_chk(int priority, int /*flag*/, const char *format, ...) {
  va_list args;
  va_start(args, format);
  test::record(priority, format, args);
  va_end(args);
}

}  // extern "C"
