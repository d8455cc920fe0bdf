// SPDX-License-Identifier: LGPL-2.1-or-later
#include "lifecycle.hh"

#include "journal.hh"
#include "watchdog.hh"

#include <lib_storage_manager.h>

#include <shared_mutex>

namespace soak {

// Implements the writer-first lock and wraps the library's start and stop calls in it. A waiting
// writer is counted before it sleeps, which holds back new readers until it has had its turn. A
// thread that holds the lock shared must therefore not ask for it again with lock_shared(), or it
// and the writer would wait for each other. Starts and stops keep the start count, and the last
// stop records the moment from which late callbacks are judged.
void WriterFirstLock::lock() {
  std::unique_lock<std::mutex> guard(mutex_);
  ++writers_waiting_;
  changed_.wait(guard, [&] { return !writing_ && readers_ == 0; });
  --writers_waiting_;
  writing_ = true;
}

void WriterFirstLock::unlock() {
  std::lock_guard<std::mutex> guard(mutex_);
  writing_ = false;
  changed_.notify_all();
}

void WriterFirstLock::lock_shared() {
  std::unique_lock<std::mutex> guard(mutex_);
  const auto free = [&] { return !writing_ && writers_waiting_ == 0; };
  if (!free()) {
    // A start or stop goes first: it waits for the others' blocking calls
    // (each announced for 30 s), then a first start waits up to 25 s for
    // the service's properties. Waiting behind both is no hang.
    heartbeat(kWriterTurn);
    changed_.wait(guard, free);
  }
  ++readers_;
}

bool WriterFirstLock::try_lock_shared() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (writing_ || writers_waiting_ > 0) return false;
  ++readers_;
  return true;
}

void WriterFirstLock::unlock_shared() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Only writers wait for readers to leave, so nobody needs waking before the last one has gone.
  if (--readers_ == 0) changed_.notify_all();
}

Lifecycle &lifecycle() {
  static Lifecycle instance;
  return instance;
}

uint64_t Lifecycle::stop_returned_seq(int generation) const {
  std::lock_guard<std::mutex> lock(seqs_mutex_);
  // Index n holds the stop that ended start n: requests filed before any last stop have generation
  // 0 and look up the first entry.
  return generation >= 0 && static_cast<size_t>(generation) < stop_seqs_.size() ? stop_seqs_[generation] : 0;
}

bool Lifecycle::start(taloq_consumer_t *application_consumer, bool use_it) {
  std::unique_lock<WriterFirstLock> exclusive(lock_, std::defer_lock);
  std::shared_lock<WriterFirstLock> shared(lock_, std::defer_lock);
  // Only the first start may not overlap other calls; later ones count.
  // The client threads' blocking calls, up to the default timeout, go first.
  heartbeat(30);
  // starts_ is read before the lock is held, so starts and stops must come from one thread at a
  // time for this choice to stay right.
  if (starts_ == 0)
    exclusive.lock();
  else
    shared.lock();
  const bool first = starts_ == 0;
  const bool ok = first && use_it ? init_lib_storage_manager_event_consumer(application_consumer)
                                  : init_lib_storage_manager();
  journal().log("lifecycle: %s start%s -> %s", first ? "first" : "counted",
                first && use_it ? " with the application's consumer" : "", ok ? "TRUE" : "FALSE");
  journal().count("lifecycle", ok ? (first ? "first starts" : "counted starts") : "failed starts");
  if (ok) {
    if (first) own_consumer_ = use_it;
    ++starts_;
  }
  return ok;
}

bool Lifecycle::stop() {
  std::unique_lock<WriterFirstLock> exclusive(lock_, std::defer_lock);
  std::shared_lock<WriterFirstLock> shared(lock_, std::defer_lock);
  heartbeat(30);
  if (starts_ == 1)
    exclusive.lock();
  else
    shared.lock();
  const bool last = starts_ == 1;
  const bool ok = uninit_lib_storage_manager();
  // Taken before any logging, so that it lies as close as possible to the library's return.
  const uint64_t returned = next_seq();
  journal().log("lifecycle: %s stop -> %s", last ? "last" : "counted", ok ? "TRUE" : "FALSE");
  journal().count("lifecycle", last ? "last stops" : "counted stops");
  if (!ok) {
    journal().breach("stop-refused", "uninit_lib_storage_manager() returned FALSE with %d starts held", starts_.load());
    return false;
  }
  --starts_;
  if (last) {
    std::lock_guard<std::mutex> lock(seqs_mutex_);
    // Stored before the count goes up, so whoever sees the new count also finds the moment for it.
    stop_seqs_.push_back(returned);
    stops_completed_.fetch_add(1);
  }
  return true;
}

}  // namespace soak
