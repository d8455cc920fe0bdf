/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The subscribe functions with a kind given as a plain unsigned value
 * (raw_kinds.c). */
#pragma once

#include "lib_storage_manager.h"

#ifdef __cplusplus
extern "C" {
#endif

guint raw_kind_subscribe(const gchar *disk_id, guint kind, storage_subscribe_callback_t callback,
                         gpointer user_data, GError **error);
guint raw_kind_subscribe_share_id(const gchar *share_id, guint kind,
                                  storage_subscribe_callback_t callback, gpointer user_data,
                                  GError **error);
guint raw_kind_subscribe_to_removed_old(guint kind, taloq_event_callback_t callback,
                                        gpointer user_data, GError **error);

#ifdef __cplusplus
}
#endif
