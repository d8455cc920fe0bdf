// SPDX-License-Identifier: LGPL-2.1-or-later
// Captures what the code under test sends to syslog. The test executable
// defines syslog, vsyslog, __syslog_chk and __vsyslog_chk itself (it must be
// linked with ENABLE_EXPORTS so that shared libraries bind to them); they
// record each message and never reach the real logger. Each line wakes the
// default main context, so that test::wait_until(..., g_main_context_default())
// on a syslog condition sees a line logged in any thread at once.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace test {

struct LogLine {
  int priority;  // LOG_ERR, LOG_WARNING, ... (facility bits removed)
  std::string message;
};

std::vector<LogLine> syslog_lines();
void syslog_clear();
size_t syslog_count(int priority, const std::string &exact_message);
// Waits (on a condition variable, with a deadline) until such a line exists.
bool syslog_wait_for(int priority, const std::string &exact_message, int timeout_ms = 5000);

}  // namespace test
