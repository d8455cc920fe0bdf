/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The storage service's wire format: the decoders of its replies, shared by
// the blocking and the non-blocking requests.
#pragma once

#include "lib_storage_manager.h"
#include "sm_window.hh"

extern "C" {

// A new record from one 17-value storage record, or NULL when given NULL.
// The value must have the record's type (the callers check it).
storage_info_t *storage_info_from_variant(GVariant *value) noexcept;

// A new NULL-terminated array from a reply whose first value is an array of
// storage records.
storage_info_t **storage_info_array_from_variant(GVariant *reply) noexcept;

// A blocking single-record request with one string argument.
storage_info_t *storage_info_call_sync(const gchar *method, const gchar *identifier,
                                       GError **error) noexcept;

// Non-blocking request with one string argument and no cancellable: the
// body of storage_get_async(), storage_get_from_share_async() and
// storage_notify_read_write_error(). Refuses, with a warning naming the
// exported request, a string that is NULL or not UTF-8; the exported
// requests check the callback first. With no callback, the completion runs
// in whichever thread learns the outcome.
gboolean async_dbus_call_string(const gchar *method, const gchar *text, GCallback callback,
                                sm::CompletionFunc handler, gpointer user_data) noexcept;

// "SetupStorage", as a user (provider FALSE) or as a provider: the body of
// storage_setup_async() and storage_setup_provider_async().
gboolean setup_async_dbus_call(const gchar *disk_id, const gchar *app_id, const gchar *user_id,
                               gboolean provider, storage_setup_async_callback_t callback,
                               GCancellable *cancellable, gpointer user_data) noexcept;

// Completion handlers (sm::CompletionFunc): their data is a heap
// sm::CallTag, which they free, and they own the reply or the error.
void get_async_dbus_callback(gpointer data, GVariant *reply, GError *error) noexcept;
void get_all_async_dbus_callback(gpointer data, GVariant *reply, GError *error) noexcept;
void setup_async_dbus_callback(gpointer data, GVariant *reply, GError *error) noexcept;
void release_async_dbus_callback(gpointer data, GVariant *reply, GError *error) noexcept;
void rw_failure_async_dbus_callback(gpointer data, GVariant *reply, GError *error) noexcept;

}  // extern "C"

namespace sm {

// The record of a "GetStorageInfo" or "GetStorageInfoShareId" reply, or NULL
// with a library error when the reply is not a storage record.
storage_info_t *decode_record_reply(const char *method, GVariant *reply, GError **error) noexcept;

// The array of a "GetAllStoragesInfo" reply: an empty array for a reply that
// holds no value, or NULL with a library error when it is anything but
// exactly one array of storage records.
storage_info_t **decode_all_reply(GVariant *reply, GError **error) noexcept;

// TRUE if `reply` has the type `expected`; otherwise sets a library error
// naming the method, the received and the expected type.
bool check_reply_type(const char *method, GVariant *reply, const char *expected,
                      GError **error) noexcept;

}  // namespace sm
