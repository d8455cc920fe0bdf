// The one way the library makes errors of its own: the domain
// STORAGE_LIBRARY_ERROR of the public header, code 0.
#pragma once

#include <glib.h>

namespace sm {

GQuark library_error_quark() noexcept;

// Sets `error` (which may be NULL) to a library error with a printf-style
// message.
void set_library_error(GError **error, const char *format, ...) noexcept G_GNUC_PRINTF(2, 3);

// TRUE if `text` may be sent as a D-Bus string. Otherwise sets a library
// error naming the method and the argument.
bool check_string_argument(const char *method, const char *argument_name, const char *text,
                           GError **error) noexcept;

}  // namespace sm
