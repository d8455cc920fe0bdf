// SPDX-License-Identifier: LGPL-2.1-or-later
// The library frame: its reference-counted start and stop, the event-side
// state, and the storage information records.
//
// Locks: start_lock, dispatch_lock and event_mutex (sm_lock.hh says what
// each guards, and their order). The first start and the last stop hold
// start_lock for their whole work; other starts and stops only count, in
// start_count, without it. The last stop holds dispatch_lock for its whole
// teardown, so it waits for a running pass, and a pass that comes later
// finds the event side gone; subscribe and unsubscribe take it too, so that
// they cannot meet a stop's teardown either. A subscribe, an unsubscribe or
// a dispatch pass holds event_mutex for its whole work.
// A subscriber's callback runs with dispatch_lock and event_mutex held, so
// the thread of a dispatch pass (running_pass) unsubscribes without
// taking them again, starts and stops that only count work as anywhere
// else, and a subscribe or the last stop is refused instead of deadlocking.
#include "lib_storage_manager.h"

#include <syslog.h>

#include <atomic>
#include <cstdarg>

#include "glib_ptr.hh"
#include "lib_storage_manager_event_bus.h"
#include "sm_error.hh"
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
STORAGE_MANAGER_EXPORT taloq_consumer_t *event_consumer GUARDED_BY(sm::event_lock) = nullptr;
STORAGE_MANAGER_EXPORT gboolean event_consumer_created = FALSE;

}  // extern "C"

namespace {

// The prefix of this module's log lines.
constexpr const char *kLogModule = "lib_storage_manager";

constexpr guint kEventKinds = 9;
constexpr const char *kConsumerName = "Storage Manager Library";

// One subscriber, owned by its subscriber set, and where it is filed, so
// that unsubscribing finds it without a search.
struct SubscriberRecord {
  guint id GUARDED_BY(sm::event_lock);
  storage_subscribe_callback_t callback GUARDED_BY(sm::event_lock);
  gpointer user_data GUARDED_BY(sm::event_lock);
  GHashTable *table GUARDED_BY(sm::event_lock);  // the subscription table of its kind
  // The table's key it is filed under, which lives as long as the set holds
  // this record.
  const char *identifier GUARDED_BY(sm::event_lock);
  GHashTable *set GUARDED_BY(sm::event_lock);  // the set under that key
  GList *link GUARDED_BY(sm::event_lock);      // its node in EventState::order
  bool withdrawn GUARDED_BY(sm::event_lock);   // unsubscribed during the running dispatch pass
  // An older record under the same id, or NULL: an id the event bus has
  // reissued while a stale record of it was left.
  SubscriberRecord *same_id GUARDED_BY(sm::event_lock);
};

// Exists while event_inited.
struct EventState {
  // Identifier -> subscriber set, one table per kind.
  GHashTable *disk_tables[kEventKinds] GUARDED_BY(sm::event_lock);
  GHashTable *share_tables[kEventKinds] GUARDED_BY(sm::event_lock);
  // Disk id -> last storage_info_t seen, or NULL after a removal.
  GHashTable *info_cache GUARDED_BY(sm::event_lock);
  // The ids of the live status subscriptions in the order they were made,
  // and an index from id to where each is filed: unsubscribing then costs
  // the same however many subscriptions there are.
  GQueue order GUARDED_BY(sm::event_lock);
  // Id -> newest SubscriberRecord, owned by its set.
  GHashTable *subscriptions GUARDED_BY(sm::event_lock);
  // Records unsubscribed by a callback of the running pass. They stay in
  // their sets, skipped, until the pass ends, so its walk over a set stays
  // valid.
  GPtrArray *withdrawn GUARDED_BY(sm::event_lock);
};

EventState *event_state GUARDED_BY(sm::event_lock) PT_GUARDED_BY(sm::event_lock) = nullptr;

// Starts not yet matched by a stop. It leaves 0 only when a first start has
// started every module, under start_lock, and the last stop sets it back
// to 0, under start_lock, before it takes them down; in between, starts
// and stops that only count change it without the lock.
std::atomic<gint> start_count{0};
// Counts event-side starts; a dispatch pass that began before the last
// restart drops its event.
std::atomic<guint64> event_generation{0};
// The number of the last dispatch pass that began.
guint64 last_pass GUARDED_BY(sm::dispatch_lock) = 0;
// In the thread of a dispatch pass, while it holds event_mutex (that is,
// inside a status subscriber's callback), the pass's number; 0 elsewhere.
// Initial-exec: storage_dispatch_pass() reads it once per callback, and
// eight bytes fit the static space the loader keeps for late libraries.
thread_local guint64 running_pass __attribute__((tls_model("initial-exec"))) = 0;

// A subscriber's callback may not subscribe or stop the library: the pass
// holds event_mutex. Refuses such a call with a warning naming `function`.
bool refuse_inside_callback(const char *function, GError **error) {
  if (running_pass == 0) return false;
  syslog(LOG_WARNING,
         "lib_storage_manager : %s called from a status subscriber's callback; refused",
         function);
  sm::set_library_error(kLogModule, error, "%s called from a status subscriber's callback",
                        function);
  return true;
}

void dispose_cached_info(gpointer info) { storage_info_dispose(static_cast<storage_info_t *>(info)); }

GHashTable *new_subscription_table() {
  return g_hash_table_new_full(g_str_hash, g_str_equal, g_free,
                               reinterpret_cast<GDestroyNotify>(g_hash_table_destroy));
}

EventState *new_event_state() REQUIRES(sm::event_lock) {
  sm::assert_held(sm::event_lock);
  auto *state = g_new0(EventState, 1);
  for (guint kind = 0; kind < kEventKinds; ++kind) {
    state->disk_tables[kind] = new_subscription_table();
    state->share_tables[kind] = new_subscription_table();
  }
  state->info_cache = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, dispose_cached_info);
  g_queue_init(&state->order);
  state->subscriptions = g_hash_table_new(g_direct_hash, g_direct_equal);
  state->withdrawn = g_ptr_array_new();
  return state;
}

void free_event_state(EventState *state) REQUIRES(sm::event_lock) {
  sm::assert_held(sm::event_lock);
  for (guint kind = 0; kind < kEventKinds; ++kind) {
    g_clear_pointer(&state->disk_tables[kind], g_hash_table_destroy);
    g_clear_pointer(&state->share_tables[kind], g_hash_table_destroy);
  }
  g_clear_pointer(&state->info_cache, g_hash_table_destroy);
  g_queue_clear(&state->order);
  g_clear_pointer(&state->subscriptions, g_hash_table_destroy);
  g_ptr_array_free(state->withdrawn, TRUE);
  g_free(state);
}

// Creates the event-side state with the given consumer, or with one of the
// library's own when it is NULL. Caller holds start_lock.
bool init_event_side(taloq_consumer_t *consumer) REQUIRES(sm::start_lock) {
  sm::assert_held(sm::start_lock);
  sm::Locked passes(sm::dispatch_lock);
  sm::event_lock.create();
  sm::event_lock.lock();
  if (consumer == nullptr) {
    taloq_consumer_t *own = event_consumer_new(kConsumerName);
    if (own == nullptr) {
      // No event side without a consumer: undo the lock and fail the start.
      syslog(LOG_WARNING, "lib_storage_manager : Failed to create the event consumer");
      sm::event_lock.unlock();
      sm::event_lock.destroy();
      return false;
    }
    event_consumer_created = TRUE;
    event_consumer = own;
  } else {
    event_consumer = consumer;
  }
  event_state = new_event_state();
  ++event_generation;
  event_inited = TRUE;
  sm::event_lock.unlock();
  return true;
}

// Takes every status subscription still in place off the event bus, in the
// order they were made. Caller holds event_mutex.
void unsubscribe_leftovers() REQUIRES(sm::event_lock) {
  sm::assert_held(sm::event_lock);
  const guint leftovers = g_queue_get_length(&event_state->order);
  if (leftovers == 0) return;
  syslog(LOG_WARNING, "lib_storage_manager : There exist %d unsubscribed events",
         static_cast<int>(leftovers));
  for (GList *link = event_state->order.head; link != nullptr; link = link->next) {
    glib::Error error;
    event_consumer_unsubscribe(event_consumer, GPOINTER_TO_UINT(link->data), error);
    if (error) {
      syslog(LOG_WARNING, "lib_storage_manager : Failed to unsubscribe to event: %s",
             error->message);
    }
  }
  g_queue_clear(&event_state->order);
}

// Caller holds start_lock and dispatch_lock. A dispatch pass that the event
// bus had already begun waits on dispatch_lock and, once it gets it, finds
// the state gone.
void uninit_event_side() REQUIRES(sm::start_lock, sm::dispatch_lock) {
  sm::assert_held(sm::start_lock);
  sm::assert_held(sm::dispatch_lock);
  sm::event_lock.lock();
  unsubscribe_leftovers();
  if (event_consumer_created) {
    event_consumer_free(event_consumer);
    event_consumer_created = FALSE;
  }
  event_consumer = nullptr;
  free_event_state(event_state);
  event_state = nullptr;
  sm::event_lock.unlock();
  sm::event_lock.destroy();
  event_inited = FALSE;
}

// Stops every module; harmless for one that isn't started. Caller holds
// start_lock. A running dispatch pass ends first: its subscribers'
// callbacks may be making requests, which need the bus side.
gboolean teardown_modules() REQUIRES(sm::start_lock) {
  sm::assert_held(sm::start_lock);
  sm::Locked passes(sm::dispatch_lock);
  const gboolean dbus_result = uninit_dbus();
  if (event_inited) uninit_event_side();
  const gboolean ns_result = uninit_ns();
  return dbus_result && ns_result;
}

// Counts a start, or a stop that is not the last, if the library is
// started; false when the count calls for the start lock.
bool count_while_started(gint delta) {
  const gint least = delta > 0 ? 1 : 2;
  gint count = start_count.load();
  while (count >= least) {
    if (start_count.compare_exchange_weak(count, count + delta)) return true;
  }
  return false;
}

// The start of `function`, the entry point that was called.
gboolean start(const char *function, taloq_consumer_t *consumer) {
  if (count_while_started(+1)) return TRUE;
  // The count is 0 inside a subscriber's callback only while the last stop
  // runs, and that stop waits for this very callback to return.
  if (refuse_inside_callback(function, nullptr)) return FALSE;
  sm::Locked locked(sm::start_lock);
  if (count_while_started(+1)) return TRUE;
  if (init_dbus() && (event_inited || init_event_side(consumer)) && init_ns()) {
    start_count.store(1);
    return TRUE;
  }
  teardown_modules();
  return FALSE;
}

}  // namespace

extern "C" {

gboolean init_lib_storage_manager(void) noexcept {
  return start("init_lib_storage_manager", nullptr);
}

gboolean init_lib_storage_manager_event_consumer(taloq_consumer_t *consumer) noexcept {
  if (consumer == nullptr) {
    syslog(LOG_WARNING,
           "lib_storage_manager : init_lib_storage_manager_event_consumer called with NULL "
           "consumer.");
    return FALSE;
  }
  return start("init_lib_storage_manager_event_consumer", consumer);
}

gboolean uninit_lib_storage_manager(void) noexcept {
  if (count_while_started(-1)) return TRUE;
  // Only the last stop is refused to a subscriber's callback: it would have
  // to wait for the pass the callback runs in.
  if (refuse_inside_callback("uninit_lib_storage_manager", nullptr)) return FALSE;
  sm::Locked locked(sm::start_lock);
  for (;;) {
    if (count_while_started(-1)) return TRUE;
    gint last = 1;
    if (start_count.compare_exchange_strong(last, 0)) return teardown_modules();
    if (last == 0) {
      // A stop without a start: the count never goes below zero.
      syslog(LOG_WARNING,
             "lib_storage_manager : uninit_lib_storage_manager called while not started");
      return FALSE;
    }
    // A start that only counts came in between: this stop is not the last.
  }
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Status subscriptions
// ---------------------------------------------------------------------------

namespace {

extern "C" void storage_event_callback(taloq_event_t *event, gpointer user_data) noexcept;

void free_record(gpointer record) { g_free(record); }

GHashTable *new_subscriber_set() {
  return g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, free_record);
}

// Files a subscriber under its identifier and indexes it. Caller holds
// event_mutex.
void file_subscriber(GHashTable **tables, guint kind, const gchar *identifier, guint id,
                     storage_subscribe_callback_t callback, gpointer user_data) REQUIRES(sm::event_lock) {
  sm::assert_held(sm::event_lock);
  g_queue_push_tail(&event_state->order, GUINT_TO_POINTER(id));

  auto *record = g_new(SubscriberRecord, 1);
  record->id = id;
  record->callback = callback;
  record->user_data = user_data;
  record->link = event_state->order.tail;
  record->withdrawn = false;
  record->same_id = static_cast<SubscriberRecord *>(
      g_hash_table_lookup(event_state->subscriptions, GUINT_TO_POINTER(id)));

  GHashTable *table = tables[kind];
  gpointer key = nullptr;
  gpointer set = nullptr;
  if (!g_hash_table_lookup_extended(table, identifier, &key, &set)) {
    key = g_strdup(identifier);
    set = new_subscriber_set();
    g_hash_table_insert(table, key, set);
  }
  record->table = table;
  record->identifier = static_cast<const char *>(key);
  record->set = static_cast<GHashTable *>(set);
  g_hash_table_add(record->set, record);
  g_hash_table_replace(event_state->subscriptions, GUINT_TO_POINTER(id), record);
}

// Takes a record out of its set, and the set out of its table once empty.
// Caller holds event_mutex.
void remove_from_set(SubscriberRecord *record) REQUIRES(sm::event_lock) {
  sm::assert_held(sm::event_lock);
  GHashTable *table = record->table;
  GHashTable *set = record->set;
  const char *identifier = record->identifier;
  g_hash_table_remove(set, record);  // frees the record
  // No identifier maps to an empty set; dropping it frees the key too.
  if (g_hash_table_size(set) == 0) g_hash_table_remove(table, identifier);
}

// Forgets every subscriber filed under this id. Inside a dispatch pass a
// record only stops being called; the pass removes it at its end. Caller
// holds event_mutex.
void unfile_subscribers(guint id) REQUIRES(sm::event_lock) {
  sm::assert_held(sm::event_lock);
  auto *record = static_cast<SubscriberRecord *>(
      g_hash_table_lookup(event_state->subscriptions, GUINT_TO_POINTER(id)));
  g_hash_table_remove(event_state->subscriptions, GUINT_TO_POINTER(id));
  while (record != nullptr) {
    SubscriberRecord *older = record->same_id;
    g_queue_delete_link(&event_state->order, record->link);
    if (running_pass != 0) {
      record->withdrawn = true;
      g_ptr_array_add(event_state->withdrawn, record);
    } else {
      remove_from_set(record);
    }
    record = older;
  }
}

// Removes the records withdrawn during the pass that is ending. Caller
// holds event_mutex.
void remove_withdrawn() REQUIRES(sm::event_lock) {
  sm::assert_held(sm::event_lock);
  for (guint i = 0; i < event_state->withdrawn->len; ++i) {
    remove_from_set(static_cast<SubscriberRecord *>(g_ptr_array_index(event_state->withdrawn, i)));
  }
  g_ptr_array_set_size(event_state->withdrawn, 0);
}

// Subscribes storage_event_callback to the events that carry every key and
// value of the NULL-terminated list of pairs; a NULL value ends it too.
// Returns 0, with nothing subscribed, when the event bus refuses a pair,
// and then names its key in *refused_key: a subscription without that
// condition would hear events it never asked for.
// Caller holds event_mutex.
guint subscribe_key_values(const gchar **refused_key, const gchar *first_key, ...)
    G_GNUC_NULL_TERMINATED REQUIRES(sm::event_lock);

guint subscribe_key_values(const gchar **refused_key, const gchar *first_key, ...) {
  sm::assert_held(sm::event_lock);
  *refused_key = nullptr;
  taloq_expression_t *expression = subscribe_expression_new();
  va_list pairs;
  va_start(pairs, first_key);
  for (const gchar *key = first_key; key != nullptr; key = va_arg(pairs, const gchar *)) {
    const gchar *value = va_arg(pairs, const gchar *);
    if (value == nullptr) break;
    if (!subscribe_expression_add_key_value(expression, key, value)) {
      *refused_key = key;
      break;
    }
  }
  va_end(pairs);
  const guint id = *refused_key != nullptr
                       ? 0
                       : event_consumer_subscribe(event_consumer, expression,
                                                  storage_event_callback, nullptr);
  subscribe_expression_free(expression);
  return id;
}

// `function` names the caller in messages.
bool valid_subscription(const char *function, guint kind, const gchar *identifier,
                        storage_subscribe_callback_t callback, GError **error) {
  // The kind is tested first, as an unsigned value, so negative ones fail too.
  if (kind >= kEventKinds) {
    syslog(LOG_WARNING,
           "lib_storage_manager : Invalid storage_event_id_t in storage_subscribe call (%d)",
           static_cast<int>(kind));
    sm::set_library_error(kLogModule, error,
                          "Invalid storage_event_id_t in storage_subscribe call (%d)",
                          static_cast<int>(kind));
    return false;
  }
  if (refuse_inside_callback(function, error)) return false;
  if (!sm::check_string_argument(kLogModule, function, "identifier", identifier, error)) {
    return false;
  }
  if (callback == nullptr) {
    sm::set_library_error(kLogModule, error, "%s: argument 'callback' is NULL", function);
    return false;
  }
  if (!event_inited) {
    sm::set_library_error(kLogModule, error, "%s: the library is not started", function);
    return false;
  }
  return true;
}

guint subscribe_by_key(const char *function, bool by_share, const gchar *id_key,
                       const gchar *identifier, guint kind, storage_subscribe_callback_t callback,
                       gpointer user_data, GError **error) {
  if (!valid_subscription(function, kind, identifier, callback, error)) return 0;
  sm::Locked passes(sm::dispatch_lock);
  // The state may have gone while this waited: a stop this call overlapped.
  if (!event_inited) {
    sm::set_library_error(kLogModule, error, "%s: the library is not started", function);
    return 0;
  }
  sm::Locked locked(sm::event_lock);
  // "" subscribes to every storage: the id key is left out of the expression.
  const gchar *key = g_strcmp0(identifier, "") == 0 ? nullptr : id_key;
  const gchar *refused_key = nullptr;
  const guint id = subscribe_key_values(&refused_key, "Category", "Storage", "EventName",
                                        "StorageStatus", key, identifier, nullptr);
  // Nothing is filed for a failure: every listed id must name a
  // subscription in place.
  if (refused_key != nullptr) {
    sm::set_library_error(kLogModule, error,
                          "Failed to subscribe to StorageStatus: the event bus refused the "
                          "condition on %s",
                          refused_key);
    return 0;
  }
  if (id == 0) {
    sm::set_library_error(kLogModule, error, "Failed to subscribe to StorageStatus");
    return 0;
  }
  file_subscriber(by_share ? event_state->share_tables : event_state->disk_tables, kind,
                  identifier, id, callback, user_data);
  return id;
}

// ---------------------------------------------------------------------------
// Status event dispatch
// ---------------------------------------------------------------------------

// TRUE when the event's value of `key` is `word`, ignoring ASCII case.
bool has_word(taloq_event_t *event, const char *key, const char *word) {
  const gchar *value = event_get_value(event, key);
  return value != nullptr && g_ascii_strcasecmp(value, word) == 0;
}

storage_info_t *info_from_event(taloq_event_t *event) {
  gint32 disk_type = 0;  // stays 0 without "DiskType"
  event_get_typed_value(event, "DiskType", &disk_type);
  return storage_info_create(
      event_get_value(event, "DiskID"), event_get_value(event, "FriendlyName"),
      event_get_value(event, "DiskMountPoint"), event_get_value(event, "DiskStatus"), disk_type,
      has_word(event, "DiskDisruption", "yes"), has_word(event, "DiskAvailable", "yes"),
      has_word(event, "DiskRemoved", "yes"), has_word(event, "DiskLocked", "yes"),
      has_word(event, "DiskFull", "yes"), has_word(event, "DiskReadOnly", "yes"),
      has_word(event, "DiskAvailable", "Exiting"), has_word(event, "DiskStorageDisk", "yes"),
      has_word(event, "DiskRecipientDisk", "yes"), has_word(event, "DiskReadWriteFailure", "yes"));
}

// The field that each kind watches, indexed by storage_event_id_t; kind 0
// watches none and always fires.
constexpr gboolean storage_info_t::*kWatchedField[kEventKinds] = {
    nullptr,
    &storage_info_t::disruption,
    &storage_info_t::available,
    &storage_info_t::full,
    &storage_info_t::locked,
    &storage_info_t::removed,
    &storage_info_t::exiting,
    &storage_info_t::read_only,
    &storage_info_t::read_write_failure,
};

// A kind fires for every kind when there is no previous record, and
// otherwise when its field changed.
bool kind_fires(guint kind, const storage_info_t *previous, const storage_info_t *current) {
  if (previous == nullptr || kWatchedField[kind] == nullptr) return true;
  return previous->*kWatchedField[kind] != current->*kWatchedField[kind];
}

void call_subscribers(GHashTable *table, const gchar *identifier, storage_info_t *info) REQUIRES(sm::event_lock) {
  sm::assert_held(sm::event_lock);
  auto *set = static_cast<GHashTable *>(g_hash_table_lookup(table, identifier));
  if (set == nullptr) return;
  GHashTableIter iter;
  gpointer key;
  g_hash_table_iter_init(&iter, set);
  while (g_hash_table_iter_next(&iter, &key, nullptr)) {
    auto *record = static_cast<SubscriberRecord *>(key);
    if (!record->withdrawn) record->callback(info, record->user_data);
  }
}

// One pass over the nine kinds for a decoded event, then the cache update.
// Caller holds event_mutex.
void dispatch(taloq_event_t *event, const gchar *disk_id) REQUIRES(sm::event_lock) {
  sm::assert_held(sm::event_lock);
  storage_info_t *current = info_from_event(event);
  gchar *cache_key = g_strdup(disk_id);
  const auto *previous =
      static_cast<const storage_info_t *>(g_hash_table_lookup(event_state->info_cache, disk_id));
  const gchar *share_id = event_get_value(event, "DiskBoundShareId");
  for (guint kind = 0; kind < kEventKinds; ++kind) {
    if (!kind_fires(kind, previous, current)) continue;
    call_subscribers(event_state->disk_tables[kind], disk_id, current);
    call_subscribers(event_state->disk_tables[kind], "", current);
    if (share_id != nullptr) call_subscribers(event_state->share_tables[kind], share_id, current);
  }
  // A removed disk is not kept: its next event counts as a first one.
  if (current->removed) g_clear_pointer(&current, storage_info_dispose);
  g_hash_table_replace(event_state->info_cache, cache_key, current);
}

extern "C" void storage_event_callback(taloq_event_t *event, gpointer) noexcept {
  const guint64 generation = event_generation;
  // dispatch_lock first: a stop may be destroying the event-side state,
  // event_mutex included, while this pass waits.
  sm::Locked passes(sm::dispatch_lock);
  if (event_inited && generation == event_generation) {
    sm::Locked locked(sm::event_lock);
    const gchar *disk_id = event_get_value(event, "DiskID");
    if (disk_id != nullptr) {
      running_pass = ++last_pass;
      dispatch(event, disk_id);
      running_pass = 0;
      remove_withdrawn();
    } else {
      syslog(LOG_WARNING, "lib_storage_manager : Dropped a StorageStatus event without DiskID");
    }
    event_free(event);  // still under event_mutex
    return;
  }
  // The state this pass was meant for is gone, event_mutex with it.
  event_free(event);
}

// Caller holds dispatch_lock and event_mutex.
gboolean unsubscribe_locked(guint subscription_id, GError **error)
    REQUIRES(sm::dispatch_lock, sm::event_lock) {
  sm::assert_held(sm::dispatch_lock);
  sm::assert_held(sm::event_lock);
  unfile_subscribers(subscription_id);
  // An id the library doesn't hold is still handed to the event bus, whose
  // error alone decides the result.
  glib::Error local_error;
  event_consumer_unsubscribe(event_consumer, subscription_id, local_error);
  if (!local_error) return TRUE;
  syslog(LOG_WARNING, "lib_storage_manager : Failed to unsubscribe to event: %s",
         local_error->message);
  local_error.propagate(error);
  return FALSE;
}

}  // namespace

extern "C" {

guint storage_subscribe(const gchar *disk_id, storage_event_id_t kind,
                        storage_subscribe_callback_t callback, gpointer user_data,
                        GError **error) noexcept {
  return subscribe_by_key("storage_subscribe", false, "DiskID", disk_id, sm::enum_bits(kind),
                          callback, user_data, error);
}

guint storage_subscribe_share_id(const gchar *share_id, storage_event_id_t kind,
                                 storage_subscribe_callback_t callback, gpointer user_data,
                                 GError **error) noexcept {
  return subscribe_by_key("storage_subscribe_share_id", true, "DiskBoundShareId", share_id,
                          sm::enum_bits(kind), callback, user_data, error);
}

guint64 storage_dispatch_pass(void) noexcept { return running_pass; }

gboolean storage_unsubscribe(guint subscription_id, GError **error) noexcept {
  if (!event_inited) {
    sm::set_library_error(kLogModule, error, "storage_unsubscribe: the library is not started");
    return FALSE;
  }
  if (running_pass != 0) {
    // A subscriber's callback already holds both locks, in this thread.
    sm::assert_held(sm::dispatch_lock);
    sm::assert_held(sm::event_lock);
    return unsubscribe_locked(subscription_id, error);
  }
  sm::Locked passes(sm::dispatch_lock);
  if (!event_inited) {
    sm::set_library_error(kLogModule, error, "storage_unsubscribe: the library is not started");
    return FALSE;
  }
  sm::Locked locked(sm::event_lock);
  return unsubscribe_locked(subscription_id, error);
}

}  // extern "C"
