// The library frame: storage information records.
#include "lib_storage_manager.h"

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

extern "C" {

storage_info_t *storage_info_create(const gchar *disk_id, const gchar *friendly_name,
                                    const gchar *mount_point, const gchar *status,
                                    gint disk_type, gboolean disruption, gboolean available,
                                    gboolean removed, gboolean locked, gboolean full,
                                    gboolean read_only, gboolean exiting,
                                    gboolean storage_disk, gboolean recipient_disk,
                                    gboolean read_write_failure) noexcept {
  auto *info = static_cast<storage_info_t *>(g_malloc(sizeof(storage_info_t)));
  info->disk_id = g_strdup(disk_id);
  info->friendly_name = g_strdup(friendly_name);
  info->mount_point = g_strdup(mount_point);
  info->status = g_strdup(status);
  info->disk_type = disk_type;
  info->disruption = disruption;
  info->available = available;
  info->removed = removed;
  info->locked = locked;
  info->full = full;
  info->read_only = read_only;
  info->exiting = exiting;
  info->storage_disk = storage_disk;
  info->recipient_disk = recipient_disk;
  info->read_write_failure = read_write_failure;
  return info;
}

storage_info_t *storage_info_copy(const storage_info_t *info) noexcept {
  if (info == nullptr) return nullptr;
  return storage_info_create(info->disk_id, info->friendly_name, info->mount_point,
                             info->status, info->disk_type, info->disruption, info->available,
                             info->removed, info->locked, info->full, info->read_only,
                             info->exiting, info->storage_disk, info->recipient_disk,
                             info->read_write_failure);
}

void storage_info_dispose(storage_info_t *info) noexcept {
  if (info == nullptr) return;
  g_free(info->disk_id);
  g_free(info->friendly_name);
  g_free(info->mount_point);
  g_free(info->status);
  g_free(info);
}

storage_info_t **storage_info_copy_array(storage_info_t **array) noexcept {
  if (array == nullptr) return nullptr;
  gsize count = 0;
  while (array[count] != nullptr) ++count;
  auto **copy = static_cast<storage_info_t **>(g_malloc0_n(count + 1, sizeof(storage_info_t *)));
  for (gsize i = 0; i < count; ++i) copy[i] = storage_info_copy(array[i]);
  return copy;
}

void storage_info_dispose_array(storage_info_t **array) noexcept {
  if (array != nullptr) {
    for (storage_info_t **slot = array; *slot != nullptr; ++slot) storage_info_dispose(*slot);
  }
  g_free(array);
}

}  // extern "C"
