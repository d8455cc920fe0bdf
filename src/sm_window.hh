// SPDX-License-Identifier: LGPL-2.1-or-later
// The window of calls in flight on the bus: the library's own flow
// control, which counts a call exactly as the bus does. Every call the
// library makes, blocking or not, holds a slot from the moment it is sent
// until the bus routes back its reply or error, or the connection closes;
// neither a local timeout nor a cancellation frees it, because the bus
// still counts the call then.
//
// The slots are shared between lanes, a lane being the calls of one method
// of one kind (blocking or not), so that a method the service holds cannot
// starve the others (docs/architecture.md, "A window of calls in flight").
// A call that finds no slot waits in its lane, oldest first, and goes out
// as soon as a slot frees, from whichever thread frees it. Its outcome (the
// reply, an error, a timeout, a cancellation) is handed once to the
// completion the request gave, in the thread-default main context of the
// requesting thread, or at once in any thread for a call that has no
// caller to report to. The window outlives stops and starts of the
// library: a call dropped by a stop still holds its slot until its reply
// comes.
#pragma once

#include <gio/gio.h>

namespace sm {

// The system bus lets one connection have this many method calls awaiting
// a reply (dbus-daemon's max_replies_per_connection), and the library calls
// on GIO's shared connection, which the application uses too.
inline constexpr guint kBusRepliesPerConnection = 128;
// What the library leaves to the application's own calls on that
// connection: a quarter of the bus's limit.
inline constexpr guint kApplicationHeadroom = kBusRepliesPerConnection / 4;
// The budget: at most this many of the library's calls, of every kind,
// await replies on one connection.
inline constexpr guint kBudget = kBusRepliesPerConnection - kApplicationHeadroom;
// A lane's share: at most this many calls of one lane are in flight. Past
// it the service's queue, not the bus, makes a call wait, and raw GDBus
// throughput grows no more (the knee that bench/storage_bench.cc measures).
inline constexpr guint kLaneShare = 32;
// The library's lanes: six non-blocking methods and four blocking ones.
inline constexpr guint kLanes = 10;
// Each lane's reserve: slots no other lane can take, so that a lane whose
// calls the service answers always has some, whatever the others hold.
inline constexpr guint kLaneReserve = 4;
// The slots beyond the reserves, which lanes take first come, first served,
// each up to its share.
inline constexpr guint kSharedSlots = kBudget - kLanes * kLaneReserve;
static_assert(kLaneShare <= kLaneReserve + kSharedSlots, "a lane alone can fill its share");

// GIO's default call timeout, counted from the request: a call whose reply
// has not come by then completes with GIO's timed-out error, whether it
// waited for a slot, was on the wire, or both; a waiting call is then never
// sent.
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
  bool blocking;                 // the caller's thread waits for it: its own lane
};

// Sends the call now if a slot is free and nobody waits, else files it
// behind the waiting calls. Never runs the completion before it returns.
void submit_call(const CallRequest &request) noexcept;

// A blocking call: made through the window like every other call, so that
// it is counted in the budget and waits for a slot (within its timeout) in
// its method's blocking lane, and waited for in a private main context of
// the calling thread, as GIO's own blocking calls are. Returns the reply's
// values ("()" for none), or NULL with `error` set (GIO's error, or the
// D-Bus error made into a GError as GIO does).
GVariant *call_and_wait(GDBusConnection *connection, const char *service, const char *path,
                        const char *interface, const char *method, GVariant *parameters,
                        GError **error) noexcept;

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
// all connections; with a method, only those of its lanes.
guint calls_in_flight(const char *method = nullptr) noexcept;
guint calls_waiting(const char *method = nullptr) noexcept;

}  // namespace sm
