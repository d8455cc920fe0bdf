/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Subscriptions with kinds outside the enumerations, made the way a C
 * program makes them: in C any value of the enumeration's integer type may
 * be passed, where a C++ test could only make one by undefined behaviour. */
#include "raw_kinds.h"

guint raw_kind_subscribe(const gchar *disk_id, guint kind, storage_subscribe_callback_t callback,
                         gpointer user_data, GError **error) {
  return storage_subscribe(disk_id, (storage_event_id_t)kind, callback, user_data, error);
}

guint raw_kind_subscribe_share_id(const gchar *share_id, guint kind,
                                  storage_subscribe_callback_t callback, gpointer user_data,
                                  GError **error) {
  return storage_subscribe_share_id(share_id, (storage_event_id_t)kind, callback, user_data,
                                    error);
}

guint raw_kind_subscribe_to_removed_old(guint kind, taloq_event_callback_t callback,
                                        gpointer user_data, GError **error) {
  return storage_subscribe_to_removed_old((storage_remove_old_event_id_t)kind, callback,
                                          user_data, error);
}
