// SPDX-License-Identifier: LGPL-2.1-or-later
#include "storage_events.hh"

#include <cstdio>
#include <system_error>

namespace sim {

namespace {

const char *yes_no(bool flag) { return flag ? "yes" : "no"; }

// Hands an error on as it came. g_dbus_method_invocation_return_gerror
// alone would rename a D-Bus error that this process has not registered
// (taloqd's, for one) to an "UnmappedGError" name and keep the
// "GDBus.Error:" prefix in its message, so those go out under their own
// name with the bare message. Takes the invocation.
void return_error(GDBusMethodInvocation *invocation, const GError *error) {
  glib::GCharPtr remote_name(g_dbus_error_get_remote_error(error));
  if (!remote_name) {
    g_dbus_method_invocation_return_gerror(invocation, error);
    return;
  }
  glib::GPtr<GError> bare(g_error_copy(error));
  g_dbus_error_strip_remote_error(bare.get());
  g_dbus_method_invocation_return_dbus_error(invocation, remote_name.get(), bare->message);
}

}  // namespace

GVariant *storage_status_event(const Storage &s) {
  const auto &f = s.flags;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  auto add_string = [&](const char *key, const char *value) {
    g_variant_builder_add(&builder, "{sv}", key, g_variant_new_string(value));
  };
  add_string("Category", "Storage");
  add_string("EventName", "StorageStatus");
  add_string("DiskID", s.disk_id.c_str());
  add_string("FriendlyName", s.friendly_name.c_str());
  add_string("DiskMountPoint", s.mount_point.c_str());
  add_string("DiskStatus", s.status.c_str());
  g_variant_builder_add(&builder, "{sv}", "DiskType", g_variant_new_int32(s.disk_type));
  add_string("DiskDisruption", yes_no(f[kDisruption]));
  // One key carries both: a storage on its way out is no longer available.
  add_string("DiskAvailable", f[kExiting] ? "Exiting" : yes_no(f[kAvailable]));
  add_string("DiskRemoved", yes_no(f[kRemoved]));
  add_string("DiskLocked", yes_no(f[kLocked]));
  add_string("DiskFull", yes_no(f[kFull]));
  add_string("DiskReadOnly", yes_no(f[kReadOnly]));
  add_string("DiskStorageDisk", yes_no(f[kStorageDisk]));
  add_string("DiskRecipientDisk", yes_no(f[kRecipientDisk]));
  add_string("DiskReadWriteFailure", yes_no(f[kReadWriteFailure]));
  if (!s.bound_share_id.empty()) add_string("DiskBoundShareId", s.bound_share_id.c_str());
  return g_variant_builder_end(&builder);
}

EventPublisher::~EventPublisher() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  taloq_publisher_free(publisher_);
}

void EventPublisher::publish(GVariant *event, glib::GPtr<GDBusMethodInvocation> invocation, Reply reply) {
  // A floating event is sunk, a full reference adopted.
  auto job = std::make_unique<Job>(Job{glib::take(g_variant_take_ref(event)), std::move(invocation), reply, 0});
  std::lock_guard<std::mutex> lock(mutex_);
  job->log_generation = log_generation_;
  if (!worker_.joinable()) {
    try {
      worker_ = std::thread(&EventPublisher::work, this);
    } catch (const std::system_error &e) {
      // Called from GDBus's C frames: nothing may be thrown through them.
      g_warning("cannot start the publishing thread: %s", e.what());
      if (job->invocation)
        g_dbus_method_invocation_return_dbus_error(job->invocation.release(), "com.vemo.StorageSim.Error.Failed",
                                                   e.what());
      return;
    }
  }
  queue_.push_back(std::move(job));
  wake_.notify_one();
}

EventPublisher::LogPage EventPublisher::take_log() {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_.take_page();
}

void EventPublisher::clear_log() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();
  ++log_generation_;
}

void EventPublisher::work() {
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    run(*job);
  }
}

void EventPublisher::run(Job &job) {
  glib::Error error;
  // The publisher is made on first use, and again after a failure to make
  // it, so the simulator starts and serves whether or not the event bus is
  // reachable.
  if (!publisher_) publisher_ = taloq_publisher_new(error);
  const bool ok = publisher_ && taloq_publish(publisher_, job.event.get(), error);
  if (!ok) {
    glib::GCharPtr text(g_variant_print(job.event.get(), FALSE));
    g_warning("cannot publish %.200s: %s", text.get(), error->message);
  } else {
    // Serialised, an event is one block instead of a tree of dozens of
    // small values: the log's bytes are then what it really holds.
    g_variant_get_data(job.event.get());
    std::lock_guard<std::mutex> lock(mutex_);
    if (job.log_generation == log_generation_)
      log_.add(glib::take(g_variant_ref(job.event.get())), g_variant_get_size(job.event.get()));
  }
  // GDBus lets a call be answered from any thread; answering takes the
  // invocation's reference.
  if (!job.invocation) return;
  if (!ok && job.reply == Reply::kOutcome)
    return_error(job.invocation.release(), error.get());
  else
    g_dbus_method_invocation_return_value(job.invocation.release(), nullptr);
}

void publish_storage_status(EventPublisher &publisher, const Storage &storage,
                            glib::GPtr<GDBusMethodInvocation> invocation) {
  publisher.publish(storage_status_event(storage), std::move(invocation), EventPublisher::Reply::kSuccess);
}

}  // namespace sim
