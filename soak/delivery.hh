// SPDX-License-Identifier: LGPL-2.1-or-later
// Every release and report the library accepted must reach the service: the
// ledger of accepted ones, matched against the simulator's call log.
//
// The library queues the calls of each method (its lane) apart, sends each
// lane's waiting calls oldest first, and a call that waited the default
// timeout (25 s) for a slot is not sent at all. So a request is owed to the
// service when a witness shows that its lane's queue moved past it in time:
// a non-blocking request of the same method, made after it returned, that
// had a reply from the service (success, or the service's own error) or is
// in the service's call log, within kChance seconds of its acceptance. A
// request of another method says nothing: while the service holds one
// method's replies, the others go on. It is also not owed when the simulator that could have
// logged it ended before the soak took its log (within kKeepAlive seconds of
// the acceptance), or when it was accepted while no simulator ran.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace soak {

class Delivery {
 public:
  static constexpr double kChance = 23;  // below the 25 s, for the timers' slack
  static constexpr double kKeepAlive = 28;

  // An accepted request, by its unique key ("rw:DISK" or "rel:APP"), with
  // the moments (next_seq) before its call and after it returned.
  void expect(const std::string &key, uint64_t started, uint64_t returned);
  // A cancelled release: it may or may not be sent.
  void excuse(const std::string &key);
  // A non-blocking request of `method` that began at `started` (next_seq
  // before its call) had a reply from the service: its lane's queue had
  // moved past every request of the method accepted before that moment.
  void witness(const std::string &method, uint64_t started);

  // The simulator ends (its call log with it); a new one is up. Requests
  // accepted in between went to no one.
  void simulator_ended();
  void simulator_up();

  // The calls of a TakeCallLogPage reply, a(sv), taken at this moment.
  void absorb(GVariant *calls);
  // Checks the expectations whose time is up; with `final`, drops those
  // whose time is not up yet.
  void resolve(bool final = false);
  size_t pending() const;

 private:
  struct Expected {
    double accepted_at;
    uint64_t started;
    uint64_t returned;
    bool excused = false;
  };
  struct Witness {
    double at;
    std::string method;
    uint64_t started;
  };
  // A request that reached the service is a witness of its lane. Caller
  // holds mutex_.
  void witness_locked(const std::string &method, uint64_t started);
  bool owed(const std::string &key, const Expected &e) const;

  mutable std::mutex mutex_;
  std::map<std::string, Expected> expected_;
  std::map<std::string, double> seen_;  // logged, not yet expected
  std::deque<Witness> witnesses_;       // in the order they came
  std::vector<std::pair<double, double>> simulator_ends_;  // ended, up again
  double last_take_ = -1;
};

Delivery &delivery();

}  // namespace soak
