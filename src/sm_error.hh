// SPDX-License-Identifier: LGPL-2.1-or-later
// The one way the library makes errors of its own: the domain
// STORAGE_LIBRARY_ERROR of the public header, code 0.
#pragma once

#include <glib.h>

#include <cstring>
#include <initializer_list>
#include <type_traits>

namespace sm {

GQuark library_error_quark() noexcept;

// Sets `error` (which may be NULL) to a library error with a printf-style
// message. As GLib does, an error that is already set is kept: the new one
// is dropped with a warning under the prefix of `module`, the module that
// sets the error, or silently for a module that logs nothing (NULL).
void set_library_error(const char *module, GError **error, const char *format, ...) noexcept
    G_GNUC_PRINTF(3, 4);

// TRUE if `text` may be sent as a D-Bus string. Otherwise sets a library
// error naming the method and the argument.
bool check_string_argument(const char *module, const char *method, const char *argument_name,
                           const char *text, GError **error) noexcept;

// The most bytes that the string arguments of one request may take
// together: dbus-daemon carries messages of at most 32 MiB and drops the
// connection of a client that sends a larger one; 64 KiB are left for the
// message's header and the strings' framing. The public header states it.
inline constexpr gsize kMaxArgumentBytes = 32 * 1024 * 1024 - 64 * 1024;

// The bytes that `strings` (valid, non-NULL) take together.
gsize argument_bytes(std::initializer_list<const char *> strings) noexcept;

// TRUE if `strings` (valid, non-NULL) fit in one request. Otherwise sets
// a library error naming the method, their size and the bound.
bool check_argument_size(const char *module, const char *method,
                         std::initializer_list<const char *> strings, GError **error) noexcept;

// The value a caller passed for an enumeration argument, read as the bits
// of the argument rather than loaded as the enumeration: a caller in C may
// pass any value (-1, G_MAXUINT), which the enumeration's own type cannot
// hold without undefined behaviour.
template <typename Enum>
guint enum_bits(const Enum &argument) noexcept {
  static_assert(std::is_enum<Enum>::value && sizeof(Enum) == sizeof(guint),
                "an enumeration passed as an int");
  guint bits;
  std::memcpy(&bits, &argument, sizeof bits);
  return bits;
}

}  // namespace sm
