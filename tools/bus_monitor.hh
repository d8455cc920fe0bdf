// SPDX-License-Identifier: LGPL-2.1-or-later
// Watches the system bus as busctl and dbus-monitor do: a connection of its
// own becomes a monitor (org.freedesktop.DBus.Monitoring.BecomeMonitor) and
// hands every message the bus copies to it to a callback. The bus allows
// that to root, and to the user it runs as.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <vector>

#include "glib_ptr.hh"

namespace storagectl {

class BusMonitor {
 public:
  // Runs on GDBus's worker thread, one message at a time, in the bus's order.
  using OnMessage = std::function<void(GDBusMessage *)>;

  BusMonitor() = default;
  ~BusMonitor();
  BusMonitor(const BusMonitor &) = delete;
  BusMonitor &operator=(const BusMonitor &) = delete;

  // Connects and becomes a monitor of the messages that match `rules`;
  // false with *error when the bus refuses.
  bool start(const std::vector<std::string> &rules, OnMessage on_message, GError **error);

 private:
  static GDBusMessage *filter(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer callback);

  glib::GPtr<GDBusConnection> connection_;
  guint filter_ = 0;
};

}  // namespace storagectl
