// SPDX-License-Identifier: LGPL-2.1-or-later
// The application's side of the library's starts and stops. No call may
// overlap the library's first start or last stop, so every call the soak's
// own threads make holds the lifecycle lock shared, and the first start and
// the last stop hold it alone. Calls from status callbacks run in the event
// bus's thread and take no lock: the library must cope with those itself.
#pragma once

#include <taloq.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace soak {

// A readers-writer lock where a waiting writer goes first: the client
// threads hold it shared across blocking calls, one after another, and a
// start or stop must still get its turn.
class WriterFirstLock {
 public:
  // How long a reader may wait for a writer's turn, in seconds.
  static constexpr double kWriterTurn = 60;
  void lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writing_ = false;
};

class Lifecycle {
 public:
  WriterFirstLock &lock() { return lock_; }
  // Valid while the lock is held, shared or alone.
  bool started() const { return starts_.load() > 0; }
  int starts() const { return starts_.load(); }
  bool own_consumer() const { return own_consumer_; }

  // How many last stops have returned; a request accepted after n of them
  // belongs to start n.
  int stops_completed() const { return stops_completed_.load(); }
  // The moment (next_seq) the last stop that ended start `generation`
  // returned, or 0 while it has not.
  uint64_t stop_returned_seq(int generation) const;

  // Each holds the lock as it must. They return what the library returned.
  bool start(taloq_consumer_t *application_consumer, bool use_it);
  bool stop();

 private:
  WriterFirstLock lock_;
  std::atomic<int> starts_{0};
  std::atomic<bool> own_consumer_{false};
  std::atomic<int> stops_completed_{0};
  mutable std::mutex seqs_mutex_;
  std::vector<uint64_t> stop_seqs_;
};

Lifecycle &lifecycle();

}  // namespace soak
