// SPDX-License-Identifier: LGPL-2.1-or-later
#include "storage_service.hh"

#include "storage_events.hh"
#include "storage_xml.hh"

#include <taloq.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

namespace sim {

namespace {

const char kControlXml[] = R"xml(
<node>
  <interface name="com.vemo.StorageSim">
    <method name="Reset"/>
    <method name="AddStorage">
      <arg direction="in" type="a{sv}" name="storage"/>
    </method>
    <method name="ChangeStorage">
      <arg direction="in" type="s" name="disk_id"/>
      <arg direction="in" type="a{sv}" name="changes"/>
    </method>
    <method name="RemoveStorage">
      <arg direction="in" type="s" name="disk_id"/>
    </method>
    <method name="FailNext">
      <arg direction="in" type="s" name="method"/>
      <arg direction="in" type="s" name="error_name"/>
      <arg direction="in" type="s" name="message"/>
    </method>
    <method name="DelayNext">
      <arg direction="in" type="s" name="method"/>
      <arg direction="in" type="u" name="milliseconds"/>
    </method>
    <method name="WrongShapeNext">
      <arg direction="in" type="s" name="method"/>
    </method>
    <method name="EmptyReplyNext">
      <arg direction="in" type="s" name="method"/>
    </method>
    <!-- The next call of the method is answered with exactly this body, which
         must be a tuple (D-Bus carries no empty one: see EmptyReplyNext). -->
    <method name="ReplyNext">
      <arg direction="in" type="s" name="method"/>
      <arg direction="in" type="v" name="body"/>
    </method>
    <!-- While hold is true, calls of the method are logged but not answered;
         setting it to false answers the held calls, in the order they came
         in. Reset answers them too. -->
    <method name="HoldReplies">
      <arg direction="in" type="s" name="method"/>
      <arg direction="in" type="b" name="hold"/>
    </method>
    <!-- (method, parameters) of each call of the service since the last
         Reset or TakeCallLog, oldest first; a call without parameters has an
         empty "av", one whose parameters take more than 64 KiB the string
         "(N bytes left out)". The log keeps the latest 16384 calls (16 MiB):
         dropped says how many fell out since the last take. A reply holds
         one page (at most 4096 calls, 1 MiB); more says that another take
         has the next. -->
    <method name="TakeCallLog">
      <arg direction="out" type="a(sv)" name="calls"/>
      <arg direction="out" type="u" name="dropped"/>
      <arg direction="out" type="b" name="more"/>
    </method>
    <!-- (event name, event) of each event that taloqd accepted from the
         simulator since the last Reset or TakeEventLog, in the order
         published: the status events of edits as well as PublishRemoveOld
         and PublishRaw. The event is the whole dictionary as sent, Category
         and EventName included; the name is "" when it has no string
         EventName. Events that taloqd refused, or that were lost while it was
         down, are not listed, nor those of edits made before the last Reset
         that taloqd accepted after it. Bounded and paged as TakeCallLog. -->
    <method name="TakeEventLog">
      <arg direction="out" type="a(sa{sv})" name="events"/>
      <arg direction="out" type="u" name="dropped"/>
      <arg direction="out" type="b" name="more"/>
    </method>
    <!-- Publishes "Category" "Storage", "EventName" event_name
         ("DiskRemoveOld" or "DiskRemoveOldest") and the extra keys (values
         "s" or "i"; Category and EventName are not extra). Replies once
         taloqd has answered, with its error if it refused. -->
    <method name="PublishRemoveOld">
      <arg direction="in" type="s" name="event_name"/>
      <arg direction="in" type="a{sv}" name="extra"/>
    </method>
    <!-- Publishes the dictionary exactly as given; taloqd's error, if any,
         is the reply. -->
    <method name="PublishRaw">
      <arg direction="in" type="a{sv}" name="event"/>
    </method>
    <!-- Checks the scenario (storage-scenario(5)) given as text and starts
         playing it at once, stopping one that plays. name is what errors
         and the log call it: "NAME:LINE: what is wrong" comes back as
         com.vemo.StorageSim.Error.Invalid, and then nothing plays. -->
    <method name="PlayScenario">
      <arg direction="in" type="s" name="name"/>
      <arg direction="in" type="s" name="text"/>
    </method>
    <!-- Replies once the scenario has ended, or after milliseconds if it
         still plays then (0: at once). state is "none" (none since the last
         Reset), "playing", "played" (to its end), "failed" (a step could not
         play; nothing after it played) or "stopped" (by Reset or another
         scenario); detail says where ("NAME:LINE: ...") and why. -->
    <method name="WaitScenario">
      <arg direction="in" type="u" name="milliseconds"/>
      <arg direction="out" type="s" name="state"/>
      <arg direction="out" type="s" name="detail"/>
    </method>
  </interface>
</node>
)xml";

// Left empty on purpose of reuse: start and serve each copy it and fill in method_call. The
// property callbacks stay null.
const GDBusInterfaceVTable kVTable = {};

// The service's own answers to a call it cannot serve.
const char kNotFound[] = "com.vemo.Storage.Error.NotFound";
const char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";

// Log form of a value. The limit counts bytes before the dots are added, so a text of 450 bytes
// comes out as 303 with the default limit.
std::string printed(GVariant *value, size_t limit = 300) {
  std::string text = glib::GCharPtr(g_variant_print(value, FALSE)).get();
  if (text.size() > limit) text = text.substr(0, limit) + "...";
  return text;
}

// Answers a call of the service with an error, and logs it.
void refuse_call(GDBusMethodInvocation *invocation, const char *name, const std::string &message) {
  // Logged before the answer, because returning the error consumes the invocation, and the method
  // name belongs to it.
  g_info("answer %s: %s: %s", g_dbus_method_invocation_get_method_name(invocation), name, message.c_str());
  g_dbus_method_invocation_return_dbus_error(invocation, name, message.c_str());
}

// Maps a model error to a D-Bus error name and consumes the invocation. The domain is compared as
// well as the code, since another domain may use the same numbers. Whatever is not a NotFound or
// Exists of the model, a file error included, goes out as Invalid.
void return_model_error(GDBusMethodInvocation *invocation, const GError *error) {
  const char *name = "com.vemo.StorageSim.Error.Invalid";
  if (error->domain == model_error_quark() && error->code == kModelErrorNotFound)
    name = "com.vemo.StorageSim.Error.NotFound";
  else if (error->domain == model_error_quark() && error->code == kModelErrorExists)
    name = "com.vemo.StorageSim.Error.Exists";
  g_dbus_method_invocation_return_dbus_error(invocation, name, error->message);
}

// A removed-old event: its name, then the extra keys (checked already).
GVariant *remove_old_event(const char *name, GVariant *extra) {
  GVariantBuilder builder;
  // The builder does not reject a key that comes twice, so Category and EventName must not be
  // among the extra keys. The finished dictionary is floating.
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "Category", g_variant_new_string("Storage"));
  g_variant_builder_add(&builder, "{sv}", "EventName", g_variant_new_string(name));
  GVariantIter iter;
  const char *key;
  GVariant *value;
  // The loop form of the iterator releases each value itself before fetching the next, so nothing
  // is freed here. That holds only as long as the loop is never left early.
  g_variant_iter_init(&iter, extra);
  while (g_variant_iter_loop(&iter, "{&sv}", &key, &value)) g_variant_builder_add(&builder, "{sv}", key, value);
  return g_variant_builder_end(&builder);
}

// Sends a reply whose body does not match the method's declared out-args
// (or has none). The invocation API would turn that into an error, so the
// message is built by hand. Consumes the invocation.
void send_raw_reply(GDBusMethodInvocation *invocation, GVariant *body /* floating or null */) {
  // Borrowed from the invocation, as is the connection used below, so the unref has to stay the
  // last step.
  GDBusMessage *call = g_dbus_method_invocation_get_message(invocation);
  glib::GPtr<GDBusMessage> reply(g_dbus_message_new_method_reply(call));
  // The message sinks a floating body and takes its own reference to any other. That is why a body
  // still owned by a Fault can be passed in as well as a new one.
  if (body) g_dbus_message_set_body(reply.get(), body);
  glib::Error error;
  // A caller that set the no-reply flag gets no message, but the invocation is released all the
  // same.
  if (!(g_dbus_message_get_flags(call) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) &&
      !g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(invocation), reply.get(),
                                      G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, error)) {
    g_warning("cannot send a reply: %s", error->message);
  }
  // The return functions of GDBus would have dropped this reference. As none of them is used here,
  // it must be dropped by hand.
  g_object_unref(invocation);
}

}  // namespace

// A call waiting for its delay to end. The timeout source owns the object and deletes it through
// free_delayed; the map delayed_ only points to it, so that the call can be found and cancelled.
struct StorageService::Delayed {
  StorageService *service;
  // Set to null as soon as the call has been answered, since the answer consumes the reference.
  // free_delayed goes by this to know whether there is still one to drop.
  GDBusMethodInvocation *invocation;  // owned until answered
  Fault fault;
  // Known only once the timeout has been added, so file_call fills it in afterwards. It is also
  // the key in delayed_.
  guint source = 0;
};

// Nothing is put on the bus here; that is left to start. The path is kept because reset and
// on_restart_done read the file again, while loop_ is what on_name_lost and a failed restart quit.
StorageService::StorageService(GDBusConnection *connection, std::string fixture_path, StorageModel model,
                               GMainLoop *loop)
    : connection_(connection), fixture_path_(std::move(fixture_path)), model_(std::move(model)), loop_(loop) {}

StorageService::~StorageService() {
  // Removing a source frees its pending call without answering it.
  if (restart_source_) g_source_remove(restart_source_);
  // Removing a source runs free_delayed, so the Delayed is gone after each step. Only the ids of
  // the copied map are used.
  for (const auto &entry : std::map<guint, Delayed *>(delayed_)) g_source_remove(entry.first);
  for (auto &[method, calls] : held_)
    for (auto &call : calls) g_object_unref(call.first);
  // An id of 0 means that there is nothing to give back. This covers a start that failed halfway
  // as well as a service that is away because of restart.
  if (name_owner_) g_bus_unown_name(name_owner_);
  if (service_registration_) g_dbus_connection_unregister_object(connection_, service_registration_);
  if (control_registration_) g_dbus_connection_unregister_object(connection_, control_registration_);
}

// Parses both introspection texts and checks them against the handler tables. Failing here stops
// the start, so that a method without a handler is noticed before any client can call it.
bool StorageService::load_interfaces(GError **error) {
  service_info_.reset(g_dbus_node_info_new_for_xml(kStorageIntrospectionXml, error));
  if (!service_info_) return false;
  control_info_.reset(g_dbus_node_info_new_for_xml(kControlXml, error));
  if (!control_info_) return false;
  // Both interface pointers belong to their node infos, which are members and so remain for the
  // registrations made later by start and serve.
  GDBusInterfaceInfo *service_iface = g_dbus_node_info_lookup_interface(service_info_.get(), kServiceInterface);
  GDBusInterfaceInfo *control_iface = g_dbus_node_info_lookup_interface(control_info_.get(), kControlInterface);
  // The message names the interface that is missing: the control interface if the service's was
  // found, else the service's, also when both are missing.
  if (!service_iface || !control_iface) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "introspection data lacks %s",
                service_iface ? kControlInterface : kServiceInterface);
    return false;
  }
  // Every method of the introspection data has a handler, so no call
  // reaches the UnknownMethod fallbacks.
  for (const auto &[iface, table] : {std::pair{service_iface, kServiceMethods}, std::pair{control_iface, kControlMethods}}) {
    // The method list ends with a null pointer, and is itself null for an interface without
    // methods. The check goes one way only: a table row that has no method in the introspection
    // data is not reported.
    for (GDBusMethodInfo **m = iface->methods; m && *m; ++m) {
      if (!find_method(table, (*m)->name)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "no handler for %s.%s", iface->name, (*m)->name);
        return false;
      }
    }
  }
  return true;
}

// Checks a scenario against the method signatures of the service without touching any state of the
// object, neither model_ nor player_. What is wrong with the text comes back as a model error of
// code Invalid, which return_model_error can map; missing introspection data is a G_IO_ERROR
// instead.
bool StorageService::parse(const std::string &name, const std::string &text, Scenario *scenario, GError **error) {
  // The service's interface as the simulator serves it: parsed once, kept
  // for the process.
  static GDBusNodeInfo *const node = g_dbus_node_info_new_for_xml(kStorageIntrospectionXml, nullptr);
  // The node is null if the XML did not parse. That case is reported as a missing interface too,
  // because the parse error itself is not kept.
  GDBusInterfaceInfo *service = node ? g_dbus_node_info_lookup_interface(node, kServiceInterface) : nullptr;
  if (!service) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "introspection data lacks %s", kServiceInterface);
    return false;
  }
  std::string failure;
  if (parse_scenario(name, text, service, scenario, &failure)) return true;
  // The text goes through "%s" because it may quote the scenario, and a percent sign in it must
  // not be read as a format.
  g_set_error(error, model_error_quark(), kModelErrorInvalid, "%s", failure.c_str());
  return false;
}

// Only stores the scenario. on_name_acquired plays it when the bus name is next acquired, so that
// its steps do not run before the service can be reached. A second call before then replaces the
// first scenario.
void StorageService::play_on_start(Scenario scenario) {
  start_scenario_ = std::make_unique<Scenario>(std::move(scenario));
}

// Registers the control object once and then brings up the service. The control object stays
// registered during a restart, which takes down only what serve sets up. True means that the name
// has been asked for; whether it was obtained is told later by on_name_acquired or on_name_lost.
bool StorageService::start(GError **error) {
  if (!load_interfaces(error)) return false;
  GDBusInterfaceVTable vtable = kVTable;
  vtable.method_call = &StorageService::on_method_call;
  control_registration_ = g_dbus_connection_register_object(
      connection_, kControlPath, g_dbus_node_info_lookup_interface(control_info_.get(), kControlInterface), &vtable,
      this, nullptr, error);
  if (!control_registration_) return false;
  return serve(error);
}

// Shared by start and on_restart_done. The object is registered before the name is requested, so
// that a client that sees the name appear finds the object behind it.
bool StorageService::serve(GError **error) {
  GDBusInterfaceVTable vtable = kVTable;
  vtable.method_call = &StorageService::on_method_call;
  service_registration_ = g_dbus_connection_register_object(
      connection_, kServicePath, g_dbus_node_info_lookup_interface(service_info_.get(), kServiceInterface), &vtable,
      this, nullptr, error);
  if (!service_registration_) return false;
  // Without queueing, a name that is already taken leads to on_name_lost instead of a wait for the
  // other owner to leave.
  name_owner_ = g_bus_own_name_on_connection(connection_, kServiceName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                             &StorageService::on_name_acquired, &StorageService::on_name_lost,
                                             this, nullptr);
  return true;
}

// Runs after the first start and after each restart. It is the point from which clients can reach
// the service, so work that was put off until then is set off here.
void StorageService::on_name_acquired(GDBusConnection *, const gchar *name, gpointer data) {
  auto *self = static_cast<StorageService *>(data);
  g_info("serving %s", name);
  self->name_acquired_ = true;
  if (self->start_scenario_) {
    // Moved out and cleared before playing, so that acquiring the name again after a restart does
    // not play it a second time.
    Scenario scenario = std::move(*self->start_scenario_);
    self->start_scenario_.reset();
    self->player_.play(std::move(scenario));
  }
  if (self->restart_back_) {
    // The member is emptied before the call because back() may lead to another restart, which
    // stores a new callback there. The explicit null is needed since a moved-from std::function
    // may hold anything.
    auto back = std::move(self->restart_back_);
    self->restart_back_ = nullptr;
    back();
  }
}

// Handles both a name that could not be had and one that was taken away; name_acquired_ tells them
// apart for the log. Either way the main loop ends and the exit code becomes 1.
void StorageService::on_name_lost(GDBusConnection *, const gchar *name, gpointer data) {
  auto *self = static_cast<StorageService *>(data);
  if (self->name_acquired_)
    g_warning("lost the bus name %s", name);
  else
    g_warning("cannot own the bus name %s (is another service running?)", name);
  self->exit_code_ = 1;
  g_main_loop_quit(self->loop_);
}

// Entry point of both registered objects, told apart by interface name. Calls of the service go
// through service_call, where they are logged and may meet a fault, a hold or a delay. Control
// calls go straight to their handler, so no fault can block the means of removing it.
void StorageService::on_method_call(GDBusConnection *, const gchar *, const gchar *, const gchar *interface,
                                    const gchar *method, GVariant *params, GDBusMethodInvocation *invocation,
                                    gpointer data) {
  auto *self = static_cast<StorageService *>(data);
  if (std::strcmp(interface, kServiceInterface) == 0) {
    self->service_call(method, params, invocation);
    return;
  }
  g_info("control %s %s", method, printed(params).c_str());
  // GDBus answers methods that the introspection data lacks; the table
  // holds every method of it.
  const Method *m = find_method(kControlMethods, method);
  if (!m) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  (self->*m->handler)(params, invocation);
}

// Linear search up to the row with a null name, which each table must therefore keep as its last.
// Null if the name is not in the table.
const StorageService::Method *StorageService::find_method(const Method *table, const char *name) {
  for (const Method *m = table; m->name; ++m)
    if (std::strcmp(m->name, name) == 0) return m;
  return nullptr;
}

// Besides dispatching, this table decides which names FailNext, DelayNext, HoldReplies and the
// other fault methods accept, since they look their target up here.
const StorageService::Method StorageService::kServiceMethods[] = {
    {"GetStorageInfo", &StorageService::get_storage_info},
    {"GetStorageInfoShareId", &StorageService::get_storage_info_share_id},
    {"GetAllStoragesInfo", &StorageService::get_all_storages_info},
    {"SetupStorage", &StorageService::setup_storage},
    // The reply itself is the answer.
    {"ReleaseStorage", &StorageService::release_storage},
    {"ReadWriteFailure", &StorageService::read_write_failure},
    {nullptr, nullptr},
};

// One row for each method in kControlXml; load_interfaces refuses to start if one is missing.
const StorageService::Method StorageService::kControlMethods[] = {
    {"Reset", &StorageService::reset},
    {"AddStorage", &StorageService::add_storage},
    {"ChangeStorage", &StorageService::change_storage},
    {"RemoveStorage", &StorageService::remove_storage},
    {"FailNext", &StorageService::fail_next},
    {"DelayNext", &StorageService::delay_next},
    {"WrongShapeNext", &StorageService::wrong_shape_next},
    {"EmptyReplyNext", &StorageService::empty_reply_next},
    {"ReplyNext", &StorageService::reply_next},
    {"HoldReplies", &StorageService::hold_replies},
    {"TakeCallLog", &StorageService::take_call_log},
    {"TakeEventLog", &StorageService::take_event_log},
    {"PublishRemoveOld", &StorageService::publish_remove_old},
    {"PublishRaw", &StorageService::publish_raw},
    {"PlayScenario", &StorageService::play_scenario},
    {"WaitScenario", &StorageService::wait_scenario},
    {nullptr, nullptr},
};

// ---- the storage service ----

void StorageService::service_call(const char *method, GVariant *params, GDBusMethodInvocation *invocation) {
  // D-Bus cannot carry an empty tuple inside a variant, so a call without
  // parameters is logged with an empty "av".
  const size_t size = g_variant_get_size(params);
  GVariant *logged =
      size > kLogMaxEntryBytes
          ? g_variant_ref_sink(g_variant_new_take_string(g_strdup_printf("(%zu bytes left out)", size)))
      : g_variant_n_children(params) > 0 ? g_variant_ref(params)
                                         : g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
  call_log_.add({method, glib::GPtr<GVariant>(logged)}, std::strlen(method) + g_variant_get_size(logged));

  Fault fault;
  auto it = faults_.find(method);
  if (it != faults_.end()) {
    fault = it->second;
    faults_.erase(it);
  }
  auto held = held_.find(method);
  g_info("call %s %s from %s%s", method, printed(params).c_str(), g_dbus_method_invocation_get_sender(invocation),
         describe_fault(fault, held != held_.end()).c_str());
  // A scenario hears of the call once it has been filed (or answered): a
  // step it sets off may change what is held or delayed. The invocation,
  // which owns the method name and parameters, may be gone by then.
  const std::string name = method;
  glib::GPtr<GVariant> kept(g_variant_ref(params));
  file_call(held != held_.end() ? &held->second : nullptr, fault, invocation);
  player_.on_call(name.c_str(), kept.get());
}

// Decides what becomes of a call: kept for release_held, put on a timer, or answered now. A hold
// comes before a delay, and release_held answers directly, so a call with a 500 ms delay that
// arrives during a hold is answered at the release, without those 500 ms.
void StorageService::file_call(std::vector<std::pair<GDBusMethodInvocation *, Fault>> *held, const Fault &fault,
                               GDBusMethodInvocation *invocation) {
  if (held) {
    held->emplace_back(invocation, fault);
    return;
  }
  if (!fault.delayed) {
    answer(fault, invocation);
    return;
  }
  // Takes a copy of the fault, as the caller's is a local variable that is gone when the timer
  // fires.
  auto *delayed = new Delayed{this, invocation, fault};
  delayed->source = g_timeout_add_full(G_PRIORITY_DEFAULT, fault.delay_ms, &StorageService::on_delay_done, delayed,
                                       &StorageService::free_delayed);
  // Recorded so that the destructor and answer_pending_with_no_reply can find the calls whose
  // timers are still running.
  delayed_[delayed->source] = delayed;
}

// Builds the log suffix. Each part starts with a comma and a space, and substr(2) drops the first
// pair: a held call with a 500 ms delay gives ", delayed 500 ms, held" and then " (delayed 500 ms,
// held)". A normal call gives an empty string.
std::string StorageService::describe_fault(const Fault &fault, bool held) {
  std::string what;
  if (fault.delayed) what += ", delayed " + std::to_string(fault.delay_ms) + " ms";
  switch (fault.answer) {
    case Fault::kError: what += ", fails with " + fault.error_name; break;
    case Fault::kWrongShape: what += ", answered with the wrong shape"; break;
    case Fault::kEmpty: what += ", answered with an empty body"; break;
    case Fault::kGiven: what += ", answered with a given body"; break;
    case Fault::kNormal: break;
  }
  if (held) what += ", held";
  return what.empty() ? what : " (" + what.substr(2) + ")";
}

// Timer callback: answers the call, then lets the source go. Returning G_SOURCE_REMOVE makes GLib
// call free_delayed, so the object must not be deleted here.
gboolean StorageService::on_delay_done(gpointer data) {
  auto *delayed = static_cast<Delayed *>(data);
  // Taken out of the map before the answer, so that nothing run by the answer can find this call
  // there and answer it again.
  delayed->service->delayed_.erase(delayed->source);
  delayed->service->answer(delayed->fault, delayed->invocation);
  // The answer has consumed the invocation; without this, free_delayed would drop a reference that
  // is no longer held.
  delayed->invocation = nullptr;
  return G_SOURCE_REMOVE;
}

// Runs whenever the source goes away, after firing or by g_source_remove. An invocation that is
// still set was never answered, and it is released without a reply.
void StorageService::free_delayed(gpointer data) {
  auto *delayed = static_cast<Delayed *>(data);
  if (delayed->invocation) g_object_unref(delayed->invocation);
  delete delayed;
}

// The fault path: a pending fault decides the reply, and only kNormal goes
// on to the method's handler.
void StorageService::answer(const Fault &fault, GDBusMethodInvocation *invocation) {
  // Each case consumes the invocation exactly once. The delay in the fault plays no part here, as
  // file_call has dealt with it already.
  switch (fault.answer) {
    case Fault::kError:
      g_dbus_method_invocation_return_dbus_error(invocation, fault.error_name.c_str(), fault.message.c_str());
      return;
    case Fault::kWrongShape: send_raw_reply(invocation, g_variant_new("(i)", 42)); return;
    case Fault::kEmpty: send_raw_reply(invocation, nullptr); return;
    // The body stays owned by the fault's shared pointer; the message takes a reference of its
    // own.
    case Fault::kGiven: send_raw_reply(invocation, fault.body.get()); return;
    case Fault::kNormal: break;
  }
  // The reply reflects the storages as they are when it is sent (for a
  // delayed call: at the end of the delay).
  const char *method = g_dbus_method_invocation_get_method_name(invocation);
  const Method *m = find_method(kServiceMethods, method);
  if (!m) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  (this->*m->handler)(g_dbus_method_invocation_get_parameters(invocation), invocation);
}

void StorageService::get_storage_info(GVariant *params, GDBusMethodInvocation *invocation) {
  answer_storage(false, params, invocation);
}

void StorageService::get_storage_info_share_id(GVariant *params, GDBusMethodInvocation *invocation) {
  answer_storage(true, params, invocation);
}

// Common part of the two lookups. The id is borrowed from the parameters, which live as long as
// the invocation, so it must not be used after the call has been answered.
void StorageService::answer_storage(bool by_share, GVariant *params, GDBusMethodInvocation *invocation) {
  const char *id = nullptr;
  g_variant_get(params, "(&s)", &id);
  if (!by_share) {
    if (const Storage *s = require_storage(id, invocation))
      g_dbus_method_invocation_return_value(invocation, storage_to_variant(*s));
    return;
  }
  // Checked here because find_by_share never matches an empty id. Without this the caller would
  // get NotFound instead of InvalidArgs.
  if (!*id) {
    refuse_call(invocation, kInvalidArgs, "Empty share id");
    return;
  }
  const Storage *s = model_.find_by_share(id);
  if (!s) {
    refuse_call(invocation, kNotFound, std::string("No storage bound to share id '") + id + "'");
    return;
  }
  g_dbus_method_invocation_return_value(invocation, storage_to_variant(*s));
}

// Finds the storage or answers the call with an error. After a null return the invocation has been
// consumed, and the caller must return without another answer. The pointer leads into the model,
// so it should not be kept across an edit.
const Storage *StorageService::require_storage(const char *disk_id, GDBusMethodInvocation *invocation) {
  if (!*disk_id) {
    refuse_call(invocation, kInvalidArgs, "Empty disk id");
    return nullptr;
  }
  const Storage *s = model_.find(disk_id);
  if (!s) refuse_call(invocation, kNotFound, std::string("No storage with disk id '") + disk_id + "'");
  return s;
}

void StorageService::get_all_storages_info(GVariant *, GDBusMethodInvocation *invocation) {
  g_dbus_method_invocation_return_value(invocation, model_.all_to_variant());
}

void StorageService::setup_storage(GVariant *params, GDBusMethodInvocation *invocation) {
  const char *disk_id = nullptr;
  gboolean provider = FALSE;
  // A null pointer makes g_variant_get skip a value, so the second and third strings are ignored.
  g_variant_get(params, "(&s&s&sb)", &disk_id, nullptr, nullptr, &provider);
  if (!require_storage(disk_id, invocation)) return;
  // The reply is made from the arguments alone, and nothing is recorded: disk "d1" gives
  // "provider:d1" when the flag is set and "user:d1" when it is not.
  glib::GCharPtr result(g_strdup_printf("%s:%s", provider ? "provider" : "user", disk_id));
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", result.get()));
}

void StorageService::release_storage(GVariant *params, GDBusMethodInvocation *invocation) {
  const char *disk_id = nullptr;
  g_variant_get(params, "(&s&s&s)", &disk_id, nullptr, nullptr);
  if (!require_storage(disk_id, invocation)) return;
  // A null value stands for an empty tuple. The model is not changed; the call only requires that
  // the storage exists.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The storage is marked at once, and the reply goes out at once too: the
// service's replies keep the order of its calls, and the event follows
// when taloqd has it.
void StorageService::read_write_failure(GVariant *params, GDBusMethodInvocation *invocation) {
  const char *disk_id = nullptr;
  g_variant_get(params, "(&s)", &disk_id);
  const Storage *s = require_storage(disk_id, invocation);
  if (!s) return;
  // A copy, because s points into the model and the next step changes that very storage.
  const Storage before = *s;
  Storage after;
  // No error is asked for, as require_storage has just found this disk.
  model_.mark_read_write_failure(disk_id, &after, nullptr);
  log_edit(Edit::kChange, after, &before);
  // Without an invocation the publisher has no one to answer, so the reply is sent separately
  // below.
  publish_storage_status(publisher_, after, nullptr);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void StorageService::log_edit(Edit edit, const Storage &storage, const Storage *before) {
  if (edit == Edit::kRemove) {
    // A removal's last event may change other fields too.
    const std::string fields = before ? describe_fields(storage, before) : "";
    g_info("storage %s removed%s%s", storage.disk_id.c_str(), fields.empty() ? "" : ": ", fields.c_str());
    return;
  }
  const std::string fields = describe_fields(storage, edit == Edit::kAdd ? nullptr : before);
  g_info("storage %s %s%s%s", storage.disk_id.c_str(), edit == Edit::kAdd ? "added" : "changed",
         fields.empty() ? "" : ": ", fields.c_str());
}

// ---- the control interface ----

void StorageService::publish_remove_old(GVariant *params, GDBusMethodInvocation *invocation) {
  const char *name = nullptr;
  GVariant *raw = nullptr;
  // The name is borrowed from the parameters, while the dictionary comes with a reference of its
  // own, which extra takes over.
  g_variant_get(params, "(&s@a{sv})", &name, &raw);
  glib::GPtr<GVariant> extra(raw);
  // Answers the call with an error, which consumes the invocation, so each use must be followed by
  // a return. The format needs exactly one %s.
  auto invalid = [&](const char *format, const char *what) {
    g_dbus_method_invocation_return_dbus_error(invocation, "com.vemo.StorageSim.Error.Invalid",
                                               glib::GCharPtr(g_strdup_printf(format, what)).get());
  };
  if (std::strcmp(name, "DiskRemoveOld") != 0 && std::strcmp(name, "DiskRemoveOldest") != 0) {
    invalid("'%s' is not DiskRemoveOld or DiskRemoveOldest", name);
    return;
  }

  GVariantIter iter;
  const char *key;
  GVariant *value_raw;
  g_variant_iter_init(&iter, extra.get());
  // The plain iterator hands over a reference with each value. The smart pointer drops it also on
  // the early returns below, which the loop form used in remove_old_event would not do.
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value_raw)) {
    glib::GPtr<GVariant> value(value_raw);
    if (std::strcmp(key, "Category") == 0 || std::strcmp(key, "EventName") == 0) {
      invalid("'%s' is set by the event name, not an extra key", key);
      return;
    }
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) &&
        !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32)) {
      invalid("Extra key '%s' must be of type 's' or 'i'", key);
      return;
    }
  }
  // All keys have been checked by now, which remove_old_event relies on. The reply is left to the
  // publisher.
  publisher_.publish(remove_old_event(name, extra.get()), glib::take(invocation), EventPublisher::Reply::kOutcome);
}

// Finds or creates the pending fault of a method. Since the entry stays until a call uses it,
// settings add up: DelayNext with 200 and then FailNext on one method make its next call fail
// after 200 ms. Of two answers the later one counts. Null means that the call has been answered
// with an error. Callers check their other arguments first, because asking for the slot already
// creates it.
StorageService::Fault *StorageService::fault_slot(const char *method, GDBusMethodInvocation *invocation) {
  if (!find_method(kServiceMethods, method)) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "com.vemo.StorageSim.Error.Invalid",
        glib::GCharPtr(g_strdup_printf("'%s' is not a method of %s", method, kServiceInterface)).get());
    return nullptr;
  }
  return &faults_[method];
}

void StorageService::publish_raw(GVariant *params, GDBusMethodInvocation *invocation) {
  // No key or type is checked here. An event without a string EventName is allowed and shows up in
  // take_event_log under an empty name.
  publisher_.publish(g_variant_get_child_value(params, 0), glib::take(invocation), EventPublisher::Reply::kOutcome);
}

void StorageService::hold_replies(GVariant *params, GDBusMethodInvocation *invocation) {
  const char *target;
  gboolean hold = FALSE;
  g_variant_get(params, "(&sb)", &target, &hold);
  if (!find_method(kServiceMethods, target)) {
    // fault_slot's answer, without making a slot: holding is no fault.
    fault_slot(target, invocation);
    return;
  }
  // The empty entry itself is the hold. Holding a method twice keeps the calls collected so far,
  // and letting go of one that is not held does nothing; both succeed. The held calls are answered
  // before the reply to this one.
  if (hold)
    held_[target];
  else
    release_held(target);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Ends the hold on a method and answers its calls in the order they came in, each with the fault
// it met on arrival.
void StorageService::release_held(const std::string &method) {
  auto it = held_.find(method);
  if (it == held_.end()) return;
  // The list is moved out and the entry erased before the first answer, so the loop does not
  // depend on the map while answers run, and a call that comes in afterwards is no longer held.
  auto calls = std::move(it->second);
  held_.erase(it);
  for (auto &[invocation, fault] : calls) answer(fault, invocation);
}

void StorageService::reset(GVariant *, GDBusMethodInvocation *invocation) {
  glib::Error error;
  // Loaded into a separate model first: if the file is bad, the caller gets the error and
  // storages, faults, holds and logs all stay as they were.
  StorageModel fresh;
  if (!fresh.load_file(fixture_path_, error)) {
    return_model_error(invocation, error.get());
    return;
  }
  model_ = std::move(fresh);
  // The new model is in place before the held calls are released, so their replies are built from
  // the reloaded storages. Calls on a delay timer are not touched; they are answered when it ends,
  // from the model as it is then.
  g_info("storages reloaded from %s: %zu", fixture_path_.c_str(), model_.storages().size());
  while (!held_.empty()) release_held(held_.begin()->first);
  // Drops only faults that no call has used yet. Held and delayed calls carry their own copies.
  faults_.clear();
  call_log_.clear();
  publisher_.clear_log();
  player_.clear();
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void StorageService::add_storage(GVariant *params, GDBusMethodInvocation *invocation) {
  glib::Error error;
  Storage storage;
  glib::GPtr<GVariant> dict(g_variant_get_child_value(params, 0));
  // The storage is filled in on success only; finish_edit does not read it otherwise.
  const bool ok = model_.add(dict.get(), &storage, error);
  finish_edit(ok, Edit::kAdd, storage, nullptr, error.get(), invocation);
}

void StorageService::change_storage(GVariant *params, GDBusMethodInvocation *invocation) {
  glib::Error error;
  Storage storage;
  const char *id = nullptr;
  GVariant *raw = nullptr;
  g_variant_get(params, "(&s@a{sv})", &id, &raw);
  glib::GPtr<GVariant> dict(raw);
  // The state before the change has to be copied now, since it is needed for the log after the
  // model has changed. For an unknown disk an empty storage takes its place; the change then fails
  // and the copy is not used.
  const Storage *found = model_.find(id);
  const Storage before = found ? *found : Storage{};
  const bool ok = model_.change(id, dict.get(), &storage, error);
  finish_edit(ok, Edit::kChange, storage, &before, error.get(), invocation);
}

void StorageService::remove_storage(GVariant *params, GDBusMethodInvocation *invocation) {
  glib::Error error;
  Storage storage;
  const char *id = nullptr;
  g_variant_get(params, "(&s)", &id);
  // On success the storage is the removed one with its removed flag set, so the status event can
  // still describe a disk that the model no longer has.
  const bool ok = model_.remove(id, &storage, error);
  finish_edit(ok, Edit::kRemove, storage, nullptr, error.get(), invocation);
}

// Common end of the three edits of the control interface. A refused edit is answered with the
// model's error and publishes nothing. After a successful one the model has already changed, and
// the reply is handed on with the event.
void StorageService::finish_edit(bool ok, Edit edit, const Storage &storage, const Storage *before,
                                 const GError *error, GDBusMethodInvocation *invocation) {
  if (!ok) {
    g_info("refused: %s", error->message);
    return_model_error(invocation, error);
    return;
  }
  log_edit(edit, storage, before);
  // Answered once the event is out, so the caller can wait for it.
  publish_storage_status(publisher_, storage, glib::take(invocation));
}

void StorageService::fail_next(GVariant *params, GDBusMethodInvocation *invocation) {
  const char *target, *name, *message;
  g_variant_get(params, "(&s&s&s)", &target, &name, &message);
  // Checked now because the name is used only when the next call is answered, and GDBus requires a
  // valid one there. A name without a dot, such as "Failed", is refused; "a.Failed" passes.
  if (!g_dbus_is_interface_name(name)) {  // error names follow the rules of interface names
    g_dbus_method_invocation_return_dbus_error(
        invocation, "com.vemo.StorageSim.Error.Invalid",
        glib::GCharPtr(g_strdup_printf("'%s' is not a valid D-Bus error name", name)).get());
    return;
  }
  Fault *fault = fault_slot(target, invocation);
  if (!fault) return;
  // Only the answer is set, so a delay already pending for the method remains in force.
  fault->answer = Fault::kError;
  fault->error_name = name;
  fault->message = message;
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void StorageService::delay_next(GVariant *params, GDBusMethodInvocation *invocation) {
  const char *target;
  guint32 ms;
  g_variant_get(params, "(&su)", &target, &ms);
  Fault *fault = fault_slot(target, invocation);
  if (!fault) return;
  // A separate flag, not a test for ms above 0: with 0 the call still goes through the timer and
  // is answered from a later turn of the main loop.
  fault->delayed = true;
  fault->delay_ms = ms;
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Shared by the faults that need nothing but the method name. It replaces an answer set earlier
// for the same call and leaves a delay alone.
void StorageService::set_answer_next(GVariant *params, GDBusMethodInvocation *invocation, Fault::Answer answer) {
  const char *target;
  g_variant_get(params, "(&s)", &target);
  Fault *fault = fault_slot(target, invocation);
  if (!fault) return;
  fault->answer = answer;
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void StorageService::wrong_shape_next(GVariant *params, GDBusMethodInvocation *invocation) {
  set_answer_next(params, invocation, Fault::kWrongShape);
}

void StorageService::empty_reply_next(GVariant *params, GDBusMethodInvocation *invocation) {
  set_answer_next(params, invocation, Fault::kEmpty);
}

void StorageService::reply_next(GVariant *params, GDBusMethodInvocation *invocation) {
  const char *target;
  GVariant *raw = nullptr;
  // The format unpacks the variant, so raw is the value inside it, with a reference of its own.
  g_variant_get(params, "(&sv)", &target, &raw);
  // Shared because a Fault is copied on its way from faults_ to a held or delayed call, and all
  // copies refer to the same body.
  std::shared_ptr<GVariant> body(raw, g_variant_unref);
  // The body of a D-Bus message is always a tuple: (5,) is accepted, a bare 5 is not.
  if (!g_variant_is_of_type(body.get(), G_VARIANT_TYPE_TUPLE)) {
    g_dbus_method_invocation_return_dbus_error(invocation, "com.vemo.StorageSim.Error.Invalid",
                                               "A reply body must be a tuple");
    return;
  }
  Fault *fault = fault_slot(target, invocation);
  if (!fault) return;
  fault->answer = Fault::kGiven;
  fault->body = std::move(body);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void StorageService::take_call_log(GVariant *, GDBusMethodInvocation *invocation) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(sv)"));
  auto page = call_log_.take_page();
  for (const auto &call : page.entries) g_variant_builder_add(&builder, "(sv)", call.first.c_str(), call.second.get());
  g_dbus_method_invocation_return_value(
      invocation, g_variant_new("(@a(sv)ub)", g_variant_builder_end(&builder), page.dropped, page.more));
}

void StorageService::take_event_log(GVariant *, GDBusMethodInvocation *invocation) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(sa{sv})"));
  auto page = publisher_.take_log();
  for (const auto &event : page.entries) {
    const char *name = "";
    g_variant_lookup(event.get(), "EventName", "&s", &name);
    g_variant_builder_add(&builder, "(s@a{sv})", name, event.get());
  }
  g_dbus_method_invocation_return_value(
      invocation, g_variant_new("(@a(sa{sv})ub)", g_variant_builder_end(&builder), page.dropped, page.more));
}

// ---- scenarios ----

void StorageService::play_scenario(GVariant *params, GDBusMethodInvocation *invocation) {
  const char *name = nullptr, *text = nullptr;
  g_variant_get(params, "(&s&s)", &name, &text);
  Scenario scenario;
  glib::Error error;
  // An empty name is replaced so that messages still have a prefix, as in "scenario:3: ...". A
  // text that does not parse never reaches the player.
  if (!parse(*name ? name : "scenario", text, &scenario, error)) {
    g_info("refused: %s", error->message);
    return_model_error(invocation, error.get());
    return;
  }
  player_.play(std::move(scenario));
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void StorageService::wait_scenario(GVariant *params, GDBusMethodInvocation *invocation) {
  guint32 ms = 0;
  g_variant_get(params, "(u)", &ms);
  // Not answered here: the player receives the invocation and replies when the scenario ends or
  // the time is up.
  player_.wait(ms, invocation);
}

// Plays one step of a scenario. The steps write to the same faults_ and held_ as the control
// methods, so the two can be mixed: a delay set by a step and an error set by FailNext meet in one
// call. False with *error set means that the step could not be played.
bool StorageService::play_step(const Step &step, std::string *error) {
  switch (step.kind) {
    case Step::kAdd:
    case Step::kChange:
    case Step::kRemove: return play_edit(step, error);
    case Step::kRemoveOld:
    case Step::kRemoveOldest:
      // No invocation is passed, since no D-Bus caller waits for a step. The step counts as played
      // once the event has been handed to the publisher.
      publisher_.publish(remove_old_event(step.kind == Step::kRemoveOld ? "DiskRemoveOld" : "DiskRemoveOldest",
                                          step.dict.get()),
                         nullptr, EventPublisher::Reply::kSuccess);
      return true;
    case Step::kFail: {
      Fault &fault = faults_[step.method];
      fault.answer = Fault::kError;
      fault.error_name = step.error_name;
      fault.message = step.message;
      return true;
    }
    case Step::kDelay:
      // Leaves the answer in the slot as it is, like delay_next.
      faults_[step.method].delayed = true;
      faults_[step.method].delay_ms = step.ms;
      return true;
    case Step::kWrongShape: faults_[step.method].answer = Fault::kWrongShape; return true;
    case Step::kEmptyReply: faults_[step.method].answer = Fault::kEmpty; return true;
    // Creating the entry is enough to start the hold, as in hold_replies.
    case Step::kHold: held_[step.method]; return true;
    case Step::kLetGo: release_held(step.method); return true;
    case Step::kRestart:
    // These two break out to the error below, so a player that passed them on would see the step
    // fail.
    case Step::kWaitFor: break;  // the player's own
  }
  *error = "cannot play this step here";
  return false;
}

bool StorageService::play_edit(const Step &step, std::string *error) {
  glib::Error failure;
  Storage storage;
  bool ok = false;
  Edit edit = Edit::kChange;
  const Storage *found = model_.find(step.disk);
  const Storage before = found ? *found : Storage{};
  switch (step.kind) {
    case Step::kAdd: edit = Edit::kAdd; ok = model_.add(step.dict.get(), &storage, failure); break;
    case Step::kChange: ok = model_.change(step.disk, step.dict.get(), &storage, failure); break;
    default:
      edit = Edit::kRemove;
      // The removal's own changes go out with its last event.
      ok = (g_variant_n_children(step.dict.get()) == 0 || model_.change(step.disk, step.dict.get(), &storage, failure)) &&
           model_.remove(step.disk, &storage, failure);
      break;
  }
  if (!ok) {
    *error = failure->message;
    return false;
  }
  log_edit(edit, storage, &before);
  publish_storage_status(publisher_, storage, nullptr);
  return true;
}

// A service that exits leaves its callers to the bus, which tells each of
// them that no reply will come.
void StorageService::answer_pending_with_no_reply() {
  // Returning the error consumes the invocation, so each call may be passed in only once.
  auto no_reply = [](GDBusMethodInvocation *invocation) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NoReply",
                                               "Message recipient disconnected from message bus without replying");
  };
  for (auto &[method, calls] : held_)
    for (auto &call : calls) no_reply(call.first);
  // Also ends the holds themselves: after a restart no method is held until it is asked for again.
  held_.clear();
  // Runs over a copy, as each removal deletes the Delayed that the entry points to.
  for (const auto &[source, delayed] : std::map<guint, Delayed *>(delayed_)) {
    no_reply(delayed->invocation);
    // Must come before the source is removed. That runs free_delayed, which would otherwise drop
    // the consumed reference a second time; after it, delayed must not be used.
    delayed->invocation = nullptr;
    g_source_remove(source);
  }
  delayed_.clear();
}

// taloqd knows what its consumers subscribed to. Asked of the event a
// storage's change would publish (with its bound share, when it has one), or,
// for any storage, of one whose disk and share do not matter.
void StorageService::wait_subscriber(const std::string &disk, guint ms, std::function<void(std::string)> done) {
  GVariantBuilder event, any;
  g_variant_builder_init(&event, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_init(&any, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&event, "{ss}", "Category", "Storage");
  g_variant_builder_add(&event, "{ss}", "EventName", "StorageStatus");
  if (disk.empty()) {
    g_variant_builder_add(&any, "s", "DiskID");
    g_variant_builder_add(&any, "s", "DiskBoundShareId");
  } else {
    g_variant_builder_add(&event, "{ss}", "DiskID", disk.c_str());
    const Storage *storage = model_.find(disk);
    if (storage && !storage->bound_share_id.empty())
      g_variant_builder_add(&event, "{ss}", "DiskBoundShareId", storage->bound_share_id.c_str());
  }
  struct Pending {
    std::function<void(std::string)> done;
    guint ms;
  };
  auto *pending = new Pending{std::move(done), ms};
  g_dbus_connection_call(
      connection_, TALOQ_BUS_NAME, TALOQ_OBJECT_PATH, TALOQ_INTERFACE, "WaitSubscriber",
      g_variant_new("(a{ss}asu)", &event, &any, ms), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      static_cast<int>(std::min<guint>(ms, G_MAXINT - 5000) + 5000), nullptr,
      [](GObject *source, GAsyncResult *result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending *>(data));
        glib::Error error;
        glib::GPtr<GVariant> reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error));
        gboolean found = FALSE;
        if (reply) g_variant_get(reply.get(), "(b)", &found);
        if (!reply) {
          g_dbus_error_strip_remote_error(error.get());
          pending->done(std::string("cannot ask taloqd for subscribers: ") + error->message);
        } else {
          pending->done(found ? "" : "no subscriber came within " + std::to_string(pending->ms) + " ms");
        }
      },
      pending);
}

void StorageService::restart(guint ms, bool keep, std::function<void()> back) {
  g_info("the service goes away for %u ms%s", ms, keep ? ", keeping its storages" : "");
  restart_keeps_ = keep;
  if (service_registration_) g_dbus_connection_unregister_object(connection_, service_registration_);
  service_registration_ = 0;
  if (name_owner_) g_bus_unown_name(name_owner_);
  name_owner_ = 0;
  name_acquired_ = false;
  answer_pending_with_no_reply();
  faults_.clear();
  restart_back_ = std::move(back);
  if (restart_source_) g_source_remove(restart_source_);
  restart_source_ = g_timeout_add(ms, &StorageService::on_restart_done, this);
}

gboolean StorageService::on_restart_done(gpointer data) {
  auto *self = static_cast<StorageService *>(data);
  self->restart_source_ = 0;
  glib::Error error;
  StorageModel fresh;
  if (self->restart_keeps_) {
    g_info("storages kept: %zu", self->model_.storages().size());
  } else if (fresh.load_file(self->fixture_path_, error)) {
    self->model_ = std::move(fresh);
    g_info("storages reloaded from %s: %zu", self->fixture_path_.c_str(), self->model_.storages().size());
  } else {
    g_warning("%s; the storages stay as they were", error->message);
  }
  if (!self->serve(error)) {
    g_warning("cannot serve again: %s", error->message);
    self->exit_code_ = 1;
    g_main_loop_quit(self->loop_);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace sim
