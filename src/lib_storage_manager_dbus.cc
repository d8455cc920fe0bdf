// Requests to the storage service: the wire format, the decoders and the
// blocking requests.
//
// Every call goes through dbus_proxy with G_DBUS_CALL_FLAGS_NONE and GIO's
// default timeout (-1). The blocking requests take no library lock.
#include "lib_storage_manager_dbus.h"

#include "glib_ptr.hh"
#include "lib_storage_manager_dbus_internal.h"
#include "sm_error.hh"

namespace {

constexpr const char *kRecordType = "(ssssibbbbbbbbbbbb)";
constexpr const char *kAllReplyType = "(a(ssssibbbbbbbbbbbb))";
constexpr const char *kRecordArrayType = "a(ssssibbbbbbbbbbbb)";

constexpr int kDefaultTimeout = -1;

GVariant *call_sync(const char *method, GVariant *parameters, GError **error) {
  return g_dbus_proxy_call_sync(dbus_proxy, method, parameters, G_DBUS_CALL_FLAGS_NONE,
                                kDefaultTimeout, nullptr, error);
}

}  // namespace

namespace sm {

bool check_reply_type(const char *method, GVariant *reply, const char *expected,
                      GError **error) noexcept {
  const char *received = g_variant_get_type_string(reply);
  if (g_strcmp0(received, expected) == 0) return true;
  set_library_error(error, "%s: received a reply of type '%s', expected '%s'", method,
                    received, expected);
  return false;
}

storage_info_t *decode_record_reply(const char *method, GVariant *reply, GError **error) noexcept {
  if (!check_reply_type(method, reply, kRecordType, error)) return nullptr;
  return storage_info_from_variant(reply);
}

storage_info_t **decode_all_reply(GVariant *reply, GError **error) noexcept {
  // No value at all: the service has no storages.
  if (g_variant_n_children(reply) == 0) {
    return static_cast<storage_info_t **>(g_malloc0(sizeof(storage_info_t *)));
  }
  GPtr<GVariant> first = take(g_variant_get_child_value(reply, 0));
  if (!g_variant_is_of_type(first.get(), G_VARIANT_TYPE(kRecordArrayType))) {
    set_library_error(error, "%s: received a reply of type '%s', expected '%s'",
                      "GetAllStoragesInfo", g_variant_get_type_string(reply), kAllReplyType);
    return nullptr;
  }
  return storage_info_array_from_variant(reply);
}

}  // namespace sm

extern "C" {

storage_info_t *storage_info_from_variant(GVariant *value) noexcept {
  if (value == nullptr) return nullptr;
  const gchar *disk_id = nullptr, *friendly_name = nullptr, *mount_point = nullptr,
              *status = nullptr;
  gint32 disk_type = 0;
  gboolean disruption = FALSE, available = FALSE, removed = FALSE, locked = FALSE,
           full = FALSE, read_only = FALSE, exiting = FALSE, storage_disk = FALSE,
           recipient_disk = FALSE, read_write_failure = FALSE, spare_1 = FALSE,
           spare_2 = FALSE;
  // Borrowed strings: storage_info_create() makes the record's own copies.
  g_variant_get(value, "(&s&s&s&sibbbbbbbbbbbb)", &disk_id, &friendly_name, &mount_point,
                &status, &disk_type, &disruption, &available, &removed, &locked, &full,
                &read_only, &exiting, &storage_disk, &recipient_disk, &read_write_failure,
                &spare_1, &spare_2);
  // The last two values are part of the wire record but of no field.
  return storage_info_create(disk_id, friendly_name, mount_point, status, disk_type,
                             disruption, available, removed, locked, full, read_only, exiting,
                             storage_disk, recipient_disk, read_write_failure);
}

storage_info_t **storage_info_array_from_variant(GVariant *reply) noexcept {
  sm::GPtr<GVariant> array = sm::take(g_variant_get_child_value(reply, 0));
  const gsize count = g_variant_n_children(array.get());
  auto **records = static_cast<storage_info_t **>(g_malloc0_n(count + 1, sizeof(storage_info_t *)));
  GVariantIter iter;
  g_variant_iter_init(&iter, array.get());
  for (gsize i = 0; i < count; ++i) {
    sm::GPtr<GVariant> element = sm::take(g_variant_iter_next_value(&iter));
    records[i] = storage_info_from_variant(element.get());
  }
  return records;
}

storage_info_t *storage_info_call_sync(const gchar *method, const gchar *identifier,
                                       GError **error) noexcept {
  // Not started: nothing to call through, and no error to report.
  if (dbus_proxy == nullptr) return nullptr;
  if (!sm::check_string_argument(method, "identifier", identifier, error)) return nullptr;
  sm::GPtr<GVariant> reply = sm::take(call_sync(method, g_variant_new("(s)", identifier), error));
  if (!reply) return nullptr;
  return sm::decode_record_reply(method, reply.get(), error);
}

storage_info_t *storage_get(const gchar *disk_id, GError **error) noexcept {
  return storage_info_call_sync("GetStorageInfo", disk_id, error);
}

storage_info_t *storage_get_from_share(const gchar *share_id, GError **error) noexcept {
  return storage_info_call_sync("GetStorageInfoShareId", share_id, error);
}

storage_info_t **storage_get_all(GError **error) noexcept {
  if (dbus_proxy == nullptr) return nullptr;
  sm::GPtr<GVariant> reply = sm::take(call_sync("GetAllStoragesInfo", nullptr, error));
  if (!reply) return nullptr;
  return sm::decode_all_reply(reply.get(), error);
}

gboolean storage_release(const gchar *disk_id, const gchar *app_id, const gchar *user_id,
                         GError **error) noexcept {
  if (dbus_proxy == nullptr) return FALSE;
  if (!sm::check_string_argument("ReleaseStorage", "disk_id", disk_id, error) ||
      !sm::check_string_argument("ReleaseStorage", "app_id", app_id, error) ||
      !sm::check_string_argument("ReleaseStorage", "user_id", user_id, error)) {
    return FALSE;
  }
  sm::GPtr<GVariant> reply = sm::take(
      call_sync("ReleaseStorage", g_variant_new("(sss)", disk_id, app_id, user_id), error));
  // Any reply is success: its contents are not read.
  return reply ? TRUE : FALSE;
}

}  // extern "C"
