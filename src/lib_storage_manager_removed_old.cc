// SPDX-License-Identifier: LGPL-2.1-or-later
// Removed-old subscriptions: a thin pass-through to the event bus. The
// library keeps no state for them and takes no lock.
#include "lib_storage_manager.h"
#include "lib_storage_manager_event_bus.h"
#include "sm_error.hh"
#include "sm_lock.hh"

namespace {

// This module logs nothing.
constexpr const char *kLogModule = nullptr;

// Indexed by storage_remove_old_event_id_t.
constexpr const char *kRemovedOldEventNames[] = {"DiskRemoveOld", "DiskRemoveOldest"};
constexpr guint kRemovedOldKinds = G_N_ELEMENTS(kRemovedOldEventNames);

// The consumer, read without event_mutex: the first start sets it and the
// last stop clears it, and no call may overlap either; a subscriber's
// callback, which holds event_mutex, may call here.
taloq_consumer_t *started_consumer() noexcept NO_THREAD_SAFETY_ANALYSIS { return event_consumer; }

}  // namespace

extern "C" {

guint storage_subscribe_to_removed_old(storage_remove_old_event_id_t kind,
                                       taloq_event_callback_t callback, gpointer user_data,
                                       GError **error) noexcept {
  const guint index = sm::enum_bits(kind);
  if (index >= kRemovedOldKinds) {
    sm::set_library_error(kLogModule, error,
        "Invalid storage_remove_old_event_id_t in storage_subscribe_to_removed_old call (%d)",
        static_cast<int>(index));
    return 0;
  }
  const char *event_name = kRemovedOldEventNames[index];
  taloq_expression_t *expression = subscribe_expression_new();
  subscribe_expression_add_key_value(expression, "Category", "Storage");
  subscribe_expression_add_key_value(expression, "EventName", event_name);
  const guint id = event_consumer_subscribe(started_consumer(), expression, callback, user_data);
  subscribe_expression_free(expression);
  if (id == 0) sm::set_library_error(kLogModule, error, "Failed to subscribe to %s", event_name);
  return id;
}

gboolean storage_unsubscribe_to_removed_old(guint subscription_id, GError **error) noexcept {
  return event_consumer_unsubscribe(started_consumer(), subscription_id, error);
}

}  // extern "C"
