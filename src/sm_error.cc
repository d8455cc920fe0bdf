// SPDX-License-Identifier: LGPL-2.1-or-later
#include "sm_error.hh"

#include <syslog.h>

#include <cstdarg>

#include "lib_storage_manager.h"

namespace sm {

GQuark library_error_quark() noexcept {
  return STORAGE_LIBRARY_ERROR;
}

void set_library_error(const char *module, GError **error, const char *format, ...) noexcept {
  // With nowhere to put an error, nothing is formatted or logged: a NULL `error` silences the
  // warning below too.
  if (error == nullptr) return;
  va_list args;
  va_start(args, format);
  // Made before `*error` is looked at, because the warning needs its text as well; it then either
  // passes to the caller or is freed at the end.
  GError *made = g_error_new_valist(library_error_quark(), 0, format, args);
  va_end(args);
  if (*error == nullptr) {
    *error = made;
    return;
  }
  if (module != nullptr) {
    syslog(LOG_WARNING, "%s : An error was set over an earlier one, which is kept; dropped: %s",
           module, made->message);
  }
  g_error_free(made);
}

bool check_string_argument(const char *module, const char *method, const char *argument_name,
                           const char *text, GError **error) noexcept {
  if (text == nullptr) {
    set_library_error(module, error, "%s: argument '%s' is NULL", method, argument_name);
    return false;
  }
  // Length -1 checks up to the terminating NUL, so `text` must have one; an empty string passes.
  if (!g_utf8_validate(text, -1, nullptr)) {
    set_library_error(module, error, "%s: argument '%s' is not valid UTF-8", method, argument_name);
    return false;
  }
  return true;
}

gsize argument_bytes(std::initializer_list<const char *> strings) noexcept {
  gsize bytes = 0;
  for (const char *text : strings) bytes += std::strlen(text);
  return bytes;
}

bool check_argument_size(const char *module, const char *method,
                         std::initializer_list<const char *> strings, GError **error) noexcept {
  const gsize bytes = argument_bytes(strings);
  if (bytes <= kMaxArgumentBytes) return true;
  set_library_error(module, error,
                    "%s: the arguments take %" G_GSIZE_FORMAT " bytes, more than the %" G_GSIZE_FORMAT
                    " a request may carry on the bus",
                    method, bytes, kMaxArgumentBytes);
  return false;
}

}  // namespace sm
