// SPDX-License-Identifier: LGPL-2.1-or-later
// The bus connection to the storage service and the registry of pending
// non-blocking calls. The calls themselves go through the window of calls
// in flight (sm_window.hh), which outlives every start and stop.
//
// Locks: registry_lock, then dbus_mutex (sm_lock.hh says what each guards,
// and their order). registry_lock is static, valid before the first start
// and after the last stop. Completion and cancel handlers run in any
// thread at any time, also while the last stop tears the module down, and
// requests may race a stop, so each takes it first, checks that the module
// is started and that its call belongs to the current initialisation, and
// only then touches dbus_mutex. It is held for short bookkeeping only,
// never across a user callback or a GIO call that can call back.
// - g_cancellable_connect() and g_cancellable_disconnect() are called with
//   neither held: GIO runs the handler at once inside a connect to a
//   cancelled cancellable, and makes a disconnect wait for a running
//   "cancelled" emission, whose handler takes both locks. Removals
//   therefore take the pending call out of the table under the locks and
//   free it after unlocking.
#include "lib_storage_manager_dbus_internal.h"

#include <syslog.h>

#include "sm_lock.hh"
#include "sm_window.hh"

// The module's exported variables. init_dbus() and uninit_dbus(), which
// the start lock serialises, are their only writers, and write them under
// registry_lock; dbus_inited, dbus_connection and dbus_proxy may be read
// without it by those two and by code that cannot overlap a stop.
extern "C" {

STORAGE_MANAGER_EXPORT gboolean dbus_inited = FALSE;
STORAGE_MANAGER_EXPORT GDBusConnection *dbus_connection = nullptr;
STORAGE_MANAGER_EXPORT GDBusProxy *dbus_proxy = nullptr;
STORAGE_MANAGER_EXPORT GRecMutex *dbus_mutex = nullptr;
STORAGE_MANAGER_EXPORT GHashTable *dbus_async_callback_info GUARDED_BY(sm::dbus_lock) = nullptr;
STORAGE_MANAGER_EXPORT guint dbus_async_callback_id GUARDED_BY(sm::dbus_lock) = 0;

}  // extern "C"

namespace {

// The bus side's own state.
struct BusSide {
  // Initialisations over the life of the process; 0 while the module is not
  // initialised. A call's tag carries the generation it was made in.
  guint64 generation GUARDED_BY(sm::registry_lock) = 0;
  guint64 last_generation GUARDED_BY(sm::registry_lock) = 0;
};
BusSide bus;

// The one way into the registry, for the library and for the registry's
// named operations alike: runs `use` with registry_lock and dbus_mutex
// held, if the module is initialised and `tag`, when given, names a call
// of the current initialisation; otherwise returns false without running
// it. Safe in any thread at any time: before the first start, during a
// stop and after it, dbus_mutex does not exist.
template <typename Use>
bool in_registry(const sm::CallTag *tag, Use &&use) {
  sm::Locked alive(sm::registry_lock);
  if (bus.generation == 0 || (tag != nullptr && tag->generation != bus.generation)) {
    return false;
  }
  sm::Locked locked(sm::dbus_lock);
  use();
  return true;
}

sm::CallTag *new_tag(guint64 generation, guint id, const char *method) {
  auto *tag = g_new0(sm::CallTag, 1);
  tag->generation = generation;
  tag->id = id;
  tag->method = method;
  return tag;
}

// Undoes what a failed init_dbus() obtained, so that nothing leaks and the
// next attempt starts from nothing.
void release_partial_init() {
  g_clear_object(&dbus_proxy);
  g_clear_object(&dbus_connection);
  sm::dbus_lock.destroy();
}

// The pending call with this id, or NULL. Caller holds dbus_mutex.
dbus_async_callback_t *find_pending(guint id) REQUIRES(sm::dbus_lock) {
  sm::assert_held(sm::dbus_lock);
  return static_cast<dbus_async_callback_t *>(
      g_hash_table_lookup(dbus_async_callback_info, GUINT_TO_POINTER(id)));
}

// Takes the pending call out of the table without freeing it. Caller holds
// dbus_mutex.
dbus_async_callback_t *steal_pending(guint id) REQUIRES(sm::dbus_lock) {
  sm::assert_held(sm::dbus_lock);
  gpointer value = nullptr;
  if (!g_hash_table_steal_extended(dbus_async_callback_info, GUINT_TO_POINTER(id), nullptr,
                                   &value)) {
    return nullptr;
  }
  return static_cast<dbus_async_callback_t *>(value);
}

// Enters a pending call under the next id, and returns the id. Only after
// the counter wrapped can an older call still hold that id: it is handed
// back in *replaced, for the caller to free once it holds no lock. The
// counter skips 0, which names no call. Caller holds dbus_mutex.
guint insert_pending(GCallback callback, gpointer user_data, GCancellable *cancellable,
                     dbus_async_callback_t **replaced) REQUIRES(sm::dbus_lock) {
  sm::assert_held(sm::dbus_lock);
  auto *pending = new dbus_async_callback_t{callback, user_data, glib::ref(cancellable), 0};
  if (dbus_async_callback_id == 0) dbus_async_callback_id = 1;
  const guint id = dbus_async_callback_id++;
  *replaced = steal_pending(id);
  g_hash_table_insert(dbus_async_callback_info, GUINT_TO_POINTER(id), pending);
  return id;
}

// The cancel handler's tag goes when GLib finalizes the handler's closure,
// after any emission that runs it: an order TSan cannot see, so the handler
// announces its end and this takes it over.
void free_handler_tag(gpointer tag) {
  sm::taking_over(tag);
  g_free(tag);
}

// Connects the cancel handler of the pending call `tag` names, with no
// lock held: on a cancellable that is already cancelled, GIO runs the
// handler right here, which forgets and frees the call, and returns 0.
void connect_cancel_handler(const sm::CallTag &tag, GCancellable *cancellable) {
  const gulong handler_id =
      g_cancellable_connect(cancellable, G_CALLBACK(dbus_async_callback_cancelled),
                            new_tag(tag.generation, tag.id, nullptr), free_handler_tag);
  if (handler_id == 0) return;
  // A cancellation in another thread, or a stop, may have forgotten the
  // call since.
  bool still_pending = false;
  in_registry(&tag, [&]() REQUIRES(sm::dbus_lock) {
    dbus_async_callback_t *pending = find_pending(tag.id);
    still_pending = pending != nullptr && pending->cancellable.get() == cancellable;
    if (still_pending) pending->handler_id = handler_id;
  });
  if (!still_pending) g_cancellable_disconnect(cancellable, handler_id);
}

// Enters a pending call, and connects its cancel handler if it has a
// cancellable: the one body of enter_call() and dbus_async_callback_add().
// Fills in the call's generation and id, and the connection to send it on
// when asked for; false, with nothing entered, while the module is not
// initialised.
bool enter_pending(GCallback callback, gpointer user_data, GCancellable *cancellable,
                   sm::CallTag *tag, glib::GPtr<GDBusConnection> *connection) {
  dbus_async_callback_t *replaced = nullptr;
  const bool entered = in_registry(nullptr, [&]() REQUIRES(sm::registry_lock, sm::dbus_lock) {
    tag->generation = bus.generation;
    tag->id = insert_pending(callback, user_data, cancellable, &replaced);
    if (connection != nullptr) *connection = glib::ref(dbus_connection);
  });
  if (!entered) return false;
  dbus_async_callback_free(replaced);
  if (cancellable != nullptr) connect_cancel_handler(*tag, cancellable);
  return true;
}

// Takes the pending call that `tag` names out of the registry, or with a
// NULL tag the one of this id in the current initialisation, and frees it
// with no lock held, which disconnects its cancel handler.
void forget_pending(const sm::CallTag *tag, guint id) {
  dbus_async_callback_t *pending = nullptr;
  in_registry(tag, [&]() REQUIRES(sm::dbus_lock) { pending = steal_pending(id); });
  dbus_async_callback_free(pending);
}

}  // namespace

namespace sm {

guint64 started_generation() noexcept {
  Locked alive(registry_lock);
  return bus.generation;
}

glib::GPtr<GDBusConnection> started_connection() noexcept {
  Locked alive(registry_lock);
  return bus.generation != 0 ? glib::ref(dbus_connection) : nullptr;
}

CallTag *enter_call(const char *method, GCallback callback, gpointer user_data,
                    GCancellable *cancellable,
                    glib::GPtr<GDBusConnection> *connection) noexcept {
  CallTag *tag = new_tag(0, 0, method);
  if (!enter_pending(callback, user_data, cancellable, tag, connection)) {
    g_free(tag);
    return nullptr;
  }
  return tag;
}

Caller find_caller(const CallTag *tag) noexcept {
  Caller caller;
  caller.current = in_registry(tag, [&]() REQUIRES(dbus_lock) {
    if (dbus_async_callback_t *pending = find_pending(tag->id)) {
      caller.found = true;
      caller.callback = pending->callback;
      caller.user_data = pending->user_data;
    }
  });
  return caller;
}

void forget(const CallTag *tag) noexcept { forget_pending(tag, tag->id); }

}  // namespace sm

extern "C" {

gboolean init_dbus(void) noexcept {
  if (dbus_inited) return TRUE;

  sm::dbus_lock.create();

  // GIO hands out its shared connection as long as anyone holds it; the
  // library holds none of a connection that closed.
  sm::window_let_go_of_closed();
  glib::Error error;
  dbus_connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
  if (dbus_connection != nullptr && g_dbus_connection_is_closed(dbus_connection)) {
    // The bus went away under the shared connection, and someone else in
    // the process still holds it, so GIO hands it out again; nothing sent
    // on it arrives.
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CLOSED, "The connection is closed");
    g_clear_object(&dbus_connection);
  }
  if (dbus_connection == nullptr) {
    syslog(LOG_ERR, "lib_storage_manager_dbus_internal : Failed to set up dbus: %s",
           error->message);
    release_partial_init();
    return FALSE;
  }

  dbus_proxy = g_dbus_proxy_new_sync(dbus_connection,
                                     G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START_AT_CONSTRUCTION,
                                     nullptr, sm::kServiceName, sm::kServicePath,
                                     sm::kServiceInterface, nullptr, error);
  if (dbus_proxy == nullptr) {
    syslog(LOG_ERR, "lib_storage_manager_dbus_internal : Failed to set up dbus proxy: %s",
           error->message);
    release_partial_init();
    return FALSE;
  }

  sm::window_attach(dbus_connection);
  sm::Locked alive(sm::registry_lock);
  {
    sm::Locked locked(sm::dbus_lock);
    dbus_async_callback_info =
        g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, dbus_async_callback_free);
    dbus_async_callback_id = 1;
  }
  bus.generation = ++bus.last_generation;
  dbus_inited = TRUE;
  return TRUE;
}

gboolean uninit_dbus(void) noexcept {
  if (!dbus_inited) return TRUE;

  GHashTable *registry = nullptr;
  glib::GPtr<GDBusProxy> proxy;
  glib::GPtr<GDBusConnection> connection;
  {
    // From here on, handlers and requests that are running or about to run
    // find the module stopped and leave dbus_mutex alone.
    sm::Locked alive(sm::registry_lock);
    {
      sm::Locked locked(sm::dbus_lock);
      registry = dbus_async_callback_info;
      dbus_async_callback_info = nullptr;
      dbus_async_callback_id = 1;
    }
    sm::dbus_lock.destroy();
    bus.generation = 0;
    proxy = glib::take(dbus_proxy);
    connection = glib::take(dbus_connection);
    dbus_proxy = nullptr;
    dbus_connection = nullptr;
    dbus_inited = FALSE;
  }

  // Outside the locks: freeing disconnects the cancel handlers, which may
  // be running in other threads right now. Calls still waiting or on the
  // wire stay in the window and go out or finish there, without callbacks.
  g_hash_table_destroy(registry);
  sm::window_detach(connection.get());
  return TRUE;
}

guint dbus_async_callback_add(GCallback callback, gpointer user_data,
                              GCancellable *cancellable) noexcept {
  sm::CallTag tag{};
  return enter_pending(callback, user_data, cancellable, &tag, nullptr) ? tag.id : 0;
}

dbus_async_callback_t *dbus_async_callback_lookup(guint id) noexcept {
  dbus_async_callback_t *pending = nullptr;
  in_registry(nullptr, [&]() REQUIRES(sm::dbus_lock) { pending = find_pending(id); });
  return pending;
}

void dbus_async_callback_remove(guint id) noexcept { forget_pending(nullptr, id); }

void dbus_async_callback_free(gpointer data) noexcept {
  auto *pending = static_cast<dbus_async_callback_t *>(data);
  if (pending == nullptr) return;
  if (pending->cancellable && pending->handler_id != 0) {
    g_cancellable_disconnect(pending->cancellable.get(), pending->handler_id);
  }
  delete pending;
}

void dbus_async_callback_cancelled(GCancellable *, gpointer data) noexcept {
  const auto *tag = static_cast<const sm::CallTag *>(data);
  const sm::CallTag copy = *tag;
  sm::handing_over(tag);
  // A handler of an earlier initialisation may still be connected to the
  // caller's cancellable, and may run while a stop frees dbus_mutex.
  dbus_async_callback_t *pending = nullptr;
  in_registry(&copy, [&]() REQUIRES(sm::dbus_lock) {
    pending = steal_pending(copy.id);
    // This runs inside the "cancelled" emission: a disconnect from here
    // would wait for this very handler.
    if (pending != nullptr) pending->handler_id = 0;
  });
  dbus_async_callback_free(pending);
}

}  // extern "C"
