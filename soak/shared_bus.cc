// SPDX-License-Identifier: LGPL-2.1-or-later
#include "shared_bus.hh"

#include "journal.hh"
#include "watchdog.hh"

namespace soak {

SharedBus &shared_bus() {
  static SharedBus instance;
  return instance;
}

bool SharedBus::hold() {
  glib::GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
  if (!bus || g_dbus_connection_is_closed(bus.get())) return false;
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  std::lock_guard<std::mutex> lock(mutex_);
  held_ = std::move(bus);
  ++epoch_;
  return true;
}

bool SharedBus::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !held_ || g_dbus_connection_is_closed(held_.get());
}

bool SharedBus::closed_since(int epoch) const { return epoch < epoch_.load() || closed(); }

bool SharedBus::recover(double seconds) {
  release();
  const double deadline = now_s() + seconds;
  for (;;) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (hold()) return true;
    if (now_s() > deadline) return false;
    heartbeat();
    // Until the bus is back and nobody holds the closed connection any
    // more (a completion on its way in another thread's context, say).
    g_usleep(50000);
  }
}

void SharedBus::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  held_.reset();
}

}  // namespace soak
