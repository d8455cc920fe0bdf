// SPDX-License-Identifier: LGPL-2.1-or-later
// For the benchmarks that inject status events into the library's consumer
// as if taloqd had sent them: the consumer takes events only from taloqd.
#pragma once

#include <gio/gio.h>

#include <string>

#include "glib_ptr.hh"

namespace bench {

// The unique name of taloqd on the system bus, or "" when it has none.
inline std::string broker_owner() {
  glib::GPtr<GDBusConnection> bus = glib::take(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  if (!bus) return "";
  glib::GPtr<GVariant> reply = glib::take(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new("(s)", "com.vemo.Taloq"), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  if (!reply) return "";
  const gchar *owner = nullptr;
  g_variant_get(reply.get(), "(&s)", &owner);
  return owner;
}

}  // namespace bench
