/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The bus connection and the registry of pending non-blocking calls.
// Internal to the library; tests reach it through the internal library.
#pragma once

#include "glib_ptr.hh"
#include "lib_storage_manager.h"
#include "storage_service_names.h"

extern "C" {

// One pending non-blocking call: what its completion needs to call back.
// Guarded by dbus_mutex.
typedef struct dbus_async_callback {
  GCallback callback;  // the caller's callback, of the request's own type; may be NULL
  gpointer user_data;  // handed back to `callback`; never freed by the library
  glib::GPtr<GCancellable> cancellable;  // or NULL
  gulong handler_id;   // of the cancel handler; 0 when there is none to disconnect
} dbus_async_callback_t;

// The registry's operations by call id. Each goes the one way into the
// registry that the library's own calls take (sm::enter_call, find_caller,
// forget): registry_lock, then dbus_mutex, and nothing while the module is
// not initialised. So they are safe in any thread at any time, also before
// the first start and after the last stop; the caller holds no library
// lock.

// Enters a pending call under the next call id and returns the id, or 0
// with nothing entered while the module is not initialised. With a
// cancellable, connects the cancel handler; if the cancellable is already
// cancelled, the call is forgotten again before this returns.
guint dbus_async_callback_add(GCallback callback, gpointer user_data,
                              GCancellable *cancellable) noexcept;

// The pending call with this id, or NULL (also while the module is not
// initialised). It stays valid only as long as nothing forgets the call: a
// cancellation, its completion or a stop may free it at any time after
// this returns, so the library copies what it needs under the lock instead
// (sm::find_caller).
dbus_async_callback_t *dbus_async_callback_lookup(guint id) noexcept;

// Forgets a pending call; nothing while the module is not initialised. Its
// cancel handler is disconnected after dbus_mutex is released, so a
// cancellation running in another thread, which waits for that lock, can
// finish first.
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
inline constexpr const char kServiceName[] = STORAGE_SERVICE_BUS_NAME;
inline constexpr const char kServicePath[] = STORAGE_SERVICE_OBJECT_PATH;
inline constexpr const char kServiceInterface[] = STORAGE_SERVICE_INTERFACE;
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
};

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

// Which initialisation of the bus side is current: a number never used
// before, or 0 while the module is not initialised. Safe in any thread at
// any time, also during a stop.
guint64 started_generation() noexcept;

// The one test of "started" for every request, blocking or not: the
// connection (a new reference) while the module is initialised, else NULL.
// Safe in any thread at any time, also during a stop.
glib::GPtr<GDBusConnection> started_connection() noexcept;

// A new non-blocking call: enters its pending call, as
// dbus_async_callback_add() does, and returns its tag (for g_free) with the
// connection to send it on, or nullptr when the module is not initialised.
// Safe in any thread at any time, also during a stop.
CallTag *enter_call(const char *method, GCallback callback, gpointer user_data,
                    GCancellable *cancellable, glib::GPtr<GDBusConnection> *connection) noexcept;

}  // namespace sm
