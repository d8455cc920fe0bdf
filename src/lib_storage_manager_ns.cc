// SPDX-License-Identifier: LGPL-2.1-or-later
// The network-share module: its start and stop, and the disposal of share
// records. Its state is a flag and a lock, written only by init_ns() and
// uninit_ns() under the library's start lock.
#include "lib_storage_manager.h"
#include "sm_lock.hh"

namespace sm {

GMutex *ns_mutex = nullptr;  // the heap lock of ns_lock

}  // namespace sm

namespace {

gboolean ns_inited = FALSE;

}  // namespace

extern "C" {

gboolean init_ns(void) noexcept {
  if (ns_inited) return TRUE;
  sm::ns_lock.create();
  ns_inited = TRUE;
  return TRUE;
}

gboolean uninit_ns(void) noexcept {
  if (!ns_inited) return TRUE;
  sm::ns_lock.destroy();
  ns_inited = FALSE;
  return TRUE;
}

void storage_network_share_info_dispose(storage_network_share_info_t *info) noexcept {
  if (info == nullptr) return;
  g_free(info->share_id);
  g_free(info->share_name);
  g_free(info->share_path);
  g_free(info);
}

}  // extern "C"
