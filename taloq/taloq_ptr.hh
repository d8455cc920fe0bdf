// Tiny RAII for the GLib objects taloq uses (kept apart from the product's
// own helpers so the stand-in builds on its own).
#pragma once

#include <gio/gio.h>

#include <memory>

namespace taloq {

struct GObjectUnref {
  void operator()(gpointer p) const noexcept { g_object_unref(p); }
};
struct GVariantUnref {
  void operator()(GVariant *p) const noexcept { g_variant_unref(p); }
};
struct GErrorFree {
  void operator()(GError *p) const noexcept { g_error_free(p); }
};
struct GFree {
  void operator()(gpointer p) const noexcept { g_free(p); }
};
struct GMainContextUnref {
  void operator()(GMainContext *p) const noexcept { g_main_context_unref(p); }
};
struct GMainLoopUnref {
  void operator()(GMainLoop *p) const noexcept { g_main_loop_unref(p); }
};
struct GDBusNodeInfoUnref {
  void operator()(GDBusNodeInfo *p) const noexcept { g_dbus_node_info_unref(p); }
};

using ConnectionPtr = std::unique_ptr<GDBusConnection, GObjectUnref>;
using MessagePtr = std::unique_ptr<GDBusMessage, GObjectUnref>;
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using CharPtr = std::unique_ptr<gchar, GFree>;
using ContextPtr = std::unique_ptr<GMainContext, GMainContextUnref>;
using LoopPtr = std::unique_ptr<GMainLoop, GMainLoopUnref>;
using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, GDBusNodeInfoUnref>;

// A private connection to the system bus (never the process-wide singleton,
// whose life belongs to whoever else uses it).
inline ConnectionPtr connect_system_bus(GError **error) {
  CharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error));
  if (!address) return nullptr;
  return ConnectionPtr(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error));
}

}  // namespace taloq
