// SPDX-License-Identifier: LGPL-2.1-or-later
// Every release and report the library accepted must reach the service: the
// ledger of accepted ones, matched against the simulator's call log.
//
// A request is owed to the service when the service had a fair chance to
// receive it: the simulator that was running when it was accepted ran on
// for kKeepAlive seconds, and within kChance seconds after the acceptance
// there was a calm stretch (no replies held, the simulator neither frozen
// nor down) of at least the calm length. With calls of the window waiting
// at most the default call timeout (25 s) for a slot, and the simulator
// answering thousands of calls a second, an owed request that is not in the
// call log was lost by the library.
#pragma once

#include <gio/gio.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace soak {

class Delivery {
 public:
  static constexpr double kChance = 20;
  static constexpr double kKeepAlive = 28;

  void set_calm_length(double seconds) { calm_length_ = seconds; }
  // An accepted request, by its unique key ("rw:DISK" or "rel:APP").
  void expect(const std::string &key);
  // A cancelled release: it may or may not be sent.
  void excuse(const std::string &key);

  // Something that keeps calls from being answered begins or ends.
  int disturb(const char *why);
  void calm(int token);
  // The simulator ends (its call log with it); a new one is up. Requests
  // accepted in between went to no one.
  void simulator_ended();
  void simulator_up();

  // A TakeCallLog reply, a(sv), taken at this moment.
  void absorb(GVariant *calls);
  // Checks the expectations whose time is up; with `final`, all of them
  // that are owed and whose time is up, dropping the others.
  void resolve(bool final = false);
  size_t pending() const;

 private:
  struct Expected {
    double accepted_at;
    bool excused = false;
  };
  struct Disturbance {
    double begin, end;
  };
  bool owed(double accepted_at) const;

  mutable std::mutex mutex_;
  double calm_length_ = 5;
  std::map<std::string, Expected> expected_;
  std::map<std::string, double> seen_;  // logged, not yet expected
  std::map<int, Disturbance> disturbances_;
  std::vector<std::pair<double, double>> simulator_ends_;  // ended, up again
  double last_take_ = -1;
  int next_token_ = 1;
};

Delivery &delivery();

}  // namespace soak
