/*
 * libstorage_manager: the storages (disks and network shares) that the
 * system's storage service manages, for applications.
 *
 * Conventions, stated once for the whole interface:
 *
 *  - Starting. Call init_lib_storage_manager() (or
 *    init_lib_storage_manager_event_consumer()) before anything else and
 *    uninit_lib_storage_manager() when done. Starting is reference-counted:
 *    only the first start and the last stop do real work. No other call may
 *    overlap the first start or the last stop.
 *
 *  - Ownership. What a function returns belongs to the caller, who frees it
 *    with the matching _dispose or _dispose_array function. Copies are deep.
 *    What is handed to a callback (record, array, string) stays the
 *    library's and is valid only while the callback runs: copy it to keep
 *    it. The library never frees user data.
 *
 *  - Record arrays are NULL-terminated: a heap block of record pointers
 *    ending at its first NULL slot. An empty list is a block holding only
 *    the NULL.
 *
 *  - Errors. Functions that can fail take a trailing GError ** (which may be
 *    NULL) and return NULL, FALSE or 0 on failure. Errors from GIO (D-Bus
 *    errors of the storage service included) and from the event bus are
 *    handed on unchanged. Errors that the library makes itself are in the
 *    domain STORAGE_LIBRARY_ERROR with code STORAGE_LIBRARY_ERROR_FAILED (0).
 *    A request made while the library is not started returns NULL or FALSE
 *    and sets no error.
 *
 *  - Threads. Blocking requests run in the caller's thread and may be made
 *    from any thread at once. Completion callbacks of non-blocking requests
 *    run in the thread-default main context of the thread that made the
 *    request, with no library lock held.
 *
 *  - Logging goes to syslog (LOG_WARNING, LOG_ERR for bus set-up failures),
 *    each message prefixed with the library module's name. The library never
 *    calls openlog().
 */
#ifndef LIB_STORAGE_MANAGER_H
#define LIB_STORAGE_MANAGER_H

#include <gio/gio.h>
#include <taloq.h>

#if defined(STORAGE_MANAGER_BUILDING)
#define STORAGE_MANAGER_EXPORT __attribute__((visibility("default")))
#else
#define STORAGE_MANAGER_EXPORT
#endif

/* C++ callers may rely on it: no exception ever leaves the library. */
#ifdef __cplusplus
#define STORAGE_MANAGER_NOEXCEPT noexcept
#else
#define STORAGE_MANAGER_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The domain of the errors that the library makes itself. */
#define STORAGE_LIBRARY_ERROR (g_quark_from_static_string("Storage Library Error"))
/* The one code of STORAGE_LIBRARY_ERROR. */
#define STORAGE_LIBRARY_ERROR_FAILED 0

/* ------------------------------------------------------------------------
 * Starting and stopping
 * ------------------------------------------------------------------------ */

/*
 * Starts the library with an event-bus consumer of its own. Starting is
 * counted: the first start connects to the system bus and sets up the
 * event side; later ones only count. TRUE on success; FALSE when the first
 * start failed (the cause is logged), and then nothing stays started.
 * Thread-safe; must not be called from a status subscriber's callback.
 */
STORAGE_MANAGER_EXPORT gboolean init_lib_storage_manager(void) STORAGE_MANAGER_NOEXCEPT;

/*
 * As init_lib_storage_manager(), but a first start uses the application's
 * `consumer` for every status subscription. The consumer stays the
 * application's: the library never frees it, and the application keeps it
 * alive until the library's last stop. Later starts ignore it. A NULL
 * consumer is refused (FALSE, a warning logged, nothing counted).
 */
STORAGE_MANAGER_EXPORT gboolean init_lib_storage_manager_event_consumer(taloq_consumer_t *consumer) STORAGE_MANAGER_NOEXCEPT;

/*
 * Undoes one start. The last stop drops the bus connection and every
 * pending non-blocking call, removes the status subscriptions still in place
 * from the event bus (logging how many there were), frees a consumer the
 * library made, and forgets every subscription and cached record. TRUE;
 * FALSE, with a warning logged and nothing changed, when the library is not
 * started. Must not be called from a status subscriber's callback.
 */
STORAGE_MANAGER_EXPORT gboolean uninit_lib_storage_manager(void) STORAGE_MANAGER_NOEXCEPT;

/* The network-share module's start and stop, run by the library's first
 * start and last stop. Both always return TRUE. */
STORAGE_MANAGER_EXPORT gboolean init_ns(void) STORAGE_MANAGER_NOEXCEPT;
STORAGE_MANAGER_EXPORT gboolean uninit_ns(void) STORAGE_MANAGER_NOEXCEPT;

/* State of the event side. Written only under the library's start lock;
 * read them, never write them. event_consumer is the consumer in use
 * (NULL while stopped); event_consumer_created is TRUE when the library made
 * it itself. */
STORAGE_MANAGER_EXPORT extern gboolean event_inited;
STORAGE_MANAGER_EXPORT extern GMutex *event_mutex;
STORAGE_MANAGER_EXPORT extern taloq_consumer_t *event_consumer;
STORAGE_MANAGER_EXPORT extern gboolean event_consumer_created;

/* ------------------------------------------------------------------------
 * Records
 * ------------------------------------------------------------------------ */

/*
 * One storage. Applications read the fields directly; their order and types
 * are part of the interface. The record owns its four strings, each a
 * separate heap copy or NULL. Booleans hold exactly the values given to
 * storage_info_create() and are not reduced to 0 or 1.
 */
typedef struct storage_info {
    gchar *disk_id;         /* identifies the storage */
    gchar *friendly_name;   /* display name */
    gchar *mount_point;     /* where it is mounted */
    gchar *status;          /* the service's status text */
    gint disk_type;         /* the service's code for the kind of storage */
    gboolean disruption;
    gboolean available;
    gboolean removed;
    gboolean locked;
    gboolean full;
    gboolean read_only;
    gboolean exiting;
    gboolean storage_disk;
    gboolean recipient_disk;
    gboolean read_write_failure;
} storage_info_t;

/*
 * A network share. The library builds none for applications; it only offers
 * storage_network_share_info_dispose(). The three strings are owned heap
 * copies or NULL.
 */
typedef struct storage_network_share_info {
    gchar *share_id;
    gchar *share_name;
    gchar *share_path;
    gint32 share_type;
} storage_network_share_info_t;

/* A new record with copies of the four strings (NULL stays NULL) and the
 * integer and booleans unchanged. Free it with storage_info_dispose(). */
STORAGE_MANAGER_EXPORT storage_info_t *storage_info_create(
    const gchar *disk_id, const gchar *friendly_name, const gchar *mount_point,
    const gchar *status, gint disk_type, gboolean disruption, gboolean available,
    gboolean removed, gboolean locked, gboolean full, gboolean read_only,
    gboolean exiting, gboolean storage_disk, gboolean recipient_disk,
    gboolean read_write_failure) STORAGE_MANAGER_NOEXCEPT;

/* A deep copy of `info`, or NULL when `info` is NULL. */
STORAGE_MANAGER_EXPORT storage_info_t *storage_info_copy(const storage_info_t *info) STORAGE_MANAGER_NOEXCEPT;

/* Frees a record and its strings. Accepts NULL. */
STORAGE_MANAGER_EXPORT void storage_info_dispose(storage_info_t *info) STORAGE_MANAGER_NOEXCEPT;

/* A deep copy of a NULL-terminated array (a new one-slot array for an empty
 * one), or NULL when `array` is NULL. Slots after the first NULL are never
 * read. */
STORAGE_MANAGER_EXPORT storage_info_t **storage_info_copy_array(storage_info_t **array) STORAGE_MANAGER_NOEXCEPT;

/* Frees the records before the first NULL slot, then the array. Accepts
 * NULL. */
STORAGE_MANAGER_EXPORT void storage_info_dispose_array(storage_info_t **array) STORAGE_MANAGER_NOEXCEPT;

/* Frees a share record and its strings. Accepts NULL. */
STORAGE_MANAGER_EXPORT void storage_network_share_info_dispose(storage_network_share_info_t *info) STORAGE_MANAGER_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Bus connection
 * ------------------------------------------------------------------------ */

/*
 * Connects to the system bus and makes the proxy of the storage service.
 * Called by the first start of the library; applications normally never
 * call it themselves. Returns TRUE if the connection is (now) set up, FALSE
 * on failure, having logged the cause at LOG_ERR. Not thread-safe: the
 * library's start lock serialises it.
 */
STORAGE_MANAGER_EXPORT gboolean init_dbus(void) STORAGE_MANAGER_NOEXCEPT;

/* Drops the proxy, the connection and every pending non-blocking call (whose
 * callbacks are then never called). Always TRUE. */
STORAGE_MANAGER_EXPORT gboolean uninit_dbus(void) STORAGE_MANAGER_NOEXCEPT;

/* State of the bus connection. Written only by init_dbus() and
 * uninit_dbus(); read them, never write them. */
STORAGE_MANAGER_EXPORT extern gboolean dbus_inited;
STORAGE_MANAGER_EXPORT extern GDBusConnection *dbus_connection;
STORAGE_MANAGER_EXPORT extern GDBusProxy *dbus_proxy;
STORAGE_MANAGER_EXPORT extern GRecMutex *dbus_mutex;
STORAGE_MANAGER_EXPORT extern GHashTable *dbus_async_callback_info;
STORAGE_MANAGER_EXPORT extern guint dbus_async_callback_id;

/* ------------------------------------------------------------------------
 * Blocking requests
 *
 * Each blocks the calling thread until the service replies (GIO's default
 * D-Bus timeout applies) and needs no main loop. String arguments must be
 * valid UTF-8 and not NULL (an empty string is sent as it is); otherwise
 * nothing is sent and a STORAGE_LIBRARY_ERROR is set. A reply of the wrong
 * type is a STORAGE_LIBRARY_ERROR naming the method and both types.
 * ------------------------------------------------------------------------ */

/* The storage with this disk id, or NULL. Free with storage_info_dispose(). */
STORAGE_MANAGER_EXPORT storage_info_t *storage_get(const gchar *disk_id, GError **error) STORAGE_MANAGER_NOEXCEPT;

/* The storage bound to this share id, or NULL. */
STORAGE_MANAGER_EXPORT storage_info_t *storage_get_from_share(const gchar *share_id, GError **error) STORAGE_MANAGER_NOEXCEPT;

/* Every storage, as a NULL-terminated array (an empty one when there are
 * none), or NULL on failure. Free with storage_info_dispose_array(). */
STORAGE_MANAGER_EXPORT storage_info_t **storage_get_all(GError **error) STORAGE_MANAGER_NOEXCEPT;

/* Releases a storage. The three strings are passed to the service as they
 * are. TRUE when the service replied, whatever the reply holds. */
STORAGE_MANAGER_EXPORT gboolean storage_release(const gchar *disk_id, const gchar *app_id,
                                                const gchar *user_id, GError **error) STORAGE_MANAGER_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Non-blocking requests
 *
 * Each returns TRUE once the request is on its way; its callback then runs
 * exactly once, later, in the thread-default main context of the calling
 * thread (which must iterate it), with no library lock held. It may make new
 * requests and cancel cancellables. A request is refused (FALSE, a warning
 * logged, nothing sent, no callback) while the library is not started, with
 * a NULL callback, or with a NULL or non-UTF-8 string.
 *
 * The success flag is TRUE when the service's reply arrived and had the
 * expected type; the error is then NULL. Otherwise the flag is FALSE, the
 * result NULL and the error GIO's (or a STORAGE_LIBRARY_ERROR for a reply
 * of the wrong type). The result is always the library's: copy it to keep
 * it. Who frees the error differs by kind: see each callback type.
 *
 * Cancelling the GCancellable of a setup or a release makes the library
 * forget the call: its callback is then never called. The last stop of the
 * library forgets every pending call the same way.
 * ------------------------------------------------------------------------ */

/* Query callback: `info` and `error` are borrowed, valid only during the
 * call; do not free them. */
typedef void (*storage_get_async_callback_t)(gboolean success, storage_info_t *info,
                                             gpointer user_data, GError *error);

/* Query callback for every storage: `infos` (NULL-terminated, empty when the
 * service has no storages) and `error` are borrowed. */
typedef void (*storage_get_all_async_callback_t)(gboolean success, storage_info_t **infos,
                                                 gpointer user_data, GError *error);

/* Setup callback: `result`, the service's answer, is borrowed; `error` is
 * the callback's own, to free with g_error_free(). */
typedef void (*storage_setup_async_callback_t)(gboolean success, const gchar *result,
                                               gpointer user_data, GError *error);

/* Release callback: TRUE for any reply of the service; `error` is the
 * callback's own, to free with g_error_free(). */
typedef void (*storage_release_async_callback_t)(gboolean success, gpointer user_data,
                                                 GError *error);

/* storage_get(), without blocking. */
STORAGE_MANAGER_EXPORT gboolean storage_get_async(const gchar *disk_id,
                                                  storage_get_async_callback_t callback,
                                                  gpointer user_data) STORAGE_MANAGER_NOEXCEPT;

/* storage_get_from_share(), without blocking. */
STORAGE_MANAGER_EXPORT gboolean storage_get_from_share_async(
    const gchar *share_id, storage_get_async_callback_t callback,
    gpointer user_data) STORAGE_MANAGER_NOEXCEPT;

/* storage_get_all(), without blocking. */
STORAGE_MANAGER_EXPORT gboolean storage_get_all_async(storage_get_all_async_callback_t callback,
                                                      gpointer user_data) STORAGE_MANAGER_NOEXCEPT;

/* Sets a storage up for the caller as a user. The three strings are passed
 * to the service as they are. `cancellable` may be NULL. */
STORAGE_MANAGER_EXPORT gboolean storage_setup_async(
    const gchar *disk_id, const gchar *app_id, const gchar *user_id,
    storage_setup_async_callback_t callback, GCancellable *cancellable,
    gpointer user_data) STORAGE_MANAGER_NOEXCEPT;

/* As storage_setup_async(), as a provider of the storage. */
STORAGE_MANAGER_EXPORT gboolean storage_setup_provider_async(
    const gchar *disk_id, const gchar *app_id, const gchar *user_id,
    storage_setup_async_callback_t callback, GCancellable *cancellable,
    gpointer user_data) STORAGE_MANAGER_NOEXCEPT;

/* storage_release(), without blocking. `cancellable` may be NULL. */
STORAGE_MANAGER_EXPORT gboolean storage_release_async(
    const gchar *disk_id, const gchar *app_id, const gchar *user_id,
    storage_release_async_callback_t callback, GCancellable *cancellable,
    gpointer user_data) STORAGE_MANAGER_NOEXCEPT;

/* Reports a read/write failure of a storage to the service. There is no
 * callback: a failure to deliver the report is only logged. */
STORAGE_MANAGER_EXPORT gboolean storage_notify_read_write_error(const gchar *disk_id)
    STORAGE_MANAGER_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Status subscriptions
 *
 * The library decodes each "StorageStatus" event of the storage service
 * into a record, compares it with the last record it saw for the same disk,
 * and calls the subscribers of every kind of change that happened. The
 * first event of a disk, and the first after one that reported it removed,
 * counts as a change of every kind.
 *
 * Subscriber callbacks run in the event bus's dispatch thread, one at a
 * time, with the library's event lock held: a callback must not subscribe,
 * unsubscribe or stop the library (it may make requests). The record is
 * the library's and valid only during the call.
 * ------------------------------------------------------------------------ */

/* The kinds of status change. A subscriber of a kind hears an event of its
 * storage when that field changed (or, for STORAGE_EVENT_ANY, always). */
typedef enum {
    STORAGE_EVENT_ANY = 0,
    STORAGE_EVENT_DISRUPTION = 1,
    STORAGE_EVENT_AVAILABLE = 2,
    STORAGE_EVENT_FULL = 3,
    STORAGE_EVENT_LOCKED = 4,
    STORAGE_EVENT_REMOVED = 5,
    STORAGE_EVENT_EXITING = 6,
    STORAGE_EVENT_READ_ONLY = 7,
    STORAGE_EVENT_READ_WRITE_FAILURE = 8
} storage_event_id_t;

/* A status subscriber: the new record of the storage, borrowed, and the
 * user data given at subscription. */
typedef void (*storage_subscribe_callback_t)(storage_info_t *info, gpointer user_data);

/*
 * Subscribes to one kind of change of the storage with this disk id, or of
 * every storage when `disk_id` is "". Returns the subscription id, or 0 with
 * `error` set: a STORAGE_LIBRARY_ERROR for a kind outside the enumeration
 * (also logged), a NULL or non-UTF-8 identifier, a NULL callback, a library
 * that is not started, or an event bus that refused the subscription.
 */
STORAGE_MANAGER_EXPORT guint storage_subscribe(const gchar *disk_id, storage_event_id_t kind,
                                               storage_subscribe_callback_t callback,
                                               gpointer user_data,
                                               GError **error) STORAGE_MANAGER_NOEXCEPT;

/* As storage_subscribe(), for the storage bound to this share id ("" hears
 * only events whose bound share id is empty). */
STORAGE_MANAGER_EXPORT guint storage_subscribe_share_id(const gchar *share_id,
                                                        storage_event_id_t kind,
                                                        storage_subscribe_callback_t callback,
                                                        gpointer user_data,
                                                        GError **error) STORAGE_MANAGER_NOEXCEPT;

/* Ends a status subscription. The subscriber is forgotten in any case;
 * FALSE, with the event bus's error (also logged), when the event bus could
 * not remove the id. */
STORAGE_MANAGER_EXPORT gboolean storage_unsubscribe(guint subscription_id,
                                                    GError **error) STORAGE_MANAGER_NOEXCEPT;

/* ------------------------------------------------------------------------
 * Removed-old subscriptions
 *
 * A pass-through to the event bus: the callback receives the raw
 * "DiskRemoveOld" or "DiskRemoveOldest" event in the event bus's dispatch
 * thread, owns it and frees it with event_free(). The library keeps no
 * record of these subscriptions and does not remove them at its last stop.
 * ------------------------------------------------------------------------ */

typedef enum {
    STORAGE_REMOVE_OLD = 0,    /* "DiskRemoveOld" */
    STORAGE_REMOVE_OLDEST = 1  /* "DiskRemoveOldest" */
} storage_remove_old_event_id_t;

/* The subscription id, or 0 with a STORAGE_LIBRARY_ERROR for a kind outside
 * the enumeration or a subscription the event bus refused. */
STORAGE_MANAGER_EXPORT guint storage_subscribe_to_removed_old(
    storage_remove_old_event_id_t kind, taloq_event_callback_t callback, gpointer user_data,
    GError **error) STORAGE_MANAGER_NOEXCEPT;

/* The event bus's result of removing the subscription; its error unchanged. */
STORAGE_MANAGER_EXPORT gboolean storage_unsubscribe_to_removed_old(
    guint subscription_id, GError **error) STORAGE_MANAGER_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* LIB_STORAGE_MANAGER_H */
