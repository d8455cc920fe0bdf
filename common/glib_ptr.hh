// SPDX-License-Identifier: LGPL-2.1-or-later
// RAII for GLib and GObject values: one owning pointer type per GLib type,
// with the matching free function as its deleter. Ownership is always
// explicit: `take(p)` adopts a reference the caller already owns,
// `ref(p)` takes a new one. Shared by the library, the stand-ins, the tools,
// the tests and the benchmarks, so it belongs to none of them.
#pragma once

#include <gio/gio.h>

#include <memory>

namespace glib {

template <typename T>
struct GLibDeleter;

#define SM_DEFINE_DELETER(Type, free_function)                     \
  template <>                                                      \
  struct GLibDeleter<Type> {                                       \
    void operator()(Type *p) const noexcept { free_function(p); } \
  };

SM_DEFINE_DELETER(GError, g_error_free)
SM_DEFINE_DELETER(GVariant, g_variant_unref)
SM_DEFINE_DELETER(GVariantType, g_variant_type_free)
SM_DEFINE_DELETER(GHashTable, g_hash_table_unref)
SM_DEFINE_DELETER(GMainContext, g_main_context_unref)
SM_DEFINE_DELETER(GMainLoop, g_main_loop_unref)
SM_DEFINE_DELETER(GSource, g_source_unref)
SM_DEFINE_DELETER(GKeyFile, g_key_file_unref)
SM_DEFINE_DELETER(GDBusNodeInfo, g_dbus_node_info_unref)
SM_DEFINE_DELETER(char, g_free)
SM_DEFINE_DELETER(GDBusConnection, g_object_unref)
SM_DEFINE_DELETER(GDBusProxy, g_object_unref)
SM_DEFINE_DELETER(GCancellable, g_object_unref)
SM_DEFINE_DELETER(GDBusMessage, g_object_unref)
SM_DEFINE_DELETER(GDBusMethodInvocation, g_object_unref)
SM_DEFINE_DELETER(GOptionContext, g_option_context_free)
SM_DEFINE_DELETER(char *, g_strfreev)

#undef SM_DEFINE_DELETER

template <typename T>
using GPtr = std::unique_ptr<T, GLibDeleter<T>>;

using GCharPtr = GPtr<char>;

// Adopts a reference (or an allocation) that the caller owns.
template <typename T>
GPtr<T> take(T *p) noexcept {
  return GPtr<T>(p);
}

// Takes a new reference on a GObject.
template <typename T>
GPtr<T> ref(T *p) noexcept {
  return GPtr<T>(p ? static_cast<T *>(g_object_ref(p)) : nullptr);
}

// Takes a new reference on a GVariant, sinking a floating one.
inline GPtr<GVariant> ref_sink(GVariant *v) noexcept {
  return GPtr<GVariant>(v ? g_variant_ref_sink(v) : nullptr);
}

}  // namespace glib
