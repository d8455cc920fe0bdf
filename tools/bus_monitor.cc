// SPDX-License-Identifier: LGPL-2.1-or-later
#include "bus_monitor.hh"

namespace storagectl {

BusMonitor::~BusMonitor() {
  if (!connection_) return;
  // Once removed, the filter runs no more: the callback's owner may go.
  if (filter_) g_dbus_connection_remove_filter(connection_.get(), filter_);
  g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
}

// The reply to BecomeMonitor is ours; everything else is a copy of another
// peer's message, which GDBus must not answer or dispatch: a monitor may
// send nothing.
GDBusMessage *BusMonitor::filter(GDBusConnection *connection, GDBusMessage *message, gboolean incoming,
                                 gpointer data) {
  if (!incoming) return message;
  const GDBusMessageType type = g_dbus_message_get_message_type(message);
  if ((type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) &&
      g_strcmp0(g_dbus_message_get_destination(message), g_dbus_connection_get_unique_name(connection)) == 0)
    return message;
  // A filter may still run after its removal: the callback is the filter's
  // own, freed by GDBus when no run can reach it.
  const auto &on_message = *static_cast<OnMessage *>(data);
  // The bus's own signals to the monitor (NameLost of its names) are not copies.
  if (g_strcmp0(g_dbus_message_get_destination(message), g_dbus_connection_get_unique_name(connection)) != 0)
    on_message(message);
  g_object_unref(message);
  return nullptr;
}

bool BusMonitor::start(const std::vector<std::string> &rules, OnMessage on_message, GError **error) {
  glib::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error));
  if (!address) return false;
  connection_.reset(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error));
  if (!connection_) return false;
  filter_ = g_dbus_connection_add_filter(connection_.get(), &BusMonitor::filter, new OnMessage(std::move(on_message)),
                                         [](gpointer callback) { delete static_cast<OnMessage *>(callback); });
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
  for (const std::string &rule : rules) g_variant_builder_add(&builder, "s", rule.c_str());
  glib::GPtr<GVariant> reply(g_dbus_connection_call_sync(
      connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
      "BecomeMonitor", g_variant_new("(asu)", &builder, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      error));
  return reply != nullptr;
}

}  // namespace storagectl
