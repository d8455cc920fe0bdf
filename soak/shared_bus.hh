// SPDX-License-Identifier: LGPL-2.1-or-later
// The application's hold on GIO's shared system bus connection, kept as the
// library's header tells an application that lives through a bus restart
// to keep it: taken before the first start in the thread whose context
// GIO tells of the closing in, exit-on-close off, held across the
// library's stops; and the documented recovery once the bus went away.
// Each connection held is an epoch: a request made in an epoch whose
// connection has closed may fail with GIO's closed error, no other may.
#pragma once

#include "glib_ptr.hh"

#include <gio/gio.h>

#include <atomic>
#include <mutex>

namespace soak {

class SharedBus {
 public:
  // Takes the shared connection in this thread, turns exit-on-close off
  // and keeps it; false when the bus cannot be reached or GIO hands out a
  // closed connection still.
  bool hold();
  // Whether the connection held has closed (true while none is held).
  bool closed() const;
  // The epoch of the connection held now; 0 before the first.
  int epoch() const { return epoch_.load(); }
  // Whether the connection of `epoch` has closed.
  bool closed_since(int epoch) const;
  // The steps after the library's last stop, in the thread that held the
  // old connection: drop it, let this thread's context run (GIO tells of
  // the closing there and lets go), and hold the new one; retried until
  // the bus is back, false after `seconds`.
  bool recover(double seconds);
  void release();

 private:
  mutable std::mutex mutex_;
  glib::GPtr<GDBusConnection> held_;
  std::atomic<int> epoch_{0};
};

SharedBus &shared_bus();

}  // namespace soak
