// SPDX-License-Identifier: LGPL-2.1-or-later
// The USB watcher, a small application of libstorage_manager: it sets up
// every USB disk that is plugged in, for this user, and says when one is
// ready, full or gone, or could not be set up.
//
// Everything it does runs in the main context that was thread-default when
// it was made (the status events of the library's event thread are handed
// over to it), so that context must be iterated: by g_main_loop_run() in
// the program, by the test while it waits.
#pragma once

#include <glib.h>

#include <functional>
#include <map>
#include <memory>
#include <storage_manager.hpp>
#include <string>

class UsbWatcher {
 public:
  // A line for the user: "ready usb-1 at /media/usb-1", "full usb-1",
  // "removed usb-1", "cannot set up usb-1: ...".
  using Report = std::function<void(const std::string &)>;

  // Needs a started storage::Library for its whole life.
  UsbWatcher(std::string app_id, std::string user_id, Report report);
  ~UsbWatcher();
  UsbWatcher(const UsbWatcher &) = delete;
  UsbWatcher &operator=(const UsbWatcher &) = delete;

  // The disk type of a USB disk, in the storage service's records.
  static constexpr int kUsbDiskType = 1;

 private:
  using Handler = void (UsbWatcher::*)(const storage::Info &);
  struct Handover;
  // The callable of a subscription to one kind, for `handler`.
  std::function<void(const storage::Info &)> handing_over(Handler handler);
  void on_available(const storage::Info &info);
  void on_full(const storage::Info &info);
  void on_removed(const storage::Info &info);
  void set_up(const storage::Info &info);

  std::string app_id_;
  std::string user_id_;
  Report report_;
  std::shared_ptr<GMainContext> context_;
  // What the event thread's hand-overs and the setups' answers check before
  // they touch this object: false once it is gone.
  std::shared_ptr<bool> alive_;
  std::map<std::string, bool> known_;  // disk id -> set up
  storage::Subscription available_;
  storage::Subscription full_;
  storage::Subscription removed_;
};
