// SPDX-License-Identifier: LGPL-2.1-or-later
// Status and removed-old subscriptions, and the checks of their callbacks.
//
// A churn thread subscribes and unsubscribes all the time: status
// subscriptions of every kind by disk id, by share id and by "", removed-old
// subscriptions; some end themselves from their own callback, some make
// requests from it. No subscriber may be called after its unsubscribe
// returned, nor after the last stop.
//
// Three watchers (one disk, one share, "") hear every event of their scope.
// The conductor makes every status change itself, each with a marker in the
// status text, and learns from the simulator's event log which of them the
// event broker accepted; every accepted change that it sent after a watcher
// subscribed (and after the library's consumer was seen to hear the broker)
// and that was answered must reach the watcher, in the order published: a
// change missed while a later one came is lost; the last ones are waited for
// (a status callback may block for a call's timeout) and judged at the end.
#pragma once

#include "requests.hh"

#include <gio/gio.h>
#include <taloq.h>

#include <atomic>
#include <string>
#include <thread>

namespace soak {

class StatusMix {
 public:
  void start(guint64 seed);
  void finish();

  // From the conductor. After a first start (the watchers and the probe
  // subscribe); after a last stop (every library subscription ends); the
  // application's consumer's removed-old subscriptions, which outlive a stop,
  // are removed from it then.
  void after_first_start();
  void after_last_stop(taloq_consumer_t *application_consumer);

  // The probe: an event only the probe subscription hears, published until
  // it is heard; status changes count from then on.
  void close_gate();
  bool gate_open() const;
  bool probe_heard() const;
  void open_gate();

  // A change the conductor sends: its event key (2 * the marker its event
  // carries in the status, +1 for a removal), the order it is sent in, disk
  // and bound share; and when the simulator answered it.
  void change_sent(long key, long order, const std::string &disk, const std::string &share);
  void change_answered(long key);
  // A TakeEventLog reply, a(sa{sv}).
  void absorb_event_log(GVariant *events);
  // Reports every owed change a watcher missed although it heard a later
  // one; waits up to `seconds` for the latest ones. With `final`, also
  // those that have not come by then.
  void verify(double seconds, const char *why, bool final = false);

 private:
  void churn(guint64 seed);
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace soak
