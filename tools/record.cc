// SPDX-License-Identifier: LGPL-2.1-or-later
// storagectl record: what the storage service does, written as a scenario
// that the simulator plays again (storage-scenario(5); the steps are the
// recorder's). The storages come from the library; the events and the
// calls from the bus itself, watched as a monitor: a recording is of what
// the service published and answered, bound share ids included, which the
// library's records do not carry. So it records any service that speaks
// the interface, the real one included. With --events-only it needs no
// monitor: the events come from the event bus as a consumer, read by the
// keys a status event has, and the calls are not recorded.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "bus_monitor.hh"
#include "lib_storage_manager.h"
#include "recorder.hh"
#include "session.hh"
#include "storage_service_names.h"
#include "storagectl.hh"

namespace storagectl {
namespace {

// The keys of a status event, and the one a removed-old event is known to
// have, as the event bus's consumer reads them by name.
Keys consumer_keys(taloq_event_t *event, bool status) {
  static const char *const kStatusKeys[] = {"DiskID",          "FriendlyName",   "DiskMountPoint", "DiskStatus",
                                            "DiskBoundShareId", "DiskDisruption", "DiskAvailable",  "DiskRemoved",
                                            "DiskLocked",      "DiskFull",       "DiskReadOnly",   "DiskStorageDisk",
                                            "DiskRecipientDisk", "DiskReadWriteFailure"};
  Keys keys;
  for (const char *key : kStatusKeys) {
    if (!status && std::strcmp(key, "DiskID") != 0) continue;
    if (const char *value = event_get_value(event, key)) keys[key] = {value, false};
  }
  gint32 type = 0;
  if (status && event_get_typed_value(event, "DiskType", &type)) keys["DiskType"] = {std::to_string(type), true};
  return keys;
}

// Hands one storage event to the recorder, by its name.
void record_event(Session &session, gint64 ms, const char *name, const Keys &keys) {
  if (session.lines.done || session.recorder == nullptr || name == nullptr) return;
  if (std::strcmp(name, "StorageStatus") == 0) {
    session.recorder->status(ms, keys);
  } else if (std::strcmp(name, "DiskRemoveOld") == 0 || std::strcmp(name, "DiskRemoveOldest") == 0) {
    session.recorder->removed_old(ms, name, keys);
  }
}

// The event bus's callback, on its dispatch thread. It reaches the
// recorder through the session, which outlives every callback: one that
// is running when the recording ends finds no recorder and returns.
void on_storage_event(taloq_event_t *event, gpointer data) {
  Session &session = *static_cast<Session *>(data);
  const char *name = event_get_value(event, "EventName");
  {
    std::lock_guard<std::mutex> lock(session.lines.mutex);
    if (session.recorder != nullptr) {
      const bool status = name != nullptr && std::strcmp(name, "StorageStatus") == 0;
      record_event(session, session.recorder->now_ms(), name, consumer_keys(event, status));
    }
  }
  event_free(event);  // the callback owns the event
}

void on_storages(gboolean success, storage_info_t **infos, gpointer data, GError *error) {
  Session &session = *static_cast<Session *>(data);
  if (!success) return finish(session, request_failed(session, error));
  size_t storages;
  {
    std::lock_guard<std::mutex> lock(session.lines.mutex);
    if (session.recorder == nullptr) return;
    session.recorder->start(infos);
    storages = session.recorder->storages();
  }
  print_error(std::string("watching every storage, the removed-old events") +
              (session.options.events_only ? "" : " and the calls of the service") + ", recording to " +
              session.output_name + " (" + std::to_string(storages) + " storage(s) at the start)");
}

// -o FILE: the recording goes there instead of stdout.
bool open_output(Session &session) {
  const char *path = session.options.output_file;
  if (path == nullptr) return true;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd == -1 || dup2(fd, STDOUT_FILENO) == -1) {
    print_error(std::string("cannot write to ") + path + ": " + g_strerror(errno));
    if (fd != -1) close(fd);
    return false;
  }
  close(fd);
  session.output_name = path;
  return true;
}

// The event bus's handles, freed as it says.
struct ConsumerDeleter {
  void operator()(taloq_consumer_t *consumer) const noexcept { event_consumer_free(consumer); }
};
struct ExpressionDeleter {
  void operator()(taloq_expression_t *expression) const noexcept { subscribe_expression_free(expression); }
};
using ConsumerPtr = std::unique_ptr<taloq_consumer_t, ConsumerDeleter>;

// --events-only: every event of the storage category, in the order the
// event bus gives them.
bool subscribe_events(Session &session, ConsumerPtr *consumer) {
  consumer->reset(event_consumer_new("storagectl record"));
  if (!*consumer) {
    print_error("cannot subscribe: the event bus gives no consumer");
    return false;
  }
  std::unique_ptr<taloq_expression_t, ExpressionDeleter> expression(subscribe_expression_new());
  if (!expression || !subscribe_expression_add_key_value(expression.get(), "Category", "Storage") ||
      !event_consumer_subscribe(consumer->get(), expression.get(), on_storage_event, &session)) {
    print_error("cannot subscribe: the event bus refused the subscription");
    return false;
  }
  return true;
}

// Who owns the names whose messages count, as the monitor sees them. The
// monitor's thread alone touches it once monitoring has begun.
struct Owners {
  std::string self;     // the library's connection, whose own calls are not the applications'
  std::string service;  // of com.vemo.Storage; "" while it has none
  std::string broker;   // of the event broker, the only sender of its events
};

std::string owner_of(GDBusConnection *connection, const char *name) {
  glib::GPtr<GVariant> reply(g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
  if (!reply) return "";
  const char *owner = nullptr;
  g_variant_get(reply.get(), "(&s)", &owner);
  return owner;
}

// The error's message: the first argument of its body, when a string.
std::string error_message(GDBusMessage *message) {
  GVariant *body = g_dbus_message_get_body(message);
  if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(body) == 0) return "";
  glib::GPtr<GVariant> first(g_variant_get_child_value(body, 0));
  return g_variant_is_of_type(first.get(), G_VARIANT_TYPE_STRING) ? g_variant_get_string(first.get(), nullptr) : "";
}

// A message the bus copied to the monitor, on GDBus's worker thread.
void on_monitored(Session &session, Owners &owners, GDBusMessage *message) {
  const char *sender = g_dbus_message_get_sender(message);
  const char *destination = g_dbus_message_get_destination(message);
  const char *interface = g_dbus_message_get_interface(message);
  const char *member = g_dbus_message_get_member(message);
  GVariant *body = g_dbus_message_get_body(message);
  const std::string from = sender ? sender : "";
  std::lock_guard<std::mutex> lock(session.lines.mutex);
  Recorder *recorder = session.recorder;
  if (recorder == nullptr || session.lines.done) return;
  const gint64 ms = recorder->now_ms();
  switch (g_dbus_message_get_message_type(message)) {
    case G_DBUS_MESSAGE_TYPE_METHOD_CALL:
      if (g_strcmp0(interface, STORAGE_SERVICE_INTERFACE) != 0 || from == owners.self) return;
      if (g_strcmp0(destination, STORAGE_SERVICE_BUS_NAME) != 0 &&
          (owners.service.empty() || owners.service != (destination ? destination : "")))
        return;
      recorder->call(ms, from, g_dbus_message_get_serial(message), member ? member : "", body,
                     !(g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED));
      return;
    case G_DBUS_MESSAGE_TYPE_METHOD_RETURN:
    case G_DBUS_MESSAGE_TYPE_ERROR: {
      const bool from_bus = from == "org.freedesktop.DBus";
      // Only the service's answers, or the bus's for it, are its calls' outcomes.
      if (!from_bus && (owners.service.empty() || from != owners.service)) return;
      const bool error = g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_ERROR;
      recorder->reply(ms, destination ? destination : "", g_dbus_message_get_reply_serial(message), from_bus,
                      error ? g_dbus_message_get_error_name(message) : nullptr, error ? error_message(message) : "");
      return;
    }
    case G_DBUS_MESSAGE_TYPE_SIGNAL:
      if (from == "org.freedesktop.DBus" && g_strcmp0(member, "NameOwnerChanged") == 0 && body &&
          g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) {
        const char *name, *old_owner, *new_owner;
        g_variant_get(body, "(&s&s&s)", &name, &old_owner, &new_owner);
        if (std::strcmp(name, kBrokerName) == 0) owners.broker = new_owner;
        if (std::strcmp(name, STORAGE_SERVICE_BUS_NAME) != 0) return;
        owners.service = new_owner;
        recorder->owner_changed(ms, *old_owner != '\0', *new_owner != '\0');
        return;
      }
      if (g_strcmp0(interface, TALOQ_INTERFACE) == 0 && g_strcmp0(member, "Event") == 0 && from == owners.broker &&
          body && g_variant_is_of_type(body, G_VARIANT_TYPE("(a{sv})"))) {
        glib::GPtr<GVariant> event(g_variant_get_child_value(body, 0));
        const Keys keys = keys_of(event.get());
        auto category = keys.find("Category");
        auto name = keys.find("EventName");
        if (category == keys.end() || category->second.text != "Storage" || name == keys.end()) return;
        record_event(session, ms, name->second.text.c_str(), keys);
      }
      return;
    default: return;
  }
}

// The calls and the events, watched on the bus.
bool monitor_bus(Session &session, Owners &owners, BusMonitor *monitor) {
  glib::Error error;
  glib::GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error));
  if (!bus) {
    print_error(std::string("cannot connect to the system bus: ") + error->message);
    return false;
  }
  owners.self = g_dbus_connection_get_unique_name(bus.get());
  owners.service = owner_of(bus.get(), STORAGE_SERVICE_BUS_NAME);
  owners.broker = owner_of(bus.get(), kBrokerName);
  const std::vector<std::string> rules = {
      std::string("type='method_call',interface='") + STORAGE_SERVICE_INTERFACE + "'",
      "type='method_return'",
      "type='error'",
      // Without arg0: dbus-broker gives a monitor no NameOwnerChanged that a
      // rule matches by its argument.
      "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged'",
      std::string("type='signal',interface='") + TALOQ_INTERFACE + "',member='Event'",
  };
  if (monitor->start(rules, [&session, &owners](GDBusMessage *message) { on_monitored(session, owners, message); },
                     error))
    return true;
  g_dbus_error_strip_remote_error(error.get());
  print_error(std::string("cannot watch the calls of the service: ") + error->message +
              "\nWatching them takes the bus's monitoring interface, which the system bus grants to root;"
              " --events-only records the events alone.");
  return false;
}

}  // namespace

int command_record(Session &session) {
  start_watch_limits(session);
  if (!open_output(session)) return kExitRefused;
  Library library;
  if (!library.started()) return start_failed();
  Recorder recorder(session);
  {
    std::lock_guard<std::mutex> lock(session.lines.mutex);
    session.recorder = &recorder;
  }
  // Watching first: a change while the answer is on its way is not lost.
  ConsumerPtr consumer;
  Owners owners;
  BusMonitor monitor;
  int status = kExitOk;
  if (session.options.events_only ? !subscribe_events(session, &consumer) : !monitor_bus(session, owners, &monitor))
    status = kExitRefused;
  if (status == kExitOk && !storage_get_all_async(on_storages, &session)) status = request_failed(session, nullptr);
  if (status == kExitOk) {
    BrokerWatch broker;
    status = run_main_loop(session);
  }
  {
    std::lock_guard<std::mutex> lock(session.lines.mutex);
    recorder.finish();
    session.lines.done = true;
    session.recorder = nullptr;
  }
  return status;
}

}  // namespace storagectl
