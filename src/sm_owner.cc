// SPDX-License-Identifier: LGPL-2.1-or-later
// The owner of a well-known name, as the connection's stream of messages
// tells it (sm_owner.hh).
#include "sm_owner.hh"

#include <syslog.h>

#include "glib_ptr.hh"

namespace sm {
namespace {

constexpr const char *kBusName = "org.freedesktop.DBus";
constexpr const char *kBusPath = "/org/freedesktop/DBus";

// Owners a call sent long ago may still be answered by: a service that
// restarts more often than this while one call is out loses that call's
// reply, which then times out.
constexpr size_t kOwnersKept = 16;

std::string match_rule(const std::string &name) {
  return "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
         "member='NameOwnerChanged',path='/org/freedesktop/DBus',arg0='" +
         name + "'";
}

// Sends a call of the bus's own interface; 0 if the connection is closed.
guint32 send_to_bus(GDBusConnection *connection, const char *method, GVariant *parameters,
                    bool wants_reply) {
  glib::GPtr<GDBusMessage> message =
      glib::take(g_dbus_message_new_method_call(kBusName, kBusPath, kBusName, method));
  g_dbus_message_set_body(message.get(), parameters);
  if (!wants_reply) g_dbus_message_set_flags(message.get(), G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  guint32 serial = 0;
  if (!g_dbus_connection_send_message(connection, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                      &serial, nullptr)) {
    return 0;
  }
  return serial;
}

bool is_reply(GDBusMessage *message) {
  const GDBusMessageType type = g_dbus_message_get_message_type(message);
  return type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR;
}

}  // namespace

OwnerWatch::OwnerWatch(GDBusConnection *connection, const char *name) : name_(name) {
  match_serial_ = send_to_bus(connection, "AddMatch",
                              g_variant_new("(s)", match_rule(name_).c_str()), true);
  owner_serial_ = send_to_bus(connection, "GetNameOwner", g_variant_new("(s)", name), true);
}

void OwnerWatch::stop(GDBusConnection *connection) const noexcept {
  send_to_bus(connection, "RemoveMatch", g_variant_new("(s)", match_rule(name_).c_str()), false);
}

bool OwnerWatch::may_be_owner_change(GDBusMessage *message) noexcept {
  return g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL &&
         g_strcmp0(g_dbus_message_get_member(message), "NameOwnerChanged") == 0 &&
         g_strcmp0(g_dbus_message_get_sender(message), kBusName) == 0;
}

void OwnerWatch::owner_is(const char *owner) {
  assert_held(window_lock);
  ++epoch_;
  owners_.push_back({epoch_, owner != nullptr ? owner : ""});
  if (owners_.size() > kOwnersKept) owners_.pop_front();
}

void OwnerWatch::observe(GDBusMessage *message) noexcept {
  assert_held(window_lock);
  if (may_be_owner_change(message)) {
    GVariant *body = g_dbus_message_get_body(message);
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) return;
    g_variant_get(body, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (name_ == name) owner_is(new_owner);
    return;
  }
  if (!is_reply(message) || g_strcmp0(g_dbus_message_get_sender(message), kBusName) != 0) return;
  const guint32 serial = g_dbus_message_get_reply_serial(message);
  const bool failed = g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_ERROR;
  if (serial == match_serial_ && match_serial_ != 0) {
    match_serial_ = 0;
    if (failed) go_blind(message);
  } else if (serial == owner_serial_ && owner_serial_ != 0) {
    owner_serial_ = 0;
    // NameHasNoOwner is an owner of none; any other refusal leaves the
    // owner unknown.
    if (failed && g_strcmp0(g_dbus_message_get_error_name(message),
                            "org.freedesktop.DBus.Error.NameHasNoOwner") != 0) {
      go_blind(message);
      return;
    }
    GVariant *body = g_dbus_message_get_body(message);
    const char *owner = nullptr;
    if (!failed && body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
      g_variant_get(body, "(&s)", &owner);
    }
    owner_is(owner);
  }
}

void OwnerWatch::go_blind(GDBusMessage *refusal) {
  assert_held(window_lock);
  if (blind_) return;
  blind_ = true;
  syslog(LOG_WARNING,
         "sm_owner : The bus does not tell the owner of %s (%s): replies are taken from any sender",
         name_.c_str(), g_dbus_message_get_error_name(refusal));
}

bool OwnerWatch::may_answer(const char *sender, guint64 epoch) const noexcept {
  assert_held(window_lock);
  // The bus's own errors (no owner, limits, access) are real answers.
  if (blind_ || g_strcmp0(sender, kBusName) == 0) return true;
  if (sender == nullptr) return false;
  // The owner when the call was sent is the last one known from before or
  // at its epoch; it and every later one may answer.
  bool in_effect = false;
  for (auto owner = owners_.rbegin(); owner != owners_.rend(); ++owner) {
    if (in_effect) break;
    if (owner->since <= epoch) in_effect = true;
    if (owner->name == sender) return true;
  }
  return false;
}

}  // namespace sm
