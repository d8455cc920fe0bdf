// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sim_log.hh"

#include "glib_ptr.hh"

#include <glib.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace sim {

namespace {

const char *level_word(GLogLevelFlags level) {
  if (level & G_LOG_LEVEL_ERROR) return "error";
  if (level & G_LOG_LEVEL_CRITICAL) return "critical";
  if (level & G_LOG_LEVEL_WARNING) return "warning";
  if (level & G_LOG_LEVEL_MESSAGE) return "message";
  if (level & G_LOG_LEVEL_INFO) return "info";
  return "debug";
}

const char *field_text(const GLogField *fields, gsize n, const char *key) {
  for (gsize i = 0; i < n; ++i)
    if (std::strcmp(fields[i].key, key) == 0 && fields[i].length < 0) return static_cast<const char *>(fields[i].value);
  return nullptr;
}

// A message as one line: what callers put in it (disk ids, error texts)
// cannot start a line of its own or move the terminal's cursor.
std::string one_line(const char *message) {
  std::string line;
  for (const char *p = message; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != 0x7f) {
      line += *p;
      continue;
    }
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
    line += escaped;
  }
  return line;
}

GLogWriterOutput write_line(GLogLevelFlags level, const GLogField *fields, gsize n, gpointer) {
  const char *domain = field_text(fields, n, "GLIB_DOMAIN");
  if (!domain || std::strcmp(domain, G_LOG_DOMAIN) != 0 || (level & G_LOG_LEVEL_DEBUG))
    return g_log_writer_default(level, fields, n, nullptr);
  const char *message = field_text(fields, n, "MESSAGE");
  glib::GPtr<GDateTime> now(g_date_time_new_now_local());
  glib::GCharPtr clock(g_date_time_format(now.get(), "%H:%M:%S"));
  // One write per line, so lines of two threads never interleave.
  glib::GCharPtr line(g_strdup_printf("storage-sim: %s.%03d %s: %s\n", clock.get(),
                                      g_date_time_get_microsecond(now.get()) / 1000, level_word(level),
                                      one_line(message ? message : "").c_str()));
  std::fputs(line.get(), stderr);
  std::fflush(stderr);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install_log_writer() { g_log_set_writer_func(write_line, nullptr, nullptr); }

}  // namespace sim
