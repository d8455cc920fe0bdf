// The bus connection to the storage service and the registry of pending
// non-blocking calls.
//
// Lock discipline: dbus_mutex (recursive) guards dbus_async_callback_info,
// dbus_async_callback_id and every pending call's fields.
// g_cancellable_disconnect() is never called while it is held: GIO makes a
// disconnect wait for a running "cancelled" emission, and the cancel handler
// of that emission waits for dbus_mutex. Removals therefore take the pending
// call out of the table under the lock and free it after unlocking.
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

// Generations count initialisations over the life of the process; the
// current one is 0 while the module is not initialised. Written only by
// init_dbus() and uninit_dbus(); atomic because completion and cancel
// handlers read it from any thread.
guint64 last_generation = 0;
std::atomic<guint64> current_generation{0};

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

bool call_tag_is_current(const CallTag *tag) noexcept {
  const guint64 generation = current_generation;
  return generation != 0 && tag->generation == generation;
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
  current_generation = ++last_generation;
  dbus_inited = TRUE;
  return TRUE;
}

gboolean uninit_dbus(void) noexcept {
  if (!dbus_inited) return TRUE;

  g_clear_object(&dbus_proxy);
  g_clear_object(&dbus_connection);

  sm::lock(dbus_mutex);
  GHashTable *registry = dbus_async_callback_info;
  dbus_async_callback_info = nullptr;
  dbus_async_callback_id = 1;
  current_generation = 0;
  sm::unlock(dbus_mutex);

  // Outside the lock: freeing disconnects the cancel handlers.
  g_hash_table_destroy(registry);

  sm::free_mutex(dbus_mutex);
  dbus_mutex = nullptr;
  dbus_inited = FALSE;
  return TRUE;
}

guint dbus_async_callback_add(GCallback callback, gpointer user_data,
                              GCancellable *cancellable) noexcept {
  auto *pending = g_new0(dbus_async_callback_t, 1);
  pending->callback = callback;
  pending->user_data = user_data;

  sm::lock(dbus_mutex);
  const guint id = dbus_async_callback_id++;
  // Only after the counter wrapped can an older call still hold this id.
  dbus_async_callback_t *replaced = steal_pending(id);
  g_hash_table_insert(dbus_async_callback_info, GUINT_TO_POINTER(id), pending);
  if (cancellable != nullptr) {
    pending->cancellable = G_CANCELLABLE(g_object_ref(cancellable));
    const gulong handler_id =
        g_cancellable_connect(cancellable, G_CALLBACK(dbus_async_callback_cancelled),
                              sm::call_tag_new(id, nullptr), g_free);
    // 0: the cancellable was already cancelled, and the handler has already
    // forgotten and freed the call in this thread.
    if (handler_id != 0) pending->handler_id = handler_id;
  }
  sm::unlock(dbus_mutex);

  dbus_async_callback_free(replaced);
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
  // Not initialised: there is no lock and no table. A handler of an earlier
  // initialisation may still be connected to the caller's cancellable.
  if (!dbus_inited) return;
  const auto *tag = static_cast<const sm::CallTag *>(data);

  sm::lock(dbus_mutex);
  if (sm::call_tag_is_current(tag)) {
    auto *pending = static_cast<dbus_async_callback_t *>(
        g_hash_table_lookup(dbus_async_callback_info, GUINT_TO_POINTER(tag->id)));
    if (pending != nullptr) {
      // This runs inside the "cancelled" emission: a disconnect from here
      // would wait for this very handler.
      pending->handler_id = 0;
      dbus_async_callback_remove(tag->id);
    }
  }
  sm::unlock(dbus_mutex);
}

}  // extern "C"
