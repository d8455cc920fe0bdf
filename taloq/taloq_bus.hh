// SPDX-License-Identifier: LGPL-2.1-or-later
// The system bus connection taloq's client and broker use.
#pragma once

#include <gio/gio.h>

#include "glib_ptr.hh"

namespace taloq {

// A private connection to the system bus (never the process-wide singleton,
// whose life belongs to whoever else uses it).
inline glib::GPtr<GDBusConnection> connect_system_bus(GError **error) {
  glib::GCharPtr address = glib::take(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error));
  if (!address) return nullptr;
  return glib::take(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error));
}

}  // namespace taloq
