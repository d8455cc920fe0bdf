// SPDX-License-Identifier: LGPL-2.1-or-later
#include "usb_watcher.hh"

#include <utility>

UsbWatcher::UsbWatcher(std::string app_id, std::string user_id, Report report)
    : app_id_(std::move(app_id)), user_id_(std::move(user_id)), report_(std::move(report)) {
  const storage::Delivery here = storage::in_context(g_main_context_get_thread_default());
  available_ = storage::subscribe("", storage::Event::available, [this](const storage::Info &i) { on_available(i); }, here);
  full_ = storage::subscribe("", storage::Event::full, [this](const storage::Info &i) { on_full(i); }, here);
  removed_ = storage::subscribe("", storage::Event::removed, [this](const storage::Info &i) { on_removed(i); }, here);
}

void UsbWatcher::on_available(const storage::Info &info) {
  if (info.disk_type != kUsbDiskType || !info.available || info.removed || known_.count(info.disk_id)) return;
  known_[info.disk_id] = false;
  set_up(info);
}

void UsbWatcher::set_up(const storage::Info &info) {
  const std::string disk = info.disk_id, mount_point = info.mount_point;
  try {
    storage::setup_async(
        disk, app_id_, user_id_,
        [this, disk, mount_point](storage::Result<std::string> result) {
          if (!result) {
            known_.erase(disk);  // the next time it becomes available, try again
            report_("cannot set up " + disk + ": " + result.error().what());
            return;
          }
          known_[disk] = true;
          report_("ready " + disk + " at " + mount_point);
        },
        pending_);
  } catch (const storage::Error &error) {
    known_.erase(disk);
    report_("cannot set up " + disk + ": " + error.what());
  }
}

// A removal reaches every kind: each subscription meets the event, and
// after the first pass the disk counts as first seen. A removed disk is
// not full, it is gone.
void UsbWatcher::on_full(const storage::Info &info) {
  if (info.removed) return;
  auto it = known_.find(info.disk_id);
  if (it != known_.end() && it->second && info.full) report_("full " + info.disk_id);
}

void UsbWatcher::on_removed(const storage::Info &info) {
  if (!info.removed || !known_.erase(info.disk_id)) return;
  report_("removed " + info.disk_id);
}
