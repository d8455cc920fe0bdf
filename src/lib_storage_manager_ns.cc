// SPDX-License-Identifier: LGPL-2.1-or-later
// The network-share module: its start and stop, and the disposal of share
// records. Its state is a flag and a lock, written only by init_ns() and
// uninit_ns() under the library's start lock.
#include "lib_storage_manager.h"
#include "sm_lock.hh"

namespace {

gboolean ns_inited = FALSE;
GMutex *ns_mutex = nullptr;

}  // namespace

extern "C" {

gboolean init_ns(void) noexcept {
  if (ns_inited) return TRUE;
  ns_mutex = sm::new_mutex();
  ns_inited = TRUE;
  return TRUE;
}

gboolean uninit_ns(void) noexcept {
  if (!ns_inited) return TRUE;
  sm::free_mutex(ns_mutex);
  ns_mutex = nullptr;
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
