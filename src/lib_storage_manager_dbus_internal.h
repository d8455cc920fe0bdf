/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The bus connection and the registry of pending non-blocking calls.
// Internal to the library; tests reach it through the internal library.
#pragma once

#include "lib_storage_manager.h"

namespace sm {
struct OutgoingCall;
}

extern "C" {

// One pending non-blocking call: what its completion needs to call back.
typedef struct dbus_async_callback {
  GCallback callback;         // the caller's callback, of the request's own type; may be NULL
  gpointer user_data;         // handed back to `callback`; never freed by the library
  GCancellable *cancellable;  // one reference, or NULL
  gulong handler_id;          // of the cancel handler; 0 when there is none to disconnect
  sm::OutgoingCall *waiting;  // the method call while it waits for a slot, else NULL
} dbus_async_callback_t;

// Enters a pending call under the next call id and returns the id. With a
// cancellable, connects the cancel handler; if the cancellable is already
// cancelled, the call is forgotten again before this returns.
guint dbus_async_callback_add(GCallback callback, gpointer user_data,
                              GCancellable *cancellable) noexcept;

// The pending call with this id, or NULL. Only valid while the caller holds
// dbus_mutex: once it is released, a cancellation may free the call.
dbus_async_callback_t *dbus_async_callback_lookup(guint id) noexcept;

// Forgets a pending call. Its cancel handler is disconnected after
// dbus_mutex is released, so a cancellation running in another thread, which
// waits for that lock, can finish first.
void dbus_async_callback_remove(guint id) noexcept;

// Frees a pending call: disconnects its handler and drops its cancellable.
// Never call it with dbus_mutex held while handler_id is set.
void dbus_async_callback_free(gpointer pending) noexcept;

// The cancel handler ("cancelled" signal form). `data` is a call tag.
void dbus_async_callback_cancelled(GCancellable *cancellable, gpointer data) noexcept;

}  // extern "C"

namespace sm {

// Where the storage service lives. Calls are addressed to the well-known
// name, which the bus routes to whoever owns it at that moment.
inline constexpr const char kServiceName[] = "com.vemo.Storage";
inline constexpr const char kServicePath[] = "/com/vemo/Storage";
inline constexpr const char kServiceInterface[] = "com.vemo.Storage";
// Every call uses GIO's default timeout.
inline constexpr int kDefaultTimeout = -1;

// Names one call across restarts of the module: call ids start again at 1
// after every init_dbus(), so a completion or a cancellation of a call made
// before the last uninit_dbus() must be told apart from a new call that got
// the same id.
struct CallTag {
  guint64 generation;
  guint id;
  const char *method;  // static string naming the D-Bus method, or NULL
  // Once sent: the connection's set of awaited reply serials, and this
  // call's serial filed in it (0: none filed, the completion gives the
  // slot back).
  GHashTable *awaited;
  guint32 serial;
};

// A heap tag for `id` in the current generation; free it with g_free.
CallTag *call_tag_new(guint id, const char *method) noexcept;

// What a completion handler learnt of its call. `current` is false for a
// call dropped by a stop (its reply is to be dropped silently); `found` is
// false for a call forgotten by its cancellation.
struct Caller {
  bool current = false;
  bool found = false;
  GCallback callback = nullptr;
  gpointer user_data = nullptr;
};

// Looks the call up and copies its callback and user data; safe in any
// thread at any time, also during and after a stop.
Caller find_caller(const CallTag *tag) noexcept;

// Removes the call's pending call if it is still there and of the current
// initialisation, disconnecting its cancel handler. Safe like find_caller.
void forget(const CallTag *tag) noexcept;

// At most this many of the library's non-blocking calls await replies on
// the connection at any time. The system bus lets one connection have 128
// (dbus-daemon's max_replies_per_connection), and the connection is GIO's
// shared one, so the application keeps room for calls of its own.
inline constexpr guint kMaxCallsInFlight = 64;

// A non-blocking method call as its request made it. It goes out at once
// when a slot is free, else it waits in request order; it always goes out
// in the requester's thread-default context, where GIO then completes it.
struct OutgoingCall {
  const char *method;           // static string
  GVariant *parameters;         // one reference, or NULL for none
  GCancellable *cancellable;    // one reference, or NULL
  GAsyncReadyCallback handler;  // the completion handler
  CallTag *tag;                 // its data; owned until the call goes out
  GMainContext *context;        // the requester's thread-default context, referenced
  GDBusConnection *connection;  // referenced: a waiting call may outlive a stop
  bool handled;                 // sent or dropped; else its slot is still to give back
};

// Takes the call made by the request of pending call `tag->id` (already in
// the registry): sends it now, or files it behind the calls that wait.
void send_or_queue(OutgoingCall *call) noexcept;

// Every completion handler calls this once, first, whatever generation its
// call belongs to: its call is no longer on the wire. Gives the call's slot
// back to the oldest waiting call, unless the reply's arrival already did.
void release_slot(CallTag *tag) noexcept;

// The number of calls on the wire or handed to their context to go out.
guint calls_in_flight() noexcept;

}  // namespace sm
