// SPDX-License-Identifier: LGPL-2.1-or-later
// The USB watcher, a small application of libstorage_manager: it sets up
// every USB disk that is plugged in, for this user, and says when one is
// ready, full or gone, or could not be set up.
//
// Everything it does runs in the main context that was thread-default when
// it was made (its subscriptions deliver there, and its setups complete
// there), so that context must be iterated: by g_main_loop_run() in the
// program, by the test while it waits.
#pragma once

#include <functional>
#include <map>
#include <storage_manager.hpp>
#include <string>

class UsbWatcher {
 public:
  // A line for the user: "ready usb-1 at /media/usb-1", "full usb-1",
  // "removed usb-1", "cannot set up usb-1: ...".
  using Report = std::function<void(const std::string &)>;

  // Needs a started storage::Library for its whole life.
  UsbWatcher(std::string app_id, std::string user_id, Report report);
  // Forgets the setups that have not answered yet.
  ~UsbWatcher() { pending_.cancel(); }
  UsbWatcher(const UsbWatcher &) = delete;
  UsbWatcher &operator=(const UsbWatcher &) = delete;

  // The disk type of a USB disk, in the storage service's records.
  static constexpr int kUsbDiskType = 1;

 private:
  void on_available(const storage::Info &info);
  void on_full(const storage::Info &info);
  void on_removed(const storage::Info &info);
  void set_up(const storage::Info &info);

  std::string app_id_;
  std::string user_id_;
  Report report_;
  std::map<std::string, bool> known_;  // disk id -> set up
  storage::Cancellable pending_;
  storage::Subscription available_;
  storage::Subscription full_;
  storage::Subscription removed_;
};
