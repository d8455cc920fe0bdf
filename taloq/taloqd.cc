// SPDX-License-Identifier: LGPL-2.1-or-later
// taloqd: the event broker. Owns "com.vemo.Taloq" on the system bus, takes
// events through Publish(a{sv}), checks them and broadcasts each as the
// signal Event(a{sv}). A refused event gets the D-Bus error
// com.vemo.Taloq.Error.InvalidEvent and the broker carries on.
//
// Consumers tell it of their subscriptions (Subscribed, Unsubscribed, no
// reply expected), so that a publisher can wait until someone listens:
// WaitSubscriber answers true once a subscription would hear the event it
// describes. The broker keeps them while their consumer's connection lives.
//
// Exit status: 0 after SIGTERM or SIGINT, 1 when the bus can't be reached,
// the name is taken or lost, or the bus goes away.
#include <glib-unix.h>
#include <gio/gio.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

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
    "    <method name='Subscribed'>"
    "      <arg type='u' name='id' direction='in'/>"
    "      <arg type='a(ss)' name='conditions' direction='in'/>"
    "    </method>"
    "    <method name='Unsubscribed'>"
    "      <arg type='u' name='id' direction='in'/>"
    "    </method>"
    "    <method name='WaitSubscriber'>"
    "      <arg type='a{ss}' name='event' direction='in'/>"
    "      <arg type='as' name='any_value' direction='in'/>"
    "      <arg type='u' name='timeout_ms' direction='in'/>"
    "      <arg type='b' name='found' direction='out'/>"
    "    </method>"
    "  </interface>"
    "</node>";

using Conditions = std::vector<std::pair<std::string, std::string>>;

// At most this many subscriptions are kept, so that no client can grow
// the broker without bound; beyond it new ones go unrecorded.
constexpr size_t kMaxSubscriptions = 65536;

// A WaitSubscriber call not answered yet.
struct SubscriberWait {
  struct Broker *broker;
  GDBusMethodInvocation *invocation;  // owned until answered
  GVariant *event;                    // a{ss}, owned
  std::vector<std::string> any_value;
  guint source = 0;
};

struct Broker {
  GMainLoop *loop = nullptr;
  int status = 0;
  // (consumer's unique name, subscription id) -> its conditions
  std::map<std::pair<std::string, guint>, Conditions> subscriptions;
  std::list<SubscriberWait *> waits;
};

// Whether a subscription with `conditions` hears `wait`'s event: each
// condition is met by the event, or names a key whose value does not matter.
bool hears(const Conditions &conditions, const SubscriberWait &wait) {
  for (const auto &condition : conditions) {
    bool any = false;
    for (const std::string &key : wait.any_value) any = any || key == condition.first;
    if (any) continue;
    const char *value = nullptr;
    if (!g_variant_lookup(wait.event, condition.first.c_str(), "&s", &value) || condition.second != value) return false;
  }
  return true;
}

bool anyone_hears(const Broker &broker, const SubscriberWait &wait) {
  for (const auto &entry : broker.subscriptions)
    if (hears(entry.second, wait)) return true;
  return false;
}

// Answers with `found`, or with an error when the broker is stopping.
void answer_wait(SubscriberWait *wait, bool found, bool stopping = false) {
  if (wait->source) g_source_remove(wait->source);
  wait->broker->waits.remove(wait);
  if (stopping)
    g_dbus_method_invocation_return_dbus_error(wait->invocation, "com.vemo.Taloq.Error.Stopping",
                                               "taloqd stopped while waiting for a subscriber");
  else
    g_dbus_method_invocation_return_value(wait->invocation, g_variant_new("(b)", found));
  g_variant_unref(wait->event);
  delete wait;
}

gboolean on_wait_timeout(gpointer data) {
  auto *wait = static_cast<SubscriberWait *>(data);
  wait->source = 0;
  answer_wait(wait, false);
  return G_SOURCE_REMOVE;
}

// Answers the waits that the subscription just told of ends.
void subscription_added(Broker *broker, const Conditions &conditions) {
  for (auto it = broker->waits.begin(); it != broker->waits.end();) {
    SubscriberWait *wait = *it++;
    if (hears(conditions, *wait)) answer_wait(wait, true);
  }
}

void on_subscribed(Broker *broker, const char *sender, GVariant *parameters) {
  guint id = 0;
  GVariantIter *iter = nullptr;
  g_variant_get(parameters, "(ua(ss))", &id, &iter);
  Conditions conditions;
  const char *key = nullptr, *value = nullptr;
  while (g_variant_iter_next(iter, "(&s&s)", &key, &value)) conditions.emplace_back(key, value);
  g_variant_iter_free(iter);
  const auto place = std::make_pair(std::string(sender), id);
  if (broker->subscriptions.size() >= kMaxSubscriptions && broker->subscriptions.count(place) == 0) return;
  broker->subscriptions[place] = conditions;
  subscription_added(broker, conditions);
}

void on_wait_subscriber(Broker *broker, GVariant *parameters, GDBusMethodInvocation *invocation) {
  auto *wait = new SubscriberWait{broker, invocation, nullptr, {}, 0};
  GVariantIter *any = nullptr;
  guint timeout_ms = 0;
  g_variant_get(parameters, "(@a{ss}asu)", &wait->event, &any, &timeout_ms);
  const char *key = nullptr;
  while (g_variant_iter_next(any, "&s", &key)) wait->any_value.emplace_back(key);
  g_variant_iter_free(any);
  broker->waits.push_back(wait);
  if (anyone_hears(*broker, *wait) || timeout_ms == 0) {
    answer_wait(wait, anyone_hears(*broker, *wait));
    return;
  }
  wait->source = g_timeout_add(timeout_ms, on_wait_timeout, wait);
}

// A consumer's connection is gone: so are its subscriptions.
void on_name_owner_changed(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
                           GVariant *parameters, gpointer data) {
  auto *broker = static_cast<Broker *>(data);
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (name[0] != ':' || new_owner[0] != '\0') return;
  auto it = broker->subscriptions.lower_bound({name, 0});
  while (it != broker->subscriptions.end() && it->first.first == name) it = broker->subscriptions.erase(it);
}

void fail(Broker *broker, const char *message) {
  std::fprintf(stderr, "taloqd: %s\n", message);
  broker->status = 1;
  g_main_loop_quit(broker->loop);
}

void on_method_call(GDBusConnection *connection, const gchar *sender, const gchar *, const gchar *,
                    const gchar *method, GVariant *parameters, GDBusMethodInvocation *invocation,
                    gpointer data) {
  auto *broker = static_cast<Broker *>(data);
  if (std::strcmp(method, "Subscribed") == 0 || std::strcmp(method, "Unsubscribed") == 0) {
    if (method[0] == 'S') {
      on_subscribed(broker, sender, parameters);
    } else {
      guint id = 0;
      g_variant_get(parameters, "(u)", &id);
      broker->subscriptions.erase({sender, id});
    }
    // Consumers expect no reply; GDBus sends none for such a call.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (std::strcmp(method, "WaitSubscriber") == 0) {
    on_wait_subscriber(broker, parameters, invocation);
    return;
  }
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
  const guint owners_id = g_dbus_connection_signal_subscribe(
      connection.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed, &broker, nullptr);
  const guint object_id = g_dbus_connection_register_object(
      connection.get(), TALOQ_OBJECT_PATH, node->interfaces[0], &vtable, &broker, nullptr, error);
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

  while (!broker.waits.empty()) answer_wait(broker.waits.front(), false, /*stopping=*/true);
  g_dbus_connection_signal_unsubscribe(connection.get(), owners_id);
  g_bus_unown_name(own_id);
  g_dbus_connection_unregister_object(connection.get(), object_id);
  g_dbus_connection_remove_filter(connection.get(), filter_id);
  g_signal_handlers_disconnect_by_data(connection.get(), &broker);
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  return broker.status;
}
