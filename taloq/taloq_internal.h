/* Hooks into libtaloq for its own tests; not part of taloq.h and not for
 * programs that merely consume or publish events. */
#ifndef TALOQ_INTERNAL_H
#define TALOQ_INTERNAL_H

#include "taloq.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The unique bus name of the consumer's private connection, owned by the
 * consumer. NULL for NULL. */
TALOQ_API const gchar *taloq_consumer_get_unique_name(taloq_consumer_t *consumer);

/* How many consumers exist in the process, counting those that were freed
 * but whose dispatch thread has not finished yet. */
TALOQ_API guint taloq_consumers_alive(void);

#ifdef __cplusplus
}
#endif

#endif /* TALOQ_INTERNAL_H */
