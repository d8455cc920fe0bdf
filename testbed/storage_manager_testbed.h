/* SPDX-License-Identifier: LGPL-2.1-or-later */
/**
 * @file storage_manager_testbed.h
 * @brief A testbed for the test suites of applications that use
 * libstorage_manager: a private system bus with the stand-in event broker
 * (taloqd) and the storage service simulator (storage-sim) on it, and calls
 * that drive the simulator.
 *
 * A test program makes a testbed before the application's code starts the
 * library, as it would make a GTestDBus:
 *
 *     GError *error = NULL;
 *     storage_testbed_t *testbed = storage_testbed_new(NULL, &error);
 *     if (testbed == NULL) g_error("%s", error->message);
 *     // DBUS_SYSTEM_BUS_ADDRESS now names the testbed's bus.
 *     storage_testbed_add_storage(testbed, g_variant_new_parsed(
 *         "{'DiskID': <'usb-new'>, 'DiskType': <1>, 'DiskAvailable': <true>}"), &error);
 *     ... start the application, check how it reacts ...
 *     storage_testbed_dispose(testbed);  // stops everything
 *
 * Conventions:
 *
 * - **Threads.** Make, use and dispose of a testbed from one thread, the
 *   program's main thread, before other threads start: it changes the
 *   process's environment, and the programs it starts end when the thread
 *   that started them ends. Every call blocks that thread until it is done
 *   (it iterates a main context of its own, never the caller's).
 * - **Errors.** Every call that can fail takes a trailing GError ** (which
 *   may be NULL) and returns NULL or FALSE on failure. Errors the testbed
 *   makes itself are in the domain #STORAGE_TESTBED_ERROR and name the
 *   program at fault, with the end of its log. An error that the simulator
 *   answers (a storage that does not exist, a bad field) is its D-Bus error,
 *   handed on unchanged.
 * - **Sizes.** The arguments of one call that take more than a message of
 *   the testbed's bus carries (32 MiB) are refused with
 *   #STORAGE_TESTBED_ERROR_INVALID before they are sent: the bus would
 *   otherwise drop the testbed's connection.
 * - **Deadlines.** No call waits without one: a program that does not come
 *   up or go away in time (10 seconds) is an error, never a hang.
 * - **Storages** are given as the simulator's control interface takes them,
 *   a dictionary "a{sv}" with the keys of the fixture format (DiskID,
 *   FriendlyName, DiskMountPoint, DiskStatus, DiskBoundShareId as "s";
 *   DiskType as "i"; DiskAvailable, DiskFull, DiskLocked, DiskRemoved, ... as
 *   "b"). A floating GVariant is consumed; of any other, the caller keeps
 *   its reference.
 * - **Methods** of the storage service are named as on the bus:
 *   "GetStorageInfo", "GetStorageInfoShareId", "GetAllStoragesInfo",
 *   "SetupStorage", "ReleaseStorage", "ReadWriteFailure".
 */
#ifndef STORAGE_MANAGER_TESTBED_H
#define STORAGE_MANAGER_TESTBED_H

#include <gio/gio.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Marks the names that the shared library exports. */
#if defined(__GNUC__)
#define STORAGE_TESTBED_EXPORT __attribute__((visibility("default")))
#else
#define STORAGE_TESTBED_EXPORT
#endif

/** The error domain of the testbed's own errors. */
#define STORAGE_TESTBED_ERROR (storage_testbed_error_quark())
/** The quark of #STORAGE_TESTBED_ERROR. */
STORAGE_TESTBED_EXPORT GQuark storage_testbed_error_quark(void);

/** The codes of #STORAGE_TESTBED_ERROR. */
typedef enum {
    /** A program is missing, cannot be started, or ended on its own. */
    STORAGE_TESTBED_ERROR_PROGRAM = 0,
    /** A program did not come up, or go away, in time; or a scenario did not
     * play to its end in time. */
    STORAGE_TESTBED_ERROR_TIMEOUT = 1,
    /** A bad argument, or a call that needs a program that is stopped. */
    STORAGE_TESTBED_ERROR_INVALID = 2,
    /** A file cannot be read or written. */
    STORAGE_TESTBED_ERROR_FILE = 3,
    /** A scenario did not play to its end: a step failed, or it was stopped. */
    STORAGE_TESTBED_ERROR_SCENARIO = 4
} storage_testbed_error_t;

/** The programs of a testbed. */
typedef enum {
    STORAGE_TESTBED_BUS = 0,      /**< the private dbus-daemon */
    STORAGE_TESTBED_TALOQD = 1,   /**< the event broker, "com.vemo.Taloq" */
    STORAGE_TESTBED_SIMULATOR = 2 /**< storage-sim, "com.vemo.Storage" */
} storage_testbed_program_t;

/** A running testbed (opaque). */
typedef struct storage_testbed storage_testbed_t;

/**
 * Starts a testbed: a private dbus-daemon of type system, taloqd and
 * storage-sim (with no storages) on it, and points this process's system
 * bus at it. One testbed runs at a time; each listens at the same address,
 * which the first sets in DBUS_SYSTEM_BUS_ADDRESS before it starts any
 * thread (setenv() is not thread-safe), and which stays set for the rest of
 * the process. So a fresh testbed per test works as well as one for the
 * whole program.
 *
 * The programs' logs are in a temporary directory of the testbed's, which
 * it names on standard error (in a GLib test, as a test message) when it
 * starts; the directory goes with the testbed unless the environment sets
 * STORAGE_TESTBED_KEEP_LOGS or a GLib test has failed (g_test_failed()).
 *
 * With the environment variable STORAGE_TEST_BUS set to "broker" the bus is
 * dbus-broker instead (package dbus-broker; it runs in a mount namespace of
 * its own, so only as root); where it cannot run, the error says why.
 *
 * Call it before the code under test starts libstorage_manager, or makes any
 * other connection to the system bus: a connection made before keeps the
 * bus it had. Every string argument of the calls below must be UTF-8 (file
 * names excepted): anything else is refused with
 * #STORAGE_TESTBED_ERROR_INVALID.
 *
 * @param build_dir the build tree whose stand-ins to run (its taloq/taloqd
 *   and sim/storage-sim); NULL for the environment variable
 *   STORAGE_TESTBED_BUILD_DIR, and when that is unset or empty, for the
 *   installed stand-ins that belong to this library.
 * @param error the failure, naming the program and showing its log.
 * @return the testbed, or NULL.
 */
STORAGE_TESTBED_EXPORT storage_testbed_t *storage_testbed_new(const gchar *build_dir, GError **error);

/**
 * Stops the simulator, taloqd and the bus and removes the temporary
 * directory (see storage_testbed_new() for when it stays).
 * DBUS_SYSTEM_BUS_ADDRESS keeps naming the address the next testbed listens
 * at. Accepts NULL.
 *
 * Stop the library under test first. A system bus connection of the
 * process that is still open (the GDBus singleton) would end the process
 * with SIGTERM when the bus goes; the testbed switches that off
 * (g_dbus_connection_set_exit_on_close()) before it stops the bus, and the
 * connection is then closed.
 */
STORAGE_TESTBED_EXPORT void storage_testbed_dispose(storage_testbed_t *testbed);

/** The D-Bus address of the testbed's bus (owned by the testbed). */
STORAGE_TESTBED_EXPORT const gchar *storage_testbed_get_bus_address(const storage_testbed_t *testbed);

/**
 * What a program has written to its standard output and error so far (for
 * the bus: its error output). Free with g_free(). Empty for a program that
 * wrote nothing; NULL for an unknown program.
 */
STORAGE_TESTBED_EXPORT gchar *storage_testbed_get_log(const storage_testbed_t *testbed,
                                                      storage_testbed_program_t program);

/** @name The programs
 * @{ */

/**
 * Stops taloqd or the simulator (SIGTERM), and waits until it has ended and
 * its bus name has no owner. Nothing happens to one that is stopped already.
 * The bus itself is stopped only by storage_testbed_dispose().
 */
STORAGE_TESTBED_EXPORT gboolean storage_testbed_stop(storage_testbed_t *testbed,
                                                     storage_testbed_program_t program, GError **error);

/**
 * Stops taloqd or the simulator if it runs, then starts it again and waits
 * until it owns its bus name. A restarted simulator has the storages of the
 * last fixture loaded, no faults and an empty call log.
 */
STORAGE_TESTBED_EXPORT gboolean storage_testbed_restart(storage_testbed_t *testbed,
                                                        storage_testbed_program_t program, GError **error);

/** @} */

/** @name Storages
 * Changes reach the event bus before the call returns: the status event of
 * an added, changed or removed storage has been published by then.
 * @{ */

/**
 * Makes the storages of a fixture file (the simulator's key-file format:
 * one group per storage, the group name is the disk id) the simulator's
 * storages, with no faults and an empty call log. No status event is
 * published: load what should be there before the application starts, and
 * change it with the calls below. A bad file is refused with its error and
 * the storages stay as they were.
 */
STORAGE_TESTBED_EXPORT gboolean storage_testbed_load_fixture(storage_testbed_t *testbed, const gchar *path,
                                                             GError **error);

/** storage_testbed_load_fixture() with the fixture's text itself. */
STORAGE_TESTBED_EXPORT gboolean storage_testbed_load_storages(storage_testbed_t *testbed, const gchar *text,
                                                              GError **error);

/** Back to the storages last loaded (none at first), with no faults, no
 * held replies (they are answered) and an empty call log. */
STORAGE_TESTBED_EXPORT gboolean storage_testbed_reset(storage_testbed_t *testbed, GError **error);

/** Back to no storages at all, as storage_testbed_reset() after loading an
 * empty fixture: later resets keep to none until the next load. */
STORAGE_TESTBED_EXPORT gboolean storage_testbed_reset_empty(storage_testbed_t *testbed, GError **error);

/** Adds a storage (with its "DiskID") and publishes its status event. */
STORAGE_TESTBED_EXPORT gboolean storage_testbed_add_storage(storage_testbed_t *testbed, GVariant *storage,
                                                            GError **error);

/** Changes the given fields of a storage and publishes its status event. */
STORAGE_TESTBED_EXPORT gboolean storage_testbed_change_storage(storage_testbed_t *testbed, const gchar *disk_id,
                                                               GVariant *changes, GError **error);

/** Removes a storage and publishes its status event, flagged removed. */
STORAGE_TESTBED_EXPORT gboolean storage_testbed_remove_storage(storage_testbed_t *testbed, const gchar *disk_id,
                                                               GError **error);

/**
 * Publishes a removed-old event: `event_name` is "DiskRemoveOld" or
 * "DiskRemoveOldest"; `extra` (NULL for none) holds more keys, of type "s"
 * or "i".
 */
STORAGE_TESTBED_EXPORT gboolean storage_testbed_publish_remove_old(storage_testbed_t *testbed,
                                                                   const gchar *event_name, GVariant *extra,
                                                                   GError **error);

/** @} */

/** @name Faults
 * Each fault applies to the next call of one method of the storage
 * service, and only to that call.
 * @{ */

/** The next call of `method` fails with the D-Bus error `error_name` (e.g.
 * "com.vemo.Storage.Error.Busy") and `message`. */
STORAGE_TESTBED_EXPORT gboolean storage_testbed_fail_next(storage_testbed_t *testbed, const gchar *method,
                                                          const gchar *error_name, const gchar *message,
                                                          GError **error);

/** The next call of `method` is answered `milliseconds` late. */
STORAGE_TESTBED_EXPORT gboolean storage_testbed_delay_next(storage_testbed_t *testbed, const gchar *method,
                                                           guint milliseconds, GError **error);

/** The next call of `method` is answered with a reply of the wrong type. */
STORAGE_TESTBED_EXPORT gboolean storage_testbed_wrong_shape_next(storage_testbed_t *testbed, const gchar *method,
                                                                 GError **error);

/** The next call of `method` is answered with an empty reply. */
STORAGE_TESTBED_EXPORT gboolean storage_testbed_empty_reply_next(storage_testbed_t *testbed, const gchar *method,
                                                                 GError **error);

/**
 * While `hold` is TRUE, calls of `method` are logged but not answered;
 * FALSE answers the held calls, in the order they came.
 */
STORAGE_TESTBED_EXPORT gboolean storage_testbed_hold_replies(storage_testbed_t *testbed, const gchar *method,
                                                             gboolean hold, GError **error);

/** @} */

/** @name Scenarios
 * A scenario (the format of storage-scenario(5)) is a list of timed steps
 * that the simulator plays by itself: storage changes, faults, and waits
 * for a call of the application.
 * @{ */

/**
 * Starts playing the scenario of a file, from now, stopping one that plays.
 * A bad scenario is refused before anything plays, with the simulator's
 * error, which names the file and the line.
 */
STORAGE_TESTBED_EXPORT gboolean storage_testbed_play_scenario(storage_testbed_t *testbed, const gchar *path,
                                                              GError **error);

/** storage_testbed_play_scenario() with the scenario's text itself; `name`
 * is what errors and the simulator's log call it. */
STORAGE_TESTBED_EXPORT gboolean storage_testbed_play_scenario_text(storage_testbed_t *testbed, const gchar *name,
                                                                   const gchar *text, GError **error);

/**
 * Waits until the scenario played last has played to its end, for at most
 * `timeout_ms`. Like every call, it blocks this thread: code under test
 * that reacts in this thread's main context cannot react meanwhile, so
 * wait for its reactions first (a wait-for step would wait in vain). FALSE with #STORAGE_TESTBED_ERROR_TIMEOUT when it still
 * plays then, #STORAGE_TESTBED_ERROR_SCENARIO when a step failed or it was
 * stopped (the message says where and why), #STORAGE_TESTBED_ERROR_INVALID
 * when none was played since the last load or reset.
 */
STORAGE_TESTBED_EXPORT gboolean storage_testbed_wait_scenario(storage_testbed_t *testbed, guint timeout_ms,
                                                              GError **error);

/** @} */

/** @name What the application called
 * @{ */

/**
 * The calls of the storage service since the last load, reset or take, in
 * the order they came, and empties the log. Each is the method's name, a
 * space and its parameters in GVariant text form, e.g.
 * "SetupStorage ('usb-new', 'app', 'user', false)" or
 * "GetAllStoragesInfo ()"; parameters of more than 64 KiB show as
 * "(N bytes left out)". A NULL-terminated array; free with g_strfreev().
 */
STORAGE_TESTBED_EXPORT gchar **storage_testbed_take_call_log(storage_testbed_t *testbed, GError **error);

/**
 * storage_testbed_take_call_log(), and in `n_dropped` (may be NULL) how
 * many calls the log let go since the last take. The simulator keeps the
 * latest 16384 calls (16 MiB) so that it stays its size however long it
 * runs; a test that makes more calls between takes loses the oldest.
 */
STORAGE_TESTBED_EXPORT gchar **storage_testbed_take_call_log_full(storage_testbed_t *testbed, guint *n_dropped,
                                                                   GError **error);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* STORAGE_MANAGER_TESTBED_H */
