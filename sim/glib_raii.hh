// Owning handles for the GLib objects the simulator keeps.
#pragma once

#include <gio/gio.h>

#include <memory>

namespace sim {

// Lets std::unique_ptr release GLib resources through deleters that each call the matching unref
// or free function. A handle takes over the reference it is given and adds none, so a borrowed
// pointer needs a reference of its own first. unique_ptr skips the deleter for null.
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GVariantUnref {
  void operator()(GVariant *p) const { g_variant_unref(p); }
};
struct GErrorFree {
  void operator()(GError *p) const { g_error_free(p); }
};
struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
// Frees the strings as well as the array that holds them.
struct GStrvFree {
  void operator()(gchar **p) const { g_strfreev(p); }
};
struct GKeyFileFree {
  void operator()(GKeyFile *p) const { g_key_file_free(p); }
};
struct GDBusNodeInfoUnref {
  void operator()(GDBusNodeInfo *p) const { g_dbus_node_info_unref(p); }
};

template <typename T> using ObjectPtr = std::unique_ptr<T, GObjectUnref>;
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using CharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using StrvPtr = std::unique_ptr<gchar *, GStrvFree>;
using KeyFilePtr = std::unique_ptr<GKeyFile, GKeyFileFree>;
using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, GDBusNodeInfoUnref>;

}  // namespace sim
