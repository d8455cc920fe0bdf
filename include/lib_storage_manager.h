/* SPDX-License-Identifier: LGPL-2.1-or-later */
/**
 * @mainpage libstorage_manager
 *
 * The storages (disks and network shares) that the system's storage
 * service manages, for applications: requests to the service
 * ("com.vemo.Storage") over the D-Bus system bus, blocking or non-blocking,
 * and change notifications from the service's status events on the
 * platform event bus.
 *
 * - lib_storage_manager.h: the C interface. The conventions below hold for
 *   all of it.
 * - storage_manager_version.h: the version macros, to test at compile time
 *   for what a version added (#STORAGE_MANAGER_CHECK_VERSION).
 * - storage_manager.hpp: a header-only C++17 layer over the C interface.
 * - taloq.h: the event bus's types that the interface uses
 *   (#taloq_consumer_t, #taloq_event_t, #taloq_event_callback_t).
 * - Examples: blocking_query.c (blocking requests), watch_and_request.c (a
 *   main loop, non-blocking requests, a status subscription), watch.cc
 *   (the C++ layer); see the Examples page.
 *
 * @section conventions Conventions, stated once for the whole interface
 *
 * - **Starting.** Call init_lib_storage_manager() (or
 *   init_lib_storage_manager_event_consumer()) before anything else and
 *   uninit_lib_storage_manager() when done. Starting is reference-counted:
 *   only the first start and the last stop do real work. No other call may
 *   overlap the first start or the last stop.
 *
 * - **Ownership.** What a function returns belongs to the caller, who frees
 *   it with the matching _dispose or _dispose_array function. Copies are
 *   deep. What is handed to a callback (record, array, string) stays the
 *   library's and is valid only while the callback runs: copy it to keep it.
 *   The library never frees user data.
 *
 * - **Record arrays** are NULL-terminated: a heap block of record pointers
 *   ending at its first NULL slot. An empty list is a block holding only the
 *   NULL.
 *
 * - **Errors.** Functions that can fail take a trailing GError ** (which may
 *   be NULL) and return NULL, FALSE or 0 on failure. Errors from GIO (D-Bus
 *   errors of the storage service included) and from the event bus are
 *   handed on unchanged. Errors that the library makes itself are in the
 *   domain #STORAGE_LIBRARY_ERROR with code #STORAGE_LIBRARY_ERROR_FAILED.
 *
 * - **Threads and contexts.** The library starts no thread and runs no
 *   main loop of its own. Where each kind of callback runs:
 *   - a non-blocking request's completion callback: in the thread-default
 *     main context of the thread that made the request, as it was then,
 *     when that context is next iterated; never inside the request itself;
 *     with no library lock held. It may make new requests, cancel
 *     cancellables and start or stop the library.
 *   - a status subscriber's callback: in the event bus's dispatch thread,
 *     one at a time, with the library's event lock held. It is a caller of
 *     the library like any other: its requests, blocking or not, work as
 *     they do anywhere (a non-blocking one completes in the dispatch
 *     thread's context), and so do starts and stops that only count; it may
 *     unsubscribe (itself or others). A subscribe, or the stop that would be
 *     the last, is refused at once with a warning. The last stop waits for
 *     a callback that is running.
 *   - a removed-old subscriber's callback: in the event bus's dispatch
 *     thread, called by the event bus itself.
 *   Blocking requests run in the caller's thread and may be made from any
 *   thread at once.
 *
 * - **Exceptions.** A C++ exception thrown by any callback ends the
 *   process at once (std::terminate): every function of the library that
 *   calls application code is noexcept.
 *
 * - **Logging** goes to syslog (LOG_WARNING; LOG_ERR for failures to set up
 *   the bus connection), each message prefixed with the name of the library
 *   module that writes it. The library never calls openlog().
 *
 * - **Names to avoid.** The interface exports plain names, which a program
 *   must not define as globals of its own: the functions init_dbus(),
 *   uninit_dbus(), init_ns() and uninit_ns(), and the variables
 *   #dbus_inited, #dbus_connection, #dbus_proxy, #dbus_mutex,
 *   #dbus_async_callback_info, #dbus_async_callback_id, #event_inited,
 *   #event_mutex, #event_consumer and #event_consumer_created. A program's
 *   global variable of one of these names takes the library's place without
 *   a link warning, and the library then reads and writes it: a program's
 *   own `GDBusConnection *dbus_connection` is overwritten by the first
 *   start. The library calls its own functions of those names, but a
 *   program that defines one calls its own from everywhere else.
 *
 * - **Unloading.** The library can be loaded with dlopen() and unloaded
 *   with dlclose() after its last stop, whatever calls are still out; it is
 *   never unmapped (it is linked with `-z nodelete`), because the replies
 *   of those calls, their completions in the requesters' contexts and the
 *   handlers on the application's cancellables may still come.
 *
 * @section failed_start When a start fails
 *
 * init_lib_storage_manager() returns FALSE, and the cause (the system bus
 * cannot be reached, the event bus gives no consumer, ...) goes to syslog,
 * at LOG_ERR or LOG_WARNING. Since the library never calls openlog(), a
 * program that wants to see it on stderr too says so itself before the
 * first start:
 *
 *     openlog("my-program", LOG_PERROR, LOG_USER);
 *
 * @section bus_gone When the system bus goes away
 *
 * The library makes its calls on GIO's shared system bus connection, the
 * one g_bus_get() gives the whole process. GIO sets exit-on-close on it:
 * when the bus goes away, GIO ends the process (it raises SIGTERM) as soon
 * as it tells of the closing, in the thread-default context that was
 * current where the connection was made. An application that wants to live
 * on turns that off and keeps the connection: GIO makes a new one, with
 * exit-on-close on again, whenever the last reference to the old one goes,
 * and the library's last stop drops its own. So before the first start it
 * takes the shared connection, turns exit-on-close off and holds it for as
 * long as the library may run:
 *
 *     GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, NULL);
 *     if (bus)
 *         g_dbus_connection_set_exit_on_close(bus, FALSE);  // kept: not unref'd
 *
 * With it off, every call of the library that is on the wire or waiting
 * for a place fails within a second with GIO's "The connection is closed",
 * in its requester's context (a blocking request in its own thread), even
 * when the context the connection was made in never runs; a request made
 * on the closed connection fails at once. The recovery steps
 * (see uninit_lib_storage_manager()) work only with exit-on-close off:
 * stop the library (every start, down to the last stop), drop your own
 * references to the shared connection, let the context it was made in run
 * once (where GIO tells of the closing and lets it go), take the new
 * shared connection as before the first start (exit-on-close off, kept),
 * and start again.
 *
 * @section sandbox Running against the simulator
 *
 * The project's stand-ins for the storage service and the event bus run on
 * a private system bus in the sandbox: `scripts/sandbox ./program` in the
 * source tree, `PREFIX/libexec/storage_manager/sandbox ./program` once
 * installed. It runs the program with `DBUS_SYSTEM_BUS_ADDRESS` set to that
 * bus, and stops everything when the program ends.
 */
/**
 * @file lib_storage_manager.h
 * @brief libstorage_manager: the storages (disks and network shares) that
 * the system's storage service manages, for applications.
 *
 * The conventions of the whole interface (starting, ownership, record
 * arrays, errors, threads, logging) are stated once, in the comment above
 * this one, which is also the reference's main page.
 */
#ifndef LIB_STORAGE_MANAGER_H
#define LIB_STORAGE_MANAGER_H

#include <gio/gio.h>
#include <storage_manager_version.h>
#include <taloq.h>

/** @cond INTERNAL */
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
/** @endcond */

#ifdef __cplusplus
extern "C" {
#endif

/** The domain of the errors that the library makes itself. */
#define STORAGE_LIBRARY_ERROR (g_quark_from_static_string("Storage Library Error"))
/** The one code of #STORAGE_LIBRARY_ERROR. */
#define STORAGE_LIBRARY_ERROR_FAILED 0

/* ------------------------------------------------------------------------ */
/** @name Starting and stopping
 * @{ */

/**
 * Starts the library with an event-bus consumer of its own.
 *
 * Starting is counted: the first start connects to the system bus, creates
 * the consumer and the event-side state; later ones only count. Thread-safe
 * (starts and stops are serialised); must not be called from a status
 * subscriber's callback.
 *
 * The first start makes the proxy of the storage service, which waits for
 * the service's properties: up to GIO's default timeout (25 s) when the
 * service is on the bus but does not answer. Meanwhile every other start
 * and every last stop waits for it; starts and stops that only count do
 * not wait.
 *
 * @return TRUE on success. FALSE when the first start failed (the cause is
 * logged); nothing then stays started and the next start tries again.
 */
STORAGE_MANAGER_EXPORT gboolean init_lib_storage_manager(void) STORAGE_MANAGER_NOEXCEPT;

/**
 * As init_lib_storage_manager(), but a first start uses the application's
 * consumer for every status subscription.
 *
 * @param consumer the application's consumer. It stays the application's:
 *   the library never frees it, and the application keeps it alive until
 *   the library's last stop. Starts after the first ignore it.
 * @return as init_lib_storage_manager(); FALSE, with a warning logged and
 *   nothing counted, for a NULL consumer.
 */
STORAGE_MANAGER_EXPORT gboolean init_lib_storage_manager_event_consumer(taloq_consumer_t *consumer)
    STORAGE_MANAGER_NOEXCEPT;

/**
 * Undoes one start.
 *
 * The last stop first waits for a status subscriber's callback that is
 * running. It then drops the bus connection and forgets the callbacks of
 * the pending non-blocking requests (which are then never called; the
 * requests themselves still reach the service), removes the status
 * subscriptions still in place from the event bus (logging how many there
 * were), frees a consumer the library made, and forgets every subscriber
 * and cached record.
 *
 * When the system bus itself went away, the library's calls fail with
 * GIO's "The connection is closed", and so does a new start (logged), for
 * as long as anyone in the process holds GIO's shared connection: stop the
 * library (every start, down to the last stop), drop your own references
 * to the shared connection, let its thread-default context run once (where
 * GIO tells of the closing), take the new shared connection with
 * exit-on-close off and keep it, and start again. These steps work only
 * when the application has turned off
 * GIO's exit-on-close of the shared connection: otherwise GIO ends the
 * process when it tells of the closing (see "When the system bus goes
 * away" on the main page).
 *
 * @return TRUE; FALSE, with a warning logged and nothing changed, when the
 *   library is not started, or when it would be the last stop and is called
 *   from a status subscriber's callback.
 */
STORAGE_MANAGER_EXPORT gboolean uninit_lib_storage_manager(void) STORAGE_MANAGER_NOEXCEPT;

/** Starts the network-share module; the library's first start calls it.
 * @return TRUE, always. */
STORAGE_MANAGER_EXPORT gboolean init_ns(void) STORAGE_MANAGER_NOEXCEPT;

/** Stops the network-share module; the library's last stop calls it.
 * @return TRUE, always. */
STORAGE_MANAGER_EXPORT gboolean uninit_ns(void) STORAGE_MANAGER_NOEXCEPT;

/** TRUE while the event-side state exists. Read only. */
STORAGE_MANAGER_EXPORT extern gboolean event_inited;
/** The lock of the event-side state, while it exists. Never take it. */
STORAGE_MANAGER_EXPORT extern GMutex *event_mutex;
/** The consumer the library subscribes through; NULL while stopped. */
STORAGE_MANAGER_EXPORT extern taloq_consumer_t *event_consumer;
/** TRUE when the library made #event_consumer itself (and will free it). */
STORAGE_MANAGER_EXPORT extern gboolean event_consumer_created;

/** @} */

/* ------------------------------------------------------------------------ */
/** @name Records
 * @{ */

/**
 * One storage.
 *
 * Applications read the fields directly; their order and types are part of
 * the interface. The record owns its four strings, each a separate heap copy
 * or NULL. Booleans hold exactly the values given to storage_info_create()
 * and are not reduced to 0 or 1.
 */
typedef struct storage_info {
    gchar *disk_id;              /**< identifies the storage */
    gchar *friendly_name;        /**< display name */
    gchar *mount_point;          /**< where it is mounted */
    gchar *status;               /**< the service's status text */
    gint disk_type;              /**< the service's code for the kind of storage */
    gboolean disruption;         /**< its operation is disrupted */
    gboolean available;          /**< it can be used */
    gboolean removed;            /**< it was removed */
    gboolean locked;             /**< it is locked */
    gboolean full;               /**< it has no space left */
    gboolean read_only;          /**< it can only be read */
    gboolean exiting;            /**< it is going away */
    gboolean storage_disk;       /**< it is a storage disk */
    gboolean recipient_disk;     /**< it is a recipient disk */
    gboolean read_write_failure; /**< a read or write on it failed */
} storage_info_t;

/**
 * A network share. The library builds none for applications; it only offers
 * storage_network_share_info_dispose().
 */
typedef struct storage_network_share_info {
    gchar *share_id;   /**< owned string, or NULL */
    gchar *share_name; /**< owned string, or NULL */
    gchar *share_path; /**< owned string, or NULL */
    gint32 share_type; /**< the service's code for the kind of share */
} storage_network_share_info_t;

/**
 * A new record from its fifteen fields, in field order.
 *
 * The four strings are copied (NULL stays NULL); the integer and the
 * booleans are stored unchanged.
 *
 * @return a record that the caller frees with storage_info_dispose().
 */
STORAGE_MANAGER_EXPORT storage_info_t *storage_info_create(
    const gchar *disk_id, const gchar *friendly_name, const gchar *mount_point,
    const gchar *status, gint disk_type, gboolean disruption, gboolean available,
    gboolean removed, gboolean locked, gboolean full, gboolean read_only,
    gboolean exiting, gboolean storage_disk, gboolean recipient_disk,
    gboolean read_write_failure) STORAGE_MANAGER_NOEXCEPT;

/**
 * A deep copy of a record.
 * @param info the record, or NULL.
 * @return a new record that the caller frees, or NULL for NULL.
 */
STORAGE_MANAGER_EXPORT storage_info_t *storage_info_copy(const storage_info_t *info)
    STORAGE_MANAGER_NOEXCEPT;

/** Frees a record and its strings. Accepts NULL. */
STORAGE_MANAGER_EXPORT void storage_info_dispose(storage_info_t *info) STORAGE_MANAGER_NOEXCEPT;

/**
 * A deep copy of a NULL-terminated array of records. Slots after the first
 * NULL are never read.
 * @param array the array, or NULL.
 * @return a new array (a one-slot array for an empty one) that the caller
 *   frees with storage_info_dispose_array(), or NULL for NULL.
 */
STORAGE_MANAGER_EXPORT storage_info_t **storage_info_copy_array(storage_info_t **array)
    STORAGE_MANAGER_NOEXCEPT;

/** Frees the records before the first NULL slot, then the array. Accepts
 * NULL. */
STORAGE_MANAGER_EXPORT void storage_info_dispose_array(storage_info_t **array)
    STORAGE_MANAGER_NOEXCEPT;

/** Frees a share record and its strings. Accepts NULL. */
STORAGE_MANAGER_EXPORT void storage_network_share_info_dispose(storage_network_share_info_t *info)
    STORAGE_MANAGER_NOEXCEPT;

/** @} */

/* ------------------------------------------------------------------------ */
/** @name Bus connection
 * The library's first start and last stop call these; applications
 * normally never do. Not thread-safe on their own: the start lock
 * serialises them.
 * @{ */

/**
 * Connects to the system bus and makes the proxy of the storage service
 * ("com.vemo.Storage" at "/com/vemo/Storage"). Succeeds whether or not the
 * service is running, and does not start it.
 * @return TRUE if the connection is (now) set up; FALSE on failure, having
 *   logged the cause at LOG_ERR and released what it obtained.
 */
STORAGE_MANAGER_EXPORT gboolean init_dbus(void) STORAGE_MANAGER_NOEXCEPT;

/** Drops the proxy, the connection and every pending non-blocking call,
 * whose callbacks are then never called.
 * @return TRUE, always. */
STORAGE_MANAGER_EXPORT gboolean uninit_dbus(void) STORAGE_MANAGER_NOEXCEPT;

/** TRUE from a successful init_dbus() to the next uninit_dbus(). Read only. */
STORAGE_MANAGER_EXPORT extern gboolean dbus_inited;
/** The system bus connection while set up, else NULL. Read only. */
STORAGE_MANAGER_EXPORT extern GDBusConnection *dbus_connection;
/** The proxy of the storage service while set up, else NULL. Read only. */
STORAGE_MANAGER_EXPORT extern GDBusProxy *dbus_proxy;
/** The lock of the pending-call registry while set up. Never take it. */
STORAGE_MANAGER_EXPORT extern GRecMutex *dbus_mutex;
/** The registry of pending non-blocking calls, by call id. Read only. */
STORAGE_MANAGER_EXPORT extern GHashTable *dbus_async_callback_info;
/** The call id the next non-blocking request will get; 1 after each
 * init_dbus(). Read only. */
STORAGE_MANAGER_EXPORT extern guint dbus_async_callback_id;

/** @} */

/* ------------------------------------------------------------------------ */
/** @name Blocking requests
 * Each blocks the calling thread until the service replies (GIO's default
 * D-Bus timeout applies, counted from the request) and needs no main loop:
 * it waits in a private main context of its own, as GIO's blocking calls
 * do. Blocking requests count in the library's budget of calls in flight
 * like the non-blocking ones (see "Flow control" below): over it, one waits
 * for a slot within its timeout. String arguments must be
 * valid UTF-8 and not NULL (an empty string is sent as it is); otherwise
 * nothing is sent and a #STORAGE_LIBRARY_ERROR is set. A reply of the wrong
 * type is a #STORAGE_LIBRARY_ERROR naming the method and both types. A
 * request made while the library is not started fails without an error.
 *
 * Size: the string arguments of one request may take at most 33,488,896
 * bytes together (32 MiB less 64 KiB for the message's header: dbus-daemon
 * carries messages of at most 32 MiB, and drops the connection of a client
 * that sends a larger one). A larger request is refused before anything is
 * sent, with a #STORAGE_LIBRARY_ERROR that names the method, the size and
 * the bound; the connection stays open.
 * @{ */

/** The storage with this disk id.
 * @return a record that the caller frees with storage_info_dispose(), or
 *   NULL with `error` set (the service's D-Bus error, unchanged). */
STORAGE_MANAGER_EXPORT storage_info_t *storage_get(const gchar *disk_id, GError **error)
    STORAGE_MANAGER_NOEXCEPT;

/** The storage bound to this share id.
 * @return as storage_get(). */
STORAGE_MANAGER_EXPORT storage_info_t *storage_get_from_share(const gchar *share_id,
                                                              GError **error)
    STORAGE_MANAGER_NOEXCEPT;

/** Every storage, in the service's order.
 *
 * Memory: after a large list, GLib 2.74's slice allocator keeps what the
 * reply's values took for its own reuse instead of giving it back to the
 * system (about 300 MB after 100,000 records). A program that wants it back
 * runs with `G_SLICE=always-malloc` in its environment and calls
 * malloc_trim(0) once it has freed the array.
 *
 * @return a NULL-terminated array (empty when there are none) that the
 *   caller frees with storage_info_dispose_array(), or NULL with `error` set. */
STORAGE_MANAGER_EXPORT storage_info_t **storage_get_all(GError **error) STORAGE_MANAGER_NOEXCEPT;

/** Releases a storage; the three strings are passed to the service as they
 * are.
 * @return TRUE when the service replied, whatever the reply holds. */
STORAGE_MANAGER_EXPORT gboolean storage_release(const gchar *disk_id, const gchar *app_id,
                                                const gchar *user_id, GError **error)
    STORAGE_MANAGER_NOEXCEPT;

/** @} */

/* ------------------------------------------------------------------------ */
/** @name Non-blocking requests
 * Each returns TRUE once the request is on its way; its callback then runs
 * exactly once, later, in the thread-default main context of the calling
 * thread (which must iterate it), with no library lock held. A callback may
 * make new requests and cancel cancellables. A request is refused (FALSE, a
 * warning logged, nothing sent, no callback) while the library is not
 * started, with a NULL callback, with a NULL or non-UTF-8 string, or with
 * strings over the size bound of the blocking requests (33,488,896 bytes
 * together; the warning names the request, the size and the bound).
 *
 * Who may answer: a call is completed only by a reply from the peer the
 * bus routed it to (the owner of "com.vemo.Storage" at that moment) or
 * from the bus itself. A reply from any other peer, which a bus with a
 * careless policy lets through, is ignored: the call keeps waiting for its
 * real answer, and keeps its place.
 *
 * A closed connection (the system bus went away) completes every call that
 * is on the wire or waiting within a second, in its requester's context,
 * with GIO's "The connection is closed", whether or not the context the
 * connection was made in ever runs. A failure report made on a closed
 * connection completes later too, never inside the call.
 *
 * The success flag is TRUE when the service's reply arrived and had the
 * expected type; the error is then NULL. Otherwise the flag is FALSE, the
 * result NULL and the error GIO's (or a #STORAGE_LIBRARY_ERROR for a reply
 * of the wrong type). The result is always the library's: copy it to keep
 * it. Who frees the error differs by kind: see each callback type.
 *
 * Cancelling the GCancellable of a setup or a release makes the library
 * forget the call at once. Its callback then never runs when the cancel
 * comes from the requesting thread's context; when it comes from another
 * thread, the callback may still run once, if its completion was already
 * being dispatched. A request cancelled before it was sent is never sent.
 *
 * The last stop forgets the callbacks of the requests still pending, never
 * the requests: each still goes out (within the call timeout) and reaches
 * the service, with no callback.
 *
 * Flow control: every call the library makes, blocking or not, is counted
 * in one budget of at most 96 calls awaiting replies on the bus, so that
 * neither they nor the application's own calls on the shared connection
 * meet the bus's limit (128 on the system bus): the application keeps 32
 * of them for its own calls. The budget is shared by lanes, a lane being
 * one method's non-blocking calls or its blocking ones: a lane has at most
 * 16 calls in flight, and 4 slots that no other lane can take, so while the
 * service holds one method (a slow mount, say), the other methods' requests
 * still go out and are answered at once. Within a lane, calls go out in the
 * order they came; a blocking call does not wait behind its method's
 * non-blocking calls. A request that finds no slot waits, and goes out as
 * soon as one frees, whether or not its thread runs its context; a
 * blocking request waits in its thread.
 *
 * Deadline: GIO's default call timeout (25 s) counts from the request.
 * Waiting for a slot and waiting for the reply end together then: the
 * request completes with GIO's timed-out error, and one that was still
 * waiting is never sent.
 *
 * Calls that timed out keep their slots: the bus still counts them until
 * the service answers them or leaves the bus (the bus then answers with an
 * error), and only that frees them. A cancelled call that was sent keeps
 * its slot the same way. While timed-out calls hold slots of a method, the
 * library says so in syslog once (how many, which method, since when), and
 * again whenever their number changes; a service that never answers one
 * method can so hold at most that method's 16 slots of each kind, and the
 * other methods go on.
 *
 * The library keeps no reference to a request's GCancellable once the
 * callback has run, the request was cancelled, or the library's last stop
 * forgot it.
 *
 * Contexts that end: a request made in a thread-default context that is
 * freed before it dispatches the completion is still sent and answered;
 * its callback then never runs, and the context goes once the reply has
 * come.
 * @{ */

/** Completion of storage_get_async() and storage_get_from_share_async().
 * `info` and `error` are borrowed, valid only during the call: do not free
 * them. */
typedef void (*storage_get_async_callback_t)(gboolean success, storage_info_t *info,
                                             gpointer user_data, GError *error);

/** Completion of storage_get_all_async(). `infos` (NULL-terminated, empty
 * when the service has no storages) and `error` are borrowed. */
typedef void (*storage_get_all_async_callback_t)(gboolean success, storage_info_t **infos,
                                                 gpointer user_data, GError *error);

/** Completion of storage_setup_async() and storage_setup_provider_async().
 * `result`, the service's answer, is borrowed; `error` is the callback's
 * own, to free with g_error_free(). */
typedef void (*storage_setup_async_callback_t)(gboolean success, const gchar *result,
                                               gpointer user_data, GError *error);

/** Completion of storage_release_async(): TRUE for any reply of the
 * service; `error` is the callback's own, to free with g_error_free(). */
typedef void (*storage_release_async_callback_t)(gboolean success, gpointer user_data,
                                                 GError *error);

/** storage_get(), without blocking.
 * @return TRUE if the request was made. */
STORAGE_MANAGER_EXPORT gboolean storage_get_async(const gchar *disk_id,
                                                  storage_get_async_callback_t callback,
                                                  gpointer user_data) STORAGE_MANAGER_NOEXCEPT;

/** storage_get_from_share(), without blocking.
 * @return TRUE if the request was made. */
STORAGE_MANAGER_EXPORT gboolean storage_get_from_share_async(
    const gchar *share_id, storage_get_async_callback_t callback,
    gpointer user_data) STORAGE_MANAGER_NOEXCEPT;

/** storage_get_all(), without blocking.
 * @return TRUE if the request was made. */
STORAGE_MANAGER_EXPORT gboolean storage_get_all_async(storage_get_all_async_callback_t callback,
                                                      gpointer user_data) STORAGE_MANAGER_NOEXCEPT;

/** Sets a storage up for the caller as a user. The three strings are passed
 * to the service as they are.
 * @param disk_id the storage.
 * @param app_id the application it is set up for.
 * @param user_id the user it is set up for.
 * @param callback called once with the service's answer; must not be NULL.
 * @param cancellable may be NULL; cancelling it forgets the call.
 * @param user_data handed to `callback`.
 * @return TRUE if the request was made. */
STORAGE_MANAGER_EXPORT gboolean storage_setup_async(
    const gchar *disk_id, const gchar *app_id, const gchar *user_id,
    storage_setup_async_callback_t callback, GCancellable *cancellable,
    gpointer user_data) STORAGE_MANAGER_NOEXCEPT;

/** As storage_setup_async(), as a provider of the storage.
 * @return TRUE if the request was made. */
STORAGE_MANAGER_EXPORT gboolean storage_setup_provider_async(
    const gchar *disk_id, const gchar *app_id, const gchar *user_id,
    storage_setup_async_callback_t callback, GCancellable *cancellable,
    gpointer user_data) STORAGE_MANAGER_NOEXCEPT;

/** storage_release(), without blocking.
 * @param disk_id the storage.
 * @param app_id the application that releases it.
 * @param user_id the user that releases it.
 * @param callback called once when the service replied; must not be NULL.
 * @param cancellable may be NULL; cancelling it forgets the call.
 * @param user_data handed to `callback`.
 * @return TRUE if the request was made. */
STORAGE_MANAGER_EXPORT gboolean storage_release_async(
    const gchar *disk_id, const gchar *app_id, const gchar *user_id,
    storage_release_async_callback_t callback, GCancellable *cancellable,
    gpointer user_data) STORAGE_MANAGER_NOEXCEPT;

/** Reports a read/write failure of a storage to the service. There is no
 * callback: a failure to deliver the report is only logged, never inside
 * this call. The service's refusal, and a connection that closes while the
 * report is out, are logged in whichever thread learns of them; a timeout,
 * and a connection already closed when the report is made, are logged from
 * the reporting thread's thread-default context once it runs, as every
 * request's timeout is.
 * @return TRUE if the report was sent on its way. */
STORAGE_MANAGER_EXPORT gboolean storage_notify_read_write_error(const gchar *disk_id)
    STORAGE_MANAGER_NOEXCEPT;

/** @} */

/* ------------------------------------------------------------------------ */
/** @name Status subscriptions
 * The library decodes each "StorageStatus" event of the storage service
 * into a record, compares it with the last record it saw for the same disk,
 * and calls the subscribers of every kind of change that happened. The
 * first event of a disk, and the first after one that reported it removed,
 * counts as a change of every kind.
 *
 * Each subscription is an event-bus subscription of its own, and an event
 * is handled once for every subscription it meets: subscribers of
 * #STORAGE_EVENT_ANY may hear one event several times.
 *
 * A removal, above all, is heard more than once. The first handling of the
 * event that reports a storage removed records it so; each later handling
 * of the same event finds a removed record before it, and so counts as a
 * first event again: a change of every kind. With three subscriptions that
 * the removal meets (say #STORAGE_EVENT_REMOVED, #STORAGE_EVENT_FULL and
 * #STORAGE_EVENT_AVAILABLE of one disk), the removed subscriber is called
 * three times and the other two twice each. Each handling is a pass of its
 * own (storage_dispatch_pass() differs), and the record's `removed` is TRUE
 * in every one; a subscriber that acts on a removal acts once, and waits
 * for a record with `removed` FALSE before it acts again:
 * @code
 * static void on_removed(storage_info_t *info, gpointer user_data) {
 *     gboolean *gone = user_data;  // this disk's, touched only here
 *     if (!info->removed) { *gone = FALSE; return; }  // back again
 *     if (*gone) return;           // the same removal, heard again
 *     *gone = TRUE;
 *     printf("%s removed\n", info->disk_id);
 * }
 * @endcode
 * `storagectl watch --raw` prints every call the library makes, repeats
 * included; plain `storagectl watch` prints a line only for what changed.
 *
 * Subscriber callbacks run in the event bus's dispatch thread, one at a
 * time, with the library's event lock held. A callback may make requests,
 * start the library and make stops that are not the last, and may
 * unsubscribe, itself or another subscriber: a subscriber unsubscribed
 * during a pass is not called again, not even later in that pass. A
 * subscribe, or the last stop, from a callback is refused at once (0 or
 * FALSE, a library error, a warning). The record is the library's and
 * valid only during the call; every callback of one pass receives the same
 * record, and storage_dispatch_pass() tells the passes apart.
 * @{ */

/** The kinds of status change. A subscriber of a kind hears an event of its
 * storage when that field changed, or always for #STORAGE_EVENT_ANY. */
typedef enum {
    STORAGE_EVENT_ANY = 0,               /**< every event */
    STORAGE_EVENT_DISRUPTION = 1,        /**< `disruption` changed */
    STORAGE_EVENT_AVAILABLE = 2,         /**< `available` changed */
    STORAGE_EVENT_FULL = 3,              /**< `full` changed */
    STORAGE_EVENT_LOCKED = 4,            /**< `locked` changed */
    STORAGE_EVENT_REMOVED = 5,           /**< `removed` changed */
    STORAGE_EVENT_EXITING = 6,           /**< `exiting` changed */
    STORAGE_EVENT_READ_ONLY = 7,         /**< `read_only` changed */
    STORAGE_EVENT_READ_WRITE_FAILURE = 8 /**< `read_write_failure` changed */
} storage_event_id_t;

/** A status subscriber: the new record of the storage, borrowed, and the
 * user data given at subscription. */
typedef void (*storage_subscribe_callback_t)(storage_info_t *info, gpointer user_data);

/**
 * Subscribes to one kind of change of the storage with this disk id.
 *
 * @param disk_id the disk id, or "" for every storage.
 * @param kind the kind of change.
 * @param callback called for each such change; must not be NULL.
 * @param user_data handed to `callback`; never freed by the library.
 * @param error set on failure.
 * @return the subscription id, or 0 with `error` set: a
 *   #STORAGE_LIBRARY_ERROR for a kind outside the enumeration (also logged),
 *   a NULL or non-UTF-8 identifier, a NULL callback, a library that is not
 *   started, a call from a status subscriber's callback, or a subscription
 *   the event bus refused (any of its conditions included: an identifier
 *   longer than the event bus carries fails, rather than hear every
 *   storage). Nothing is then subscribed.
 */
STORAGE_MANAGER_EXPORT guint storage_subscribe(const gchar *disk_id, storage_event_id_t kind,
                                               storage_subscribe_callback_t callback,
                                               gpointer user_data,
                                               GError **error) STORAGE_MANAGER_NOEXCEPT;

/**
 * As storage_subscribe(), for the storage bound to this share id.
 * @param share_id the bound share id; "" subscribes to every event and hears
 *   those whose bound share id is the empty string.
 * @param kind the kind of change.
 * @param callback called for each such change; must not be NULL.
 * @param user_data handed to `callback`; never freed by the library.
 * @param error set on failure.
 * @return as storage_subscribe().
 */
STORAGE_MANAGER_EXPORT guint storage_subscribe_share_id(const gchar *share_id,
                                                        storage_event_id_t kind,
                                                        storage_subscribe_callback_t callback,
                                                        gpointer user_data,
                                                        GError **error) STORAGE_MANAGER_NOEXCEPT;

/**
 * Ends a status subscription. While the library is started, the subscriber
 * is forgotten in any case.
 *
 * Status and removed-old subscriptions share the event bus's ids, and each
 * unsubscribe function accepts the other's: given a removed-old id, this one
 * finds no subscriber record and removes the subscription from the event
 * bus. The event bus may give an id again once it was removed; if a
 * subscriber was still filed under it (its id had been given to
 * storage_unsubscribe_to_removed_old()), an unsubscribe of the reissued id
 * removes every record filed under it, the old one's too.
 * @return TRUE; FALSE, with the event bus's error (also logged), when the
 *   event bus could not remove the id; FALSE, with a #STORAGE_LIBRARY_ERROR
 *   and nothing done, while the library is not started.
 */
STORAGE_MANAGER_EXPORT gboolean storage_unsubscribe(guint subscription_id,
                                                    GError **error) STORAGE_MANAGER_NOEXCEPT;

/**
 * Names the dispatch pass that is calling a status callback, so that a
 * callback (or a language binding) that converts the record converts it
 * once per pass rather than once per subscriber: every callback of one pass
 * receives the same record and sees the same number, and each pass has a
 * number larger than any before it in the process. The record's address
 * alone does not tell passes apart, as a later record may take the place
 * of a freed one.
 * @return in a status subscriber's callback, the number of its pass, never
 *   0; anywhere else, 0.
 * @since 1.1
 */
STORAGE_MANAGER_EXPORT guint64 storage_dispatch_pass(void) STORAGE_MANAGER_NOEXCEPT;

/** @} */

/* ------------------------------------------------------------------------ */
/** @name Removed-old subscriptions
 * A pass-through to the event bus: the callback receives the raw
 * "DiskRemoveOld" or "DiskRemoveOldest" event in the event bus's dispatch
 * thread, owns it and frees it with event_free(). The library keeps no
 * record of these subscriptions and does not remove them at its last stop.
 * @{ */

/** The two removed-old events. */
typedef enum {
    STORAGE_REMOVE_OLD = 0,   /**< "DiskRemoveOld" */
    STORAGE_REMOVE_OLDEST = 1 /**< "DiskRemoveOldest" */
} storage_remove_old_event_id_t;

/**
 * Subscribes `callback` to one of the removed-old events.
 * @return the subscription id, or 0 with a #STORAGE_LIBRARY_ERROR for a kind
 *   outside the enumeration or a subscription the event bus refused.
 */
STORAGE_MANAGER_EXPORT guint storage_subscribe_to_removed_old(
    storage_remove_old_event_id_t kind, taloq_event_callback_t callback, gpointer user_data,
    GError **error) STORAGE_MANAGER_NOEXCEPT;

/**
 * Removes a removed-old subscription from the event bus.
 *
 * Given a status subscription's id, it removes that subscription from the
 * event bus too, but the library's record of the subscriber stays: its
 * callback is still called for the changes of its storage that the
 * application's other status subscriptions bring in, until
 * storage_unsubscribe() of the id (which then reports the event bus's
 * error, and forgets the record all the same) or the last stop.
 * @return the event bus's result; its error is handed on unchanged.
 */
STORAGE_MANAGER_EXPORT gboolean storage_unsubscribe_to_removed_old(
    guint subscription_id, GError **error) STORAGE_MANAGER_NOEXCEPT;

/** @} */

/* ------------------------------------------------------------------------ */
/** @name Automatic cleanup
 * GLib's cleanup attributes for the records that requests return, so that
 * a record or an array is freed when its variable goes out of scope:
 *
 *     g_autoptr(storage_info_t) info = storage_get("usb-1", &error);
 *     g_auto(storage_info_array_t) all = storage_get_all(&error);
 *
 * g_steal_pointer() hands one on instead. These are inline helpers of
 * GLib's macros: nothing more is exported from the library.
 * @{ */

/** A NULL-terminated array of records, as storage_get_all() returns it;
 * the type to name with g_auto(), which frees it with
 * storage_info_dispose_array(). */
typedef storage_info_t **storage_info_array_t;

/** @cond INTERNAL */
G_DEFINE_AUTOPTR_CLEANUP_FUNC(storage_info_t, storage_info_dispose)
G_DEFINE_AUTO_CLEANUP_FREE_FUNC(storage_info_array_t, storage_info_dispose_array, NULL)
/** @endcond */

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* LIB_STORAGE_MANAGER_H */
