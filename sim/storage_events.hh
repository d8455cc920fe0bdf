// SPDX-License-Identifier: LGPL-2.1-or-later
// Where the simulator tells the event bus about storages.
#pragma once

#include "bounded_log.hh"
#include "glib_ptr.hh"
#include "storage_model.hh"

#include <gio/gio.h>
#include <taloq.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sim {

// The "StorageStatus" event of a storage, an a{sv}, floating.
GVariant *storage_status_event(const Storage &storage);

// Publishes events through taloq on a worker thread of its own, one at a
// time and in the order given: taloq_publish waits for taloqd, and the main
// loop must keep serving while it does. A control call that publishes is
// answered from that thread once taloqd has replied, so its caller sees the
// event on the bus before it sees the reply.
class EventPublisher {
 public:
  // What the invocation is answered with once the event has been published.
  enum class Reply {
    kSuccess,  // always success; a failure is only logged
    kOutcome,  // success, or taloq's error as it came
  };

  EventPublisher() = default;
  // Drops the events still queued (their calls go unanswered) and waits for
  // the one being published.
  ~EventPublisher();
  EventPublisher(const EventPublisher &) = delete;
  EventPublisher &operator=(const EventPublisher &) = delete;

  // Takes the event (floating or not) and the invocation (may be null).
  void publish(GVariant *event, glib::GPtr<GDBusMethodInvocation> invocation, Reply reply);

  // The events taloqd accepted since the last take, oldest first, of those
  // queued since the last clear: a page of them, with the number that the
  // bounded log dropped. An event is filed before its call is answered, so
  // whoever has the reply finds the event in the next take.
  using LogPage = BoundedLog<glib::GPtr<GVariant>>::Page;
  LogPage take_log();
  void clear_log();

 private:
  struct Job {
    glib::GPtr<GVariant> event;
    glib::GPtr<GDBusMethodInvocation> invocation;
    Reply reply;
    unsigned log_generation;  // the log's when it was queued
  };
  void work();
  void run(Job &job);

  // std:: primitives rather than GLib's, so that thread checkers see the
  // hand-over of each job.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Job>> queue_;
  bool stopping_ = false;
  std::thread worker_;  // started by the first event

  BoundedLog<glib::GPtr<GVariant>> log_;    // guarded by mutex_
  unsigned log_generation_ = 0;             // guarded by mutex_; one more at each clear,
                                            // so an event queued before goes unlisted

  taloq_publisher_t *publisher_ = nullptr;  // touched only by the worker
};

// Called after every add, change and removal (a removal passes the storage
// one last time, flagged removed). Answers the invocation with success once
// the event has gone out, or failed to.
void publish_storage_status(EventPublisher &publisher, const Storage &storage,
                            glib::GPtr<GDBusMethodInvocation> invocation);

}  // namespace sim
