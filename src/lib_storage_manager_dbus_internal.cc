// The bus connection to the storage service and the registry of pending
// non-blocking calls.
//
// Lock discipline:
// - lifetime_lock (static, never freed) guards the current generation and
//   the existence of dbus_mutex and the registry. Completion and cancel
//   handlers run in any thread at any time, also while the last stop tears
//   the module down, so they take it first, check that their call belongs
//   to the current initialisation, and only then touch dbus_mutex. The stop
//   clears the generation and frees dbus_mutex under it. It is held only
//   for short bookkeeping, never across a user callback or a GIO call, so a
//   stop never waits for a running callback.
// - dbus_mutex (recursive, on the heap) guards dbus_async_callback_info,
//   dbus_async_callback_id and every pending call's fields. Taken after
//   lifetime_lock, never before it.
// - g_cancellable_connect() and g_cancellable_disconnect() are called with
//   neither lock held: GIO runs the handler at once inside a connect to a
//   cancelled cancellable, and makes a disconnect wait for a running
//   "cancelled" emission, whose handler takes both locks. Removals therefore
//   take the pending call out of the table under the locks and free it
//   after unlocking.
// The module variables themselves are written only by init_dbus() and
// uninit_dbus(), which the library's start lock serialises.
#include "lib_storage_manager_dbus_internal.h"

#include <syslog.h>

#include <atomic>

#include "glib_ptr.hh"
#include "sm_lock.hh"

extern "C" {

STORAGE_MANAGER_EXPORT gboolean dbus_inited = FALSE;
STORAGE_MANAGER_EXPORT GDBusConnection *dbus_connection = nullptr;
STORAGE_MANAGER_EXPORT GDBusProxy *dbus_proxy = nullptr;
STORAGE_MANAGER_EXPORT GRecMutex *dbus_mutex = nullptr;
STORAGE_MANAGER_EXPORT GHashTable *dbus_async_callback_info = nullptr;
STORAGE_MANAGER_EXPORT guint dbus_async_callback_id = 0;

}  // extern "C"

namespace {

// Statically allocated: valid before the first start and after the last
// stop, as GLib allows without g_mutex_init().
GMutex lifetime_lock;

// Generations count initialisations over the life of the process; the
// current one is 0 while the module is not initialised. Written only by
// init_dbus() and uninit_dbus(), under lifetime_lock; atomic because
// requests read it without the lock to tag their calls (requests never
// overlap a start or a stop).
guint64 last_generation = 0;
std::atomic<guint64> current_generation{0};

bool is_current(const sm::CallTag *tag) {
  const guint64 generation = current_generation;
  return generation != 0 && tag->generation == generation;
}

// Undoes what a failed init_dbus() obtained, so that nothing leaks and the
// next attempt starts from nothing.
void release_partial_init() {
  g_clear_object(&dbus_proxy);
  g_clear_object(&dbus_connection);
  sm::free_mutex(dbus_mutex);
  dbus_mutex = nullptr;
}

// Takes the pending call out of the table without freeing it. Caller holds
// dbus_mutex.
dbus_async_callback_t *steal_pending(guint id) {
  gpointer value = nullptr;
  if (dbus_async_callback_info == nullptr ||
      !g_hash_table_steal_extended(dbus_async_callback_info, GUINT_TO_POINTER(id), nullptr,
                                   &value)) {
    return nullptr;
  }
  return static_cast<dbus_async_callback_t *>(value);
}

}  // namespace

namespace sm {

CallTag *call_tag_new(guint id, const char *method) noexcept {
  auto *tag = g_new(CallTag, 1);
  tag->generation = current_generation;
  tag->id = id;
  tag->method = method;
  return tag;
}

Caller find_caller(const CallTag *tag) noexcept {
  Caller caller;
  Locked<GMutex> alive(&lifetime_lock);
  if (!is_current(tag)) return caller;
  caller.current = true;
  Locked<GRecMutex> locked(dbus_mutex);
  if (auto *pending = static_cast<dbus_async_callback_t *>(
          g_hash_table_lookup(dbus_async_callback_info, GUINT_TO_POINTER(tag->id)))) {
    caller.found = true;
    caller.callback = pending->callback;
    caller.user_data = pending->user_data;
  }
  return caller;
}

void forget(const CallTag *tag) noexcept {
  dbus_async_callback_t *pending = nullptr;
  {
    Locked<GMutex> alive(&lifetime_lock);
    if (!is_current(tag)) return;
    Locked<GRecMutex> locked(dbus_mutex);
    pending = steal_pending(tag->id);
  }
  // Outside the locks: this disconnects the cancel handler.
  dbus_async_callback_free(pending);
}

}  // namespace sm

extern "C" {

gboolean init_dbus(void) noexcept {
  if (dbus_inited) return TRUE;

  dbus_mutex = sm::new_rec_mutex();

  GError *error = nullptr;
  dbus_connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (dbus_connection == nullptr) {
    syslog(LOG_ERR, "lib_storage_manager_dbus_internal : Failed to set up dbus: %s",
           error->message);
    g_error_free(error);
    release_partial_init();
    return FALSE;
  }

  dbus_proxy = g_dbus_proxy_new_sync(dbus_connection,
                                     G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START_AT_CONSTRUCTION,
                                     nullptr, sm::kServiceName, sm::kServicePath, sm::kServiceInterface,
                                     nullptr, &error);
  if (dbus_proxy == nullptr) {
    syslog(LOG_ERR, "lib_storage_manager_dbus_internal : Failed to set up dbus proxy: %s",
           error->message);
    g_error_free(error);
    release_partial_init();
    return FALSE;
  }

  dbus_async_callback_info =
      g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, dbus_async_callback_free);
  dbus_async_callback_id = 1;
  {
    sm::Locked<GMutex> alive(&lifetime_lock);
    current_generation = ++last_generation;
  }
  dbus_inited = TRUE;
  return TRUE;
}

gboolean uninit_dbus(void) noexcept {
  if (!dbus_inited) return TRUE;

  g_clear_object(&dbus_proxy);
  g_clear_object(&dbus_connection);

  GHashTable *registry = nullptr;
  {
    // From here on, handlers that are running or about to run find their
    // calls dropped and leave dbus_mutex alone.
    sm::Locked<GMutex> alive(&lifetime_lock);
    sm::lock(dbus_mutex);
    registry = dbus_async_callback_info;
    dbus_async_callback_info = nullptr;
    dbus_async_callback_id = 1;
    current_generation = 0;
    sm::unlock(dbus_mutex);
    sm::free_mutex(dbus_mutex);
    dbus_mutex = nullptr;
    dbus_inited = FALSE;
  }

  // Outside the locks: freeing disconnects the cancel handlers, which may
  // be running in other threads right now.
  g_hash_table_destroy(registry);
  return TRUE;
}

guint dbus_async_callback_add(GCallback callback, gpointer user_data,
                              GCancellable *cancellable) noexcept {
  auto *pending = g_new0(dbus_async_callback_t, 1);
  pending->callback = callback;
  pending->user_data = user_data;
  if (cancellable != nullptr) pending->cancellable = G_CANCELLABLE(g_object_ref(cancellable));

  sm::lock(dbus_mutex);
  const guint id = dbus_async_callback_id++;
  // Only after the counter wrapped can an older call still hold this id.
  dbus_async_callback_t *replaced = steal_pending(id);
  g_hash_table_insert(dbus_async_callback_info, GUINT_TO_POINTER(id), pending);
  sm::unlock(dbus_mutex);
  dbus_async_callback_free(replaced);

  if (cancellable != nullptr) {
    // Without the lock: on a cancellable that is already cancelled, GIO runs
    // the handler right here, and it takes lifetime_lock, which is taken
    // before dbus_mutex. It then forgets and frees the call, and connect
    // returns 0.
    const gulong handler_id =
        g_cancellable_connect(cancellable, G_CALLBACK(dbus_async_callback_cancelled),
                              sm::call_tag_new(id, nullptr), g_free);
    if (handler_id != 0) {
      sm::lock(dbus_mutex);
      // A cancellation in another thread may have forgotten the call since.
      const bool still_pending =
          g_hash_table_lookup(dbus_async_callback_info, GUINT_TO_POINTER(id)) == pending;
      if (still_pending) pending->handler_id = handler_id;
      sm::unlock(dbus_mutex);
      if (!still_pending) g_cancellable_disconnect(cancellable, handler_id);
    }
  }
  return id;
}

dbus_async_callback_t *dbus_async_callback_lookup(guint id) noexcept {
  sm::lock(dbus_mutex);
  auto *pending = static_cast<dbus_async_callback_t *>(
      dbus_async_callback_info
          ? g_hash_table_lookup(dbus_async_callback_info, GUINT_TO_POINTER(id))
          : nullptr);
  sm::unlock(dbus_mutex);
  return pending;
}

void dbus_async_callback_remove(guint id) noexcept {
  sm::lock(dbus_mutex);
  dbus_async_callback_t *pending = steal_pending(id);
  sm::unlock(dbus_mutex);
  dbus_async_callback_free(pending);
}

void dbus_async_callback_free(gpointer data) noexcept {
  auto *pending = static_cast<dbus_async_callback_t *>(data);
  if (pending == nullptr) return;
  if (pending->cancellable != nullptr) {
    if (pending->handler_id != 0) {
      g_cancellable_disconnect(pending->cancellable, pending->handler_id);
      pending->handler_id = 0;
    }
    g_object_unref(pending->cancellable);
  }
  g_free(pending);
}

void dbus_async_callback_cancelled(GCancellable *, gpointer data) noexcept {
  const auto *tag = static_cast<const sm::CallTag *>(data);
  dbus_async_callback_t *pending = nullptr;
  {
    // A handler of an earlier initialisation may still be connected to the
    // caller's cancellable, and may run while a stop frees dbus_mutex.
    sm::Locked<GMutex> alive(&lifetime_lock);
    if (!is_current(tag)) return;
    sm::Locked<GRecMutex> locked(dbus_mutex);
    pending = steal_pending(tag->id);
    // This runs inside the "cancelled" emission: a disconnect from here
    // would wait for this very handler.
    if (pending != nullptr) pending->handler_id = 0;
  }
  dbus_async_callback_free(pending);
}

}  // extern "C"
