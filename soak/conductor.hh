// SPDX-License-Identifier: LGPL-2.1-or-later
// The conductor: one thread that, from the seed, makes every status change,
// injects the faults through the simulator's control interface, starts and
// stops the library, and stops, kills, freezes and restarts the simulator
// and the event broker; it also takes the simulator's logs for the checks.
#pragma once

#include "requests.hh"
#include "services.hh"
#include "statuses.hh"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace soak {

struct ConductorSettings {
  double seconds = 600;
  double sync_wait = 10;  // how long a status change may take to arrive
  double drain = 70;      // how long the clients may wait for due callbacks at the end
  std::function<void()> time_up;  // called when the soak's time is up
  // Called just after each last stop, before the next start; true after
  // the recovery from a bus restart.
  std::function<void(bool)> after_last_stop;
  // How long after a last stop the next one is due: counted starts then
  // wait, and the steps come quicker until it is made.
  double last_stop_every = 30;
};

class Conductor {
 public:
  Conductor(Services &services, StatusMix &statuses, RequestMix &requests, taloq_consumer_t *application_consumer)
      : services_(services), statuses_(statuses), requests_(requests), application_consumer_(application_consumer) {}
  // Runs for the soak's time, then winds everything down and makes the
  // final checks.
  void run(ConductorSettings settings, guint64 seed);
  // Whether replies are held or a stand-in is frozen now: calls then wait,
  // and what they hold (their requesters' contexts among others) with them.
  bool disturbed() const { return disturbed_.load(); }
  // Since when the service has been undisturbed, and free of delays past
  // the call timeout; +infinity while disturbed.
  double calm_since() const;
  // The application's consumer now: a new one after each bus restart.
  taloq_consumer_t *application_consumer() const { return application_consumer_; }
  // Which half of the run leaves each stand-in's process alone (no stop,
  // no kill: freezes only), so that its resources can be judged: the
  // broker's is the first, the simulator's the second.
  static constexpr int kTaloqdQuietHalf = 0;
  static constexpr int kSimulatorQuietHalf = 1;

 private:
  struct Disk {
    bool exists = true;
    long marker = -1;  // the status the conductor last gave it; -1: unknown
    std::string share;
  };
  struct Frozen {
    double thaw = -1;  // < 0: not frozen
  };

  bool simulator_usable();
  // Thaws frozen stand-ins and lets held replies go when they are due, on a
  // thread of its own: the conductor may wait for a stop meanwhile.
  void timers();
  void step();
  void check_stand_ins();
  void thaw_due();
  bool taloqd_frozen();
  void edit();
  void inject_fault();
  void lifecycle_action();
  void restart_action();
  void bus_restart_action();
  void recover_library(int restart, double began);
  void schedule_bus_restarts();
  void take_logs();
  void probe();
  void reset_disks();
  void stop_library_completely();
  void wind_down();
  bool sim(const char *method, GVariant *params, int timeout_ms = 3000);

  Services &services_;
  StatusMix &statuses_;
  RequestMix &requests_;
  taloq_consumer_t *application_consumer_;
  ConductorSettings settings_;
  Rng rng_;
  std::map<std::string, Disk> disks_;
  long next_marker_ = 1;
  std::map<std::string, double> holds_;  // method: when its replies go
  std::map<std::string, double> delays_;  // method: when its delay, maybe not yet spent, was set
  double last_take_ = -1;  // when the last TakeCallLog that answered began
  std::set<std::string> unsure_methods(GVariant *calls);
  Frozen simulator_frozen_, taloqd_frozen_;
  // Guards the stand-ins, the holds and the frozen states, between the
  // conductor and the timer thread.
  std::recursive_mutex state_mutex_;
  std::atomic<bool> timers_stopping_{false};
  std::atomic<bool> disturbed_{false};
  std::atomic<double> calm_since_{0};
  void note_disturbance();
  // Each quarter of the run has a calm stretch: no held replies, no frozen
  // stand-in, no delay past the call timeout, so that the resources have
  // undisturbed samples in every quarter.
  bool in_calm_stretch(double now) const;
  void calm_down();
  double start_ = 0;

  // When the bus restarts, earliest first; each waits for the library to
  // run and for the end of a calm stretch. None falls where a stand-in's
  // process is judged (see kTaloqdQuietHalf): one deferred past its latest
  // moment would, and is left out.
  struct BusRestartDue {
    double due;
    double latest;
  };
  std::vector<BusRestartDue> bus_restarts_due_;
  int bus_restarts_ = 0;
  bool bus_restarting_ = false;  // from the bus's going to the recovery's end
  double hear_by_ = 0;  // the library's consumer must hear the broker by then; 0: not waited for

  double last_last_stop_ = 0;
  double next_take_ = 0, next_verify_ = 0, next_fault_ = 0, next_lifecycle_ = 0, next_restart_ = 0, next_scan_ = 0;
};

}  // namespace soak
