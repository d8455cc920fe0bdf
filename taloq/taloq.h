/* SPDX-License-Identifier: LGPL-2.1-or-later */
/**
 * @file taloq.h
 * @brief taloq: the platform event bus client. The reference documents the
 * part of it that libstorage_manager's interface uses: consumers (to share
 * one with init_lib_storage_manager_event_consumer()), events and event
 * callbacks (removed-old subscriptions hand events on), and its errors.
 *
 * Events are flat dictionaries (a{sv}) whose values are strings ("s") or
 * 32-bit integers ("i"). Publishers hand them to the broker daemon taloqd
 * ("com.vemo.Taloq" on the D-Bus system bus), which checks them and
 * broadcasts them; consumers receive them and call the subscriptions whose
 * expression (a set of key = value conditions) they meet.
 *
 * Threads: every function may be called from any thread. Each consumer has
 * a dispatch thread of its own; event callbacks run there, one at a time per
 * consumer, and never inside event_consumer_subscribe() or
 * event_consumer_unsubscribe().
 *
 * Ownership: what a _new function returns belongs to the caller and is freed
 * with the matching _free function; every _free accepts NULL. Strings passed
 * in are copied. An event handed to a callback belongs to the callback,
 * which frees it with event_free().
 *
 * Errors: functions with a GError ** report failures there; errors made
 * here are in the TALOQ_ERROR domain, errors from GIO or taloqd are handed
 * on unchanged. Bad arguments (NULL handles, ...) never crash: they make
 * the function return FALSE, NULL or 0 without logging.
 */
#ifndef TALOQ_H
#define TALOQ_H

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

/** @cond INTERNAL */
/* The build of libtaloq marks its interface for export; everything else in
 * it is hidden. */
#if defined(TALOQ_BUILDING)
#define TALOQ_API __attribute__((visibility("default")))
#else
#define TALOQ_API
#endif

/* C++ callers may rely on it: no exception leaves libtaloq. */
#ifdef __cplusplus
#define TALOQ_NOEXCEPT noexcept
#else
#define TALOQ_NOEXCEPT
#endif
/** @endcond */

/** The broker's well-known bus name. */
#define TALOQ_BUS_NAME "com.vemo.Taloq"
/** The broker's object path. */
#define TALOQ_OBJECT_PATH "/com/vemo/Taloq"
/** The broker's interface. */
#define TALOQ_INTERFACE "com.vemo.Taloq"
/** D-Bus error name taloqd replies with for an event it refuses. */
#define TALOQ_DBUS_ERROR_INVALID_EVENT "com.vemo.Taloq.Error.InvalidEvent"

/** The most keys that taloqd accepts in an event. */
#define TALOQ_MAX_KEYS 64
/** The longest key and string value that taloqd accepts, in bytes. */
#define TALOQ_MAX_TEXT_BYTES 4096

/** An event-bus consumer (opaque): a connection to the bus, its
 * subscriptions and the thread that calls their callbacks. Made with
 * event_consumer_new(), freed with event_consumer_free(). */
typedef struct taloq_consumer taloq_consumer_t;
/** A subscription expression (opaque): key = value conditions. */
typedef struct taloq_expression taloq_expression_t;
/** One delivered event (opaque): a flat dictionary of string and integer
 * values, read by key with event_get_value() and event_get_typed_value(),
 * freed with event_free(). */
typedef struct taloq_event taloq_event_t;

/** An event callback. Called in the consumer's dispatch thread. Owns
 * \p event (free it with event_free()). May call any taloq function,
 * event_consumer_free() of its own consumer included.
 * @param event the event, the callback's to free
 * @param user_data as given when subscribing */
typedef void (*taloq_event_callback_t)(taloq_event_t *event, gpointer user_data);

/** The domain of the errors that taloq makes itself. */
#define TALOQ_ERROR (taloq_error_quark())
/** The quark of #TALOQ_ERROR. */
TALOQ_API GQuark taloq_error_quark(void) TALOQ_NOEXCEPT;

/** The codes of #TALOQ_ERROR. */
typedef enum {
  TALOQ_ERROR_INVALID_ARGUMENT = 1, /**< a NULL handle or a bad value */
  TALOQ_ERROR_NO_SUBSCRIPTION = 2,  /**< unsubscribe of an id the consumer does not hold */
  TALOQ_ERROR_DEAD = 3,             /**< the consumer is being freed */
  TALOQ_ERROR_INTERNAL = 4          /**< taloq itself failed (out of memory) */
} taloq_error_t;

/* ---- Consumers ---------------------------------------------------------- */

/** Opens a private connection to the system bus and starts the consumer's
 * dispatch thread. Returns once the consumer is listening, so an event
 * published after the return and matching a subscription made after the
 * return is delivered. Follows the broker across restarts; a consumer whose
 * bus connection is lost receives nothing more.
 * @param name a label for diagnostics, or NULL
 * @return the consumer, or NULL if the system bus can't be reached */
TALOQ_API taloq_consumer_t *event_consumer_new(const gchar *name) TALOQ_NOEXCEPT;

/** Drops every subscription and stops the consumer. After it returns no
 * callback of the consumer starts; one that is running (for instance
 * blocked on a lock the caller holds) is not waited for, and finishes
 * safely afterwards. May be called from one of the consumer's own
 * callbacks. Accepts NULL. */
TALOQ_API void event_consumer_free(taloq_consumer_t *consumer) TALOQ_NOEXCEPT;

/* ---- Subscription expressions --------------------------------------------- */

/** A new, empty expression. An empty expression matches every event. */
TALOQ_API taloq_expression_t *subscribe_expression_new(void) TALOQ_NOEXCEPT;

/** Adds the condition "the event's value of \p key is \p value" (exact string
 * equality; an "i" value compares as its decimal text). FALSE, and nothing
 * added, for NULL arguments or a key or value that no event can carry
 * (over TALOQ_MAX_TEXT_BYTES bytes, not UTF-8). */
TALOQ_API gboolean subscribe_expression_add_key_value(taloq_expression_t *expression,
                                                      const gchar *key, const gchar *value) TALOQ_NOEXCEPT;

/** Frees an expression. Accepts NULL. */
TALOQ_API void subscribe_expression_free(taloq_expression_t *expression) TALOQ_NOEXCEPT;

/** Subscribes \p callback to the events that meet every condition of
 * \p expression. The expression is copied and may be freed right after.
 * Returns the subscription id (never 0), or 0, with nothing subscribed, for
 * NULL arguments or a consumer being freed. Never runs \p callback itself. */
TALOQ_API guint event_consumer_subscribe(taloq_consumer_t *consumer,
                                         taloq_expression_t *expression,
                                         taloq_event_callback_t callback,
                                         gpointer user_data) TALOQ_NOEXCEPT;

/** Removes a subscription. After it returns, no new callback for the id
 * starts; a callback for it that is already running is not waited for.
 * FALSE with a TALOQ_ERROR error (TALOQ_ERROR_NO_SUBSCRIPTION) for an id the
 * consumer does not hold, or TALOQ_ERROR_INVALID_ARGUMENT for a NULL
 * consumer. */
TALOQ_API gboolean event_consumer_unsubscribe(taloq_consumer_t *consumer,
                                              guint subscription_id, GError **error) TALOQ_NOEXCEPT;

/* ---- Events --------------------------------------------------------------- */

/** The text of an "s" value, or the decimal text of an "i" value.
 * @return text owned by the event and valid until event_free(); NULL for a
 *   missing key or NULL arguments */
TALOQ_API const gchar *event_get_value(taloq_event_t *event, const gchar *key) TALOQ_NOEXCEPT;

/** Stores an "i" value, or an "s" value that is a whole decimal 32-bit
 * integer, in *\p value and returns TRUE. Otherwise returns FALSE and
 * leaves *\p value untouched. */
TALOQ_API gboolean event_get_typed_value(taloq_event_t *event, const gchar *key, gint32 *value) TALOQ_NOEXCEPT;

/** Frees an event. Accepts NULL. */
TALOQ_API void event_free(taloq_event_t *event) TALOQ_NOEXCEPT;

/* ---- Publishers ----------------------------------------------------------- */

/** A publisher (opaque): a connection to the bus to publish events on. */
typedef struct taloq_publisher taloq_publisher_t;

/** Opens a private connection to the system bus. NULL with \p error set if
 * the bus can't be reached. */
TALOQ_API taloq_publisher_t *taloq_publisher_new(GError **error) TALOQ_NOEXCEPT;

/** Calls taloqd's Publish with \p event (an a{sv}; a floating reference is
 * consumed) and waits for the reply. Errors from the bus or taloqd (such as
 * TALOQ_DBUS_ERROR_INVALID_EVENT) are handed on unchanged. */
TALOQ_API gboolean taloq_publish(taloq_publisher_t *publisher, GVariant *event, GError **error) TALOQ_NOEXCEPT;

/** Convenience: publishes an event of string values given as key, value
 * pairs ending with NULL, e.g.
 *   taloq_publish_strings(p, &error, "Category", "Storage", NULL); */
TALOQ_API gboolean taloq_publish_strings(taloq_publisher_t *publisher, GError **error,
                                         const gchar *first_key, ...) TALOQ_NOEXCEPT G_GNUC_NULL_TERMINATED;

/** Frees a publisher. Accepts NULL. */
TALOQ_API void taloq_publisher_free(taloq_publisher_t *publisher) TALOQ_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* TALOQ_H */
