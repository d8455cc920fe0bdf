// The network-share module: its start and stop, and the disposal of share
// records.
#include "lib_storage_manager.h"

extern "C" {

void storage_network_share_info_dispose(storage_network_share_info_t *info) noexcept {
  if (info == nullptr) return;
  g_free(info->share_id);
  g_free(info->share_name);
  g_free(info->share_path);
  g_free(info);
}

}  // extern "C"
