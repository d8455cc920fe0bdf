/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Hooks into the taloq client for tests: only the static archive
 * taloq_internal, which the tests link, carries them; libtaloq does not. */
#ifndef TALOQ_INTERNAL_H
#define TALOQ_INTERNAL_H

#include "taloq.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The unique bus name of the consumer's private connection, owned by the
 * consumer. NULL for NULL. */
const gchar *taloq_consumer_get_unique_name(taloq_consumer_t *consumer) TALOQ_NOEXCEPT;

/* How many consumers exist in the process, counting those that were freed
 * but whose dispatch thread has not finished yet. */
guint taloq_consumers_alive(void) TALOQ_NOEXCEPT;

/* Waits until taloq_consumers_alive() is @count or less (each dispatch
 * thread signals when it lets go of its consumer), or @timeout_ms passes.
 * TRUE if it got there. */
gboolean taloq_consumers_wait_alive(guint count, guint timeout_ms) TALOQ_NOEXCEPT;

/* How many subscriptions the consumer holds. 0 for NULL. */
guint taloq_consumer_subscription_count(taloq_consumer_t *consumer) TALOQ_NOEXCEPT;

/* The conditions of a subscription as "key=value" pairs joined by ",", in
 * the order they were added (the caller frees it), or NULL if the consumer
 * holds no such id. */
gchar *taloq_consumer_describe_subscription(taloq_consumer_t *consumer,
                                            guint subscription_id) TALOQ_NOEXCEPT;

/* Makes the consumer's next subscription get @subscription_id, as a bus
 * that reissues ids would, for tests of clients that must cope with that. */
void taloq_consumer_reissue_id(taloq_consumer_t *consumer, guint subscription_id) TALOQ_NOEXCEPT;

/* Hands @parameters (floating consumed) to the consumer's dispatch thread
 * as if the bus had delivered an Event signal from @sender, for tests of the
 * consumer's own sender check (the bus and GDBus filter forged senders too,
 * so a forged signal sent through the bus may never reach that check). */
void taloq_consumer_inject_event(taloq_consumer_t *consumer, const gchar *sender,
                                 GVariant *parameters) TALOQ_NOEXCEPT;

/* For the benchmark's baseline: with TRUE, each callback gets a copy of the
 * event of its own that each lookup scans, as before events were shared and
 * indexed; what a subscriber hears is the same either way. */
void taloq_consumer_set_plain_events(gboolean plain) TALOQ_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* TALOQ_INTERNAL_H */
