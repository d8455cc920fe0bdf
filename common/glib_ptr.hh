// SPDX-License-Identifier: LGPL-2.1-or-later
// RAII for GLib and GObject values: one owning pointer type per GLib type,
// with the matching free function as its deleter. Ownership is always
// explicit: `take(p)` adopts a reference the caller already owns,
// `ref(p)` takes a new one. Shared by the library, the stand-ins, the tools,
// the tests and the benchmarks, so it belongs to none of them.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <type_traits>

namespace glib {

template <typename T>
struct GLibDeleter;

// Whether T is a GObject type, so that ref() can refuse anything else.
template <typename T>
struct IsObject : std::false_type {};

#define GLIB_PTR_DEFINE_DELETER(Type, free_function)               \
  template <>                                                      \
  struct GLibDeleter<Type> {                                       \
    void operator()(Type *p) const noexcept { free_function(p); } \
  };

#define GLIB_PTR_DEFINE_OBJECT(Type)       \
  GLIB_PTR_DEFINE_DELETER(Type, g_object_unref) \
  template <>                              \
  struct IsObject<Type> : std::true_type {};

GLIB_PTR_DEFINE_DELETER(GError, g_error_free)
GLIB_PTR_DEFINE_DELETER(GVariant, g_variant_unref)
GLIB_PTR_DEFINE_DELETER(GVariantType, g_variant_type_free)
GLIB_PTR_DEFINE_DELETER(GHashTable, g_hash_table_unref)
GLIB_PTR_DEFINE_DELETER(GMainContext, g_main_context_unref)
GLIB_PTR_DEFINE_DELETER(GMainLoop, g_main_loop_unref)
GLIB_PTR_DEFINE_DELETER(GSource, g_source_unref)
GLIB_PTR_DEFINE_DELETER(GKeyFile, g_key_file_unref)
GLIB_PTR_DEFINE_DELETER(GDBusNodeInfo, g_dbus_node_info_unref)
GLIB_PTR_DEFINE_DELETER(GDateTime, g_date_time_unref)
GLIB_PTR_DEFINE_DELETER(GOptionContext, g_option_context_free)
GLIB_PTR_DEFINE_DELETER(char, g_free)
// A NULL-terminated array of strings; see StrvPtr.
GLIB_PTR_DEFINE_DELETER(char *, g_strfreev)
GLIB_PTR_DEFINE_OBJECT(GDBusConnection)
GLIB_PTR_DEFINE_OBJECT(GDBusProxy)
GLIB_PTR_DEFINE_OBJECT(GCancellable)
GLIB_PTR_DEFINE_OBJECT(GDBusMessage)
GLIB_PTR_DEFINE_OBJECT(GDBusMethodInvocation)
GLIB_PTR_DEFINE_OBJECT(GSubprocess)
GLIB_PTR_DEFINE_OBJECT(GSubprocessLauncher)
GLIB_PTR_DEFINE_OBJECT(GDataInputStream)
GLIB_PTR_DEFINE_OBJECT(GIOStream)

#undef GLIB_PTR_DEFINE_OBJECT
#undef GLIB_PTR_DEFINE_DELETER

template <typename T>
using GPtr = std::unique_ptr<T, GLibDeleter<T>>;

using GCharPtr = GPtr<char>;
// A strv (gchar **, as g_key_file_get_keys returns), freed with g_strfreev.
using StrvPtr = GPtr<char *>;

// Adopts a reference (or an allocation) that the caller owns.
template <typename T>
GPtr<T> take(T *p) noexcept {
  return GPtr<T>(p);
}

// Takes a new reference on a GObject.
template <typename T>
GPtr<T> ref(T *p) noexcept {
  static_assert(IsObject<T>::value, "ref() takes GObjects only; use take() or ref_sink()");
  return GPtr<T>(p ? static_cast<T *>(g_object_ref(p)) : nullptr);
}

// Takes a new reference on a GVariant, sinking a floating one.
inline GPtr<GVariant> ref_sink(GVariant *v) noexcept {
  return GPtr<GVariant>(v ? g_variant_ref_sink(v) : nullptr);
}

// An owning GError slot, for the calls that report through a GError **:
// pass it where the call wants that (it converts), then test and read it.
// It frees the error when it goes, so no path can leak it.
//
//   glib::Error error;
//   if (!g_key_file_load_from_file(file, path, G_KEY_FILE_NONE, error))
//     g_printerr("%s\n", error->message);
class Error {
 public:
  Error() noexcept = default;
  Error(const Error &) = delete;
  Error &operator=(const Error &) = delete;
  ~Error() { g_clear_error(&error_); }

  // The slot to fill; GLib expects it empty.
  operator GError **() noexcept { return &error_; }

  // Whether an error is held. The non-const one is needed too: without it,
  // `if (error)` would pick the conversion above, which is never NULL.
  explicit operator bool() const noexcept { return error_ != nullptr; }
  explicit operator bool() noexcept { return error_ != nullptr; }
  GError *get() const noexcept { return error_; }
  GError *operator->() const noexcept { return error_; }

  // Hands the error over to the caller, leaving the slot empty.
  GError *release() noexcept {
    GError *error = error_;
    error_ = nullptr;
    return error;
  }
  // Moves the error into a caller's GError ** (which may be NULL).
  void propagate(GError **destination) noexcept { g_propagate_error(destination, release()); }
  void reset() noexcept { g_clear_error(&error_); }

 private:
  GError *error_ = nullptr;
};

}  // namespace glib
