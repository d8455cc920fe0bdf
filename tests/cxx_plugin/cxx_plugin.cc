// SPDX-License-Identifier: LGPL-2.1-or-later
#include "cxx_plugin.h"

#include <memory>
#include <optional>
#include <storage_manager.hpp>

namespace {

// Ended only when this shared object goes, after its own entries.
std::optional<storage::Subscription> left_removed_old;

// Copied with the callable; the probe counts one destruction, at the last
// copy's.
std::shared_ptr<void> tracker(cxx_plugin_probe *probe) {
  return std::shared_ptr<void>(nullptr, [probe](void *) { ++probe->destroyed; });
}

}  // namespace

void *cxx_plugin_start(void) {
  try {
    return new storage::Library;
  } catch (const storage::Error &) {
    return nullptr;
  }
}

void cxx_plugin_stop(void *library) { delete static_cast<storage::Library *>(library); }

int cxx_plugin_request(const char *disk_id, cxx_plugin_probe *probe) {
  try {
    storage::get_async(disk_id, [probe, life = tracker(probe)](storage::Result<storage::Info>) { ++probe->calls; });
    return 1;
  } catch (const storage::Error &) {
    return 0;
  }
}

int cxx_plugin_leave_removed_old(cxx_plugin_probe *probe) {
  try {
    left_removed_old.emplace(storage::subscribe_removed_old(
        storage::RemoveOld::remove_old,
        [probe, life = tracker(probe)](const storage::RemovedOldEvent &) { ++probe->calls; }));
    return 1;
  } catch (const storage::Error &) {
    return 0;
  }
}
