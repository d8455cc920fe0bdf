// SPDX-License-Identifier: LGPL-2.1-or-later
// taloqd: the event broker. Owns "com.vemo.Taloq" on the system bus, takes
// events through Publish(a{sv}), checks them and broadcasts each as the
// signal Event(a{sv}). A refused event gets the D-Bus error
// com.vemo.Taloq.Error.InvalidEvent and the broker carries on.
//
// Exit status: 0 after SIGTERM or SIGINT, 1 when the bus can't be reached,
// the name is taken or lost, or the bus goes away.
#include <glib-unix.h>
#include <gio/gio.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "glib_ptr.hh"
#include "taloq.h"
#include "taloq_bus.hh"
#include "taloq_core.hh"

namespace {

const char kIntrospection[] =
    "<node>"
    "  <interface name='com.vemo.Taloq'>"
    "    <method name='Publish'>"
    "      <arg type='a{sv}' name='event' direction='in'/>"
    "    </method>"
    "    <signal name='Event'>"
    "      <arg type='a{sv}' name='event'/>"
    "    </signal>"
    "  </interface>"
    "</node>";

struct Broker {
  GMainLoop *loop = nullptr;
  int status = 0;
};

void fail(Broker *broker, const char *message) {
  std::fprintf(stderr, "taloqd: %s\n", message);
  broker->status = 1;
  g_main_loop_quit(broker->loop);
}

void on_method_call(GDBusConnection *connection, const gchar *, const gchar *, const gchar *,
                    const gchar *method, GVariant *parameters, GDBusMethodInvocation *invocation,
                    gpointer) {
  if (std::strcmp(method, "Publish") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "No such method");
    return;
  }
  glib::GPtr<GVariant> event = glib::take(g_variant_get_child_value(parameters, 0));
  const std::string problem = taloq::check_event(event.get());
  if (!problem.empty()) {
    g_dbus_method_invocation_return_dbus_error(invocation, TALOQ_DBUS_ERROR_INVALID_EVENT,
                                               problem.c_str());
    return;
  }
  // The signal is queued before the reply, so once Publish has returned the
  // bus already holds the event.
  glib::Error error;
  GVariant *child = event.get();
  if (!g_dbus_connection_emit_signal(connection, nullptr, TALOQ_OBJECT_PATH, TALOQ_INTERFACE,
                                     "Event", g_variant_new_tuple(&child, 1), error)) {
    g_dbus_method_invocation_return_gerror(invocation, error.get());
    return;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// GDBus itself would answer a Publish of the wrong shape with a generic
// InvalidArgs; publishers are promised InvalidEvent for every refused
// event, so such calls are answered here before GDBus sees them. Runs in
// GDBus's worker thread.
GDBusMessage *filter_wrong_shape(GDBusConnection *connection, GDBusMessage *message,
                                 gboolean incoming, gpointer) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_path(message), TALOQ_OBJECT_PATH) != 0 ||
      g_strcmp0(g_dbus_message_get_interface(message), TALOQ_INTERFACE) != 0 ||
      g_strcmp0(g_dbus_message_get_member(message), "Publish") != 0) {
    return message;
  }
  const gchar *signature = g_dbus_message_get_signature(message);
  if (g_strcmp0(signature, "a{sv}") == 0) return message;
  glib::GPtr<GDBusMessage> owned = glib::take(message);
  glib::GPtr<GDBusMessage> reply = glib::take(g_dbus_message_new_method_error(
      message, TALOQ_DBUS_ERROR_INVALID_EVENT,
      "Publish takes one dictionary a{sv}, not (%s)", signature != nullptr ? signature : ""));
  g_dbus_connection_send_message(connection, reply.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                 nullptr);
  return nullptr;
}

void on_name_lost(GDBusConnection *, const gchar *, gpointer data) {
  fail(static_cast<Broker *>(data), "the name " TALOQ_BUS_NAME " is not (or no longer) ours");
}

void on_closed(GDBusConnection *, gboolean, GError *, gpointer data) {
  fail(static_cast<Broker *>(data), "the bus connection closed");
}

gboolean on_quit_signal(gpointer data) {
  g_main_loop_quit(static_cast<Broker *>(data)->loop);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  glib::GPtr<GMainLoop> loop = glib::take(g_main_loop_new(nullptr, FALSE));
  Broker broker;
  broker.loop = loop.get();

  glib::Error error;
  glib::GPtr<GDBusConnection> connection = taloq::connect_system_bus(error);
  if (!connection) {
    std::fprintf(stderr, "taloqd: can't reach the system bus: %s\n", error->message);
    return 1;
  }
  g_signal_connect(connection.get(), "closed", G_CALLBACK(on_closed), &broker);
  const guint filter_id =
      g_dbus_connection_add_filter(connection.get(), filter_wrong_shape, nullptr, nullptr);

  glib::GPtr<GDBusNodeInfo> node = glib::take(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
  static const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {nullptr}};
  const guint object_id = g_dbus_connection_register_object(
      connection.get(), TALOQ_OBJECT_PATH, node->interfaces[0], &vtable, nullptr, nullptr, error);
  if (object_id == 0) {
    std::fprintf(stderr, "taloqd: can't export %s: %s\n", TALOQ_OBJECT_PATH, error->message);
    return 1;
  }
  // The object is in place before the name is requested, so a publisher
  // that sees the name owned can publish at once.
  const guint own_id = g_bus_own_name_on_connection(
      connection.get(), TALOQ_BUS_NAME, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr, on_name_lost,
      &broker, nullptr);

  g_unix_signal_add(SIGTERM, on_quit_signal, &broker);
  g_unix_signal_add(SIGINT, on_quit_signal, &broker);
  g_main_loop_run(loop.get());

  g_bus_unown_name(own_id);
  g_dbus_connection_unregister_object(connection.get(), object_id);
  g_dbus_connection_remove_filter(connection.get(), filter_id);
  g_signal_handlers_disconnect_by_data(connection.get(), &broker);
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  return broker.status;
}
