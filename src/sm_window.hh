// SPDX-License-Identifier: LGPL-2.1-or-later
// The window of non-blocking calls in flight on the bus: the library's own
// flow control, which counts a call exactly as the bus does. A call holds
// its slot from the moment it is sent until the bus routes back its reply
// or error, or the connection closes; neither a local timeout nor a
// cancellation frees it, because the bus still counts the call then.
//
// A call that finds no slot waits, oldest first, and goes out as soon as a
// slot frees, from whichever thread frees it. Its outcome (the reply, an
// error, a timeout, a cancellation) is handed once to the completion the
// request gave, in the thread-default main context of the requesting
// thread, or at once in any thread for a call that has no caller to
// report to. The window outlives stops and starts of the library: a call
// dropped by a stop still holds its slot until its reply comes.
#pragma once

#include <gio/gio.h>

namespace sm {

// At most this many of the library's non-blocking calls await replies on
// one connection. The system bus lets one connection have 128
// (dbus-daemon's max_replies_per_connection), and the connection is GIO's
// shared one, so the application keeps room for calls of its own.
inline constexpr guint kMaxCallsInFlight = 64;

// GIO's default call timeout: a sent call whose reply has not come by then
// completes with GIO's timed-out error; a waiting call that got no slot by
// then completes with the same error and is never sent.
inline constexpr gint64 kCallTimeoutMs = 25000;

// Receives a call's outcome: exactly one of `reply` (the reply's values,
// "()" for none) and `error` is set, and the completion owns it. `data` is
// the request's, and the completion frees it.
using CompletionFunc = void (*)(gpointer data, GVariant *reply, GError *error) noexcept;

// Where a call's completion runs.
enum class Delivery {
  // In the requester's thread-default context, dispatched from it; never
  // inside the request itself. If that context is freed before it runs the
  // completion, the completion never runs and `destroy` frees `data`.
  kRequesterContext,
  // In whichever thread learns the outcome, for calls with no caller to
  // report to; it must take no lock that the window's caller may hold.
  kAnyThread,
};

struct CallRequest {
  GDBusConnection *connection;   // borrowed; the window takes a reference
  const char *service;           // static strings: the call's coordinates
  const char *path;
  const char *interface;
  const char *method;
  GVariant *parameters;          // an owned, sunk reference, consumed; NULL for none
  GCancellable *cancellable;     // borrowed, may be NULL
  Delivery delivery;
  CompletionFunc complete;
  gpointer data;
  GDestroyNotify destroy;        // frees `data` when the completion never runs
};

// Sends the call now if a slot is free and nobody waits, else files it
// behind the waiting calls. Never runs the completion before it returns.
void submit_call(const CallRequest &request) noexcept;

// A started bus module keeps the window of its connection, and the
// window's reply filter on it, from attach to detach; calls still on the
// wire or waiting keep them after that, until they are done.
void window_attach(GDBusConnection *connection) noexcept;
void window_detach(GDBusConnection *connection) noexcept;

// Completes every call on connections that have closed, and lets go of
// those no started module keeps.
void window_let_go_of_closed() noexcept;

// The tests' way of living through timeouts quickly: the timeout that
// calls submitted from now on get (kCallTimeoutMs until changed).
void set_call_timeout_for_tests(gint64 milliseconds) noexcept;

// The library's calls that hold a slot, and those that wait for one, on
// all connections.
guint calls_in_flight() noexcept;
guint calls_waiting() noexcept;

}  // namespace sm
