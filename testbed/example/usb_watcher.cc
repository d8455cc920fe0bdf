// SPDX-License-Identifier: LGPL-2.1-or-later
#include "usb_watcher.hh"

#include <utility>

// One status event on its way from the event thread to the main context.
struct UsbWatcher::Handover {
  UsbWatcher *watcher;  // touched only while *alive, in the main context
  std::shared_ptr<bool> alive;
  Handler handler;
  storage::Info info;
};

UsbWatcher::UsbWatcher(std::string app_id, std::string user_id, Report report)
    : app_id_(std::move(app_id)),
      user_id_(std::move(user_id)),
      report_(std::move(report)),
      context_(g_main_context_ref_thread_default(), g_main_context_unref),
      alive_(std::make_shared<bool>(true)),
      available_(storage::subscribe("", storage::Event::available, handing_over(&UsbWatcher::on_available))),
      full_(storage::subscribe("", storage::Event::full, handing_over(&UsbWatcher::on_full))),
      removed_(storage::subscribe("", storage::Event::removed, handing_over(&UsbWatcher::on_removed))) {}

UsbWatcher::~UsbWatcher() {
  // No new event reaches this object once the subscriptions have ended;
  // hand-overs already queued find it gone.
  available_.reset();
  full_.reset();
  removed_.reset();
  *alive_ = false;
}

// The callable runs in the event thread and copies the event into the main
// context. It holds what it uses, not the watcher: a call that is running
// when the watcher goes still finds them.
std::function<void(const storage::Info &)> UsbWatcher::handing_over(Handler handler) {
  return [watcher = this, context = context_, alive = alive_, handler](const storage::Info &info) {
    // A source of that context, never g_main_context_invoke(): that one may
    // run the handler right here, in the event thread.
    GSource *source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto *h = static_cast<Handover *>(data);
          if (*h->alive) (h->watcher->*h->handler)(h->info);
          return G_SOURCE_REMOVE;
        },
        new Handover{watcher, alive, handler, info}, [](gpointer data) { delete static_cast<Handover *>(data); });
    g_source_attach(source, context.get());
    g_source_unref(source);
  };
}

void UsbWatcher::on_available(const storage::Info &info) {
  if (info.disk_type != kUsbDiskType || !info.available || info.removed || known_.count(info.disk_id)) return;
  known_[info.disk_id] = false;
  set_up(info);
}

void UsbWatcher::set_up(const storage::Info &info) {
  const std::string disk = info.disk_id, mount_point = info.mount_point;
  std::shared_ptr<bool> alive = alive_;
  try {
    storage::setup_async(disk, app_id_, user_id_, [this, alive, disk, mount_point](storage::Result<std::string> result) {
      if (!*alive) return;
      if (!result) {
        known_.erase(disk);  // the next time it becomes available, try again
        report_("cannot set up " + disk + ": " + result.error().what());
        return;
      }
      known_[disk] = true;
      report_("ready " + disk + " at " + mount_point);
    });
  } catch (const storage::Error &error) {
    known_.erase(disk);
    report_("cannot set up " + disk + ": " + error.what());
  }
}

void UsbWatcher::on_full(const storage::Info &info) {
  auto it = known_.find(info.disk_id);
  if (it != known_.end() && it->second && info.full) report_("full " + info.disk_id);
}

void UsbWatcher::on_removed(const storage::Info &info) {
  if (!info.removed || !known_.erase(info.disk_id)) return;
  report_("removed " + info.disk_id);
}
