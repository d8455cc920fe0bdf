// The library frame: its reference-counted start and stop, the event-side
// state, and the storage information records.
//
// Locks, always taken in this order:
//   start_lock      (static) every start and stop, for its whole work;
//   lifetime_lock   (static) the existence of the event-side state: held by
//                   the teardown while it destroys that state;
//   event_mutex     (heap)   all event-side state, for the whole of a
//                   subscribe, an unsubscribe or a dispatch pass.
// event_mutex is never taken while dbus_mutex is held.
#include "lib_storage_manager.h"

#include <syslog.h>

#include "lib_storage_manager_event_bus.h"
#include "sm_lock.hh"

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

extern "C" {

storage_info_t *storage_info_create(const gchar *disk_id, const gchar *friendly_name,
                                    const gchar *mount_point, const gchar *status,
                                    gint disk_type, gboolean disruption, gboolean available,
                                    gboolean removed, gboolean locked, gboolean full,
                                    gboolean read_only, gboolean exiting,
                                    gboolean storage_disk, gboolean recipient_disk,
                                    gboolean read_write_failure) noexcept {
  auto *info = static_cast<storage_info_t *>(g_malloc(sizeof(storage_info_t)));
  info->disk_id = g_strdup(disk_id);
  info->friendly_name = g_strdup(friendly_name);
  info->mount_point = g_strdup(mount_point);
  info->status = g_strdup(status);
  info->disk_type = disk_type;
  info->disruption = disruption;
  info->available = available;
  info->removed = removed;
  info->locked = locked;
  info->full = full;
  info->read_only = read_only;
  info->exiting = exiting;
  info->storage_disk = storage_disk;
  info->recipient_disk = recipient_disk;
  info->read_write_failure = read_write_failure;
  return info;
}

storage_info_t *storage_info_copy(const storage_info_t *info) noexcept {
  if (info == nullptr) return nullptr;
  return storage_info_create(info->disk_id, info->friendly_name, info->mount_point,
                             info->status, info->disk_type, info->disruption, info->available,
                             info->removed, info->locked, info->full, info->read_only,
                             info->exiting, info->storage_disk, info->recipient_disk,
                             info->read_write_failure);
}

void storage_info_dispose(storage_info_t *info) noexcept {
  if (info == nullptr) return;
  g_free(info->disk_id);
  g_free(info->friendly_name);
  g_free(info->mount_point);
  g_free(info->status);
  g_free(info);
}

storage_info_t **storage_info_copy_array(storage_info_t **array) noexcept {
  if (array == nullptr) return nullptr;
  gsize count = 0;
  while (array[count] != nullptr) ++count;
  auto **copy = static_cast<storage_info_t **>(g_malloc0_n(count + 1, sizeof(storage_info_t *)));
  for (gsize i = 0; i < count; ++i) copy[i] = storage_info_copy(array[i]);
  return copy;
}

void storage_info_dispose_array(storage_info_t **array) noexcept {
  if (array != nullptr) {
    for (storage_info_t **slot = array; *slot != nullptr; ++slot) storage_info_dispose(*slot);
  }
  g_free(array);
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Event-side state
// ---------------------------------------------------------------------------

extern "C" {

STORAGE_MANAGER_EXPORT gboolean event_inited = FALSE;
STORAGE_MANAGER_EXPORT GMutex *event_mutex = nullptr;
STORAGE_MANAGER_EXPORT taloq_consumer_t *event_consumer = nullptr;
STORAGE_MANAGER_EXPORT gboolean event_consumer_created = FALSE;

}  // extern "C"

namespace {

constexpr guint kEventKinds = 9;
constexpr const char *kConsumerName = "Storage Manager Library";

// Where one live status subscription is filed.
struct Subscription {
  guint id;
  guint kind;
  bool by_share;     // in the share-id tables, not the disk-id tables
  char *identifier;  // own copy of the key it is filed under
  GList *link;       // its node in EventState::order
};

// Guarded by event_mutex; exists while event_inited.
struct EventState {
  // Identifier -> subscriber set, one table per kind.
  GHashTable *disk_tables[kEventKinds];
  GHashTable *share_tables[kEventKinds];
  // Disk id -> last storage_info_t seen, or NULL after a removal.
  GHashTable *info_cache;
  // The ids of the live status subscriptions in the order they were made,
  // and an index from id to where each is filed: unsubscribing then costs
  // the same however many subscriptions there are.
  GQueue order;
  GHashTable *subscriptions;  // id -> Subscription
};

EventState *event_state = nullptr;

GMutex start_lock;  // static: valid before the first start and after the last stop
gint start_count = 0;
GMutex lifetime_lock;

void dispose_cached_info(gpointer info) { storage_info_dispose(static_cast<storage_info_t *>(info)); }

void free_subscription(gpointer data) {
  auto *subscription = static_cast<Subscription *>(data);
  g_free(subscription->identifier);
  g_free(subscription);
}

GHashTable *new_subscription_table() {
  return g_hash_table_new_full(g_str_hash, g_str_equal, g_free,
                               reinterpret_cast<GDestroyNotify>(g_hash_table_destroy));
}

EventState *new_event_state() {
  auto *state = g_new0(EventState, 1);
  for (guint kind = 0; kind < kEventKinds; ++kind) {
    state->disk_tables[kind] = new_subscription_table();
    state->share_tables[kind] = new_subscription_table();
  }
  state->info_cache = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, dispose_cached_info);
  g_queue_init(&state->order);
  state->subscriptions =
      g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, free_subscription);
  return state;
}

void free_event_state(EventState *state) {
  for (guint kind = 0; kind < kEventKinds; ++kind) {
    g_clear_pointer(&state->disk_tables[kind], g_hash_table_destroy);
    g_clear_pointer(&state->share_tables[kind], g_hash_table_destroy);
  }
  g_clear_pointer(&state->info_cache, g_hash_table_destroy);
  g_queue_clear(&state->order);
  g_clear_pointer(&state->subscriptions, g_hash_table_destroy);
  g_free(state);
}

// Creates the event-side state with the given consumer, or with one of the
// library's own when it is NULL. Caller holds start_lock.
bool init_event_side(taloq_consumer_t *consumer) {
  taloq_consumer_t *own = nullptr;
  if (consumer == nullptr) {
    own = event_consumer_new(kConsumerName);
    if (own == nullptr) {
      syslog(LOG_WARNING, "lib_storage_manager : Failed to create the event consumer");
      return false;
    }
  }
  auto *mutex = static_cast<GMutex *>(g_malloc(sizeof(GMutex)));
  g_mutex_init(mutex);
  event_mutex = mutex;
  sm::Locked<GMutex> locked(event_mutex);
  event_consumer_created = own != nullptr;
  event_consumer = own != nullptr ? own : consumer;
  event_state = new_event_state();
  event_inited = TRUE;
  return true;
}

// Takes every status subscription still in place off the event bus, in the
// order they were made. Caller holds event_mutex.
void unsubscribe_leftovers() {
  const guint leftovers = g_queue_get_length(&event_state->order);
  if (leftovers == 0) return;
  syslog(LOG_WARNING, "lib_storage_manager : There exist %d unsubscribed events",
         static_cast<int>(leftovers));
  for (GList *link = event_state->order.head; link != nullptr; link = link->next) {
    GError *error = nullptr;
    event_consumer_unsubscribe(event_consumer, GPOINTER_TO_UINT(link->data), &error);
    if (error != nullptr) {
      syslog(LOG_WARNING, "lib_storage_manager : Failed to unsubscribe to event: %s",
             error->message);
      g_error_free(error);
    }
  }
  g_queue_clear(&event_state->order);
}

// Caller holds start_lock. A dispatch pass that the event bus had already
// begun waits on lifetime_lock and, once it gets it, finds the state gone.
void uninit_event_side() {
  sm::lock(&lifetime_lock);
  sm::lock(event_mutex);
  unsubscribe_leftovers();
  if (event_consumer_created) {
    event_consumer_free(event_consumer);
    event_consumer_created = FALSE;
  }
  event_consumer = nullptr;
  free_event_state(event_state);
  event_state = nullptr;
  GMutex *mutex = event_mutex;
  event_mutex = nullptr;
  event_inited = FALSE;
  sm::unlock(mutex);
  sm::forget(mutex);
  g_mutex_clear(mutex);
  g_free(mutex);
  sm::unlock(&lifetime_lock);
}

// Stops every module; harmless for one that isn't started. Caller holds
// start_lock.
gboolean teardown_modules() {
  const gboolean dbus_result = uninit_dbus();
  if (event_inited) uninit_event_side();
  const gboolean ns_result = uninit_ns();
  return dbus_result && ns_result;
}

gboolean start(taloq_consumer_t *consumer) {
  sm::Locked<GMutex> locked(&start_lock);
  if (++start_count != 1) return TRUE;
  if (init_dbus() && (event_inited || init_event_side(consumer)) && init_ns()) return TRUE;
  teardown_modules();
  start_count = 0;
  return FALSE;
}

}  // namespace

extern "C" {

gboolean init_lib_storage_manager(void) noexcept { return start(nullptr); }

gboolean init_lib_storage_manager_event_consumer(taloq_consumer_t *consumer) noexcept {
  if (consumer == nullptr) {
    syslog(LOG_WARNING,
           "lib_storage_manager : init_lib_storage_manager_event_consumer called with NULL "
           "consumer.");
    return FALSE;
  }
  return start(consumer);
}

gboolean uninit_lib_storage_manager(void) noexcept {
  sm::Locked<GMutex> locked(&start_lock);
  if (start_count == 0) {
    // A stop without a start: the count never goes below zero.
    syslog(LOG_WARNING,
           "lib_storage_manager : uninit_lib_storage_manager called while not started");
    return FALSE;
  }
  if (--start_count != 0) return TRUE;
  return teardown_modules();
}

}  // extern "C"
